// The universal log object that hosts hand to the library.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <mutex>

#include "NLogIDs.h"

#pragma GCC visibility push(default)
class NUnvLog {
public:
    static constexpr int LOGBUFLEN = 2048;
    static constexpr int FlagsNoInsertPidTid = 1;

    NUnvLog(NUnvCallbackLog AFnCallbackLog, int AFlags, void* AUserData)
        : FnCallback(AFnCallbackLog), UserData(AUserData), Flags(AFlags) {}

    // Holds mtxBuff while formatting and while the callback runs (in a loaded library: the
    // host's mtxBuff, which the loader hands over). The callback must not throw (it runs inside
    // this noexcept entry) and must not log through this entry again (the lock is not
    // recursive); it runs with the thread's cancellation off (a cancel waits until the next
    // cancellation point after the call). At most LOGBUFLEN - 1 characters, prefix included,
    // reach the callback.
    void add(NLogLevel ErrType, const wchar_t* Module, const wchar_t* format, ...) const noexcept;
    // Formats from a copy of args and delivers; takes no lock.
    // (g++ warns spuriously about the visibility of a const va_list reference.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
    void add_args(NLogLevel ErrType, const wchar_t* Module, const wchar_t* format, const va_list& args) const noexcept;
#pragma GCC diagnostic pop
    // Module tag built from Module and Point (may be null); no lock; may throw.
    void add(NLogLevel ErrType, const char* Module, const char* Point, const wchar_t* format, ...);

private:
    friend struct NUnvLogLayout;
    [[maybe_unused]] wchar_t mBuff[LOGBUFLEN];  // part of the shared layout; never used by the operations

public:
    const NUnvCallbackLog FnCallback;
    void* UserData;
    int Flags;
};
#pragma GCC visibility pop

// The record is shared across the library boundary by pointer: pin its layout.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
struct NUnvLogLayout {
    static constexpr bool ok = offsetof(NUnvLog, mBuff) == 0 &&
                               offsetof(NUnvLog, FnCallback) == NUnvLog::LOGBUFLEN * sizeof(wchar_t) &&
                               offsetof(NUnvLog, UserData) == offsetof(NUnvLog, FnCallback) + sizeof(void*) &&
                               offsetof(NUnvLog, Flags) == offsetof(NUnvLog, UserData) + sizeof(void*) &&
                               sizeof(NUnvLog) == NUnvLog::LOGBUFLEN * sizeof(wchar_t) + 3 * sizeof(void*);
};
static_assert(NUnvLogLayout::ok, "NUnvLog layout");
#pragma GCC diagnostic pop

extern NEXPORT std::mutex mtxBuff;
// getpid(), recorded once in the log unit's turn of the load-time initialisation; never changes.
extern NEXPORT const DWORD CurrentProcessId;
