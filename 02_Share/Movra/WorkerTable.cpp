// Private descriptor tables for worker threads.
#include "WorkerTable.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>

#include "DescriptorWait.h"
#include "LibraryThreads.h"

namespace movra {

namespace {

constexpr unsigned kLastFd = ~0u;

int CloseRange(unsigned first, unsigned last) {
#ifdef SYS_close_range
    return static_cast<int>(syscall(SYS_close_range, first, last, 0u));
#else
    (void)first;
    (void)last;
    errno = ENOSYS;
    return -1;
#endif
}

// Closes every descriptor of this thread's table but keep (ascending, -1 for none).
void CloseAllBut(int keepA, int keepB) {
    unsigned from = 0;
    for (const int keep : {keepA, keepB}) {
        if (keep < 0) continue;
        if (static_cast<unsigned>(keep) > from) CloseRange(from, static_cast<unsigned>(keep) - 1);
        from = static_cast<unsigned>(keep) + 1;
    }
    CloseRange(from, kLastFd);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kSanitizerStderr = 2;  // a sanitizer's report from a worker still reaches the terminal
#else
constexpr int kSanitizerStderr = -1;
#endif

// ThreadSanitizer keeps one record per descriptor number for the whole process: threads with
// tables of their own reuse numbers, and it would report races on them that cannot happen.
#if defined(__SANITIZE_THREAD__)
constexpr bool kTablesOfTheirOwn = false;
#else
constexpr bool kTablesOfTheirOwn = true;
#endif

}  // namespace

WorkerTable::WorkerTable(int rootFd, bool own) : root_(rootFd) {
    if (!own || rootFd < 0 || !kTablesOfTheirOwn) return;
    // Probe first: once the table is copied there is no way back to the shared one, and a
    // copy that cannot be emptied would hold the host's descriptors.
    if (CloseRange(kLastFd, kLastFd) != 0) return;
    if (unshare(CLONE_FILES) != 0) return;
    private_ = true;
    if (rootFd == kSanitizerStderr)
        CloseAllBut(rootFd, -1);
    else if (rootFd < kSanitizerStderr)
        CloseAllBut(rootFd, kSanitizerStderr);
    else
        CloseAllBut(kSanitizerStderr, rootFd);
}

WorkerTable::~WorkerTable() {
    if (!private_) return;
    for (Kept& k : kept_) k.dir.reset();
    CloseAllBut(kSanitizerStderr, -1);
}

bool WorkerTable::Possible() {
    // Asked once of a thread that goes at once; the answer stays for the process (a thread the
    // system refuses says nothing, and is asked again next time).
    static std::atomic<int> known{-1};
    if (known.load() >= 0) return known.load() != 0;
    if (!kTablesOfTheirOwn || CloseRange(kLastFd, kLastFd) != 0) {
        known.store(0);
        return false;
    }
    bool own = false;
    try {
        StartLibraryThread([&own] {
            own = unshare(CLONE_FILES) == 0;
            if (own) CloseAllBut(kSanitizerStderr, -1);
        }).join();
    } catch (const std::system_error&) {
        return false;
    }
    known.store(own ? 1 : 0);
    return own;
}

int WorkerTable::Dir(const std::string& rel, dev_t dev, ino_t ino, int& fd) {
    if (rel.empty()) {
        fd = root_;
        return 0;
    }
    for (const Kept& k : kept_)
        if (k.dir && k.dev == dev && k.ino == ino && k.rel == rel) {
            fd = k.dir->fd();
            return 0;
        }
    int err = Open(rel, dev, ino, fd);
    if (OutOfDescriptors(err)) {
        Shed(-1);
        err = RetryWhileShort([&] { return Open(rel, dev, ino, fd); });
    }
    return err;
}

int WorkerTable::Open(const std::string& rel, dev_t dev, ino_t ino, int& fd) {
    // Below the deepest kept directory on the way, else below the root: a deep tree is not
    // walked down from the top for every directory.
    int from = root_;
    size_t skip = 0;
    for (const Kept& k : kept_) {
        if (!k.dir) continue;
        if (k.rel.size() >= skip && k.rel.size() < rel.size() && rel[k.rel.size()] == '/' &&
            rel.compare(0, k.rel.size(), k.rel) == 0) {
            from = k.dir->fd();
            skip = k.rel.size() + 1;
        }
    }
    UniqueFd opened;
    if (const int err = OpenDirBelow(from, skip == 0 ? rel : rel.substr(skip), opened)) return err;
    struct stat st;
    if (fstat(opened.get(), &st) != 0) return errno;
    if (st.st_dev != dev || st.st_ino != ino) return ESTALE;
    fd = opened.get();
    Keep(std::unique_ptr<DirFd>(new DirFd(opened)), rel, dev, ino);
    return 0;
}

void WorkerTable::Shed(int inUse) {
    for (Kept& k : kept_)
        if (k.dir && k.dir->fd() != inUse) k.dir.reset();
}

void WorkerTable::Keep(std::unique_ptr<DirFd> dir, const std::string& rel, dev_t dev, ino_t ino) {
    Kept& k = kept_[nextKept_];
    nextKept_ = (nextKept_ + 1) % kKeptDirs;
    k.dir.reset();  // its descriptor first: the new one may need its place
    k.rel = rel;
    k.dev = dev;
    k.ino = ino;
    k.dir = std::move(dir);
}

}  // namespace movra
