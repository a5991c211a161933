#include "PathProbe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

namespace movra {

namespace {

constexpr int kOpenFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// ENOENT: nothing there; ENOTDIR or ELOOP: a directory on the way became a file or a link,
// which the walk does not enter either. Anything else is a failure to look.
bool IsAbsence(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP; }

Probe Failed(int err, std::string blocked) {
    Probe p;
    p.kind = IsAbsence(err) ? Probe::Absent : Probe::Unreadable;
    p.err = err;
    p.blocked = std::move(blocked);
    return p;
}

}  // namespace

Probe ProbePath(int rootFd, const std::string& path, bool openRegular) {
    std::vector<UniqueFd> held;  // each directory on the way, until the end
    int dir = rootFd;
    size_t start = 0;
    for (;;) {
        const size_t slash = path.find('/', start);
        if (slash == std::string::npos) break;
        const std::string part = path.substr(start, slash - start);
        const int fd = openat(dir, part.c_str(), kOpenFlags | O_DIRECTORY);
        if (fd < 0) return Failed(errno, path.substr(0, slash));
        held.emplace_back(fd);
        dir = fd;
        start = slash + 1;
    }
    const std::string name = path.substr(start);
    const std::string parent = start == 0 ? "" : path.substr(0, start - 1);
    Probe p;
    if (fstatat(dir, name.c_str(), &p.st, AT_SYMLINK_NOFOLLOW) != 0) return Failed(errno, parent);
    p.kind = Probe::Present;
    if (S_ISLNK(p.st.st_mode)) {
        std::string target(static_cast<size_t>(p.st.st_size > 0 ? p.st.st_size : 255) + 1, '\0');
        const ssize_t n = readlinkat(dir, name.c_str(), &target[0], target.size());
        if (n < 0) return Failed(errno, parent);
        target.resize(static_cast<size_t>(n));
        p.target = std::move(target);
    } else if (openRegular && S_ISREG(p.st.st_mode)) {
        p.fd.reset(openat(dir, name.c_str(), kOpenFlags));
        struct stat opened {};
        if (p.fd.get() < 0 || fstat(p.fd.get(), &opened) != 0) return Failed(errno, parent);
        if (opened.st_dev != p.st.st_dev || opened.st_ino != p.st.st_ino)  // replaced between the two
            return Failed(EAGAIN, parent);
        p.st = opened;
    }
    return p;
}

}  // namespace movra
