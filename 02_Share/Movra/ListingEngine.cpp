// Walk, hash in a window of files in flight, hand results over in walk order.
#include "ListingEngine.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "SyslogLines.h"
#include "Tools.h"
#include "ToolsCapi.h"
#include "UniqueFd.h"
#include "WorkerTable.h"

namespace movra {

namespace {

// Descriptors left to the host and to the standard streams.
constexpr size_t kReservedFds = 16;
constexpr size_t kMaxWalkDirs = 32;
constexpr size_t kMaxWindow = 1024;
// More threads than this only queue on the same disks and locks.
constexpr size_t kMaxWorkers = 256;
// Files waiting before a sleeping worker is woken, and how long a thread that waits for
// another spins before it sleeps: about as long as a small file takes. A spin never gives up
// the core (sched_yield does, to another worker that has nothing to do either).
constexpr size_t kWakeBacklog = 4;
constexpr int kSpinPauses = 2000;

// One step of a busy wait: lets the core know, without giving it up.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("isb" ::: "memory");
#endif
}

// What one thread needs to hash files: its read buffer, a path for the system log, and a
// worker's own descriptor table where it has one.
struct HashScratch {
    std::vector<BYTE> buffer = std::vector<BYTE>(kReadChunk);
    std::string logName;
    bool (*goOn)(void* user) = nullptr;  // asked between chunks
    void* goOnUser = nullptr;
    WorkerTable* table = nullptr;
};

// The calling thread's cancellation. Inside the engine it is off: acted on in a close() of a
// destructor it would end the process. It takes the host's own state again only where
// unwinding is safe: where the engine waits, between chunks, and around the host's callbacks.
class HostCancel {
public:
    HostCancel() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &host_); }
    ~HostCancel() { pthread_setcancelstate(host_, nullptr); }
    HostCancel(const HostCancel&) = delete;
    HostCancel& operator=(const HostCancel&) = delete;

    // A scope in which the host's state holds.
    class Open {
    public:
        explicit Open(const HostCancel& c) { pthread_setcancelstate(c.host_, nullptr); }
        ~Open() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr); }
        Open(const Open&) = delete;
        Open& operator=(const Open&) = delete;
    };
    // Acts on a pending cancellation, if the host's state allows it.
    void Point() const {
        if (host_ != PTHREAD_CANCEL_ENABLE) return;
        const Open open(*this);
        pthread_testcancel();
    }
    // For a read between chunks on the calling thread.
    static bool PointBetweenChunks(void* self) {
        static_cast<const HostCancel*>(self)->Point();
        return true;
    }

private:
    int host_ = PTHREAD_CANCEL_ENABLE;
};

// The descriptor of the job's directory in this thread's table: the walk's own where the table
// is shared, else the worker's, opened beneath its root and checked against the walk's.
int DirFor(const FileJob& job, HashScratch& scratch) {
    if (scratch.table == nullptr || !scratch.table->Private()) return job.dir->fd();
    return scratch.table->Dir(job.relDir, job.dirDev, job.dirIno);
}

bool Selected(const struct stat& st, bool allRegular) { return allRegular || (st.st_mode & kAnyExec) != 0; }

std::string RelPath(const FileJob& job) {
    std::string p = job.relDir;
    if (!p.empty()) p += '/';
    p += job.name;
    return p;
}

// Settles what the entry is, where the directory did not say it already. False when it is
// not listed after all.
void Select(FileJob& job, const EngineConfig& config, int dirfd) {
    if (!job.statted) {
        if (fstatat(dirfd, job.name.c_str(), &job.st, AT_SYMLINK_NOFOLLOW) != 0) {
            const int err = errno;
            if (err == ENOENT) {
                job.listed = false;  // removed since the directory was read
                return;
            }
            job.isWarning = true;
            job.relDir = RelPath(job);
            job.err = err;
            return;
        }
        job.statted = true;
        job.isLink = S_ISLNK(job.st.st_mode) && config.walk.wantLinks;
    }
    // A directory that appeared in a file's place is not walked: the walk has moved on.
    if (job.isLink) return;
    job.listed = S_ISREG(job.st.st_mode) && Selected(job.st, config.allRegular);
}

