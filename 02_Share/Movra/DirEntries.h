// One read of a directory, and what a walk makes of each entry it returned: the rules every
// walk of the library shares, whichever thread reads the directory.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace movra {

struct WalkOptions {
    bool oneFileSystem = false;         // stay on the root's device
    bool pseudoFileSystems = true;      // enter proc, sysfs and the like below the root (always
                                        // when the root is on one)
    bool wantLinks = false;             // yield symbolic links too
    std::vector<std::string> excludes;  // fnmatch patterns for the relative path and the base name
};

// The kernel's views (proc, sysfs, debugfs, tracefs, securityfs, cgroup) by statfs magic:
// reading them can take forever and tells nothing about the files of a tree. The magic of fd's
// file system when it is one of them, else 0.
unsigned long PseudoFileSystemOf(int fd);
inline bool IsPseudoFileSystem(int fd) { return PseudoFileSystemOf(fd) != 0; }

// An entry type of the walk's own: a name its directory had already returned.
constexpr unsigned char kRepeated = 0xFF;

// The entries of one directory in the order reading it returned them, "." and ".." left out.
struct DirEntries {
    struct Entry {
        uint32_t nameOff;  // within kMaxDirNameBytes
        unsigned char type;
    };
    std::string names;  // the entries' names, each NUL-terminated
    std::vector<Entry> entries;
    const char* Name(size_t i) const { return names.data() + entries[i].nameOff; }
};

// What one directory may hold in memory: far past any real directory (ext4 with 255-byte
// names holds about 10 million entries before its index is full), short of a listing that
// never ends eating the memory of the process.
constexpr size_t kMaxDirEntries = size_t{1} << 24;
constexpr size_t kMaxDirNameBytes = size_t{1} << 30;
static_assert(kMaxDirNameBytes <= UINT32_MAX, "an entry's offset into the names");

// Reads the whole directory fd (from its start) into l; 0 or the errno that ended the read
// (what was read stays): EOVERFLOW once it holds more than maxEntries entries or maxNameBytes
// bytes of names, EIO for a record that does not hold together. std::bad_alloc when memory ran out.
int ReadEntries(DirEntries& l, int fd, size_t maxEntries = kMaxDirEntries, size_t maxNameBytes = kMaxDirNameBytes);
// A file system under someone else's control may return a name twice: it is walked once.
void MarkRepeats(DirEntries& l);

// Whether name in the directory at rel matches one of the excludes.
bool Excluded(const WalkOptions& options, const std::string& rel, const char* name);

// A directory the options leave out: on another file system than the root, or a pseudo file
// system (looked for only where the device changes from the parent's).
bool LeftOut(const WalkOptions& options, int fd, const struct stat& st, dev_t rootDev, dev_t parentDev);

// What the walk makes of one entry of the directory dirfd at rel.
struct EntryVerdict {
    enum What { kSkip, kWarn, kDir, kFile, kLink } what = kSkip;
    int err = 0;                   // kWarn
    const char* reason = nullptr;  // kWarn: a reason of the walk's own, or null for strerror
    bool statted = false;          // st holds the entry's status (the directory did not say)
};
EntryVerdict Classify(const WalkOptions& options, int dirfd, const std::string& rel, const char* name,
                      unsigned char type, struct stat& st);

}  // namespace movra
