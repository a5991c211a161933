// A walk of a directory tree through descriptors: every directory below the root is opened
// relative to its parent without following links, and every entry is looked at relative to
// its directory, so a tree that changes under the walk can never lead it outside the root.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "UniqueFd.h"

namespace movra {

// An open directory, shared by the walk and the files taken from it that are still in flight.
class DirFd {
public:
    // Takes the descriptor from its owner only once it exists: a failed allocation of the
    // object leaves it with the owner, which closes it.
    explicit DirFd(UniqueFd& fd) noexcept : fd_(fd.release()) {}
    ~DirFd();
    DirFd(const DirFd&) = delete;
    DirFd& operator=(const DirFd&) = delete;
    int fd() const { return fd_; }
    // A stream that reads the directory, made once; it then owns the descriptor. Null with
    // errno when it cannot be made; std::bad_alloc when memory ran out.
    DIR* Stream();

private:
    DIR* stream_ = nullptr;  // owns fd_ when set
    int fd_;
};
// Made with new, not make_shared: its type tag is a unique symbol that would keep the library
// loaded after the last dlclose.
using DirRef = std::shared_ptr<const DirFd>;

struct WalkOptions {
    bool oneFileSystem = false;         // stay on the root's device
    bool pseudoFileSystems = true;      // enter proc, sysfs and the like below the root (always
                                        // when the root is on one)
    bool wantLinks = false;             // yield symbolic links too
    std::vector<std::string> excludes;  // fnmatch patterns for the relative path and the base name
    size_t maxOpenDirs = 32;            // directory descriptors the walk holds at most, root excluded
};

void SleepMilliseconds(unsigned ms);

// The kernel's views (proc, sysfs, debugfs, tracefs, securityfs, cgroup) by statfs magic:
// reading them can take forever and tells nothing about the files of a tree.
bool IsPseudoFileSystem(int fd);

// A failed open that may succeed once descriptors of one's own are closed.
inline bool OutOfDescriptors(int err) { return err == EMFILE || err == ENFILE; }

// Once a caller has closed what it could: other calls of the process may be closing theirs
// too, so a few more tries, each after a longer pause (1 ms, doubling, about 0.1 s in all by
// default; a call that holds nothing yet, such as one opening its root, waits about 1 s for
// the others' files). tryOpen returns 0 or an errno; the last errno when the descriptors stay
// short.
constexpr unsigned kShortWaitMs = 64;
constexpr unsigned kLongWaitMs = 512;
template <typename TryOpen>
int RetryWhileShort(TryOpen tryOpen, unsigned longestPauseMs = kShortWaitMs) {
    int err = tryOpen();
    for (unsigned pause = 1; OutOfDescriptors(err) && pause <= longestPauseMs; pause *= 2) {
        SleepMilliseconds(pause);
        err = tryOpen();
    }
    return err;
}

// One thing the walk met, in walk order.
struct WalkItem {
    enum Kind { kFile, kLink, kWarning } kind = kFile;
    DirRef dir;        // the directory holding the entry (files and links)
    dev_t dirDev = 0;  // its device and inode, as the walk opened it
    ino_t dirIno = 0;
    std::string relDir;            // relative directory bytes, "" for the root
    std::string name;              // entry name (files and links)
    bool statted = false;          // st holds the entry's status (else the directory said "file" or "link")
    struct stat st {};             // its status, not following links
    int err = 0;                   // warnings: the errno
    const char* reason = nullptr;  // warnings: a reason of the walk's own, or null for strerror
};

// Opens a chain of directory components below dirfd in one call where the kernel can, refusing
// every link and any step out of dirfd; -1 with errno ENOSYS where it cannot.
int OpenBeneath(int dirfd, const std::string& relPath);
// Paths longer than this go in several calls of OpenBeneath.
constexpr size_t kChainBytes = 2048;

class DirWalk {
public:
    // root: as the caller names it; it is opened following links.
    DirWalk(std::string root, WalkOptions options);
    ~DirWalk();
    DirWalk(const DirWalk&) = delete;
    DirWalk& operator=(const DirWalk&) = delete;

    // 0, or the errno of a root that cannot be opened.
    int Open();
    // The next item into item (its strings keep their capacity); false when the walk is over.
    bool Next(WalkItem& item);
    const std::string& Root() const { return root_; }
    // The root's directory, from Open until the walk leaves it; null before and after.
    DirRef RootDir() const { return stack_.empty() ? DirRef() : stack_.front().dir; }
    // Directory descriptors held by the walk right now, root included.
    size_t OpenDirs() const { return openDirs_; }
    // Closes every directory the walk can open again later: all but the root and the one it
    // reads now (a file in flight may still hold its own).
    void Shed();
    // Asked to close what the caller holds of the walk's directories when one cannot be opened
    // for want of descriptors (EMFILE, ENFILE); the walk then sheds and tries once more.
    void SetRelief(void (*relieve)(void* user), void* user) {
        relieve_ = relieve;
        relieveUser_ = user;
    }

private:
    struct Entry {
        size_t nameOff;
        unsigned char type;
    };
    struct Frame {
        DirRef dir;  // null while evicted
        dev_t dev = 0;
        ino_t ino = 0;
        size_t relLen = 0;  // length of the relative path of this directory
        std::string names;  // the entries' names, each NUL-terminated
        std::vector<Entry> entries;
        size_t next = 0;
    };

    int ReadEntries(Frame& f, DIR* stream);
    static void MarkRepeats(Frame& f);
    void Enter(const char* name, WalkItem& item, bool& warned);
    int Reopen(size_t top, size_t keep);
    void Relieve();
    void Pop();
    bool Excluded(const char* name) const;
    void HoldAtMost();
    void Yield(WalkItem& item, const Frame& f, const char* name, WalkItem::Kind kind, bool statted);
    void Warn(WalkItem& item, const std::string& rel, int err, const char* reason);

    std::string root_;
    WalkOptions options_;
    std::vector<Frame> stack_;
    std::string rel_;  // relative path of the top frame's directory
    struct DevIno {
        dev_t dev;
        ino_t ino;
        bool operator==(const DevIno& o) const { return dev == o.dev && ino == o.ino; }
    };
    struct DevInoHash {
        size_t operator()(const DevIno& k) const { return std::hash<ino_t>()(k.ino) * 31 + std::hash<dev_t>()(k.dev); }
    };
    std::unordered_set<DevIno, DevInoHash> ancestors_;
    size_t openDirs_ = 0;
    int rootReadErr_ = 0;
    void (*relieve_)(void* user) = nullptr;
    void* relieveUser_ = nullptr;
    size_t lo_ = 1;  // frames lo_..top hold descriptors, and the root; those between are evicted
};

}  // namespace movra
