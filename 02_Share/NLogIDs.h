// Log levels, the host's log callback type, and nlog for a bare callback.
#pragma once

#include <cstdint>

#include "NAnyPlatforms.h"

// Declaration order is part of the contract: v0 stands between dbg2 and dbg3.
enum class NLogLevel : int32_t {
    v9 = 22,
    v8 = 24,
    v7 = 26,
    v6 = 28,
    v5 = 30,
    v4 = 32,
    v3 = 34,
    v2 = 36,
    v1 = 38,
    inf = 50,
    dbg = 55,
    dbg1 = 56,
    dbg2 = 57,
    v0 = 40,
    dbg3 = 58,
    wrng = 60,
    att = 70,
    err = 80,
    prgerr = 90,
    fatal = 100,
};

// level, module tag, formatted message, user data. Both texts live only during the call.
typedef void (*NUnvCallbackLog)(NLogLevel, const wchar_t*, const wchar_t*, void*);

typedef wchar_t* pwchar_t;

// Formats behind a "%6u " thread prefix and hands the text to fnLog, or to the system log
// (priority 6) when fnLog is null. Takes no lock; an exception from fnLog passes through.
NEXPORT void nlog(NUnvCallbackLog fnLog, void* UserData, NLogLevel ErrType, pwchar_t Module, const wchar_t* format,
                  ...);
