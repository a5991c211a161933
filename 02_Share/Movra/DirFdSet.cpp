/*
 * Keeps the chain of directories from the root to the deepest level while only some hold
 * descriptors. Push evicts from the shallow end, and Reopen walks down from the root by name to
 * restore the deepest levels, comparing device and inode as it goes. Both rely on the root staying
 * open and on lo_ marking where the held levels begin.
 */
#include "DirFdSet.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "AncestorSet.h"

#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

namespace movra {

int OpenBeneath(int dirfd, const std::string& relPath) {
#if defined(SYS_openat2) && defined(RESOLVE_NO_SYMLINKS)
    struct open_how how {};
    how.flags = static_cast<uint64_t>(kDirOpenFlags);
    // O_NOFOLLOW guards only the last component; these flags cover every one in the chain.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (;;) {
        const long fd = syscall(SYS_openat2, dirfd, relPath.c_str(), &how, sizeof how);
        // EAGAIN means the kernel could not vouch for the path during a concurrent change, so the
        // call is repeated.
        if (fd >= 0 || errno != EAGAIN) return static_cast<int>(fd);
    }
#else
    (void)dirfd;
    (void)relPath;
    errno = ENOSYS;
    return -1;
#endif
}

DirFd::~DirFd() {
    if (stream_ != nullptr)
        closedir(stream_);
    else if (fd_ >= 0)
        ::close(fd_);
}

DIR* DirFd::Stream() {
    if (stream_ == nullptr) {
        stream_ = fdopendir(fd_);
        if (stream_ == nullptr && errno == ENOMEM) throw std::bad_alloc();
    }
    return stream_;
}

void DirFdSet::Push(DirRef dir, dev_t dev, ino_t ino, size_t relLen) {
    levels_.push_back(Level{std::move(dir), dev, ino, relLen});
    ++held_;
    const size_t top = levels_.size() - 1;
    if (top == 0) {
        lo_ = 1;
        return;
    }
    if (lo_ > top) lo_ = top;
    // With maxOpen_ 2, pushing level 3 while 1 and 2 are held evicts level 1 and moves lo_ to 2. A
    // DirRef held elsewhere keeps that descriptor open.
    while (top + 1 - lo_ > maxOpen_) {
        levels_[lo_].dir.reset();
        --held_;
        ++lo_;
    }
}

void DirFdSet::Pop() {
    if (levels_.back().dir) --held_;
    levels_.pop_back();
    if (lo_ > levels_.size()) lo_ = levels_.size();
}

void DirFdSet::Shed() {
    const size_t top = levels_.size() - 1;
    for (; lo_ < top; ++lo_) {
        if (levels_[lo_].dir) --held_;
        levels_[lo_].dir.reset();
    }
}

// Down to the level before first without holding the levels on the way, in chains of
// components; stops early (i below first) where the kernel refuses chains. 0 or an errno.
int DirFdSet::OpenPassing(const std::string& rel, size_t first, size_t& i, UniqueFd& cur) const {
    int at = levels_.front().dir->fd();
    while (i < first) {
        // Extends the chain while it stays under kChainBytes. For "a/b/c" with first 3, "a/b" is
        // opened in one call and i becomes 3.
        size_t j = i;
        while (j + 1 < first && levels_[j + 1].relLen - levels_[i].relLen < kChainBytes) ++j;
        const size_t from = levels_[i - 1].relLen + (i > 1 ? 1 : 0);
        const int fd = OpenBeneath(at, rel.substr(from, levels_[j].relLen - from));
        // A refused chain is no error: i and cur show how far the descent got, and Reopen
        // continues there.
        if (fd < 0) return errno == ENOSYS || errno == EPERM || errno == EINVAL ? 0 : errno;
        cur.reset(fd);
        if (!IsDirectory(cur.get(), levels_[j].dev, levels_[j].ino)) return ENOENT;
        at = cur.get();
        i = j + 1;
    }
    return 0;
}

int DirFdSet::Reopen(const std::string& rel, size_t keep) {
    const size_t top = levels_.size() - 1;
    // Never below 1, as the root is not reopened.
    const size_t first = top + 1 > keep ? top + 1 - keep : 1;
    UniqueFd cur;
    size_t i = 1;
    if (const int err = OpenPassing(rel, first, i, cur)) return err;
    // One component at a time: for the levels kept open, and where chains are refused.
    int at = cur.get() >= 0 ? cur.get() : levels_.front().dir->fd();
    std::vector<DirRef> kept;
    for (; i <= top; ++i) {
        const size_t from = levels_[i - 1].relLen + (i > 1 ? 1 : 0);
        const std::string name = rel.substr(from, levels_[i].relLen - from);
        UniqueFd fd(::openat(at, name.c_str(), kDirOpenFlags));
        if (fd.get() < 0) return errno;
        if (!IsDirectory(fd.get(), levels_[i].dev, levels_[i].ino)) return ENOENT;
        at = fd.get();
        if (i >= first)
            kept.push_back(DirRef(new DirFd(fd)));
        else
            cur.reset(fd.release());
    }
    // Stored only after every open succeeded, so a failure leaves the levels as they were. The
    // count holds because an evicted deepest level means all below the root are evicted.
    for (size_t k = 0; k < kept.size(); ++k) levels_[first + k].dir = std::move(kept[k]);
    held_ += kept.size();
    lo_ = first;
    return 0;
}

}  // namespace movra
