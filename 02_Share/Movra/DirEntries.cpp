#include "DirEntries.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <linux/magic.h>
#include <sys/statfs.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_set>

#include "PathJoin.h"
#include "ReasonTexts.h"

namespace movra {

namespace {

bool IsDotOrDotDot(const char* n) { return n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0')); }

}  // namespace

unsigned long PseudoFileSystemOf(int fd) {
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0) return 0;
    const unsigned long magic = static_cast<unsigned long>(fs.f_type);
    switch (magic) {
        case PROC_SUPER_MAGIC:
        case SYSFS_MAGIC:
        case DEBUGFS_MAGIC:
        case TRACEFS_MAGIC:
        case SECURITYFS_MAGIC:
        case CGROUP_SUPER_MAGIC:
        case CGROUP2_SUPER_MAGIC:
            return magic;
        default:
            return 0;
    }
}

int ReadEntries(DirEntries& l, int fd, size_t maxEntries, size_t maxNameBytes) {
    l.names.clear();
    l.entries.clear();
    // The records straight from the kernel: a stream would hold its buffer for as long as the
    // directory stays open, and ask for the descriptor's flags first.
    constexpr size_t kBufferBytes = 32768;
    const std::unique_ptr<char[]> buffer(new char[kBufferBytes]);
    for (;;) {
        const ssize_t got = getdents64(fd, buffer.get(), kBufferBytes);
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (got == 0) return 0;
        for (size_t at = 0; at < static_cast<size_t>(got);) {
            const char* record = buffer.get() + at;
            unsigned short length = 0;
            std::memcpy(&length, record + offsetof(struct dirent64, d_reclen), sizeof length);
            const size_t nameAt = offsetof(struct dirent64, d_name);
            if (length <= nameAt || length > static_cast<size_t>(got) - at) return EIO;
            at += length;
            const char* name = record + nameAt;
            const size_t n = strnlen(name, length - nameAt);
            if (n == length - nameAt) return EIO;  // no end to the name within its record
            if (IsDotOrDotDot(name)) continue;
            if (l.entries.size() == maxEntries || maxNameBytes - l.names.size() < n + 1) return EOVERFLOW;
            const auto type = static_cast<unsigned char>(record[offsetof(struct dirent64, d_type)]);
            l.entries.push_back(DirEntries::Entry{static_cast<uint32_t>(l.names.size()), type});
            l.names.append(name, n + 1);
        }
    }
}

void MarkRepeats(DirEntries& l) {
    if (l.entries.size() < 2) return;
    std::unordered_set<std::string_view> seen(l.entries.size());
    for (DirEntries::Entry& e : l.entries)
        if (!seen.insert(std::string_view(l.names.data() + e.nameOff)).second) e.type = kRepeated;
}

bool Excluded(const WalkOptions& options, const std::string& rel, const char* name) {
    if (options.excludes.empty()) return false;
    const std::string path = JoinPath(rel, name);
    for (const std::string& pat : options.excludes)
        if (fnmatch(pat.c_str(), path.c_str(), 0) == 0 || fnmatch(pat.c_str(), name, 0) == 0) return true;
    return false;
}

bool LeftOut(const WalkOptions& options, int fd, const struct stat& st, dev_t rootDev, dev_t parentDev) {
    if (options.oneFileSystem && st.st_dev != rootDev) return true;
    // A pseudo file system is a mount of its own.
    return !options.pseudoFileSystems && st.st_dev != parentDev && IsPseudoFileSystem(fd);
}

// Files are looked at where they are opened; only an entry whose type the directory does not
// tell is looked at here.
EntryVerdict Classify(const WalkOptions& options, int dirfd, const std::string& rel, const char* name,
                      unsigned char type, struct stat& st) {
    EntryVerdict v;
    if (type == kRepeated) {
        v.what = EntryVerdict::kWarn;
        v.err = EEXIST;
        v.reason = kNamedTwice;
        return v;
    }
    v.statted = type == DT_UNKNOWN;
    if (v.statted) {
        if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            const int err = errno;
            if (err == ENOENT) return v;  // removed since the directory was read
            v.what = EntryVerdict::kWarn;
            v.err = err;
            return v;
        }
        type = static_cast<unsigned char>(IFTODT(st.st_mode));
    }
    if (type == DT_DIR)
        v.what = EntryVerdict::kDir;
    else if (type == DT_REG)
        v.what = EntryVerdict::kFile;
    else if (type == DT_LNK && options.wantLinks)
        v.what = EntryVerdict::kLink;
    else
        return v;
    if (Excluded(options, rel, name)) v.what = EntryVerdict::kSkip;
    return v;
}

}  // namespace movra
