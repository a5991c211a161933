#include "DirFd.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

namespace movra {

namespace {

// Paths longer than this go in several calls.
constexpr size_t kChainBytes = 2048;

// One call for a chain of components where the kernel can: 0, ENOSYS where it cannot, or the
// errno.
int OpenBeneath(int dirfd, const std::string& rel, UniqueFd& out) {
#if defined(SYS_openat2) && defined(RESOLVE_NO_SYMLINKS)
    struct open_how how {};
    how.flags = static_cast<uint64_t>(kDirOpenFlags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (;;) {
        const long fd = syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
        if (fd >= 0) {
            out.reset(static_cast<int>(fd));
            return 0;
        }
        if (errno != EAGAIN) return errno == EPERM || errno == EINVAL ? ENOSYS : errno;
    }
#else
    (void)dirfd;
    (void)rel;
    (void)out;
    return ENOSYS;
#endif
}

// Component by component, each opened without following a link.
int OpenStepwise(int dirfd, const std::string& rel, UniqueFd& out) {
    UniqueFd cur;
    for (size_t from = 0; from <= rel.size();) {
        size_t end = rel.find('/', from);
        if (end == std::string::npos) end = rel.size();
        const std::string name = rel.substr(from, end - from);
        const int fd = ::openat(cur.get() >= 0 ? cur.get() : dirfd, name.c_str(), kDirOpenFlags);
        if (fd < 0) return errno;
        cur.reset(fd);
        from = end + 1;
    }
    out = std::move(cur);
    return 0;
}

}  // namespace

DirFd::~DirFd() {
    if (fd_ >= 0) ::close(fd_);
}

int OpenDirBelow(int dirfd, const std::string& rel, UniqueFd& out) {
    UniqueFd cur;
    for (size_t from = 0; from < rel.size();) {
        size_t end = rel.size();
        if (end - from > kChainBytes) {
            end = rel.rfind('/', from + kChainBytes);
            if (end == std::string::npos || end <= from) end = rel.find('/', from);
            if (end == std::string::npos) end = rel.size();
        }
        const std::string part = rel.substr(from, end - from);
        const int at = cur.get() >= 0 ? cur.get() : dirfd;
        UniqueFd next;
        int err = OpenBeneath(at, part, next);
        if (err == ENOSYS) err = OpenStepwise(at, part, next);
        if (err != 0) return err;
        cur = std::move(next);
        from = end + 1;
    }
    out = std::move(cur);
    return 0;
}

}  // namespace movra
