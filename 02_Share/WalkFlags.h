// How a walk opens what it meets, which files it selects and which file systems it enters: the
// library's walk and movra's look-ups below a root alike.
#pragma once

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>

namespace movra {

// Any of the execute bits: what selects a file for a listing of executables.
constexpr mode_t kAnyExec = S_IXUSR | S_IXGRP | S_IXOTH;
// How a walked file is opened: never following a link, never blocking on a FIFO or a device
// that took the file's place.
constexpr int kOpenFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// The kernel's views (proc, sysfs, debugfs, tracefs, securityfs, cgroup) by statfs magic:
// reading them can take forever and tells nothing about the files of a tree. The magic of fd's
// file system when it is one of them, else 0.
inline unsigned long PseudoFileSystemOf(int fd) {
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
inline bool IsPseudoFileSystem(int fd) { return PseudoFileSystemOf(fd) != 0; }

}  // namespace movra
