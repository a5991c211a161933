// A forked child with a watchdog, for a fault whose sign is a call that never returns: the
// child is killed past its bound, and what it noted on the way tells how far it got.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace movratest {

struct BoundedOutcome {
    bool finished = false;           // exited by itself within the bound
    int status = 0;                  // waitpid's status, when it ended
    double seconds = 0;              // from the fork to its end or its kill
    std::vector<std::string> notes;  // what it noted, in order, also when killed
    std::string result;              // what fn returned (finished only)
    // "killed after 3.5 s" / "exit status 1" / "signal 6 (Aborted)" / "" for a clean exit
    std::string Ending() const;
};

// Runs fn in a forked child; note(text) hands text to the parent at once. The child is sent
// SIGKILL once limitSeconds have passed.
BoundedOutcome InBoundedChild(
    double limitSeconds, const std::function<std::string(const std::function<void(const std::string&)>& note)>& fn);

// Seconds on the monotonic clock.
double MonotonicSeconds();

}  // namespace movratest
