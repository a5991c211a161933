#include "StatusWalk.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "Escape.h"
#include "FileCapability.h"
#include "Messages.h"
#include "MovraIds.h"
#include "PathProbe.h"
#include "Progress.h"
#include "StatusTime.h"
#include "UniqueFd.h"
#include "WalkFlags.h"

namespace movra {

namespace {

constexpr int kOpenDir = kOpenFileFlags | O_DIRECTORY;

std::string Join(const std::string& dir, const char* name) { return dir.empty() ? name : dir + "/" + name; }

// One directory's entries, read whole before any is looked at, as the library reads them.
struct Listing {
    std::vector<std::pair<std::string, unsigned char>> entries;
    int err = 0;  // the read ended early
};

Listing ReadListing(DIR* d) {
    Listing l;
    for (;;) {
        errno = 0;
        const struct dirent* de = readdir(d);
        if (de == nullptr) {
            l.err = errno;
            return l;
        }
        const char* n = de->d_name;
        if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
        l.entries.emplace_back(n, de->d_type);
    }
}

// Runs a job over the indices [0, n) on its threads and the calling thread: the files of one
// directory are opened at once, which is most of the walk's time.
class WorkPool {
public:
    explicit WorkPool(unsigned workers) {
        try {
            for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { Work(); });
        } catch (...) {
            Stop();  // fewer threads, or none: the calling thread does what is left
        }
    }
    ~WorkPool() { Stop(); }
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    // fn(i) for each i, every one done when this returns; the first exception thrown is thrown here.
    void For(size_t n, const std::function<void(size_t)>& fn) {
        {
            const std::lock_guard<std::mutex> hold(lock_);
            fn_ = &fn;
            n_ = n;
            next_ = 0;
            busy_ = threads_.size();
            ++round_;
        }
        start_.notify_all();
        Take();
        std::unique_lock<std::mutex> hold(lock_);
        done_.wait(hold, [&] { return busy_ == 0; });
        fn_ = nullptr;
        if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    }
    bool empty() const { return threads_.empty(); }

private:
    void Work() {
        uint64_t seen = 0;
        for (;;) {
            {
                std::unique_lock<std::mutex> hold(lock_);
                start_.wait(hold, [&] { return stopping_ || round_ != seen; });
                if (stopping_) return;
                seen = round_;
            }
            Take();
            {
                const std::lock_guard<std::mutex> hold(lock_);
                --busy_;
            }
            done_.notify_one();
        }
    }
    void Take() {
        for (size_t i; (i = next_.fetch_add(1)) < n_;) {
            try {
                (*fn_)(i);
            } catch (...) {
                const std::lock_guard<std::mutex> hold(lock_);
                if (!failure_) failure_ = std::current_exception();
            }
        }
    }
    void Stop() {
        {
            const std::lock_guard<std::mutex> hold(lock_);
            stopping_ = true;
        }
        start_.notify_all();
        for (std::thread& t : threads_) t.join();
        threads_.clear();
    }

    std::vector<std::thread> threads_;
    std::mutex lock_;
    std::condition_variable start_, done_;
    const std::function<void(size_t)>* fn_ = nullptr;
    size_t n_ = 0;
    std::atomic<size_t> next_{0};
    size_t busy_ = 0;
    uint64_t round_ = 0;
    bool stopping_ = false;
    std::exception_ptr failure_;
};

// The workers a walk of request's asks for: its threads, else one fewer than the cores it may run on.
unsigned Workers(const WalkRequest& request) {
    if (request.threads != 0) return std::min(request.threads, 256u) - 1;
    cpu_set_t set;
    CPU_ZERO(&set);
    const int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    return static_cast<unsigned>(std::min(std::max(cores, 2), 256) - 1);
}

// What looking at one entry of a directory found, before anything is told of it.
struct Looked {
    enum What { kSkip, kDir, kRecord } what = kSkip;
    struct stat st {};
    int warnErr = 0;                   // a warning comes first
    const char* warnReason = nullptr;  // its text of the walk's own, or null for the errno's
    int recordErr = 0;                 // kRecord: its failure
    bool isLink = false;
    std::string target;
    bool capabilityKnown = false;
    std::string capability;
};

class StatusWalker {
public:
    StatusWalker(const WalkRequest& request, const RecordHandler& handler, const Messages& messages, Progress& progress,
                 const WarningHandler& onWarning)
        : request_(request),
          handler_(handler),
          messages_(messages),
          progress_(progress),
          onWarning_(onWarning),
          pool_(Workers(request)) {}

