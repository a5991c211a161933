// How a walk opens what it meets and which files it selects: the library's walk and movra's
// look-ups below a root alike.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

namespace movra {

// Any of the execute bits: what selects a file for a listing of executables.
constexpr mode_t kAnyExec = S_IXUSR | S_IXGRP | S_IXOTH;
// How a walked file is opened: never following a link, never blocking on a FIFO or a device
// that took the file's place.
constexpr int kOpenFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

}  // namespace movra
