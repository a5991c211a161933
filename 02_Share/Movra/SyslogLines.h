// The library's lines for the system log. A worker thread with a descriptor table of its own
// must not touch the log's socket: it lives in the host's table (the number may name anything,
// or nothing, in the worker's), and a reconnect there would move it into the worker's table for
// good. Workers keep their lines for the calling thread to write, which also keeps the log in
// walk order.
#pragma once

#include <string>

namespace movra {

// syslog(LOG_INFO, format, ...) at once, or with kept appended to *kept (each line ends with
// a NUL).
void LibSyslog(std::string* kept, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Writes lines kept on another thread to the system log, in their order.
void WriteKeptLines(const std::string& lines);

}  // namespace movra
