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

// An open directory; once read through its stream, the stream owns the descriptor.
class DirFd {
public:
    // Takes the descriptor from its owner only once it exists: a failed allocation of the
    // object leaves it with the owner, which closes it.
    explicit DirFd(UniqueFd& fd) noexcept : fd_(fd.release()) {}
    ~DirFd();
    DirFd(const DirFd&) = delete;
    DirFd& operator=(const DirFd&) = delete;
    int fd() const { return fd_; }
    // A stream that reads the directory, made once, into stream: 0 or the errno;
    // std::bad_alloc when memory ran out.
    int Stream(DIR*& stream);

private:
    DIR* stream_ = nullptr;  // owns fd_ when set
    int fd_;
};

// Opens the directory at rel below dirfd ("a/b/c"), refusing every link and any step out of
// dirfd: in chains of components where the kernel takes them (openat2), else one component
// at a time. 0 and the descriptor in out, or the errno.
int OpenDirBelow(int dirfd, const std::string& rel, UniqueFd& out);

}  // namespace movra
