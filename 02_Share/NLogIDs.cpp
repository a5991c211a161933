// nlog: a message for a bare callback, or for the system log.
#include "NLogIDs.h"

#include <cwchar>

#include "NLogFormat.h"

void nlog(NUnvCallbackLog fnLog, void* UserData, NLogLevel ErrType, pwchar_t Module, const wchar_t* format, ...) {
    wchar_t buf[nlogfmt::kBufLen];
    int prefixLen = std::swprintf(buf, nlogfmt::kBufLen, L"%6u ", nlogfmt::ThreadId32());
    if (prefixLen < 0) prefixLen = 0;
    va_list args;
    va_start(args, format);
    nlogfmt::FormatBody(buf, prefixLen, format, args);
    va_end(args);
    nlogfmt::Deliver(fnLog, ErrType, Module, buf, UserData);
}
