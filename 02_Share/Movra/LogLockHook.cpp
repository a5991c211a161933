// The hook through which a host hands its mtxBuff to the library: a host linked without
// exported symbols has a mutex of its own, and its messages and the library's must still
// never overlap. The loader calls it right after dlopen.
#include <type_traits>

#include "InterfaceMovra.h"
#include "NLogLock.h"

extern "C" NEXPORT void NMovraShareLogLock(std::mutex* lock) { nloglock::Adopt(lock); }
static_assert(std::is_same<decltype(&NMovraShareLogLock), NShareLogLockFn>::value, "the hook's published type");
