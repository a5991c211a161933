// The files movra reads by name besides the tree: a baseline, its signature, a key. Each is
// opened without blocking (a FIFO would wait for a writer) and must be a regular file (a device
// such as /dev/zero never ends); "-" is standard input only where the caller allows it.
#pragma once

#include <cstdint>
#include <string>

#include "UniqueFd.h"

namespace movra {

// Opens file for reading into fd, in blocking mode once it is known to be regular; "-" with
// stdinAllowed is standard input (fd then stays empty). "" or the reason.
std::string OpenRegularFile(const std::string& file, bool stdinAllowed, UniqueFd& fd);

// Reads the whole file, at most most bytes of it, into bytes. "" or the reason.
std::string ReadWholeFile(const std::string& file, bool stdinAllowed, uint64_t most, std::string& bytes);

}  // namespace movra