void ReadLink(FileJob& job, int dirfd) {
    job.target.resize(static_cast<size_t>(job.st.st_size > 0 ? job.st.st_size : 255) + 1);
    for (;;) {
        const ssize_t n = readlinkat(dirfd, job.name.c_str(), &job.target[0], job.target.size());
        if (n < 0) {
            job.err = errno;
            job.target.clear();
            return;
        }
        if (static_cast<size_t>(n) < job.target.size()) {
            job.target.resize(static_cast<size_t>(n));
            return;
        }
        job.target.resize(job.target.size() * 2);  // grew since the status was taken
    }
}

// openFd: the file opened already by OpenFirst, else -1.
void Hash(FileJob& job, const std::string& root, const EngineConfig& config, HashScratch& scratch, int dirfd,
          int openFd) {
    job.fst = job.st;
    if (job.isLink) {
        ReadLink(job, dirfd);
        return;
    }
    if (job.skipDigest) return;
    std::string& logName = scratch.logName;
    logName.assign(root);
    if (logName.empty() || logName.back() != '/') logName += '/';
    if (!job.relDir.empty()) {
        logName += job.relDir;
        logName += '/';
    }
    logName += job.name;
    const WalkedFile file{dirfd,           job.name.c_str(), job.st.st_dev,    job.st.st_ino, !config.allRegular,
                          logName.c_str(), scratch.goOn,     scratch.goOnUser, openFd,        config.streamReads};
    DWORD cb = sizeof job.digest - 1;
    const int code =
        GetFileHashAt(file, config.HashID, config.HashToolID, config.log, scratch.buffer.data(), scratch.buffer.size(),
                      job.digest, cb, job.fst, job.reason, config.readCapability ? &job.capability : nullptr);
    if (code != 0) {
        if (static_cast<DWORD>(code) < MOVRA_ERRNO_LIMIT)
            job.err = code;
        else
            job.engineCode = static_cast<DWORD>(code);
        return;
    }
    job.digestLen = cb;
    job.digest[cb] = '\0';
}

// A file the directory calls regular, opened at once and selected from the descriptor's
// status: one status query where Select and the file hash take two. False where the entry
// must go the usual way (the file cannot be opened, or is no regular file now).
bool OpenFirst(FileJob& job, const EngineConfig& config, int dirfd, UniqueFd& fd) {
    if (!config.openFirst || job.statted || job.isLink) return false;
    fd.reset(::openat(dirfd, job.name.c_str(), kOpenFileFlags));
    struct stat st;
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        fd.reset();
        return false;
    }
    job.st = st;
    job.statted = true;
    job.listed = Selected(st, config.allRegular);
    return true;
}

// Selection and digest of a walked file or link through its directory's descriptor.
void SelectAndHash(FileJob& job, const std::string& root, const EngineConfig& config, HashScratch& scratch, int dirfd) {
    UniqueFd opened;
    if (OpenFirst(job, config, dirfd, opened)) {
        if (job.listed) Hash(job, root, config, scratch, dirfd, opened.get());
        return;
    }
    Select(job, config, dirfd);
    if (job.listed && !job.isWarning) Hash(job, root, config, scratch, dirfd, -1);
}

