// The streaming listing entry for hosts: records as they complete, in walk order, on all cores.
#include <sched.h>
#include <unistd.h>

#include <cxxabi.h>

#include <algorithm>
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
#include "SizedRecord.h"
#include "StatusTime.h"
#include "StopToken.h"

namespace {

using movra::EntryJob;

constexpr uint64_t kProgressEvery = 256;
// The default workers on a few cores.
constexpr unsigned kFewCoresWorkers = 5;

// The progress record of hosts built before it had its size: the same fields from files on.
struct ProgressWithoutSize {
    uint64_t files;
    uint64_t bytes;
    const char* dir;
    size_t dirLen;
};
static_assert(sizeof(ProgressWithoutSize) == sizeof(NMovraStreamProgress) - offsetof(NMovraStreamProgress, files),
              "the older progress record is the newer one from files on");

using movra::StopSet;

class StreamSink {
public:
    // sized: the host knows the progress record's size and the sink's errno returns.
    StreamSink(const std::string& root, int HashID, const NMovraStreamCallbacks& cb, bool sized)
        : root_(root), label_(movrafmt::LabelFor(HashID)), cb_(cb), sized_(sized) {
        progress_.cbSize = sizeof progress_;
    }

    // The call's result from the engine's: a stop the sink asked for returns its errno.
    int Result(int engineErr) const {
        if (engineErr == ECANCELED && sinkErr_ != 0) return sinkErr_;
        return engineErr != 0 ? engineErr : ret_;
    }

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
        r.mtimeNs = movra::TimeNs(job.fst.st_mtim);
        r.ctimeNs = movra::TimeNs(job.fst.st_ctim);
        if (!job.capability.empty()) {
            r.capability = reinterpret_cast<const unsigned char*>(job.capability.data());
            r.capabilityLen = job.capability.size();
        }
        if (StopSet(cb_.stop)) return 1;
        const int stop = cb_.record(&r, cb_.user);
        if (stop != 0) {
            sinkErr_ = sized_ && stop > 0 ? stop : ECANCELED;
            return stop;
        }

        if (job.kind == EntryJob::Kind::kDirectory) return 0;
        ++progress_.files;
        if (job.digestLen != 0) progress_.bytes += r.size;
        if (cb_.progress != nullptr && (progress_.files % kProgressEvery == 1 || job.relDir != lastDir_)) {
            lastDir_ = job.relDir;
            progress_.dir = lastDir_.c_str();
            progress_.dirLen = lastDir_.size();
            if (sized_) {
                cb_.progress(&progress_, cb_.user);
            } else {
                const ProgressWithoutSize older{progress_.files, progress_.bytes, progress_.dir, progress_.dirLen};
                cb_.progress(reinterpret_cast<const NMovraStreamProgress*>(&older), cb_.user);
            }
        }
        return 0;
    }

    const std::string& root_;
    const char* const label_;
    const NMovraStreamCallbacks& cb_;
    const bool sized_;
    int ret_ = 0;
    int sinkErr_ = 0;
    std::string path_;
    std::string full_;
    std::string lastDir_;
    NMovraStreamProgress progress_{};
};

// The end of each field of a sized record, in order: what a host's cbSize may cover.
constexpr size_t kOptionsEnds[] = {
    MOVRA_FIELD_END(NMovraStreamOptions, cbSize),           MOVRA_FIELD_END(NMovraStreamOptions, threads),
    MOVRA_FIELD_END(NMovraStreamOptions, oneFileSystem),    MOVRA_FIELD_END(NMovraStreamOptions, select),
    MOVRA_FIELD_END(NMovraStreamOptions, recordLinks),      MOVRA_FIELD_END(NMovraStreamOptions, excludeCount),
    MOVRA_FIELD_END(NMovraStreamOptions, excludes),         MOVRA_FIELD_END(NMovraStreamOptions, pseudoFileSystems),
    MOVRA_FIELD_END(NMovraStreamOptions, skipCapability),   MOVRA_FIELD_END(NMovraStreamOptions, statusOnly),
    MOVRA_FIELD_END(NMovraStreamOptions, recordDirectories)};
