// Descriptor-based tree walk: entries in readdir order, directories entered as they are met.
#include "DirWalk.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "PathJoin.h"
#include "ReasonTexts.h"

namespace movra {

DirWalk::DirWalk(std::string root, WalkOptions options)
    : root_(std::move(root)), options_(std::move(options)), dirs_(std::max<size_t>(options_.maxOpenDirs, 2)) {
    if (options_.maxOpenDirs < 2) options_.maxOpenDirs = 2;
}

DirWalk::~DirWalk() = default;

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
    if (LeftOut(options_, fd.get(), st, dirs_.Root().dev, dirs_.Top().dev)) return false;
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

// One entry of the deepest directory: true when it gives an item.
bool DirWalk::Visit(const char* name, unsigned char type, WalkItem& item) {
    const EntryVerdict v = Classify(options_, dirs_.Top().dir->fd(), rel_, name, type, item.st);
    switch (v.what) {
        case EntryVerdict::kSkip:
            return false;
        case EntryVerdict::kWarn:
            return WarnAt(item, name, v.err, v.reason);
        case EntryVerdict::kDir:
            return Enter(name, item);
        case EntryVerdict::kFile:
        case EntryVerdict::kLink:
            break;
    }
    Yield(item, name, v.what == EntryVerdict::kLink ? WalkItem::kLink : WalkItem::kFile, v.statted);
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
        const DirEntries::Entry e = l.entries[l.next++];
        if (Visit(l.names.data() + e.nameOff, e.type, item)) return true;
    }
    return false;
}

}  // namespace movra
