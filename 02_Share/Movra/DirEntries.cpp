#include "DirEntries.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <linux/magic.h>
#include <sys/random.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "PathJoin.h"
#include "ReasonTexts.h"

namespace movra {

namespace {

bool IsDotOrDotDot(const char* n) { return n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0')); }

// SipHash-1-3 under a key drawn once a process: the names come from a file system someone
// else may control, and a hash they could make collide would make finding repeats quadratic.
struct NameHash {
    uint64_t k0, k1;
    NameHash() {
        uint64_t key[2] = {};
        if (getrandom(key, sizeof key, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof key)) {
            key[0] = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
            key[1] = reinterpret_cast<uintptr_t>(&key) ^ static_cast<uint64_t>(getpid());
        }
        k0 = key[0];
        k1 = key[1];
    }
    static uint64_t Rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
    static void Round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
        v0 += v1, v1 = Rotl(v1, 13), v1 ^= v0, v0 = Rotl(v0, 32);
        v2 += v3, v3 = Rotl(v3, 16), v3 ^= v2;
        v0 += v3, v3 = Rotl(v3, 21), v3 ^= v0;
        v2 += v1, v1 = Rotl(v1, 17), v1 ^= v2, v2 = Rotl(v2, 32);
    }
    uint64_t operator()(std::string_view s) const {
        uint64_t v0 = 0x736f6d6570736575ULL ^ k0, v1 = 0x646f72616e646f6dULL ^ k1;
        uint64_t v2 = 0x6c7967656e657261ULL ^ k0, v3 = 0x7465646279746573ULL ^ k1;
        const size_t whole = s.size() & ~size_t{7};
        for (size_t i = 0; i < whole; i += 8) {
            uint64_t m = 0;
            for (size_t j = 0; j < 8; ++j) m |= uint64_t{static_cast<unsigned char>(s[i + j])} << (8 * j);
            v3 ^= m;
            Round(v0, v1, v2, v3);
            v0 ^= m;
        }
        uint64_t b = uint64_t{s.size()} << 56;
        for (size_t j = 0; whole + j < s.size(); ++j)
            b |= uint64_t{static_cast<unsigned char>(s[whole + j])} << (8 * j);
        v3 ^= b;
        Round(v0, v1, v2, v3);
        v0 ^= b;
        v2 ^= 0xff;
        for (int r = 0; r < 3; ++r) Round(v0, v1, v2, v3);
        return v0 ^ v1 ^ v2 ^ v3;
    }
};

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
    const size_t n = l.entries.size();
    if (n < 2) return;
    // Open addressing over the entries' indices: one allocation, where a set of names made
    // one a name.
    size_t size = 4;
    while (size < 2 * n) size *= 2;
    std::vector<uint32_t> table(size, 0);  // an entry's index + 1, or 0 for none
    static const NameHash hash;
    for (size_t i = 0; i < n; ++i) {
        const std::string_view name(l.names.data() + l.entries[i].nameOff);
        for (size_t at = hash(name) & (size - 1);; at = (at + 1) & (size - 1)) {
            if (table[at] == 0) {
                table[at] = static_cast<uint32_t>(i + 1);
                break;
            }
            if (name == std::string_view(l.names.data() + l.entries[table[at] - 1].nameOff)) {
                l.entries[i].type = kRepeated;
                break;
            }
        }
    }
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
            // v is still kSkip here, so the entry passes silently.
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
