// Walk, hash in a window of files in flight, hand results over in walk order.
#include "ListingEngine.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "Tools.h"
#include "ToolsCapi.h"

namespace movra {

namespace {

constexpr mode_t kAnyExec = S_IXUSR | S_IXGRP | S_IXOTH;
// Descriptors left to the host and to the standard streams.
constexpr size_t kReservedFds = 16;
constexpr size_t kMaxWalkDirs = 32;
constexpr size_t kMaxWindow = 1024;

// What one thread needs to hash files: its read buffer and a path for the system log.
struct HashScratch {
    std::vector<BYTE> buffer = std::vector<BYTE>(kReadChunk);
    std::string logName;
};

bool Selected(const struct stat& st, bool allRegular) { return allRegular || (st.st_mode & kAnyExec) != 0; }

void Process(FileJob& job, const std::string& root, const EngineConfig& config, HashScratch& scratch) {
    job.digestLen = 0;
    job.digest[0] = '\0';
    job.fst = job.st;
    if (job.skipDigest) return;  // err and reason say why, as accept set them
    job.err = 0;
    job.reason = nullptr;
    if (job.isLink) {
        job.target.resize(static_cast<size_t>(job.st.st_size > 0 ? job.st.st_size : 255) + 1);
        for (;;) {
            const ssize_t n = readlinkat(job.dir->fd(), job.name.c_str(), &job.target[0], job.target.size());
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
    std::string& logName = scratch.logName;
    logName.assign(root);
    if (logName.empty() || logName.back() != '/') logName += '/';
    if (!job.relDir.empty()) {
        logName += job.relDir;
        logName += '/';
    }
    logName += job.name;
    const WalkedFile file{job.dir->fd(), job.name.c_str(), job.st.st_dev, job.st.st_ino, !config.allRegular,
                          logName.c_str()};
    DWORD cb = sizeof job.digest - 1;
    const int code = GetFileHashAt(file, config.HashID, config.HashToolID, config.log, scratch.buffer.data(),
                                   scratch.buffer.size(), job.digest, cb, job.fst, job.reason);
    if (code != 0) {
        job.err = code;
        return;
    }
    job.digestLen = cb;
    job.digest[cb] = '\0';
}

// Fills job from a walk item; false for an item that is not listed.
bool Take(WalkItem& item, FileJob& job, bool allRegular) {
    job.isWarning = item.kind == WalkItem::kWarning;
    job.isLink = item.kind == WalkItem::kLink;
    job.skipDigest = false;
    job.digestLen = 0;
    job.digest[0] = '\0';
    job.target.clear();
    if (job.isWarning) {
        job.dir.reset();
        job.relDir.swap(item.relDir);
        job.name.clear();
        job.err = item.err;
        job.reason = item.reason;
        return true;
    }
    if (!job.isLink && !Selected(item.st, allRegular)) return false;
    job.dir = std::move(item.dir);
    job.relDir.swap(item.relDir);
    job.name.swap(item.name);
    job.st = item.st;
    job.err = 0;
    job.reason = nullptr;
    return true;
}

// The window: slots filled in walk order by the calling thread, hashed by the workers in the
// order they were filled, handed back in that order.
class Window {
public:
    Window(const std::string& root, const EngineConfig& config, const EngineHooks& hooks)
        : root_(root), config_(config), hooks_(hooks), slots_(std::max<size_t>(config.window, 1)),
          done_(new std::atomic<bool>[slots_.size()]) {
        for (size_t i = 0; i < slots_.size(); ++i) done_[i].store(false, std::memory_order_relaxed);
        workers_.reserve(config.workers);
        for (unsigned i = 0; i < config.workers; ++i) workers_.emplace_back([this] { Work(); });
    }
    ~Window() { Shutdown(); }
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // The slot to fill next, once there is room; null when the caller asked to stop.
    FileJob* Slot() {
        while (tail_ - head_ == slots_.size())
            if (!EmitHead(true)) return nullptr;
        return &slots_[tail_ % slots_.size()];
    }
    // Hands the filled slot to the workers (or straight back when there is nothing to hash).
    bool Publish(bool needsWork) {
        const size_t i = tail_ % slots_.size();
        if (!needsWork) done_[i].store(true, std::memory_order_release);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (needsWork) queue_.push_back(tail_);
            ++tail_;
        }
        if (needsWork) work_.notify_one();
        while (head_ != tail_ && done_[head_ % slots_.size()].load(std::memory_order_acquire))
            if (!EmitHead(false)) return false;
        return true;
    }
    bool Drain() {
        while (head_ != tail_)
            if (!EmitHead(true)) return false;
        return true;
    }
    bool Stopped() const { return stopped_; }

private:
    bool EmitHead(bool wait) {
        const size_t i = head_ % slots_.size();
        if (wait && !done_[i].load(std::memory_order_acquire)) {
            std::unique_lock<std::mutex> lock(mutex_);
            finished_.wait(lock, [&] { return done_[i].load(std::memory_order_acquire); });
        }
        done_[i].store(false, std::memory_order_relaxed);
        FileJob& job = slots_[i];
        ++head_;
        const int stop = hooks_.complete(job, hooks_.user);
        job.dir.reset();  // the directory may close once nothing in flight needs it
        if (stop != 0) {
            stopped_ = true;
            return false;
        }
        return true;
    }

    void Work() {
        HashScratch scratch;
        for (;;) {
            size_t seq;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                work_.wait(lock, [&] { return !queue_.empty() || closing_; });
                if (queue_.empty()) return;
                seq = queue_.front();
                queue_.pop_front();
            }
            FileJob& job = slots_[seq % slots_.size()];
            if (!abandon_.load(std::memory_order_relaxed)) {
                try {
                    Process(job, root_, config_, scratch);
                } catch (...) {
                    job.err = ENOMEM;
                    job.digestLen = 0;
                }
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                done_[seq % slots_.size()].store(true, std::memory_order_release);
            }
            finished_.notify_one();
        }
    }

    void Shutdown() {
        abandon_.store(true, std::memory_order_relaxed);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closing_ = true;
        }
        work_.notify_all();
        for (std::thread& t : workers_) t.join();
        workers_.clear();
    }

