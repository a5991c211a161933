// A one-line progress display on a terminal's standard error: files, bytes, rate, directory.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace movra {

class Output;

class Progress {
public:
    // Shows nothing unless enabled and standard error is a terminal. While it exists, an
    // interrupt (SIGINT, SIGTERM, SIGHUP) erases the line before it ends the process as before.
    explicit Progress(bool enabled);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // Redraws at most a few times a second.
    void Update(uint64_t files, uint64_t bytes, std::string_view dir);
    // Removes the line (before a message, and at the end).
    void Erase();

    bool active() const { return active_; }
    // True when the line is shown on the terminal that fd writes to as well: its lines must
    // erase the progress line first, or they land behind it.
    bool SharesTerminalWith(int fd) const;
    // Erases the line before every write of out, while the display exists.
    void EraseBefore(Output& out);

private:
    using Clock = std::chrono::steady_clock;

    // "\r" and the line, and what then erases its rest: ESC [ K, or blanks where TERM is "dumb"
    // (a terminal that has no such sequence shows it as text).
    void Draw(const std::string& line);

    bool active_;
    bool dumb_;
    size_t drawn_ = 0;  // columns of the last line drawn
    std::mutex lock_;   // check's verdicts erase the line from a thread of their own
    bool shown_ = false;
    Clock::time_point start_;
    Clock::time_point last_;
    Output* erasing_ = nullptr;
};

// "1.5 MiB": binary units with one decimal.
std::string HumanBytes(double bytes);

}  // namespace movra