// Fills job from a walk item.
void Take(WalkItem& item, FileJob& job) {
    job.isWarning = item.kind == WalkItem::kWarning;
    job.isLink = item.kind == WalkItem::kLink;
    job.listed = true;
    job.statted = item.statted;
    job.skipDigest = false;
    job.digestLen = 0;
    job.digest[0] = '\0';
    job.target.clear();
    job.capability.clear();
    job.syslogLines.clear();
    job.onCaller = false;
    job.relDir.swap(item.relDir);
    job.err = item.err;
    job.engineCode = 0;
    job.reason = item.reason;
    if (job.isWarning) {
        job.dir.reset();
        job.name.clear();
        return;
    }
    job.dir = std::move(item.dir);
    job.dirDev = item.dirDev;
    job.dirIno = item.dirIno;
    job.name.swap(item.name);
    if (item.statted) job.st = item.st;
}

// A file whose open found no descriptor free: tried again once the engine has made room.
bool WantsDescriptor(const FileJob& job) {
    return !job.isWarning && job.listed && !job.isLink && OutOfDescriptors(job.err);
}

// Hashes a file that found no descriptor free a second time, once the caller has closed what
// it could; a second failure is the record's.
void HashAgain(FileJob& job, const std::string& root, const EngineConfig& config, HashScratch& scratch) {
    RetryWhileShort([&] {
        job.err = 0;
        job.reason = nullptr;
        Hash(job, root, config, scratch, job.dir->fd(), -1);
        return WantsDescriptor(job) ? job.err : 0;
    });
    if (WantsDescriptor(job)) NCapiReportOpenFailed(static_cast<DWORD>(job.err), scratch.logName.c_str());
}

// Selection and digest of one slot, on whichever thread takes it.
void Process(FileJob& job, const std::string& root, const EngineConfig& config, HashScratch& scratch) {
    if (job.isWarning) return;
    const int dirfd = DirFor(job, scratch);
    if (dirfd < 0) {
        // The path no longer leads to the directory the walk read (or cannot be opened here):
        // the calling thread takes the file through the walk's own descriptor.
        job.onCaller = true;
        return;
    }
    SelectAndHash(job, root, config, scratch, dirfd);
}

// The window: slots filled in walk order by the calling thread, taken by the workers in that
// order, handed back in that order. The hand-over is lock-free; threads only block, and only
// wake each other, when one of them has nothing to do.
class Window {
public:
    // rootDir stays open until every worker is joined: each takes its copy when it starts.
    Window(DirWalk& walk, const std::string& root, DirRef rootDir, const EngineConfig& config, const EngineHooks& hooks,
           const HostCancel& cancel)
        : walk_(walk),
          root_(root),
          rootDir_(std::move(rootDir)),
          config_(config),
          hooks_(hooks),
          cancel_(cancel),
          size_(std::max<size_t>(config.window, 2)),
          limit_(size_),
          slots_(size_),
          done_(new std::atomic<bool>[size_]) {
        for (size_t i = 0; i < size_; ++i) done_[i].store(false);
        workers_.reserve(config.workers);
        // The system may refuse threads (RLIMIT_NPROC): go on with those that started. Out of
        // memory, the call fails, but only once the started ones are joined.
        try {
            for (unsigned i = 0; i < config.workers; ++i) workers_.emplace_back([this] { Work(); });
        } catch (const std::system_error&) {
        } catch (...) {
            Shutdown();
            throw;
        }
        walk_.SetRelief([](void* self) { static_cast<Window*>(self)->Relieve(); }, this);
    }
    size_t Workers() const { return workers_.size(); }
    ~Window() {
        walk_.SetRelief(nullptr, nullptr);
        Shutdown();
    }
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // The slot to fill next, once there is room; null when the call ends (see Error).
    FileJob* Slot() {
        if (Ended()) return nullptr;
        while (tail_ - head_ >= limit_)
            if (!EmitHead()) return nullptr;
        return &slots_[tail_ % size_];
    }
    // Hands the filled slot to the workers, then back whatever is done in order. False when
    // the call ends (see Error).
    bool Publish() {
        ++tail_;
        published_.store(tail_);
        // Waking a worker costs more than a small file does: only when work piles up.
        if (sleepers_.load() > 0 && tail_ - taken_.load() >= kWakeBacklog) WakeWorker();
        while (head_ != tail_ && done_[head_ % size_].load(std::memory_order_acquire))
            if (!EmitHead()) return false;
        return true;
    }
    bool Drain() {
        while (head_ != tail_)
            if (!EmitHead()) return false;
        return true;
    }
    // The call ends: the caller asked to stop, or a worker failed.
    bool Ended() const { return stopped_ || failed_.load() != 0; }
    // Once the workers are joined: why the call ended early, or 0. A worker's failure wins
    // over a stop request.
    int Error() {
        Shutdown();
        const int failed = failed_.load();
        return failed != 0 ? failed : stopped_ ? ECANCELED : 0;
    }

private:
    // Waits until the slot of seq is done; false when a worker failed.
    bool WaitDone(size_t seq) {
        std::atomic<bool>& done = done_[seq % size_];
        auto ready = [&] { return done.load(std::memory_order_acquire) || failed_.load() != 0; };
        if (!ready()) {
            for (int spin = 0; spin < kSpinPauses && !ready(); ++spin) CpuRelax();
            if (!ready()) {
                if (sleepers_.load() > 0) WakeWorker();  // the backlog below kWakeBacklog
                std::unique_lock<std::mutex> lock(mutex_);
                mainWaiting_.store(true);
                {
                    const HostCancel::Open open(cancel_);  // the host may cancel a long wait
                    finished_.wait(lock, ready);
                }
                mainWaiting_.store(false);
            }
        }
        return failed_.load() == 0;
    }

