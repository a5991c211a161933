// The floor of a listing on this machine: only the calls no lister can avoid for each file
// (getdents64, a status query by name where the entry may not be selected, openat, fstat, read,
// close) and SHA-256, on N threads, with no engine, no records and no output. It selects as
// the listing does: regular files with an execute bit (any of the three), links not followed.
//
//   movra_bench_floor [-j N] [--table shared|private] [--run N] [--all] [--capability]
//                     [--recheck] [--print] DIR
//
// Threads take directories to read from one queue, in the order they were found; a directory's
// files, once read, go to the head of the queue and are claimed by every thread that reaches
// them, --run N at a time (1, the default: a file per task, so that a large file holds its own
// thread only). Each thread opens what it reads beneath its own descriptor of the root.
// --table private: each thread first takes a descriptor table of its own
// (unshare(CLONE_FILES), then close_range of what it inherited but the root and the standard
// streams), so that openat and close no longer take the one lock of the process's table.
// --all hashes every regular file. --capability also reads each file's security.capability,
// as the streaming records carry it. --recheck takes each file's status again after its read,
// as the library does to tell a file that changed while it was read.
// -j 0 (the default) is every core the process may run on. Prints "files N bytes N" on stderr;
// --print writes "DIGEST  PATH" lines, escaped as sha256sum escapes them (to check the floor
// itself with sha256sum -c).
#include <dirent.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SumCodec.h"

#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"  // the SHA256_* calls the library uses too