constexpr size_t kCallbacksEnds[] = {
    MOVRA_FIELD_END(NMovraStreamCallbacks, cbSize),  MOVRA_FIELD_END(NMovraStreamCallbacks, record),
    MOVRA_FIELD_END(NMovraStreamCallbacks, warning), MOVRA_FIELD_END(NMovraStreamCallbacks, progress),
    MOVRA_FIELD_END(NMovraStreamCallbacks, user),    MOVRA_FIELD_END(NMovraStreamCallbacks, stop)};
// A host whose callbacks reach the stop token knows the sized progress record and errno returns.
constexpr size_t kCallbacksSizedFrom = MOVRA_FIELD_END(NMovraStreamCallbacks, stop);
static_assert(movra::CoversRecord<NMovraStreamOptions>(kOptionsEnds), "kOptionsEnds lacks a field");
static_assert(movra::CoversRecord<NMovraStreamCallbacks>(kCallbacksEnds), "kCallbacksEnds lacks a field");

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
    if (root == nullptr || callbacks == nullptr || !movra::TakeSized(options, opt, kOptionsEnds) ||
        !movra::TakeSized(callbacks, cb, kCallbacksEnds) || cb.record == nullptr ||
        (HashID != HASH_ID_SHA256 && HashID != HASH_ID_SHA512) || (opt.excludeCount != 0 && opt.excludes == nullptr))
        return EINVAL;
    if (StopSet(cb.stop)) return ECANCELED;
    try {
        const std::string rootPath(root);
        movra::EngineConfig config;
        config.HashID = HashID;
        config.HashToolID = HASH_TOOL_ID_CAPI;
        config.allRegular = opt.select == NMOVRA_SELECT_REGULAR;
        config.readCapability = opt.skipCapability == 0;
        config.statusOnly = opt.statusOnly != 0;
        config.directories = opt.recordDirectories != 0;
        // With neither content nor capability to fetch, the status by name is all a record takes.
        if (config.statusOnly && !config.readCapability)
            config.openFirst = movra::EngineConfig::OpenFirst::kNever;
        else
            config.openFirst = config.allRegular ? movra::EngineConfig::OpenFirst::kAlways
                                                 : movra::EngineConfig::OpenFirst::kWhileSelected;
        config.sizeThenStatus = true;
        config.readerThreads = true;
        config.stopToken = cb.stop;
        config.walk.oneFileSystem = opt.oneFileSystem != 0;
        config.walk.pseudoFileSystems = opt.pseudoFileSystems != 0;
        config.walk.wantLinks = opt.recordLinks != 0;
        for (uint32_t i = 0; i < opt.excludeCount; ++i)
            if (opt.excludes[i] != nullptr) config.walk.excludes.emplace_back(opt.excludes[i]);
        // By default one worker fewer than the cores, the calling thread (which hands the
        // records over) has the last; on a few cores five, or one more than the cores: there the
        // calling thread is idle most of the time, and a worker waiting for a wake leaves its
        // core to another (one worker on two cores ran at half the speed of three).
        const unsigned cores = OnlineCores();
        const unsigned fallback = cores > 1 ? std::max(cores - 1, std::min(cores + 1, kFewCoresWorkers)) : 0;
        const unsigned workers = movra::PlanWorkers(opt.threads != 0 ? opt.threads : fallback);
        // One worker gains little beside the calling thread, and a thread of its own costs.
        config.workers = workers > 1 ? workers : 0;
        StreamSink sink(rootPath, HashID, cb, callbacks->cbSize >= kCallbacksSizedFrom);
        movra::EngineHooks hooks;
        hooks.complete = &StreamSink::Complete;
        hooks.user = &sink;
        return sink.Result(movra::RunListing(rootPath, config, hooks));
    } catch (abi::__forced_unwind&) {
        throw;  // pthread_exit or a cancellation: passes, with every worker joined by now
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    } catch (...) {
        return EIO;  // a sink threw
    }
}
