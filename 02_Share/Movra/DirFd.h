// An open directory and the one way the library opens directories: beneath a directory it
// holds, never following a link, never blocking.
#pragma once

#include <dirent.h>
#include <fcntl.h>

#include <cstddef>
#include <string>

#include "UniqueFd.h"

namespace movra {

constexpr int kDirOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

// An open directory.
class DirFd {
public:
    // Takes the descriptor from its owner only once it exists: a failed allocation of the
    // object leaves it with the owner, which closes it.
    explicit DirFd(UniqueFd& fd) noexcept : fd_(fd.release()) {}
    ~DirFd();
    DirFd(const DirFd&) = delete;
    DirFd& operator=(const DirFd&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// Opens the directory at rel below dirfd ("a/b/c"), refusing every link and any step out of
// dirfd: in chains of components where the kernel takes them (openat2), else one component
// at a time. 0 and the descriptor in out, or the errno.
int OpenDirBelow(int dirfd, const std::string& rel, UniqueFd& out);

}  // namespace movra
