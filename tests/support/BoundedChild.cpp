/*
 * Forks a child that runs a given function, and reads what the child sends through a pipe against
 * a deadline on the monotonic clock. Items carry their kind in the first byte, N for a note and R
 * for the result, and are sorted only once the pipe has reached its end. That end of file also
 * tells the parent that the child is gone, so its status is collected after the reading.
 */
#include "BoundedChild.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "TestSupport.h"

namespace movratest {

double MonotonicSeconds() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::string BoundedOutcome::Ending() const {
    char text[96];
    // Asked first, because a child killed at its bound also has a signal in its status.
    if (!finished) {
        std::snprintf(text, sizeof text, "killed after %.1f s", seconds);
        return text;
    }
    if (WIFSIGNALED(status)) {
        std::snprintf(text, sizeof text, "signal %d (%s)", WTERMSIG(status), strsignal(WTERMSIG(status)));
        return text;
    }
    if (WEXITSTATUS(status) != 0) return "exit status " + std::to_string(WEXITSTATUS(status));
    return "";
}

BoundedOutcome InBoundedChild(
    double limitSeconds, const std::function<std::string(const std::function<void(const std::string&)>& note)>& fn) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // Text still in the stdio buffers would otherwise exist in both processes and could be written
    // twice.
    std::fflush(nullptr);
    const double start = MonotonicSeconds();
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        close(fds[0]);
        const int out = fds[1];
        std::string result;
        try {
            result = fn([out](const std::string& text) { PutItem(out, "N" + text); });
        } catch (const std::exception& e) {
            result = std::string("exception: ") + e.what();
        }
        PutItem(out, "R" + result);
        _exit(0);
    }
    close(fds[1]);
    BoundedOutcome o;
    std::string all;
    bool killed = false;
    for (;;) {
        const double left = limitSeconds - (MonotonicSeconds() - start);
        if (left <= 0 && !killed) {
            kill(pid, SIGKILL);
            killed = true;
        }
        pollfd p{fds[0], POLLIN, 0};
        // The extra millisecond keeps poll from spinning near the bound: 0.0004 s left truncates
        // to 0 and waits 1 ms. After the kill there is no bound, as the child's death brings the
        // end of file.
        const int ready = poll(&p, 1, killed ? -1 : static_cast<int>(left * 1000) + 1);
        if (ready <= 0) continue;
        char buf[4096];
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;  // every writer is gone: the child ended
        all.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    waitpid(pid, &o.status, 0);
    o.seconds = MonotonicSeconds() - start;
    o.finished = !killed;
    for (const std::string& item : SplitItems(all)) {
        if (item.empty()) continue;
        if (item[0] == 'N') o.notes.push_back(item.substr(1));
        if (item[0] == 'R') o.result = item.substr(1);
    }
    return o;
}

}  // namespace movratest
