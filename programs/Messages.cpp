/*
 * Builds each message as one line and either prints it to standard error or keeps it while a hold
 * is on. Error, Warning and OnLog all go through Print, which picks front_ or held_ by the calling
 * thread, or passes the line to Show. Hold starts the keeping; Release(true) or TakeHeld ends it.
 * heldLock_ guards the hold's state and both buffers.
 */
#include "Messages.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "Escape.h"
#include "MovraResult.h"
#include "NFL.h"
#include "Progress.h"

namespace movra {

namespace {

// Null gives an empty string, and text that cannot be converted gives "?", so a log line is still
// shown.
std::string Narrow(const wchar_t* w) {
    try {
        return w2utf8(w != nullptr ? w : L"");
    } catch (const std::range_error&) {
        return "?";
    }
}

}  // namespace

void Messages::Print(const std::string& text) const {
    const std::string line = "movra: " + text + "\n";
    {
        // The lock ends with this block, before Show. Release calls Show with the lock held, so
        // Show must not take it itself: the mutex is not recursive.
        const std::lock_guard<std::mutex> lock(heldLock_);
        if (holding_) {
            (std::this_thread::get_id() == frontThread_ ? front_ : held_) += line;
            return;
        }
    }
    Show(line);
}

void Messages::Show(const std::string& lines) const {
    if (lines.empty()) return;
    if (progress_ != nullptr) progress_->Erase();
    // The lines go out in one call, so those released together stay together.
    std::fwrite(lines.data(), 1, lines.size(), stderr);
    std::fflush(stderr);
}

void Messages::Hold() {
    const std::lock_guard<std::mutex> lock(heldLock_);
    holding_ = true;
}

void Messages::HoldFrontFromThisThread() {
    const std::lock_guard<std::mutex> lock(heldLock_);
    frontThread_ = std::this_thread::get_id();
}

// With keep false, holding_ stays true and held_ stays as it is, so later lines are still gathered
// until TakeHeld. The reset id matches no running thread, so from here on new lines go to held_,
// even from the former front thread.
void Messages::Release(bool keep) {
    const std::lock_guard<std::mutex> lock(heldLock_);
    frontThread_ = std::thread::id();
    Show(front_);
    front_.clear();
    if (!keep) return;
    Show(held_);
    held_.clear();
    holding_ = false;
}

// Leaves front_ alone: lines kept there are shown only by Release. Lines printed after this go
// straight out, even before the caller shows what it took.
std::string Messages::TakeHeld() {
    const std::lock_guard<std::mutex> lock(heldLock_);
    holding_ = false;
    std::string lines;
    lines.swap(held_);
    return lines;
}

void Messages::Error(const std::string& text) const { Print(text); }

void Messages::Warning(const std::string& text) const {
    if (!quiet_) Print(text);
}

void Messages::OnLog(NLogLevel level, const wchar_t* module, const wchar_t* text, void* user) {
    // Runs inside the library's noexcept log entry: nothing may escape.
    try {
        const auto* self = static_cast<const Messages*>(user);
        // Conversion and escaping are done only when the line will be shown.
        if (self->verbose_)
            self->Print("[" + LevelName(level) + "] " + EscapeC(Narrow(module)) + ": " + EscapeC(Narrow(text)));
    } catch (...) {
    }
}

std::string Quoted(std::string_view name) { return "'" + EscapeC(name) + "'"; }

std::string ErrorText(int err) { return NMovraResultText(static_cast<DWORD>(err)); }

std::string ReadFailureText(int err) { return err == EAGAIN ? "changed while read" : ErrorText(err); }

std::string LevelName(NLogLevel level) {
    switch (level) {
        case NLogLevel::v9:
            return "v9";
        case NLogLevel::v8:
            return "v8";
        case NLogLevel::v7:
            return "v7";
        case NLogLevel::v6:
            return "v6";
        case NLogLevel::v5:
            return "v5";
        case NLogLevel::v4:
            return "v4";
        case NLogLevel::v3:
            return "v3";
        case NLogLevel::v2:
            return "v2";
        case NLogLevel::v1:
            return "v1";
        case NLogLevel::v0:
            return "v0";
        case NLogLevel::inf:
            return "inf";
        case NLogLevel::dbg:
            return "dbg";
        case NLogLevel::dbg1:
            return "dbg1";
        case NLogLevel::dbg2:
            return "dbg2";
        case NLogLevel::dbg3:
            return "dbg3";
        case NLogLevel::wrng:
            return "wrng";
        case NLogLevel::att:
            return "att";
        case NLogLevel::err:
            return "err";
        case NLogLevel::prgerr:
            return "prgerr";
        case NLogLevel::fatal:
            return "fatal";
    }
    // Reached by a value that has no case above; there is no default label, so compilers can warn
    // when a new level is not listed.
    return std::to_string(static_cast<int>(level));
}

}  // namespace movra
