// Threads the library starts: every signal blocked from their first instruction, so that a
// host's handler never runs on one (a handler may take the host's locks or longjmp).
#pragma once

#include <pthread.h>
#include <signal.h>

#include <thread>
#include <utility>

namespace movra {

// Throws as std::thread does: std::system_error where the system refuses a thread,
// std::bad_alloc without memory for its state.
template <typename Fn>
std::thread StartLibraryThread(Fn&& fn) {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);  // the new thread starts with this mask
    struct Restore {
        const sigset_t& old;
        ~Restore() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
    } restore{old};
    return std::thread(std::forward<Fn>(fn));
}

}  // namespace movra
