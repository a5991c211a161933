// Formatting and delivery of log messages.
#include "NUnvLog.h"

#include <pthread.h>
#include <syslog.h>

#include <atomic>
#include <cstdint>
#include <cwchar>
#include <string>

#include "NFL.h"
#include "NLogFormat.h"
#include "NLogLock.h"

std::mutex mtxBuff;

namespace {
// Constant-initialised, like mtxBuff: in place before any load-time code can log.
std::atomic<std::mutex*> wideLock{&mtxBuff};
}  // namespace

std::mutex& nloglock::Current() { return *wideLock.load(std::memory_order_acquire); }

void nloglock::Adopt(std::mutex* lock) {
    if (lock == nullptr) return;
    std::mutex* own = &mtxBuff;
    wideLock.compare_exchange_strong(own, lock, std::memory_order_acq_rel);
}

namespace nlogfmt {

DWORD ThreadId32() { return static_cast<DWORD>(pthread_self()); }

void FormatBody(wchar_t* buf, int prefixLen, const wchar_t* format, va_list args) {
    buf[prefixLen] = L'\0';
    std::vswprintf(buf + prefixLen, static_cast<size_t>(kBufLen - prefixLen), format, args);
    // vswprintf leaves an overlong text unterminated, and a failed conversion may stop
    // anywhere; the terminator at the end keeps the delivered text bounded either way.
    buf[kBufLen - 1] = L'\0';
}

void Deliver(NUnvCallbackLog fn, NLogLevel level, const wchar_t* module, const wchar_t* text, void* userData) {
    // A cancellation acted on in the callback (a printf in it is a cancellation point), or in
    // syslog, would unwind through the noexcept entries and end the process: it stays pending
    // until the next cancellation point after the call.
    int cancel = PTHREAD_CANCEL_ENABLE;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel);
    if (fn != nullptr)
        fn(level, module, text, userData);
    else
        syslog(LOG_INFO, "%ls", text);
    pthread_setcancelstate(cancel, nullptr);
}

}  // namespace nlogfmt

namespace {

int ObjectPrefix(wchar_t* buf, int flags) {
    if (flags & NUnvLog::FlagsNoInsertPidTid) {
        buf[0] = L'\0';
        return 0;
    }
    const int n = std::swprintf(buf, nlogfmt::kBufLen, L"%6x ", nlogfmt::ThreadId32());
    return n < 0 ? 0 : n;
}

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
void NUnvLog::add_args(NLogLevel ErrType, const wchar_t* Module, const wchar_t* format,
                       const va_list& args) const noexcept {
#pragma GCC diagnostic pop
    wchar_t buf[LOGBUFLEN];
    const int prefixLen = ObjectPrefix(buf, Flags);
    va_list copy;
    va_copy(copy, const_cast<va_list&>(args));
    nlogfmt::FormatBody(buf, prefixLen, format, copy);
    va_end(copy);
    // A null callback cannot be called; the message goes to the system log instead.
    nlogfmt::Deliver(FnCallback, ErrType, Module, buf, UserData);
}

void NUnvLog::add(NLogLevel ErrType, const wchar_t* Module, const wchar_t* format, ...) const noexcept {
    std::lock_guard<std::mutex> lock(nloglock::Current());
    va_list args;
    va_start(args, format);
    add_args(ErrType, Module, format, args);
    va_end(args);
}

void NUnvLog::add(NLogLevel ErrType, const char* Module, const char* Point, const wchar_t* format, ...) {
    wchar_t buf[LOGBUFLEN];
    const int prefixLen = ObjectPrefix(buf, Flags);
    va_list args;
    va_start(args, format);
    nlogfmt::FormatBody(buf, prefixLen, format, args);
    va_end(args);

    std::string tag(Module);
    if (Point != nullptr) tag += Point;
    std::wstring wtag;
    s2w(tag, wtag);
    nlogfmt::Deliver(FnCallback, ErrType, wtag.c_str(), buf, UserData);
}
