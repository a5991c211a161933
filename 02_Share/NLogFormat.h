// Pieces shared by the log object and nlog (internal to the log units).
#pragma once

#include <cstdarg>

#include "NLogIDs.h"

namespace nlogfmt {

constexpr int kBufLen = 2048;

// Low 32 bits of the calling thread's pthread identifier.
DWORD ThreadId32();
// Formats behind a prefix of prefixLen characters; the result is always terminated.
void FormatBody(wchar_t* buf, int prefixLen, const wchar_t* format, va_list args);
// Calls fn, or writes the text to the system log (priority 6) when fn is null.
void Deliver(NUnvCallbackLog fn, NLogLevel level, const wchar_t* module, const wchar_t* text, void* userData);

}  // namespace nlogfmt
