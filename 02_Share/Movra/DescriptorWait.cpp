/*
 * Sleeps the whole time asked for: nanosleep leaves the remainder in t, so a signal only splits
 * the wait.
 */
#include "DescriptorWait.h"

#include <cerrno>
#include <ctime>

namespace movra {

void SleepMilliseconds(unsigned ms) {
    struct timespec t {
        static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000
    };
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

}  // namespace movra
