// Entering a directory of the walk, the one way: opened beneath its parent without following
// links, checked (left out, a loop), read whole. Every thread of a listing enters directories
// through here, the root included.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>

#include "DirEntries.h"
#include "DirFd.h"

namespace movra {

struct OpenedDir {
    std::unique_ptr<DirFd> dir;
    dev_t dev = 0;
    ino_t ino = 0;
    struct stat st {};  // of the descriptor read
    DirEntries list;
    int readErr = 0;  // the read ended early: what was read is walked, the rest reported
};

// The root, as the caller names it ("/bin" may well be a link): 0 or the errno. A root on a
// pseudo file system asks for them (options.pseudoFileSystems).
int OpenRoot(const std::string& root, WalkOptions& options, OpenedDir& out);

// What entering a directory entry came to.
struct EnterVerdict {
    enum What { kEntered, kGone, kLeftOut, kWarn } what = kGone;
    int err = 0;                   // kWarn
    const char* reason = nullptr;  // kWarn: a reason of the walk's own, or null for strerror
};

// Whether a directory is one of those above the one being entered.
struct AncestorCheck {
    bool (*isAncestor)(dev_t dev, ino_t ino, const void* user);
    const void* user;
};

// The entry name of the directory parentFd, of device parentDev, below a root on rootDev. One
// open: out of descriptors (EMFILE, ENFILE) the caller makes room and asks again.
EnterVerdict EnterDir(int parentFd, const char* name, const WalkOptions& options, dev_t rootDev, dev_t parentDev,
                      const AncestorCheck& ancestors, OpenedDir& out);

}  // namespace movra
