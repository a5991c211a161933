// Descriptor-based tree walk with a bounded number of open directories.
#include "DirWalk.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>
#include <string_view>
#include <unordered_set>

#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

namespace movra {

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

// An entry type of the walk's own: a name its directory had already returned.
constexpr unsigned char kRepeated = 0xFF;
constexpr const char* kNamedTwice = "named twice by its directory";

bool IsDotOrDotDot(const char* n) { return n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0')); }

std::string Join(const std::string& rel, const char* name) {
    std::string p;
    p.reserve(rel.size() + 1 + std::strlen(name));
    p = rel;
    if (!p.empty()) p += '/';
    p += name;
    return p;
}

}  // namespace

bool IsPseudoFileSystem(int fd) {
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
        case PROC_SUPER_MAGIC:
        case SYSFS_MAGIC:
        case DEBUGFS_MAGIC:
        case TRACEFS_MAGIC:
        case SECURITYFS_MAGIC:
        case CGROUP_SUPER_MAGIC:
        case CGROUP2_SUPER_MAGIC:
            return true;
        default:
            return false;
    }
}

namespace {

bool SameDir(int fd, dev_t dev, ino_t ino) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == dev && st.st_ino == ino;
}

}  // namespace

int OpenBeneath(int dirfd, const std::string& relPath) {
#if defined(SYS_openat2) && defined(RESOLVE_NO_SYMLINKS)
    struct open_how how {};
    how.flags = static_cast<uint64_t>(kDirFlags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (;;) {
        const long fd = syscall(SYS_openat2, dirfd, relPath.c_str(), &how, sizeof how);
        if (fd >= 0 || errno != EAGAIN) return static_cast<int>(fd);
    }
#else
    (void)dirfd;
    (void)relPath;
    errno = ENOSYS;
    return -1;
#endif
}

void SleepMilliseconds(unsigned ms) {
    struct timespec t {
        static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000
    };
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

DirFd::~DirFd() {
    if (stream_ != nullptr)
        closedir(stream_);
    else if (fd_ >= 0)
        ::close(fd_);
}

DIR* DirFd::Stream() {
    if (stream_ == nullptr) {
        stream_ = fdopendir(fd_);
        if (stream_ == nullptr && errno == ENOMEM) throw std::bad_alloc();
    }
    return stream_;
}

DirWalk::DirWalk(std::string root, WalkOptions options) : root_(std::move(root)), options_(std::move(options)) {
    if (options_.maxOpenDirs < 2) options_.maxOpenDirs = 2;
}

DirWalk::~DirWalk() = default;

int DirWalk::ReadEntries(Frame& f, DIR* stream) {
    f.names.clear();
    f.entries.clear();
    for (;;) {
        errno = 0;
        const struct dirent* de = readdir(stream);
        if (de == nullptr) return errno;
        if (IsDotOrDotDot(de->d_name)) continue;
        f.entries.push_back(Entry{f.names.size(), de->d_type});
        f.names.append(de->d_name, std::strlen(de->d_name) + 1);
    }
}

// A file system under someone else's control may return a name twice: it is walked once.
void DirWalk::MarkRepeats(Frame& f) {
    if (f.entries.size() < 2) return;
    std::unordered_set<std::string_view> seen(f.entries.size());
    for (Entry& e : f.entries)
        if (!seen.insert(std::string_view(f.names.data() + e.nameOff)).second) e.type = kRepeated;
}

int DirWalk::Open() {
    // The root is taken as the caller names it: "/bin" may well be a link.
    UniqueFd fd;
    if (const int err = RetryWhileShort([&] {
            fd.reset(::openat(AT_FDCWD, root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
            return fd.get() < 0 ? errno : 0;
        }, kLongWaitMs))
        return err;
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return errno;
    if (IsPseudoFileSystem(fd.get())) options_.pseudoFileSystems = true;  // asked for by the root itself
    std::unique_ptr<DirFd> dir(new DirFd(fd));
    DIR* const stream = dir->Stream();
    if (stream == nullptr) return errno;
    Frame f;
    f.dir = DirRef(std::move(dir));
    f.dev = st.st_dev;
    f.ino = st.st_ino;
    // What was read is still walked; the failure is the first thing the walk reports.
    rootReadErr_ = ReadEntries(f, stream);
    MarkRepeats(f);
    stack_.push_back(std::move(f));
    ancestors_.insert({st.st_dev, st.st_ino});
    openDirs_ = 1;
    lo_ = 1;
    return 0;
}

bool DirWalk::Excluded(const char* name) const {
    if (options_.excludes.empty()) return false;
    const std::string rel = Join(rel_, name);
    for (const std::string& pat : options_.excludes)
        if (fnmatch(pat.c_str(), rel.c_str(), 0) == 0 || fnmatch(pat.c_str(), name, 0) == 0) return true;
    return false;
}

void DirWalk::Warn(WalkItem& item, const std::string& rel, int err, const char* reason) {
    item.kind = WalkItem::kWarning;
    item.dir.reset();
    item.relDir = rel;
    item.name.clear();
    item.err = err;
    item.reason = reason;
}

void DirWalk::Yield(WalkItem& item, const Frame& f, const char* name, WalkItem::Kind kind, bool statted) {
    item.kind = kind;
    item.statted = statted;
    item.dir = f.dir;
    item.dirDev = f.dev;
    item.dirIno = f.ino;
    item.relDir.assign(rel_);
    item.name.assign(name);
    item.err = 0;
    item.reason = nullptr;
}

void DirWalk::HoldAtMost() {
    const size_t top = stack_.size() - 1;
    while (top + 1 - lo_ > options_.maxOpenDirs) {
        stack_[lo_].dir.reset();
        --openDirs_;
        ++lo_;
    }
}

void DirWalk::Shed() {
    const size_t top = stack_.size() - 1;
    for (; lo_ < top; ++lo_) {
        if (stack_[lo_].dir) --openDirs_;
        stack_[lo_].dir.reset();
    }
}

void DirWalk::Relieve() {
    if (relieve_ != nullptr) relieve_(relieveUser_);
    Shed();
}

void DirWalk::Enter(const char* name, WalkItem& item, bool& warned) {
    const int parent = stack_.back().dir->fd();
    UniqueFd fd(::openat(parent, name, kDirFlags));
    if (fd.get() < 0 && OutOfDescriptors(errno)) {
        Relieve();  // keeps the top frame, the parent
        const int err = RetryWhileShort([&] {
            fd.reset(::openat(parent, name, kDirFlags));
            return fd.get() < 0 ? errno : 0;
        });
        errno = err;
    }
    if (fd.get() < 0) {
        const int err = errno;
        if (err == ENOENT) return;  // removed since the directory was read
        // A directory that turned into a link or a file since it was read is not followed.
        Warn(item, Join(rel_, name), err, err == ELOOP || err == ENOTDIR ? "replaced during walk" : nullptr);
        warned = true;
        return;
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0) {
        Warn(item, Join(rel_, name), errno, nullptr);
        warned = true;
        return;
    }
    if (options_.oneFileSystem && st.st_dev != stack_.front().dev) return;
    // A pseudo file system is a mount of its own: looked for only where the device changes.
    if (!options_.pseudoFileSystems && st.st_dev != stack_.back().dev && IsPseudoFileSystem(fd.get())) return;
    if (ancestors_.count({st.st_dev, st.st_ino}) != 0) {
        // A bind mount can make a directory its own descendant.
        Warn(item, Join(rel_, name), ELOOP, "directory loop");
        warned = true;
        return;
    }
    std::unique_ptr<DirFd> dir(new DirFd(fd));
    DIR* const stream = dir->Stream();
    if (stream == nullptr) {
        Warn(item, Join(rel_, name), errno, nullptr);
        warned = true;
        return;
    }
    Frame f;
    f.dir = DirRef(std::move(dir));
    f.dev = st.st_dev;
    f.ino = st.st_ino;
    if (!rel_.empty()) rel_ += '/';
    rel_ += name;
    f.relLen = rel_.size();
    const int err = ReadEntries(f, stream);
    MarkRepeats(f);
    stack_.push_back(std::move(f));
    ancestors_.insert({st.st_dev, st.st_ino});
    ++openDirs_;
    if (lo_ > stack_.size() - 1) lo_ = stack_.size() - 1;
    HoldAtMost();
    // ENOENT: the directory was removed while being read, so nothing is left in it to miss.
    if (err != 0 && err != ENOENT) {
        // What was read is still walked; the rest of the directory is reported.
        Warn(item, rel_, err, nullptr);
        warned = true;
    }
}

// Reopens the top frame and up to keep - 1 frames above it, from the root down by name,
// checking that each is still the directory the walk entered. 0, the errno of a failed open,
// or ENOENT for a directory that is not the one entered.
int DirWalk::Reopen(size_t top, size_t keep) {
    const size_t first = top + 1 > keep ? top + 1 - keep : 1;
    auto nameStart = [this](size_t i) { return stack_[i - 1].relLen + (i > 1 ? 1 : 0); };

    // Down to the frame before first without holding the frames on the way.
    UniqueFd cur;
    int at = stack_.front().dir->fd();
    size_t i = 1;
    bool chains = true;
    while (i < first && chains) {
        size_t j = i;
        while (j + 1 < first && stack_[j + 1].relLen - stack_[i].relLen < kChainBytes) ++j;
        const size_t from = nameStart(i);
        const std::string chain = rel_.substr(from, stack_[j].relLen - from);
        const int fd = OpenBeneath(at, chain);
        if (fd < 0) {
            if (errno == ENOSYS || errno == EPERM || errno == EINVAL) {
                chains = false;
                break;
            }
            return errno;
        }
        cur.reset(fd);
        if (!SameDir(cur.get(), stack_[j].dev, stack_[j].ino)) return ENOENT;
        at = cur.get();
        i = j + 1;
    }
    // One component at a time: for the frames kept open, and where chains are refused.
    std::vector<DirRef> kept;
    for (; i <= top; ++i) {
        const size_t from = nameStart(i);
        const std::string name = rel_.substr(from, stack_[i].relLen - from);
        UniqueFd fd(::openat(at, name.c_str(), kDirFlags));
        if (fd.get() < 0) return errno;
        if (!SameDir(fd.get(), stack_[i].dev, stack_[i].ino)) return ENOENT;
        at = fd.get();
        if (i >= first)
            kept.push_back(DirRef(new DirFd(fd)));
        else
            cur.reset(fd.release());
    }
    for (size_t k = 0; k < kept.size(); ++k) stack_[first + k].dir = std::move(kept[k]);
    openDirs_ += kept.size();
    lo_ = first;
    return 0;
}

void DirWalk::Pop() {
    Frame& f = stack_.back();
    ancestors_.erase({f.dev, f.ino});
    if (f.dir) --openDirs_;
    stack_.pop_back();
    rel_.resize(stack_.empty() ? 0 : stack_.back().relLen);
    if (lo_ > stack_.size()) lo_ = stack_.size();
}

bool DirWalk::Next(WalkItem& item) {
    if (rootReadErr_ != 0) {
        Warn(item, std::string(), rootReadErr_, nullptr);
        rootReadErr_ = 0;
        return true;
    }
    while (!stack_.empty()) {
        const size_t top = stack_.size() - 1;
        if (stack_[top].next == stack_[top].entries.size()) {
            Pop();
            continue;
        }
        if (!stack_[top].dir) {
            int err = Reopen(top, options_.maxOpenDirs);
            if (OutOfDescriptors(err)) {
                Relieve();
                err = RetryWhileShort([&] { return Reopen(top, 1); });
            }
            if (err != 0) {
                // Whatever stands at that path now is not the directory the walk entered.
                Warn(item, rel_, err, err == ENOENT ? "changed during walk" : nullptr);
                stack_[top].next = stack_[top].entries.size();
                return true;
            }
        }
        Frame& f = stack_[top];
        const Entry e = f.entries[f.next++];
        const char* name = f.names.data() + e.nameOff;
        unsigned char type = e.type;
        if (type == kRepeated) {
            Warn(item, Join(rel_, name), EEXIST, kNamedTwice);
            return true;
        }
        if (type == DT_DIR) {
            if (Excluded(name)) continue;
            bool warned = false;
            Enter(name, item, warned);
            if (warned) return true;
            continue;
        }
        if (type != DT_REG && type != DT_UNKNOWN && !(type == DT_LNK && options_.wantLinks)) continue;
        if (type != DT_UNKNOWN) {
            // Files are looked at where they are opened, off the walking thread.
            if (Excluded(name)) continue;
            Yield(item, f, name, type == DT_REG ? WalkItem::kFile : WalkItem::kLink, false);
            return true;
        }
        if (fstatat(f.dir->fd(), name, &item.st, AT_SYMLINK_NOFOLLOW) != 0) {
            const int err = errno;
            if (err == ENOENT) continue;  // removed since the directory was read
            Warn(item, Join(rel_, name), err, nullptr);
            return true;
        }
        if (S_ISDIR(item.st.st_mode)) {
            if (Excluded(name)) continue;
            bool warned = false;
            Enter(name, item, warned);
            if (warned) return true;
            continue;
        }
        if (S_ISREG(item.st.st_mode))
            item.kind = WalkItem::kFile;
        else if (S_ISLNK(item.st.st_mode) && options_.wantLinks)
            item.kind = WalkItem::kLink;
        else
            continue;
        if (Excluded(name)) continue;
        Yield(item, f, name, item.kind, true);
        return true;
    }
    return false;
}

}  // namespace movra
