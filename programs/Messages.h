// Everything movra says on standard error: errors, warnings, the library's log lines.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "NUnvLog.h"

namespace movra {

class Progress;

class Messages {
public:
    // quiet: warnings are dropped; verbose: the library's log lines are shown.
    Messages(bool quiet, bool verbose) : quiet_(quiet), verbose_(verbose) {}

    // "movra: TEXT", always shown.
    void Error(const std::string& text) const;
    // "movra: TEXT", unless quiet.
    void Warning(const std::string& text) const;
    bool verbose() const { return verbose_; }

    // A progress line on the terminal is erased before a message is printed over it.
    void SetProgress(Progress* progress) { progress_ = progress; }

    // From Hold on, the lines are kept instead of shown (a check's walk runs while its baseline is
    // still read: what the baseline has to say comes first). TakeHeld ends it and returns them,
    // for Show.
    void Hold();
    std::string TakeHeld();
    // Lines as TakeHeld returns them.
    void Show(const std::string& lines) const;
    // While held, what the calling thread says goes before everything held; Release shows it,
    // then (keep) what was held, and ends the hold. Without keep the rest stays held (to be
    // dropped by TakeHeld).
    void HoldFrontFromThisThread();
    void Release(bool keep);

    // The log callback of the NUnvLog handed to the library; user is a Messages*.
    static void OnLog(NLogLevel level, const wchar_t* module, const wchar_t* text, void* user);

private:
    void Print(const std::string& text) const;

    bool quiet_;
    bool verbose_;
    Progress* progress_ = nullptr;
    mutable std::mutex heldLock_;  // the library logs from its threads
    bool holding_ = false;
    mutable std::string held_;
    mutable std::string front_;
    std::thread::id frontThread_;
};

// "'NAME'" with NAME escaped for a terminal.
std::string Quoted(std::string_view name);
// NMovraResultText(err): English whatever the locale.
std::string ErrorText(int err);
// A file's failure as a verdict tells it: EAGAIN is what the library gives a file that changed
// while it was read, and what a look-up gives one replaced between its status and its open.
std::string ReadFailureText(int err);
// The name of a log level ("wrng", "v0"), or its number.
std::string LevelName(NLogLevel level);

}  // namespace movra
