/*
 * Starts a FUSE file system program as a child process, waits until its mount shows on a fresh
 * directory, and takes it down in the destructor. A mount that cannot be had leaves its reason in
 * skip_ and raises nothing. A pid_ above zero means that there is still a child to end.
 */
#include "LyingMount.h"

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace movratest {

LyingMount::LyingMount() : root_(dir_.Dir("mnt")) {
    const std::string fs = MOVRA_LYINGFS_PATH;
    if (fs.empty()) {
        skip_ = "built without libfuse3";
        return;
    }
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
        skip_ = std::string("no /dev/fuse here: ") + std::strerror(errno);
        return;
    }
    pid_ = fork();
    if (pid_ == 0) {
        execl(fs.c_str(), fs.c_str(), root_.c_str(), "-f", "-s", static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid_ < 0) {
        skip_ = std::string("cannot start the file system: ") + std::strerror(errno);
        return;
    }
    struct stat root;
    struct stat st;
    if (stat(dir_.path().c_str(), &root) != 0) root.st_dev = 0;
    for (int i = 0; i < 500; ++i) {  // 5 s at most
        // A mounted directory has another device number than the one it lies in, which is how the
        // mount is noticed.
        if (stat(root_.c_str(), &st) == 0 && st.st_dev != root.st_dev) return;
        int status;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // The child has been reaped, and its number may go to another process, so the
            // destructor must not signal it.
            pid_ = -1;
            skip_ = "the FUSE mount fails here (exit " + std::to_string(WEXITSTATUS(status)) + ")";
            return;
        }
        const struct timespec t = {0, 10 * 1000 * 1000};
        nanosleep(&t, nullptr);
    }
    // pid_ stays set, so the destructor still ends the slow child.
    skip_ = "the FUSE mount did not appear in 5 s";
}

LyingMount::~LyingMount() {
    if (pid_ <= 0) return;
    // Unmounting ends the file system's loop; a lazy one, should a reader still hold it. One
    // that never mounted is told to stop, and killed if it does not.
    if (umount2(root_.c_str(), MNT_DETACH) != 0) kill(pid_, SIGTERM);
    int status;
    for (int i = 0; i < 500; ++i) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) return;
        const struct timespec t = {0, 10 * 1000 * 1000};
        nanosleep(&t, nullptr);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
}

}  // namespace movratest
