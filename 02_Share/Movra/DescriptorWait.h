// Running out of descriptors: which failures that is, and the short waits for other calls of
// the process to close theirs.
#pragma once

#include <errno.h>

namespace movra {

void SleepMilliseconds(unsigned ms);

// A failed open that may succeed once descriptors of one's own are closed.
inline bool OutOfDescriptors(int err) { return err == EMFILE || err == ENFILE; }

// Once a caller has closed what it could: other calls of the process may be closing theirs
// too, so a few more tries, each after a longer pause (1 ms, doubling, about 0.1 s in all by
// default; a call that holds nothing yet, such as one opening its root, waits about 1 s for
// the others' files). tryOpen returns 0 or an errno; the last errno when the descriptors stay
// short.
constexpr unsigned kShortWaitMs = 64;
constexpr unsigned kLongWaitMs = 512;
template <typename TryOpen>
int RetryWhileShort(TryOpen tryOpen, unsigned longestPauseMs = kShortWaitMs) {
    int err = tryOpen();
    for (unsigned pause = 1; OutOfDescriptors(err) && pause <= longestPauseMs; pause *= 2) {
        SleepMilliseconds(pause);
        err = tryOpen();
    }
    return err;
}

}  // namespace movra
