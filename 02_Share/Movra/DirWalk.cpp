// Descriptor-based tree walk: entries in readdir order, directories entered as they are met.
#include "DirWalk.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string_view>
#include <unordered_set>

#include "PathJoin.h"
#include "ReasonTexts.h"

namespace movra {

namespace {

// An entry type of the walk's own: a name its directory had already returned.
constexpr unsigned char kRepeated = 0xFF;

bool IsDotOrDotDot(const char* n) { return n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0')); }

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

DirWalk::DirWalk(std::string root, WalkOptions options)
    : root_(std::move(root)), options_(std::move(options)), dirs_(std::max<size_t>(options_.maxOpenDirs, 2)) {
    if (options_.maxOpenDirs < 2) options_.maxOpenDirs = 2;
}

DirWalk::~DirWalk() = default;

int DirWalk::ReadEntries(Listing& l, DIR* stream) {
    l.names.clear();
    l.entries.clear();
    for (;;) {
        errno = 0;
        const struct dirent* de = readdir(stream);
        if (de == nullptr) return errno;
        if (IsDotOrDotDot(de->d_name)) continue;
        l.entries.push_back(Entry{l.names.size(), de->d_type});
        l.names.append(de->d_name, std::strlen(de->d_name) + 1);
    }
}

// A file system under someone else's control may return a name twice: it is walked once.
void DirWalk::MarkRepeats(Listing& l) {
    if (l.entries.size() < 2) return;
    std::unordered_set<std::string_view> seen(l.entries.size());
    for (Entry& e : l.entries)
        if (!seen.insert(std::string_view(l.names.data() + e.nameOff)).second) e.type = kRepeated;
}

int DirWalk::Open() {
    // The root is taken as the caller names it: "/bin" may well be a link.
    UniqueFd fd;
    if (const int err = RetryWhileShort(
            [&] {
                fd.reset(::openat(AT_FDCWD, root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
                return fd.get() < 0 ? errno : 0;
            },
            kLongWaitMs))
        return err;
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return errno;
    if (IsPseudoFileSystem(fd.get())) options_.pseudoFileSystems = true;  // asked for by the root itself
    std::unique_ptr<DirFd> dir(new DirFd(fd));
    DIR* const stream = dir->Stream();
    if (stream == nullptr) return errno;
    Listing l;
    // What was read is still walked; the failure is the first thing the walk reports.
    rootReadErr_ = ReadEntries(l, stream);
    MarkRepeats(l);
    listings_.push_back(std::move(l));
    dirs_.Push(DirRef(std::move(dir)), st.st_dev, st.st_ino, 0);
    ancestors_.Enter(st.st_dev, st.st_ino);
    return 0;
}

bool DirWalk::Excluded(const char* name) const {
    if (options_.excludes.empty()) return false;
    const std::string rel = JoinPath(rel_, name);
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

void DirWalk::Yield(WalkItem& item, const char* name, WalkItem::Kind kind, bool statted) {
    const DirFdSet::Level& at = dirs_.Top();
    item.kind = kind;
    item.statted = statted;
    item.dir = at.dir;
    item.dirDev = at.dev;
    item.dirIno = at.ino;
    item.relDir.assign(rel_);
    item.name.assign(name);
    item.err = 0;
    item.reason = nullptr;
}

void DirWalk::Relieve() {
    if (relieve_ != nullptr) relieve_(relieveUser_);
    dirs_.Shed();
}

// Opens name below the deepest directory; out of descriptors, once more after the caller
// and the walk have closed what they can. -1 with errno when it cannot be opened.
int DirWalk::OpenChild(const char* name) {
    const int parent = dirs_.Top().dir->fd();
    UniqueFd fd(::openat(parent, name, kDirOpenFlags));
    if (fd.get() < 0 && OutOfDescriptors(errno)) {
        Relieve();  // keeps the deepest level, the parent
        const int err = RetryWhileShort([&] {
            fd.reset(::openat(parent, name, kDirOpenFlags));
            return fd.get() < 0 ? errno : 0;
        });
        errno = err;
    }
    return fd.release();
}

// A directory the options leave out: on another file system, or a pseudo file system.
bool DirWalk::LeftOut(int fd, const struct stat& st) const {
    if (options_.oneFileSystem && st.st_dev != dirs_.Root().dev) return true;
    // A pseudo file system is a mount of its own: looked for only where the device changes.
    return !options_.pseudoFileSystems && st.st_dev != dirs_.Top().dev && IsPseudoFileSystem(fd);
}

bool DirWalk::WarnAt(WalkItem& item, const char* name, int err, const char* reason) {
    Warn(item, JoinPath(rel_, name), err, reason);
    return true;
}

bool DirWalk::Enter(const char* name, WalkItem& item) {
    UniqueFd fd(OpenChild(name));
    if (fd.get() < 0) {
        const int err = errno;
        if (err == ENOENT) return false;  // removed since the directory was read
        // A directory that turned into a link or a file since it was read is not followed.
        return WarnAt(item, name, err, err == ELOOP || err == ENOTDIR ? kReplacedDuringWalk : nullptr);
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return WarnAt(item, name, errno, nullptr);
    if (LeftOut(fd.get(), st)) return false;
    // A bind mount can make a directory its own descendant.
    if (ancestors_.Contains(st.st_dev, st.st_ino)) return WarnAt(item, name, ELOOP, kDirectoryLoop);
    std::unique_ptr<DirFd> dir(new DirFd(fd));
    DIR* const stream = dir->Stream();
    if (stream == nullptr) return WarnAt(item, name, errno, nullptr);
    Listing l;
    AppendPath(rel_, name);
    const int err = ReadEntries(l, stream);
    MarkRepeats(l);
    listings_.push_back(std::move(l));
    dirs_.Push(DirRef(std::move(dir)), st.st_dev, st.st_ino, rel_.size());
    ancestors_.Enter(st.st_dev, st.st_ino);
    // ENOENT: the directory was removed while being read, so nothing is left in it to miss.
    if (err == 0 || err == ENOENT) return false;
    // What was read is still walked; the rest of the directory is reported.
    Warn(item, rel_, err, nullptr);
    return true;
}

// The deepest directory, evicted, opened again; false with a warning when it cannot be, and
// the rest of it is left.
bool DirWalk::ReopenTop(WalkItem& item) {
    int err = dirs_.Reopen(rel_, options_.maxOpenDirs);
    if (OutOfDescriptors(err)) {
        Relieve();
        err = RetryWhileShort([&] { return dirs_.Reopen(rel_, 1); });
    }
    if (err == 0) return true;
    // Whatever stands at that path now is not the directory the walk entered.
    Warn(item, rel_, err, err == ENOENT ? kChangedDuringWalk : nullptr);
    listings_.back().next = listings_.back().entries.size();
    return false;
}

void DirWalk::Pop() {
    const DirFdSet::Level& top = dirs_.Top();
    ancestors_.Leave(top.dev, top.ino);
    dirs_.Pop();
    listings_.pop_back();
    rel_.resize(dirs_.Empty() ? 0 : dirs_.Top().relLen);
}

// One entry of the deepest directory: true when it gives an item. Files are looked at where
// they are opened, off the walking thread; only an entry whose type the directory does not
// tell is looked at here.
bool DirWalk::Visit(const char* name, unsigned char type, WalkItem& item) {
    if (type == kRepeated) return WarnAt(item, name, EEXIST, kNamedTwice);
    const bool statted = type == DT_UNKNOWN;
    if (statted) {
        if (fstatat(dirs_.Top().dir->fd(), name, &item.st, AT_SYMLINK_NOFOLLOW) != 0) {
            const int err = errno;
            return err != ENOENT && WarnAt(item, name, err, nullptr);  // ENOENT: removed since read
        }
        type = static_cast<unsigned char>(IFTODT(item.st.st_mode));
    }
    if (type == DT_DIR) return !Excluded(name) && Enter(name, item);
    WalkItem::Kind kind;
    if (type == DT_REG)
        kind = WalkItem::kFile;
    else if (type == DT_LNK && options_.wantLinks)
        kind = WalkItem::kLink;
    else
        return false;
    if (Excluded(name)) return false;
    Yield(item, name, kind, statted);
    return true;
}

bool DirWalk::Next(WalkItem& item) {
    if (rootReadErr_ != 0) {
        Warn(item, std::string(), rootReadErr_, nullptr);
        rootReadErr_ = 0;
        return true;
    }
    while (!listings_.empty()) {
        Listing& l = listings_.back();
        if (l.next == l.entries.size()) {
            Pop();
            continue;
        }
        if (!dirs_.Top().dir && !ReopenTop(item)) return true;
        const Entry e = l.entries[l.next++];
        if (Visit(l.names.data() + e.nameOff, e.type, item)) return true;
    }
    return false;
}

}  // namespace movra
