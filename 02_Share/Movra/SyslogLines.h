// The library's lines for the system log. A worker thread with a descriptor table of its own
// must not touch the log's socket: it lives in the host's table (the number may name anything,
// or nothing, in the worker's), and a reconnect there would move it into the worker's table for
// good. Such a thread keeps its lines for the calling thread to write.
#pragma once

#include <string>

namespace movra {

// syslog(LOG_INFO, format, ...) on this thread, or into the lines kept by a LinesKept in scope.
void LibSyslog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// While it lives, this thread's lines are appended to *lines (each ends with a NUL).
class LinesKept {
public:
    explicit LinesKept(std::string* lines);
    ~LinesKept();
    LinesKept(const LinesKept&) = delete;
    LinesKept& operator=(const LinesKept&) = delete;

private:
    std::string* previous_;
};

// Writes lines kept on another thread to the system log, in their order.
void WriteKeptLines(const std::string& lines);

}  // namespace movra
