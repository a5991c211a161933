// What a test binary or a preloaded fixture needs to stand in for a C library call: the next
// definition of the symbol, and the mode argument an open call carries only with some flags.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>

#include <cstdarg>

namespace movratest {

template <typename Fn>
Fn NextSymbol(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace movratest

// In an interposed openat(dirfd, path, flags, ...): declares mode_t mode, the optional
// argument when flags ask for one, else 0, so the real call gets exactly what was passed.
#define MOVRA_OPENAT_MODE(flags)                  \
    mode_t mode = 0;                              \
    if (((flags) & (O_CREAT | O_TMPFILE)) != 0) { \
        va_list modeArgs;                         \
        va_start(modeArgs, flags);                \
        mode = va_arg(modeArgs, mode_t);          \
        va_end(modeArgs);                         \
    }
