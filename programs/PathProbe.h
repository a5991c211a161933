// A path of a baseline looked up below the root the way the walk opens things: component by
// component relative to a directory descriptor, no link followed, nothing that could block.
#pragma once

#include <sys/stat.h>

#include <string>

#include "UniqueFd.h"

namespace movra {

struct Probe {
    enum Kind { Absent, Unreadable, Present } kind = Absent;
    int err = 0;          // Unreadable: why
    std::string blocked;  // Unreadable: the relative directory that could not be opened or searched
    struct stat st {};    // Present
    std::string target;   // Present link: its text
    UniqueFd fd;          // Present regular file, when asked for: opened for reading
};

// path: relative to the directory rootFd, without "." or ".." components.
Probe ProbePath(int rootFd, const std::string& path, bool openRegular);

}  // namespace movra
