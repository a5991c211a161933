// The floor of a listing on this machine: only the calls no lister can avoid for each file
// (getdents64, openat, fstat, read, close) and SHA-256, on N threads, with no engine, no
// records and no output. Threads take directories, and runs of a large directory's files,
// from one queue; each opens what it reads beneath its own descriptor of the root.
//
//   movra_bench_floor [-j N] [--table shared|private] [--capability] [--recheck] [--print] DIR
//
// --table private: each thread first takes a descriptor table of its own
// (unshare(CLONE_FILES), then close_range of what it inherited but the root and the standard
// streams), so that
// openat and close no longer take the one lock of the process's table.
// --capability also reads each file's security.capability, as the streaming records carry it.
// --recheck takes each file's status again after its read, as the library does to tell a file
// that changed while it was read.
// -j 0 (the default) is every core the process may run on. Prints "files N bytes N" on stderr;
// --print writes "DIGEST  PATH" lines (to check the floor itself with sha256sum -c).
#include <dirent.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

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

#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"  // the SHA256_* calls the library uses too

namespace {

// The status of an open file by the descriptor's own call, as the library takes it: glibc's
// fstat is newfstatat with an empty name, which costs more.
int StatusOf(int fd, struct stat& st) {
#if defined(SYS_fstat) && ((defined(__x86_64__) && !defined(__ILP32__)) || defined(__aarch64__))
    return static_cast<int>(syscall(SYS_fstat, fd, &st));
#else
    return fstat(fd, &st);
#endif
}

constexpr size_t kChunk = 0x8000;  // the library's read size
constexpr size_t kRunFiles = 256;  // a directory's files are handed out in runs of this many
constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// The names of one directory, shared by the runs taken from it.
struct DirNames {
    std::string rel;  // relative to the root, "" for the root
    dev_t dev = 0;
    ino_t ino = 0;
    std::vector<std::string> files;
};

struct Task {
    std::string rel;                  // a directory to read, when names is null
    std::shared_ptr<DirNames> names;  // else a run of its files
    size_t from = 0, to = 0;
};

class Queue {
public:
    void Push(Task t) {
        {
            std::lock_guard<std::mutex> lock(m_);
            q_.push_back(std::move(t));
        }
        cv_.notify_one();
    }
    // False when every task is done and nothing can come any more.
    bool Pop(Task& t) {
        std::unique_lock<std::mutex> lock(m_);
        if (busy_ > 0) --busy_;  // the caller's previous task is over
        for (;;) {
            if (!q_.empty()) {
                t = std::move(q_.front());
                q_.pop_front();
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

class Floor {
public:
    Floor(int root, bool privateTable, bool print) : root_(root), private_(privateTable), print_(print) {}

    void Run(unsigned threads) {
        queue_.Push(Task{std::string(), nullptr, 0, 0});
        std::vector<std::thread> pool;
        for (unsigned i = 0; i < threads; ++i) pool.emplace_back([this] { Work(); });
        for (std::thread& t : pool) t.join();
    }
    const Totals& totals() const { return totals_; }
    void ReadCapability(bool on) { capability_ = on; }
    void Recheck(bool on) { recheck_ = on; }

private:
    void Work() {
        if (private_) {
            if (unshare(CLONE_FILES) != 0) Die("unshare(CLONE_FILES)");
            // Keep the root and the standard streams (for --print and the failures) only.
            if (root_ > 3 && syscall(SYS_close_range, 3u, static_cast<unsigned>(root_ - 1), 0u) != 0)
                Die("close_range");
            if (syscall(SYS_close_range, static_cast<unsigned>(root_ + 1), ~0u, 0u) != 0) Die("close_range");
        }
        std::vector<unsigned char> buf(kChunk);
        Task t;
        while (queue_.Pop(t)) {
            if (t.names)
                HashRun(*t.names, t.from, t.to, buf);
            else
                ReadDir(t.rel, buf);
        }
        if (private_) syscall(SYS_close_range, 3u, ~0u, 0u);  // the table goes with the thread
    }

    void ReadDir(const std::string& rel, std::vector<unsigned char>& buf) {
        const int fd = OpenBeneath(root_, rel);
        if (fd < 0) return Fail(rel, errno);
        DIR* d = fdopendir(fd);
        if (d == nullptr) {
            ::close(fd);
            return Fail(rel, errno);
        }
        auto names = std::make_shared<DirNames>();
        names->rel = rel;
        struct stat st;
        if (fstat(fd, &st) == 0) names->dev = st.st_dev, names->ino = st.st_ino;
        const std::string prefix = rel.empty() ? std::string() : rel + "/";
        while (const struct dirent* de = readdir(d)) {
            const char* n = de->d_name;
            if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
            unsigned char type = de->d_type;
            if (type == DT_UNKNOWN) {
                if (fstatat(fd, n, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
            }
            if (type == DT_DIR)
                queue_.Push(Task{prefix + n, nullptr, 0, 0});
            else if (type == DT_REG)
                names->files.emplace_back(n);
        }
        // The first run stays with this thread and this descriptor; the others go to the queue.
        const size_t n = names->files.size();
        for (size_t from = kRunFiles; from < n; from += kRunFiles)
            queue_.Push(Task{std::string(), names, from, std::min(n, from + kRunFiles)});
        HashFiles(fd, *names, 0, std::min(n, kRunFiles), buf);
        closedir(d);
    }

    void HashRun(const DirNames& names, size_t from, size_t to, std::vector<unsigned char>& buf) {
        const int fd = OpenBeneath(root_, names.rel);
        if (fd < 0) return Fail(names.rel, errno);
        struct stat st;
        if (fstat(fd, &st) != 0 || st.st_dev != names.dev || st.st_ino != names.ino) {
            ::close(fd);
            return Fail(names.rel, ESTALE);
        }
        HashFiles(fd, names, from, to, buf);
        ::close(fd);
    }

    void HashFiles(int dirfd, const DirNames& names, size_t from, size_t to, std::vector<unsigned char>& buf) {
        for (size_t i = from; i < to; ++i) {
            const std::string& name = names.files[i];
            const int fd = ::openat(dirfd, name.c_str(), kFileFlags);
            if (fd < 0) {
                Fail(names.rel + "/" + name, errno);
                continue;
            }
            struct stat st;
            if (StatusOf(fd, st) != 0 || !S_ISREG(st.st_mode)) {
                ::close(fd);
                continue;
            }
            if (capability_) {
                char cap[64];
                if (fgetxattr(fd, "security.capability", cap, sizeof cap) < 0 && errno != ENODATA) {
                    Fail(names.rel + "/" + name, errno);
                    ::close(fd);
                    continue;
                }
            }
            SHA256_CTX ctx;
            SHA256_Init(&ctx);
            // A read shorter than asked at the size fstat gave is the end: no read of 0 bytes.
            unsigned long total = 0;
            for (;;) {
                const ssize_t got = ::read(fd, buf.data(), buf.size());
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) break;
                SHA256_Update(&ctx, buf.data(), static_cast<size_t>(got));
                total += static_cast<unsigned long>(got);
                if (static_cast<size_t>(got) < buf.size() && total >= static_cast<unsigned long>(st.st_size)) break;
            }
            struct stat after;
            if (recheck_ &&
                (StatusOf(fd, after) != 0 || after.st_size != st.st_size ||
                 after.st_mtim.tv_nsec != st.st_mtim.tv_nsec || after.st_ctim.tv_nsec != st.st_ctim.tv_nsec ||
                 after.st_mtime != st.st_mtime || after.st_ctime != st.st_ctime)) {
                Fail(names.rel + "/" + name, EAGAIN);
                ::close(fd);
                continue;
            }
            ::close(fd);
            unsigned char md[SHA256_DIGEST_LENGTH];
            SHA256_Final(md, &ctx);
            totals_.files.fetch_add(1, std::memory_order_relaxed);
            totals_.bytes.fetch_add(total, std::memory_order_relaxed);
            if (print_) Print(md, names.rel, name);
        }
    }

    void Print(const unsigned char* md, const std::string& rel, const std::string& name) {
        char hex[2 * SHA256_DIGEST_LENGTH + 1];
        for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i) std::snprintf(hex + 2 * i, 3, "%02x", md[i]);
        std::lock_guard<std::mutex> lock(printMutex_);
        std::printf("%s  %s%s%s\n", hex, rel.c_str(), rel.empty() ? "" : "/", name.c_str());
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
    const bool private_;
    const bool print_;
    bool capability_ = false;
    bool recheck_ = false;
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
    std::fputs("usage: movra_bench_floor [-j N] [--table shared|private] [--capability] [--recheck] [--print] DIR\n",
               stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned threads = 0;
    bool privateTable = false, print = false, capability = false, recheck = false;
    const char* dir = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-j" && i + 1 < argc) {
            char* end = nullptr;
            const unsigned long n = std::strtoul(argv[++i], &end, 10);
            if (*end != '\0' || n > 4096) return Usage();
            threads = static_cast<unsigned>(n);
        } else if (a == "--table" && i + 1 < argc) {
            const std::string v = argv[++i];
            if (v != "shared" && v != "private") return Usage();
            privateTable = v == "private";
        } else if (a == "--print") {
            print = true;
        } else if (a == "--capability") {
            capability = true;
        } else if (a == "--recheck") {
            recheck = true;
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
    Floor floor(root, privateTable, print);
    floor.ReadCapability(capability);
    floor.Recheck(recheck);
    floor.Run(threads);
    if (std::fflush(stdout) != 0) return 1;
    const Totals& t = floor.totals();
    std::fprintf(stderr, "files %lu bytes %lu failed %lu\n", t.files.load(), t.bytes.load(), t.failed.load());
    return t.failed.load() == 0 ? 0 : 1;
}