    // Out of descriptors: fewer files in flight from now on; every other file in flight ends
    // (closing its descriptor), the walk closes what it can open again, and the file is tried
    // once more on this thread.
    void MakeRoomFor(FileJob& job) {
        limit_ = std::max<size_t>(1, (tail_ - head_) / 2);
        for (size_t seq = head_ + 1; seq < tail_; ++seq)
            if (!WaitDone(seq)) return;
        walk_.Shed();
        HashAgain(job, root_, config_, CallerScratch());
    }

    HashScratch& CallerScratch() {
        if (!callerScratch_) {
            callerScratch_.reset(new HashScratch);
            callerScratch_->goOn = &HostCancel::PointBetweenChunks;
            callerScratch_->goOnUser = const_cast<HostCancel*>(&cancel_);
        }
        return *callerScratch_;
    }

    // The walk found no descriptor for a directory: every file in flight is handed back.
    void Relieve() {
        limit_ = std::max<size_t>(1, (tail_ - head_) / 2);
        if (!Ended()) Drain();
    }

    bool EmitHead() {
        if (!WaitDone(head_)) return false;
        std::atomic<bool>& done = done_[head_ % size_];
        done.store(false, std::memory_order_relaxed);
        FileJob& job = slots_[head_ % size_];
        if (!job.syslogLines.empty()) WriteKeptLines(job.syslogLines);
        if (job.onCaller) {
            job.onCaller = false;
            Process(job, root_, config_, CallerScratch());
            // Still no descriptor in the calling thread's table: make room and try again.
            if (WantsDescriptor(job)) MakeRoomFor(job);
            if (failed_.load() != 0) return false;
        }
        ++head_;
        int stop = 0;
        if (job.listed) {
            const HostCancel::Open open(cancel_);
            stop = hooks_.complete(job, hooks_.user);
        }
        job.dir.reset();  // the directory may close once nothing in flight needs it
        stopped_ = stop != 0;
        return stop == 0;
    }

    // A worker that cannot go on ends the call: the calling thread stops waiting for it.
    void Fail(int err) {
        int none = 0;
        failed_.compare_exchange_strong(none, err);
        abandon_.store(true);
        std::lock_guard<std::mutex> lock(mutex_);
        finished_.notify_all();
    }

