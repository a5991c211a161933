// The streaming listing entry for hosts: records as they complete, in walk order, on all cores.
#include <sched.h>
#include <unistd.h>

#include <cxxabi.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "FdBudget.h"
#include "ListingEngine.h"
#include "MovraListingFormat.h"
#include "MovraStream.h"
#include "PathJoin.h"

namespace {

using movra::EntryJob;

constexpr uint64_t kProgressEvery = 256;

// Nanoseconds since the epoch, clamped to what int64_t holds (1677-09-21 .. 2262-04-11): a file
// system takes times far beyond, and the product would overflow.
int64_t Nanoseconds(const struct timespec& t) {
    int64_t ns = 0;
    if (__builtin_mul_overflow(static_cast<int64_t>(t.tv_sec), int64_t{1000000000}, &ns) ||
        __builtin_add_overflow(ns, static_cast<int64_t>(t.tv_nsec), &ns))
        return t.tv_sec < 0 ? INT64_MIN : INT64_MAX;
    return ns;
}

class StreamSink {
public:
    StreamSink(const std::string& root, int HashID, const NMovraStreamCallbacks& cb)
        : root_(root), label_(movrafmt::LabelFor(HashID)), cb_(cb) {}

    int Result() const { return ret_; }

    static int Complete(EntryJob& job, void* self) { return static_cast<StreamSink*>(self)->OnComplete(job); }

private:
    void Warn(const std::string& rel, const EntryJob& job) {
        ret_ = NMOVRA_STREAM_INCOMPLETE;
        if (cb_.warning == nullptr) return;
        full_.assign(root_);
        if (!rel.empty()) movra::AppendBelowRoot(full_, rel);
        cb_.warning(full_.data(), full_.size(), job.err, movra::ReasonText(job), cb_.user);
    }

    int OnComplete(EntryJob& job) {
        if (job.kind == EntryJob::Kind::kWarning) {
            Warn(job.relDir, job);
            return 0;
        }
        path_.assign(job.relDir);
        movra::AppendPath(path_, job.name);
        if (job.Failed()) Warn(path_, job);

        NMovraStreamRecord r{};
        r.cbSize = sizeof r;
        r.dir = job.relDir.c_str();
        r.dirLen = job.relDir.size();
        r.name = job.name.c_str();
        r.nameLen = job.name.size();
        r.path = path_.c_str();
        r.pathLen = path_.size();
        r.label = label_;
        r.digest = job.digest;
        r.digestLen = job.digestLen;
        r.error = job.err;
        r.engineCode = job.engineCode;
        const bool isLink = job.kind == EntryJob::Kind::kLink;
        r.isLink = isLink ? 1 : 0;
        r.linkTarget = isLink ? job.target.c_str() : nullptr;
        r.linkTargetLen = isLink ? job.target.size() : 0;
        r.size = static_cast<uint64_t>(job.fst.st_size);
        r.mode = static_cast<uint32_t>(job.fst.st_mode);
        r.uid = static_cast<uint32_t>(job.fst.st_uid);
        r.gid = static_cast<uint32_t>(job.fst.st_gid);
        r.dev = static_cast<uint64_t>(job.fst.st_dev);
        r.ino = static_cast<uint64_t>(job.fst.st_ino);
        r.nlink = static_cast<uint64_t>(job.fst.st_nlink);
        r.mtimeNs = Nanoseconds(job.fst.st_mtim);
        r.ctimeNs = Nanoseconds(job.fst.st_ctim);
        if (!job.capability.empty()) {
            r.capability = reinterpret_cast<const unsigned char*>(job.capability.data());
            r.capabilityLen = job.capability.size();
        }
        const int stop = cb_.record(&r, cb_.user);
        if (stop != 0) return stop;

        ++progress_.files;
        if (job.digestLen != 0) progress_.bytes += r.size;
        if (cb_.progress != nullptr && (progress_.files % kProgressEvery == 1 || job.relDir != lastDir_)) {
            lastDir_ = job.relDir;
            progress_.dir = lastDir_.c_str();
            progress_.dirLen = lastDir_.size();
            cb_.progress(&progress_, cb_.user);
        }
        return 0;
    }

