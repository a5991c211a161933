// A status time as the records carry it, made one way by the library's walk and by movra.
#pragma once

#include <time.h>

#include <cstdint>

namespace movra {

// Nanoseconds since the epoch, clamped to what int64_t holds (1677-09-21 .. 2262-04-11): a file
// system takes times far beyond, and the product would overflow.
inline int64_t TimeNs(const struct timespec& t) {
    int64_t ns = 0;
    if (__builtin_mul_overflow(static_cast<int64_t>(t.tv_sec), int64_t{1000000000}, &ns) ||
        __builtin_add_overflow(ns, static_cast<int64_t>(t.tv_nsec), &ns))
        return t.tv_sec < 0 ? INT64_MIN : INT64_MAX;
    return ns;
}

}  // namespace movra
