#include "DirWalk.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "DescriptorWait.h"
#include "ReasonTexts.h"

namespace movra {

namespace {

// Reads the directory fd into out, which then owns it.
void ReadOpened(UniqueFd& fd, const struct stat& st, OpenedDir& out) {
    out.dir.reset(new DirFd(fd));
    out.dev = st.st_dev;
    out.ino = st.st_ino;
    out.st = st;
    out.readErr = ReadEntries(out.list, out.dir->fd());
    MarkRepeats(out.list);
}

}  // namespace

int OpenRoot(const std::string& root, WalkOptions& options, OpenedDir& out) {
    UniqueFd fd;
    if (const int err = RetryWhileShort(
            [&] {
                fd.reset(::openat(AT_FDCWD, root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
                return fd.get() < 0 ? errno : 0;
            },
            kLongWaitMs))
        return err;
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return errno;
    if (IsPseudoFileSystem(fd.get())) options.pseudoFileSystems = true;
    // What was read is still walked; the failure is the first thing the walk reports.
    ReadOpened(fd, st, out);
    return 0;
}

EnterVerdict EnterDir(int parentFd, const char* name, const WalkOptions& options, dev_t rootDev, dev_t parentDev,
                      const AncestorCheck& ancestors, OpenedDir& out) {
    EnterVerdict v;
    UniqueFd fd;
    fd.reset(::openat(parentFd, name, kDirOpenFlags));
    const int openErr = fd.get() < 0 ? errno : 0;
    if (openErr != 0) {
        if (openErr == ENOENT) return v;  // removed since the directory was read
        v.what = EnterVerdict::kWarn;
        v.err = openErr;
        // A directory that turned into a link or a file since it was read is not followed.
        if (openErr == ELOOP || openErr == ENOTDIR) v.reason = kReplacedDuringWalk;
        return v;
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0) {
        v.what = EnterVerdict::kWarn;
        v.err = errno;
        return v;
    }
    if (LeftOut(options, fd.get(), st, rootDev, parentDev)) {
        v.what = EnterVerdict::kLeftOut;
        return v;
    }
    // A bind mount can make a directory its own descendant.
    if (ancestors.isAncestor(st.st_dev, st.st_ino, ancestors.user)) {
        v.what = EnterVerdict::kWarn;
        v.err = ELOOP;
        v.reason = kDirectoryLoop;
        return v;
    }
    ReadOpened(fd, st, out);
    // ENOENT: the directory was removed while being read, so nothing is left in it to miss.
    if (out.readErr == ENOENT) out.readErr = 0;
    v.what = EnterVerdict::kEntered;
    return v;
}

}  // namespace movra
