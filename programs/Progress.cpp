#include "Progress.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Escape.h"
#include "Output.h"

namespace movra {

namespace {

constexpr auto kInterval = std::chrono::milliseconds(250);

size_t TerminalWidth() {
    winsize ws{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}

// Cuts a UTF-8 line to at most width characters (each code point counted as one column).
std::string Fit(const std::string& line, size_t width) {
    // Bytes of the form 10xxxxxx continue a character and are not counted, so the cut never splits
    // one: "aéb" at width 2 gives "aé", which is three bytes.
    size_t columns = 0;
    for (size_t i = 0; i < line.size(); ++i) {
        if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;
        if (++columns > width) return line.substr(0, i);
    }
    return line;
}

void WriteStderr(const std::string& s) {
    // A failing terminal is not worth ending the walk for; the next message will say more.
    if (::write(STDERR_FILENO, s.data(), s.size()) < 0) return;
}

// What erases the line shown, for a signal handler: made beforehand, written with write(2) alone.
constexpr size_t kEraseMost = 512;
char gErase[kEraseMost];
std::atomic<size_t> gEraseLen{0};  // 0: nothing shown
constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction gBefore[sizeof kInterrupts / sizeof kInterrupts[0]];

void OnInterrupt(int sig) {
    const size_t n = gEraseLen.load();
    if (n != 0 && ::write(STDERR_FILENO, gErase, n) < 0) {
        // nothing more can be done about a failing terminal here
    }
    // As if never caught: the process ends by the signal, and the shell says 130 for SIGINT.
    signal(sig, SIG_DFL);
    raise(sig);
}

void CatchInterrupts(bool on) {
    for (size_t i = 0; i < sizeof kInterrupts / sizeof kInterrupts[0]; ++i) {
        if (!on) {
            sigaction(kInterrupts[i], &gBefore[i], nullptr);
            continue;
        }
        struct sigaction sa {};
        sa.sa_handler = OnInterrupt;
        sigemptyset(&sa.sa_mask);
        sigaction(kInterrupts[i], &sa, &gBefore[i]);
        if (gBefore[i].sa_handler == SIG_IGN) sigaction(kInterrupts[i], &gBefore[i], nullptr);  // kept ignored
    }
}

bool IsDumbTerminal() {
    const char* term = std::getenv("TERM");
    return term != nullptr && std::strcmp(term, "dumb") == 0;
}

}  // namespace

std::string HumanBytes(double bytes) {
    static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    size_t unit = 0;
    // The last unit takes whatever is left, which keeps the index inside the table: 1536 becomes
    // 1.5 KiB, while 1024 PiB stays 1024.0 PiB.
    while (bytes >= 1024 && unit + 1 < sizeof kUnits / sizeof kUnits[0]) {
        bytes /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, kUnits[unit]);
    return text;
}

Progress::Progress(bool enabled)
    : active_(enabled && isatty(STDERR_FILENO) == 1),
      dumb_(IsDumbTerminal()),
      start_(Clock::now()),
      last_(start_ - kInterval) {
    if (active_) CatchInterrupts(true);
}

Progress::~Progress() {
    if (erasing_ != nullptr) erasing_->SetBeforeWrite(nullptr);
    Erase();
    if (active_) CatchInterrupts(false);
}

void Progress::Draw(const std::string& line) {
    size_t columns = 0;
    for (const char c : line) columns += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    std::string erase = dumb_ ? "\r" + std::string(std::max(columns, drawn_), ' ') + "\r" : "\r\x1b[K";
    if (erase.size() > kEraseMost) erase.resize(kEraseMost);
    // Nothing is shown while the text that erases it changes.
    gEraseLen = 0;
    std::memcpy(gErase, erase.data(), erase.size());
    std::string text = "\r" + line;
    if (dumb_) {
        if (columns < drawn_) text += std::string(drawn_ - columns, ' ') + "\r" + line;
    } else {
        text += "\x1b[K";
    }
    drawn_ = columns;
    WriteStderr(text);
    gEraseLen = erase.size();
}

bool Progress::SharesTerminalWith(int fd) const {
    struct stat a {
    }, b{};
    return active_ && isatty(fd) == 1 && fstat(fd, &a) == 0 && fstat(STDERR_FILENO, &b) == 0 && a.st_rdev == b.st_rdev;
}

void Progress::EraseBefore(Output& out) {
    if (!SharesTerminalWith(out.fd())) return;
    erasing_ = &out;
    out.SetBeforeWrite([this] { Erase(); });
}

void Progress::Update(uint64_t files, uint64_t bytes, std::string_view dir) {
    if (!active_) return;
    const std::lock_guard<std::mutex> hold(lock_);
    const Clock::time_point now = Clock::now();
    if (now - last_ < kInterval) return;
    last_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    std::string line = std::to_string(files) + (files == 1 ? " file, " : " files, ") +
                       HumanBytes(static_cast<double>(bytes)) + ", " +
                       HumanBytes(seconds > 0 ? static_cast<double>(bytes) / seconds : 0) + "/s, " +
                       (dir.empty() ? std::string(".") : EscapeC(dir));
    // One column short of the width, so the terminal never wraps the line.
    Draw(Fit(line, TerminalWidth() - 1));
    shown_ = true;
}

void Progress::Erase() {
    const std::lock_guard<std::mutex> hold(lock_);
    if (!shown_) return;
    gEraseLen = 0;
    WriteStderr(dumb_ ? "\r" + std::string(drawn_, ' ') + "\r" : "\r\x1b[K");
    drawn_ = 0;
    shown_ = false;
}

}  // namespace movra