namespace {

// The status of an open file as the library takes it: the C library's fstat (newfstatat with an
// empty name), which a sandbox that refuses the legacy call allows.
int StatusOf(int fd, struct stat& st) { return fstat(fd, &st); }

constexpr size_t kChunk = 0x8000;  // the library's read size
constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
// After this many selected files in a row a thread opens the next one before it knows that it
// is selected: on a directory of executables the status by name goes, on a sparse one at most
// one unselected file is opened after each executable.
constexpr int kOpenFirstAfter = 2;

bool Selected(const struct stat& st, bool all) {
    return S_ISREG(st.st_mode) && (all || (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0);
}

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { Reset(); }
    int get() const { return fd_; }
    void Reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    int Release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
};

// A directory's regular files (by the entries' types), claimed by the threads that reach it.
struct DirFiles {
    std::string rel;  // relative to the root, "" for the root
    dev_t dev = 0;
    ino_t ino = 0;
    std::vector<std::string> names;
    std::atomic<size_t> next{0};
    bool Exhausted() const { return next.load(std::memory_order_relaxed) >= names.size(); }
};

struct Task {
    std::string rel;                  // a directory to read, when files is null
    std::shared_ptr<DirFiles> files;  // else a directory whose files are to be claimed
};

class Queue {
public:
    // A directory's files go ahead of the directories still to read, so that the names held
    // stay those of the directories in hand, and every idle thread may take a share of them.
    void Push(Task t) {
        const bool files = t.files != nullptr;
        {
            std::lock_guard<std::mutex> lock(m_);
            if (files)
                q_.push_front(std::move(t));
            else
                q_.push_back(std::move(t));
        }
        if (files)
            cv_.notify_all();
        else
            cv_.notify_one();
    }
    // False when every task is done and nothing can come any more. A directory's files stay
    // at the head until all are claimed: each thread that pops them takes a share.
    // finished: the caller's previous task is over (false on its first call).
    bool Pop(Task& t, bool finished) {
        std::unique_lock<std::mutex> lock(m_);
        if (finished) --busy_;
        for (;;) {
            while (!q_.empty() && q_.front().files != nullptr && q_.front().files->Exhausted()) q_.pop_front();
            if (!q_.empty()) {
                if (q_.front().files != nullptr) {
                    t = q_.front();
                } else {
                    t = std::move(q_.front());
                    q_.pop_front();
                }
                ++busy_;
                return true;
            }
            if (busy_ == 0) {
                cv_.notify_all();
                return false;
            }
            cv_.wait(lock);
        }
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Task> q_;
    int busy_ = 0;
};

int OpenBeneath(int root, const std::string& rel) {
    if (rel.empty()) return ::openat(root, ".", kDirFlags);
#if defined(SYS_openat2) && defined(RESOLVE_NO_SYMLINKS)
    struct open_how how {};
    how.flags = static_cast<uint64_t>(kDirFlags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = syscall(SYS_openat2, root, rel.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
#endif
    return ::openat(root, rel.c_str(), kDirFlags);
}

struct Totals {
    std::atomic<unsigned long> files{0}, bytes{0}, failed{0};
};

struct Options {
    bool privateTable = false;
    bool print = false;
    bool all = false;
    bool capability = false;
    bool recheck = false;
    size_t run = 1;  // files claimed at a time
};

// What one thread keeps: its descriptor of the directory whose files it claims, and how many
// files in a row it found selected there.
struct Worker {
    std::shared_ptr<DirFiles> dir;
    Fd dirfd;
    int selectedInRow = 0;
    std::vector<unsigned char> buf = std::vector<unsigned char>(kChunk);
};

class Floor {
public:
    Floor(int root, const Options& o) : root_(root), o_(o) {}

    void Run(unsigned threads) {
        queue_.Push(Task{std::string(), nullptr});
        std::vector<std::thread> pool;
        for (unsigned i = 0; i < threads; ++i) pool.emplace_back([this] { Work(); });
        for (std::thread& t : pool) t.join();
    }
    const Totals& totals() const { return totals_; }

private:
    void Work() {
        if (o_.privateTable) {
            if (unshare(CLONE_FILES) != 0) Die("unshare(CLONE_FILES)");
            // Keep the root and the standard streams (for --print and the failures) only.
            if (root_ > 3 && syscall(SYS_close_range, 3u, static_cast<unsigned>(root_ - 1), 0u) != 0)
                Die("close_range");
            if (syscall(SYS_close_range, static_cast<unsigned>(root_ + 1), ~0u, 0u) != 0) Die("close_range");
        }
        Worker w;
        Task t;
        for (bool finished = false; queue_.Pop(t, finished); finished = true) {
            if (t.files)
                Claim(w, t.files);
            else
                ReadDir(w, t.rel);
        }
        w.dirfd.Reset();
        w.dir.reset();
    }

    void ReadDir(Worker& w, const std::string& rel) {
        Fd fd(OpenBeneath(root_, rel));
        if (fd.get() < 0) return Fail(rel, errno);
        auto files = std::make_shared<DirFiles>();
        files->rel = rel;
        struct stat st;
        if (StatusOf(fd.get(), st) != 0) return Fail(rel, errno);
        files->dev = st.st_dev;
        files->ino = st.st_ino;
        const std::string prefix = rel.empty() ? std::string() : rel + "/";
        alignas(8) char ents[kChunk];
        for (;;) {
            const long got = syscall(SYS_getdents64, fd.get(), ents, sizeof ents);
            if (got < 0) return Fail(rel, errno);
            if (got == 0) break;
            for (long at = 0; at < got;) {
                struct Dirent64 {
                    uint64_t ino;
                    int64_t off;
                    unsigned short reclen;
                    unsigned char type;
                    char name[1];
                };
                const auto* de = reinterpret_cast<const Dirent64*>(ents + at);
                at += de->reclen;
                const char* n = de->name;
                if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
                unsigned char type = de->type;
                if (type == DT_UNKNOWN) {
                    if (fstatat(fd.get(), n, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                    type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
                }
                if (type == DT_DIR)
                    queue_.Push(Task{prefix + n, nullptr});
                else if (type == DT_REG)
                    files->names.emplace_back(n);
            }
        }
        if (files->names.empty()) return;
        queue_.Push(Task{std::string(), files});
        // The reader keeps its descriptor and starts on the files at once.
        w.dir = files;
        w.dirfd.Reset(fd.Release());
        w.selectedInRow = 0;
        Claim(w, files);
    }

    // Hashes files of dir, a share at a time, until none is left to claim.
    void Claim(Worker& w, const std::shared_ptr<DirFiles>& dir) {
        for (;;) {
            const size_t from = dir->next.fetch_add(o_.run, std::memory_order_relaxed);
            if (from >= dir->names.size()) return;
            if (w.dir != dir && !Enter(w, dir)) return;
            const size_t to = std::min(dir->names.size(), from + o_.run);
            for (size_t i = from; i < to; ++i) HashFile(w, dir->names[i]);
        }
    }

    // Opens dir beneath the root for w, in place of the directory w had.
    bool Enter(Worker& w, const std::shared_ptr<DirFiles>& dir) {
        w.dirfd.Reset(OpenBeneath(root_, dir->rel));
        w.dir = dir;
        w.selectedInRow = 0;
        struct stat st;
        if (w.dirfd.get() < 0) {
            Fail(dir->rel, errno);
        } else if (StatusOf(w.dirfd.get(), st) != 0 || st.st_dev != dir->dev || st.st_ino != dir->ino) {
            Fail(dir->rel, ESTALE);
        } else {
            return true;
        }
        w.dirfd.Reset();
        w.dir.reset();
        return false;
    }

    void HashFile(Worker& w, const std::string& name) {
        const std::string& rel = w.dir->rel;
        struct stat st;
        if (!o_.all && w.selectedInRow < kOpenFirstAfter) {
            if (fstatat(w.dirfd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                return Fail(rel + "/" + name, errno);
            if (!Selected(st, false)) {
                w.selectedInRow = 0;
                return;
            }
        }
        Fd fd(::openat(w.dirfd.get(), name.c_str(), kFileFlags));
        if (fd.get() < 0) return Fail(rel + "/" + name, errno);
        if (StatusOf(fd.get(), st) != 0) return Fail(rel + "/" + name, errno);
        if (!Selected(st, o_.all)) {
            w.selectedInRow = 0;
            return;
        }
        w.selectedInRow = std::min(w.selectedInRow + 1, kOpenFirstAfter);
        if (o_.capability) {
            char cap[64];
            if (fgetxattr(fd.get(), "security.capability", cap, sizeof cap) < 0 && errno != ENODATA)
                return Fail(rel + "/" + name, errno);
        }
        SHA256_CTX ctx;
        SHA256_Init(&ctx);
        // A read shorter than asked at the size fstat gave is the end: no read of 0 bytes.
        unsigned long total = 0;
        for (;;) {
            const ssize_t got = ::read(fd.get(), w.buf.data(), w.buf.size());
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return Fail(rel + "/" + name, errno);
            if (got == 0) break;
            SHA256_Update(&ctx, w.buf.data(), static_cast<size_t>(got));
            total += static_cast<unsigned long>(got);
            if (static_cast<size_t>(got) < w.buf.size() && total >= static_cast<unsigned long>(st.st_size)) break;
        }
        struct stat after;
        if (o_.recheck && (StatusOf(fd.get(), after) != 0 || after.st_size != st.st_size ||
                           after.st_mtim.tv_nsec != st.st_mtim.tv_nsec || after.st_ctim.tv_nsec != st.st_ctim.tv_nsec ||
                           after.st_mtime != st.st_mtime || after.st_ctime != st.st_ctime))
            return Fail(rel + "/" + name, EAGAIN);
        fd.Reset();
        unsigned char md[SHA256_DIGEST_LENGTH];
        SHA256_Final(md, &ctx);
        totals_.files.fetch_add(1, std::memory_order_relaxed);
        totals_.bytes.fetch_add(total, std::memory_order_relaxed);
        if (o_.print) Print(md, rel, name);
    }

    // One sum line as sha256sum writes it (the name escaped, then the line begins with "\\").
    void Print(const unsigned char* md, const std::string& rel, const std::string& name) {
        std::string path;
        const bool escaped = movra::EscapeSum(rel.empty() ? name : rel + "/" + name, path);
        std::string line = escaped ? "\\" : "";
        char hex[3];
        for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
            std::snprintf(hex, sizeof hex, "%02x", md[i]);
            line += hex;
        }
        line += "  " + path + "\n";
        std::lock_guard<std::mutex> lock(printMutex_);
        std::fwrite(line.data(), 1, line.size(), stdout);
    }

    void Fail(const std::string& what, int err) {
        totals_.failed.fetch_add(1, std::memory_order_relaxed);
        std::lock_guard<std::mutex> lock(printMutex_);
        std::fprintf(stderr, "movra_bench_floor: %s: %s\n", what.c_str(), std::strerror(err));
    }

    [[noreturn]] static void Die(const char* what) {
        std::perror(what);
        std::_Exit(2);
    }

    const int root_;
    const Options o_;
    Queue queue_;
    Totals totals_;
    std::mutex printMutex_;
};

unsigned Cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
    return 1;
}

int Usage() {
    std::fputs(
        "usage: movra_bench_floor [-j N] [--table shared|private] [--run N] [--all] [--capability] [--recheck] "
        "[--print] DIR\n",
        stderr);
    return 2;
}

bool Count(const char* text, unsigned long most, unsigned long& n) {
    char* end = nullptr;
    errno = 0;
    n = std::strtoul(text, &end, 10);
    return end != text && *end == '\0' && errno == 0 && n <= most;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned long threads = 0;
    Options o;
    const char* dir = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "-j" && hasValue) {
            if (!Count(argv[++i], 4096, threads)) return Usage();
        } else if (a == "--run" && hasValue) {
            unsigned long run = 0;
            if (!Count(argv[++i], 1 << 20, run) || run == 0) return Usage();
            o.run = run;
        } else if (a == "--table" && hasValue) {
            const std::string v = argv[++i];
            if (v != "shared" && v != "private") return Usage();
            o.privateTable = v == "private";
        } else if (a == "--print") {
            o.print = true;
        } else if (a == "--all") {
            o.all = true;
        } else if (a == "--capability") {
            o.capability = true;
        } else if (a == "--recheck") {
            o.recheck = true;
        } else if (dir == nullptr && !a.empty() && a[0] != '-') {
            dir = argv[i];
        } else {
            return Usage();
        }
    }
    if (dir == nullptr) return Usage();
    if (threads == 0) threads = Cores();
    const int root = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) {
        std::fprintf(stderr, "movra_bench_floor: %s: %s\n", dir, std::strerror(errno));
        return 1;
    }
    Floor floor(root, o);
    floor.Run(static_cast<unsigned>(threads));
    if (std::fflush(stdout) != 0) return 1;
    const Totals& t = floor.totals();
    std::fprintf(stderr, "files %lu bytes %lu failed %lu\n", t.files.load(), t.bytes.load(), t.failed.load());
    return t.failed.load() == 0 ? 0 : 1;
}