    void Work() {
        WorkerTable table(rootDir_ ? rootDir_->fd() : -1);
        std::unique_ptr<HashScratch> scratch;
        try {
            scratch.reset(new HashScratch);
        } catch (const std::bad_alloc&) {
            return Fail(ENOMEM);
        }
        // A stop request or a failure ends the file in hand between two chunks.
        scratch->goOn = [](void* self) {
            return !static_cast<Window*>(self)->abandon_.load(std::memory_order_relaxed);
        };
        scratch->goOnUser = this;
        scratch->table = &table;
        for (;;) {
            size_t seq = taken_.load();
            if (seq < published_.load()) {
                if (!taken_.compare_exchange_weak(seq, seq + 1)) continue;
                FileJob& job = slots_[seq % size_];
                if (!abandon_.load(std::memory_order_relaxed)) {
                    try {
                        LinesKept kept(table.Private() ? &job.syslogLines : nullptr);
                        Process(job, root_, config_, *scratch);
                    } catch (const std::bad_alloc&) {
                        Fail(ENOMEM);
                    }
                    // No descriptor free in this thread's table: the calling thread tries again.
                    if (WantsDescriptor(job)) {
                        job.err = 0;
                        job.onCaller = true;
                    }
                }
                done_[seq % size_].store(true);
                if (mainWaiting_.load()) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    finished_.notify_one();
                }
                continue;
            }
            bool found = false;
            for (int spin = 0; spin < kSpinPauses && !found; ++spin) {
                CpuRelax();
                found = taken_.load() < published_.load();
            }
            if (found) continue;
            std::unique_lock<std::mutex> lock(mutex_);
            sleepers_.fetch_add(1);
            work_.wait(lock, [&] { return closing_ || taken_.load() < published_.load(); });
            sleepers_.fetch_sub(1);
            if (closing_ && taken_.load() >= published_.load()) return;
        }
    }

    void WakeWorker() {
        std::lock_guard<std::mutex> lock(mutex_);
        work_.notify_one();
    }

    void Shutdown() {
        abandon_.store(true);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closing_ = true;
        }
        work_.notify_all();
        for (std::thread& t : workers_) t.join();
        workers_.clear();
    }

    DirWalk& walk_;
    const std::string& root_;
    const DirRef rootDir_;
    std::unique_ptr<HashScratch> callerScratch_;  // for the files workers hand back
    const EngineConfig& config_;
    const EngineHooks& hooks_;
    const HostCancel& cancel_;
    const size_t size_;
    size_t limit_;  // files in flight at most, fewer once descriptors ran out (calling thread only)
    std::vector<FileJob> slots_;
    std::unique_ptr<std::atomic<bool>[]> done_;
    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable finished_;
    bool closing_ = false;              // under mutex_
    std::atomic<size_t> published_{0};  // slots below this are filled
    std::atomic<size_t> taken_{0};      // next slot for a worker
    std::atomic<int> sleepers_{0};
    std::atomic<bool> mainWaiting_{false};
    std::atomic<bool> abandon_{false};
    std::atomic<int> failed_{0};  // errno that ends the call, set by a worker
    bool stopped_ = false;        // the caller asked to stop (calling thread only)
    size_t head_ = 0;             // next slot to hand back (calling thread only)
    size_t tail_ = 0;             // next slot to fill (calling thread only)
};