    const std::string& root_;
    const EngineConfig& config_;
    const EngineHooks& hooks_;
    std::vector<FileJob> slots_;
    std::unique_ptr<std::atomic<bool>[]> done_;
    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable finished_;
    std::deque<size_t> queue_;
    bool closing_ = false;
    std::atomic<bool> abandon_{false};
    size_t head_ = 0;  // next slot to hand back
    size_t tail_ = 0;  // next slot to fill
    bool stopped_ = false;
};

int RunInline(DirWalk& walk, const std::string& root, const EngineConfig& config, const EngineHooks& hooks) {
    HashScratch scratch;
    WalkItem item;
    FileJob job;
    while (walk.Next(item)) {
        if (!Take(item, job, config.allRegular)) continue;
        if (!job.isWarning) {
            if (hooks.accept != nullptr) hooks.accept(job, hooks.user);
            Process(job, root, config, scratch);
        }
        const int stop = hooks.complete(job, hooks.user);
        job.dir.reset();
        if (stop != 0) return ECANCELED;
    }
    return 0;
}

int RunWindowed(DirWalk& walk, const std::string& root, const EngineConfig& config, const EngineHooks& hooks) {
    Window window(root, config, hooks);
    WalkItem item;
    for (;;) {
        FileJob* job = window.Slot();
        if (job == nullptr) return ECANCELED;
        // Fill the free slot with the next listed item.
        bool got = false;
        while (walk.Next(item)) {
            if (Take(item, *job, config.allRegular)) {
                got = true;
                break;
            }
        }
        if (!got) break;
        if (!job->isWarning && hooks.accept != nullptr) hooks.accept(*job, hooks.user);
        const bool needsWork = !job->isWarning;
        if (!window.Publish(needsWork)) return ECANCELED;
    }
    return window.Drain() ? 0 : ECANCELED;
}

}  // namespace

FdBudget PlanDescriptors(unsigned wantWorkers) {
    struct rlimit rl {};
    size_t limit = 1024;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) limit = static_cast<size_t>(rl.rlim_cur);
    const size_t budget = limit > kReservedFds + 8 ? limit - kReservedFds : 8;
    FdBudget b{};
    b.walkDirs = std::min(kMaxWalkDirs, std::max<size_t>(2, budget / 4));
    const size_t rest = budget > b.walkDirs ? budget - b.walkDirs : 2;
    // Each worker holds one file; each file in flight may hold its directory open.
    b.workers = static_cast<unsigned>(std::min<size_t>(wantWorkers, std::max<size_t>(1, rest / 4)));
    b.window = std::min(kMaxWindow, std::max<size_t>(2, rest - b.workers));
    return b;
}

int RunListing(const std::string& root, const EngineConfig& config, const EngineHooks& hooks) {
    DirWalk walk(root, config.walk);
    if (const int err = walk.Open()) return err;
    return config.workers == 0 ? RunInline(walk, root, config, hooks) : RunWindowed(walk, root, config, hooks);
}

}  // namespace movra
