// A host's stop token: an int that any thread or a signal handler sets non-zero, read here
// atomically wherever a call may end early.
#pragma once

namespace movra {

inline bool StopSet(const volatile int* stop) {
    return stop != nullptr && __atomic_load_n(stop, __ATOMIC_ACQUIRE) != 0;
}

}  // namespace movra