int RunInline(DirWalk& walk, const std::string& root, const EngineConfig& config, const EngineHooks& hooks,
              const HostCancel& cancel) {
    HashScratch scratch;
    scratch.goOn = &HostCancel::PointBetweenChunks;
    scratch.goOnUser = const_cast<HostCancel*>(&cancel);
    WalkItem item;
    FileJob job;
    while (walk.Next(item)) {
        Take(item, job);
        if (!job.isWarning && config.openFirst) {
            SelectAndHash(job, root, config, scratch, job.dir->fd());
            if (!job.listed) continue;
        } else if (!job.isWarning) {
            // The table's order: selection, the accept hook, then the digest.
            Select(job, config, job.dir->fd());
            if (!job.listed) continue;
            if (!job.isWarning) {
                if (hooks.accept != nullptr) hooks.accept(job, hooks.user);
                Hash(job, root, config, scratch, job.dir->fd(), -1);
            }
        }
        if (WantsDescriptor(job)) {  // the walk closes what it can open again
            walk.Shed();
            HashAgain(job, root, config, scratch);
        }
        int stop = 0;
        {
            const HostCancel::Open open(cancel);
            stop = hooks.complete(job, hooks.user);
        }
        job.dir.reset();
        if (stop != 0) return ECANCELED;
    }
    return 0;
}

int RunWindowed(DirWalk& walk, const std::string& root, const EngineConfig& config, const EngineHooks& hooks,
                const HostCancel& cancel) {
    Window window(walk, root, walk.RootDir(), config, hooks, cancel);
    if (window.Workers() == 0) return RunInline(walk, root, config, hooks, cancel);
    WalkItem item;
    for (;;) {
        FileJob* job = window.Slot();
        if (job == nullptr) return window.Error();
        if (!walk.Next(item)) break;
        if (window.Ended()) return window.Error();  // while the walk made room
        Take(item, *job);
        if (!window.Publish()) return window.Error();
    }
    window.Drain();
    return window.Error();
}

// Descriptors this process holds now, or 0 when it cannot tell. Read with getdents64 into a
// buffer on the stack: nothing allocated.
size_t OpenDescriptorsNow() {
    const UniqueFd fd(::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return 0;
    alignas(8) char buf[4096];
    size_t n = 0;
    for (;;) {
        const long got = syscall(SYS_getdents64, fd.get(), buf, sizeof buf);
        if (got <= 0) break;
        for (long off = 0; off < got;) {
            const auto* e = reinterpret_cast<const struct dirent64*>(buf + off);
            if (e->d_name[0] != '.') ++n;
            off += e->d_reclen;
        }
    }
    return n > 0 ? n - 1 : 0;  // not the one that read the list
}

}  // namespace

FdBudget PlanDescriptors(unsigned wantWorkers) {
    struct rlimit rl {};
    size_t limit = 1024;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) limit = static_cast<size_t>(rl.rlim_cur);
    // What the host holds already is not ours to plan with. Other calls at the same time take
    // theirs too: running out is handled where a descriptor is opened.
    const size_t open = OpenDescriptorsNow();
    const size_t free = limit > open ? limit - open : 0;
    const size_t budget = free > kReservedFds + 8 ? free - kReservedFds : 8;
    FdBudget b{};
    b.walkDirs = std::min(kMaxWalkDirs, std::max<size_t>(2, budget / 4));
    const size_t rest = budget > b.walkDirs ? budget - b.walkDirs : 2;
    // Each worker holds one file; each file in flight may hold its directory open.
    b.workers =
        static_cast<unsigned>(std::min({static_cast<size_t>(wantWorkers), std::max<size_t>(1, rest / 4), kMaxWorkers}));
    b.window = std::min(kMaxWindow, std::max<size_t>(2, rest - b.workers));
    return b;
}

const char* ReasonText(int err, const char* reason) {
    return reason != nullptr ? reason : NMovraResultText(static_cast<DWORD>(err));
}

const char* ReasonText(const FileJob& job) {
    return ReasonText(job.err != 0 ? job.err : static_cast<int>(job.engineCode), job.reason);
}

int RunListing(const std::string& root, const EngineConfig& config, const EngineHooks& hooks) {
    const HostCancel cancel;
    DirWalk walk(root, config.walk);
    if (const int err = walk.Open()) return err;
    return config.workers == 0 ? RunInline(walk, root, config, hooks, cancel)
                               : RunWindowed(walk, root, config, hooks, cancel);
}

}  // namespace movra