    WalkResult Run() {
        rootFd_.reset(open(request_.root.c_str(), O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC));
        struct stat st {};
        UniqueFd root(rootFd_.get() < 0 ? -1 : dup(rootFd_.get()));
        if (root.get() < 0 || fstat(root.get(), &st) != 0) {
            result_.rc = errno;
            return std::move(result_);
        }
        rootDev_ = st.st_dev;
        pseudoAllowed_ = IsPseudoFileSystem(root.get());
        struct rlimit files {};
        if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
            keptLevels_ = static_cast<size_t>(std::max<rlim_t>(files.rlim_cur / 2, 8));
        const bool went = Directory(std::move(root), "", st);
        progress_.Erase();
        result_.rc = !went ? ECANCELED : incomplete_ ? NMOVRA_STREAM_INCOMPLETE : 0;
        return std::move(result_);
    }

private:
    // False once the handler has asked to stop.
    bool Directory(UniqueFd fd, const std::string& rel, const struct stat& st) {
        Listing listing;
        {
            // Read through a descriptor of its own: fd may be let go while the walk is deep below.
            UniqueFd copy(dup(fd.get()));
            const std::unique_ptr<DIR, int (*)(DIR*)> stream(copy.get() < 0 ? nullptr : fdopendir(copy.get()),
                                                             closedir);
            if (stream == nullptr) {
                Warn(rel, errno);
                return true;
            }
            copy.release();
            listing = ReadListing(stream.get());
        }
        if (listing.err != 0) Warn(rel, listing.err);
        ancestors_.emplace_back(st.st_dev, st.st_ino);
        if (progress_.active()) progress_.Update(files_, 0, rel);
        // Looked at on every thread, told in order here.
        std::vector<Looked> looked(listing.entries.size());
        const auto look = [&](size_t i) {
            Look(fd.get(), rel, listing.entries[i].first.c_str(), listing.entries[i].second, looked[i]);
        };
        constexpr size_t kWorthSharing = 16;
        if (looked.size() >= kWorthSharing && !pool_.empty())
            pool_.For(looked.size(), look);
        else
            for (size_t i = 0; i < looked.size(); ++i) look(i);
        bool go = true;
        for (size_t i = 0; go && i < looked.size(); ++i) {
            const char* name = listing.entries[i].first.c_str();
            go = Tell(fd, rel, name, looked[i], st);
        }
        ancestors_.pop_back();
        return go;
    }

    // Any thread: what the entry is, and for a file or link what its record holds.
    void Look(int dirfd, const std::string& rel, const char* name, unsigned char type, Looked& out) const {
        if (type == DT_LNK && !request_.walk.links) return;
        if (Excluded(rel, name)) return;
        const bool statted = type == DT_UNKNOWN || type == DT_LNK || (type == DT_REG && !request_.walk.all);
        if (statted) {
            if (fstatat(dirfd, name, &out.st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno != ENOENT) out.warnErr = errno;  // gone meanwhile: as if never there
                return;
            }
            type = static_cast<unsigned char>(IFTODT(out.st.st_mode));
        }
        if (type == DT_DIR) {
            out.what = Looked::kDir;
        } else if (type == DT_REG) {
            File(dirfd, name, statted, out);
        } else if (type == DT_LNK && request_.walk.links) {
            out.what = Looked::kRecord;
            out.isLink = true;
            if (!ReadLinkAt(dirfd, name, static_cast<size_t>(out.st.st_size), out.target)) {
                if (errno == ENOENT)
                    out.what = Looked::kSkip;
                else
                    out.warnErr = out.recordErr = errno;
            }
        }
    }

    bool Excluded(const std::string& rel, const char* name) const {
        if (request_.walk.excludes.empty()) return false;
        const std::string path = Join(rel, name);
        for (const std::string& pattern : request_.walk.excludes)
            if (fnmatch(pattern.c_str(), path.c_str(), 0) == 0 || fnmatch(pattern.c_str(), name, 0) == 0) return true;
        return false;
    }

    bool Selected(const struct stat& st) const {
        return S_ISREG(st.st_mode) && (request_.walk.all || (st.st_mode & kAnyExec) != 0);
    }

    // statted: out.st is the entry's status, taken before the open, to check the open against.
    void File(int dirfd, const char* name, bool statted, Looked& out) const {
        if (statted && !Selected(out.st)) return;
        const UniqueFd fd(openat(dirfd, name, kOpenFileFlags));
        if (fd.get() < 0) {
            const int err = errno;
            if (err == ENOENT || (!statted && fstatat(dirfd, name, &out.st, AT_SYMLINK_NOFOLLOW) != 0)) return;
            out.what = Looked::kRecord;
            out.warnErr = out.recordErr = err;
            return;
        }
        const struct stat before = out.st;
        if (fstat(fd.get(), &out.st) != 0) {
            out.warnErr = errno;
            return;
        }
        if (!Selected(out.st)) return;
        out.what = Looked::kRecord;
        if (statted && (before.st_dev != out.st.st_dev || before.st_ino != out.st.st_ino)) {
            out.warnErr = out.recordErr = EAGAIN;
            out.warnReason = "replaced during walk";
            return;
        }
        out.capabilityKnown = request_.capability && ReadFileCapability(fd.get(), out.capability) == 0;
    }

