// A path of a baseline looked up below the root the way the walk opens things: component by
// component relative to a directory descriptor, one descriptor held at a time, nothing that
// could block. A link on the way to a directory is followed while it stays below the root, as
// sha256sum -c follows it; the last component is never followed.
#pragma once

#include <sys/stat.h>

#include <string>

#include "UniqueFd.h"

namespace movra {

struct Probe {
    enum Kind { Absent, Unreadable, Present, Outside } kind = Absent;
    int err = 0;          // Unreadable: why
    std::string blocked;  // Unreadable: the directory that could not be opened or searched;
                          // Outside: the link that leads out of the root (both relative)
    std::string via;      // the first link followed on the way, relative; empty: none
    struct stat st {};    // Present
    std::string target;   // Present link: its text
    UniqueFd fd;          // Present regular file, when asked for: opened for reading
};

// path: relative to the directory rootFd, without "." or ".." components; root: that
// directory's absolute path, resolved, which an absolute link target must stay below.
Probe ProbePath(int rootFd, const std::string& root, const std::string& path, bool openRegular);

// The status of path below the root (not following its last component), or of the root for
// "". False with errno set.
bool StatBelow(int rootFd, const std::string& root, const std::string& path, struct stat& st);

// The text of the link name in directory dir, read again with more room while it grows.
// False with errno set.
bool ReadLinkAt(int dir, const char* name, size_t sizeHint, std::string& target);

}  // namespace movra
