// The walk's open directories, from the root down to where it stands: at most a bound of them
// hold a descriptor (the root always); those above are evicted and opened again beneath the
// root by name, checked to be the directories the walk entered.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "UniqueFd.h"

namespace movra {

// How the walk opens a directory: never following a link, never blocking.
constexpr int kDirOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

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

// Opens a chain of directory components below dirfd in one call where the kernel can, refusing
// every link and any step out of dirfd; -1 with errno ENOSYS where it cannot.
int OpenBeneath(int dirfd, const std::string& relPath);
// Paths longer than this go in several calls of OpenBeneath.
constexpr size_t kChainBytes = 2048;

class DirFdSet {
public:
    struct Level {
        DirRef dir;  // null while evicted
        dev_t dev = 0;
        ino_t ino = 0;
        size_t relLen = 0;  // length of the relative path of this directory
    };

    // maxOpen: levels holding a descriptor at most, the root not counted.
    explicit DirFdSet(size_t maxOpen) : maxOpen_(maxOpen) {}

    // A level below the deepest (the first one is the root), held; the shallowest held one
    // below the root is evicted once more than maxOpen are.
    void Push(DirRef dir, dev_t dev, ino_t ino, size_t relLen);
    void Pop();
    bool Empty() const { return levels_.empty(); }
    const Level& Root() const { return levels_.front(); }
    const Level& Top() const { return levels_.back(); }
    // Descriptors held right now, root included.
    size_t Held() const { return held_; }
    // Closes every level that can be opened again later: all but the root and the deepest.
    void Shed();
    // Opens the deepest level again and up to keep - 1 levels above it, from the root down by
    // name (rel: the deepest level's relative path), checking that each is still the directory
    // entered. 0, the errno of a failed open, or ENOENT for a directory that is not the one
    // entered.
    int Reopen(const std::string& rel, size_t keep);

private:
    int OpenPassing(const std::string& rel, size_t first, size_t& i, UniqueFd& cur) const;

    const size_t maxOpen_;
    std::vector<Level> levels_;
    size_t held_ = 0;
    size_t lo_ = 1;  // levels lo_..top hold descriptors, and the root; those between are evicted
};

}  // namespace movra