    // The calling thread, in walk order.
    // dir: the directory at rel, whose status is parent; closed while the walk is deep below it.
    bool Tell(UniqueFd& dir, const std::string& rel, const char* name, const Looked& l, const struct stat& parent) {
        const std::string path = Join(rel, name);
        if (l.warnErr != 0) Warn(path, l.warnErr, l.warnReason);
        if (l.what == Looked::kDir) return Enter(dir, rel, path, name, parent);
        if (l.what != Looked::kRecord) return true;
        return Yield(rel, name, path, l);
    }

    bool Enter(UniqueFd& dir, const std::string& rel, const std::string& path, const char* name,
               const struct stat& parent) {
        if (dir.get() < 0 && !Reopen(rel, parent, dir)) {
            Warn(rel, EAGAIN, "replaced during walk");
            return true;
        }
        UniqueFd fd(openat(dir.get(), name, kOpenDir));
        struct stat st {};
        if (fd.get() < 0 || fstat(fd.get(), &st) != 0) {
            // Gone, or no longer a directory: the walk takes what it finds.
            if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) Warn(path, errno);
            return true;
        }
        if (request_.walk.oneFileSystem && st.st_dev != rootDev_) return true;
        if (!pseudoAllowed_ && st.st_dev != parent.st_dev && IsPseudoFileSystem(fd.get())) return true;
        for (const auto& [dev, ino] : ancestors_)
            if (dev == st.st_dev && ino == st.st_ino) {
                Warn(path, ELOOP, "directory loop");
                return true;
            }
        // Deep down, each level lets its own descriptor go for the levels below, and opens it
        // again when it has another directory to enter: a descriptor a level would run out.
        if (ancestors_.size() >= keptLevels_) dir.reset();
        return Directory(std::move(fd), path, st);
    }

    // The directory at rel opened again below the root, one component at a time, not following
    // links; false when it is no longer the one of status st.
    bool Reopen(const std::string& rel, const struct stat& st, UniqueFd& out) const {
        UniqueFd at(dup(rootFd_.get()));
        for (size_t begin = 0; at.get() >= 0 && begin < rel.size();) {
            const size_t end = std::min(rel.find('/', begin), rel.size());
            at.reset(openat(at.get(), rel.substr(begin, end - begin).c_str(), kOpenDir));
            begin = end + 1;
        }
        struct stat now {};
        if (at.get() < 0 || fstat(at.get(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino)
            return false;
        out = std::move(at);
        return true;
    }

    bool Yield(const std::string& rel, const char* name, const std::string& path, const Looked& l) {
        NMovraStreamRecord r{};
        // A capability not known is one an older library's record would not carry.
        r.cbSize = l.capabilityKnown ? sizeof r : offsetof(NMovraStreamRecord, capability);
        r.dir = rel.data();
        r.dirLen = rel.size();
        r.name = name;
        r.nameLen = std::strlen(name);
        r.path = path.data();
        r.pathLen = path.size();
        r.label = request_.hashId == HASH_ID_SHA512 ? "XXXX" : "S256";
        r.digest = "";
        r.error = l.recordErr;
        r.isLink = l.isLink ? 1 : 0;
        if (l.isLink && l.recordErr == 0) {
            r.linkTarget = l.target.data();
            r.linkTargetLen = l.target.size();
        }
        const struct stat& st = l.st;
        r.size = static_cast<uint64_t>(st.st_size);
        r.mode = st.st_mode;
        r.uid = st.st_uid;
        r.gid = st.st_gid;
        r.dev = st.st_dev;
        r.ino = st.st_ino;
        r.nlink = st.st_nlink;
        r.mtimeNs = TimeNs(st.st_mtim);
        r.ctimeNs = TimeNs(st.st_ctim);
        if (l.capabilityKnown && !l.capability.empty()) {
            r.capability = reinterpret_cast<const unsigned char*>(l.capability.data());
            r.capabilityLen = l.capability.size();
        }
        if (l.recordErr != 0) incomplete_ = true;
        ++files_;
        return handler_(r);
    }

    void Warn(const std::string& rel, int err, const char* reason = nullptr) {
        incomplete_ = true;
        const std::string& root = request_.root;
        const std::string full = rel.empty() ? root : root == "/" ? "/" + rel : root + "/" + rel;
        TellWarning(full, reason != nullptr ? reason : ErrorText(err), root, messages_, result_, onWarning_);
    }

    const WalkRequest& request_;
    const RecordHandler& handler_;
    const Messages& messages_;
    Progress& progress_;
    const WarningHandler& onWarning_;
    WorkPool pool_;
    UniqueFd rootFd_;
    size_t keptLevels_ = 4096;  // of directories whose descriptors are held at once
    WalkResult result_;
    dev_t rootDev_ = 0;
    bool pseudoAllowed_ = false;
    bool incomplete_ = false;
    uint64_t files_ = 0;
    std::vector<std::pair<dev_t, ino_t>> ancestors_;  // of the directory being read, itself included
};

}  // namespace

WalkResult StatusWalk(const WalkRequest& request, const RecordHandler& handler, const Messages& messages,
                      Progress& progress, const WarningHandler& onWarning) {
    return StatusWalker(request, handler, messages, progress, onWarning).Run();
}

}  // namespace movra