    const std::string& root_;
    const char* const label_;
    const NMovraStreamCallbacks& cb_;
    int ret_ = 0;
    std::string path_;
    std::string full_;
    std::string lastDir_;
    NMovraStreamProgress progress_{};
};

// The end of each field of a sized record, in order: what a host's cbSize may cover.
#define MOVRA_FIELD_END(T, f) (offsetof(T, f) + sizeof(T::f))
constexpr size_t kOptionsEnds[] = {
    MOVRA_FIELD_END(NMovraStreamOptions, cbSize),        MOVRA_FIELD_END(NMovraStreamOptions, threads),
    MOVRA_FIELD_END(NMovraStreamOptions, oneFileSystem), MOVRA_FIELD_END(NMovraStreamOptions, select),
    MOVRA_FIELD_END(NMovraStreamOptions, recordLinks),   MOVRA_FIELD_END(NMovraStreamOptions, excludeCount),
    MOVRA_FIELD_END(NMovraStreamOptions, excludes),      MOVRA_FIELD_END(NMovraStreamOptions, pseudoFileSystems),
    MOVRA_FIELD_END(NMovraStreamOptions, skipCapability)};
constexpr size_t kCallbacksEnds[] = {
    MOVRA_FIELD_END(NMovraStreamCallbacks, cbSize), MOVRA_FIELD_END(NMovraStreamCallbacks, record),
    MOVRA_FIELD_END(NMovraStreamCallbacks, warning), MOVRA_FIELD_END(NMovraStreamCallbacks, progress),
    MOVRA_FIELD_END(NMovraStreamCallbacks, user)};
#undef MOVRA_FIELD_END
// A field added to a record must be added to its list too.
template <typename T, size_t N>
constexpr bool CoversRecord(const size_t (&ends)[N]) {
    return ends[N - 1] <= sizeof(T) && sizeof(T) - ends[N - 1] < alignof(T);
}
static_assert(CoversRecord<NMovraStreamOptions>(kOptionsEnds), "kOptionsEnds lacks a field");
static_assert(CoversRecord<NMovraStreamCallbacks>(kCallbacksEnds), "kCallbacksEnds lacks a field");

// Copies the whole fields of a record that the host knows: a host built against an older,
// shorter record leaves the newer fields at zero, and a size that ends inside a field leaves
// that field at zero too, never half copied.
template <typename T, size_t N>
bool TakeSized(const T* given, T& out, const size_t (&ends)[N]) {
    out = T{};
    if (given == nullptr) return true;
    if (given->cbSize < sizeof(uint32_t)) return false;
    size_t whole = 0;
    for (const size_t end : ends)
        if (end <= given->cbSize) whole = end;
    std::memcpy(&out, given, whole);
    return true;
}

// The cores this process may run on (a host confined by taskset or a cgroup gets no more
// workers than it has cores), else the online ones.
unsigned OnlineCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<unsigned>(n) : 1;
}

}  // namespace

// A forced unwind has no object: the null check would take catching it for a reference bound
// to null.
extern "C" NEXPORT __attribute__((no_sanitize("null"))) int NMovraStreamList(const char* root, int32_t HashID,
                                                                             const NMovraStreamOptions* options,
                                                                             const NMovraStreamCallbacks* callbacks) {
    NMovraStreamOptions opt;
    NMovraStreamCallbacks cb;
    if (root == nullptr || callbacks == nullptr || !TakeSized(options, opt, kOptionsEnds) ||
        !TakeSized(callbacks, cb, kCallbacksEnds) || cb.record == nullptr ||
        (HashID != HASH_ID_SHA256 && HashID != HASH_ID_SHA512) || (opt.excludeCount != 0 && opt.excludes == nullptr))
        return EINVAL;
    try {
        const std::string rootPath(root);
        movra::EngineConfig config;
        config.HashID = HashID;
        config.HashToolID = HASH_TOOL_ID_CAPI;
        config.allRegular = opt.select == NMOVRA_SELECT_REGULAR;
        config.readCapability = opt.skipCapability == 0;
        config.openFirst = config.allRegular ? movra::EngineConfig::OpenFirst::kAlways
                                             : movra::EngineConfig::OpenFirst::kWhileSelected;
        config.sizeThenStatus = true;
        config.readerThreads = true;
        config.walk.oneFileSystem = opt.oneFileSystem != 0;
        config.walk.pseudoFileSystems = opt.pseudoFileSystems != 0;
        config.walk.wantLinks = opt.recordLinks != 0;
        for (uint32_t i = 0; i < opt.excludeCount; ++i)
            if (opt.excludes[i] != nullptr) config.walk.excludes.emplace_back(opt.excludes[i]);
        // By default the calling thread, which hands the records over (and takes what nobody
        // has), has a core of its own.
        const unsigned workers = movra::PlanWorkers(opt.threads == 0 ? OnlineCores() - 1 : opt.threads);
        // One worker gains little beside the calling thread, and a thread of its own costs.
        config.workers = workers > 1 ? workers : 0;
        StreamSink sink(rootPath, HashID, cb);
        movra::EngineHooks hooks;
        hooks.complete = &StreamSink::Complete;
        hooks.user = &sink;
        const int err = movra::RunListing(rootPath, config, hooks);
        return err != 0 ? err : sink.Result();
    } catch (abi::__forced_unwind&) {
        throw;  // pthread_exit or a cancellation: passes, with every worker joined by now
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    } catch (...) {
        return EIO;  // a sink threw
    }
}
