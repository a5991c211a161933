// The running executable's path and thread naming.
#include <sys/prctl.h>
#include <unistd.h>

#include "NFL.h"

BOOL GetExeName(std::string& path) {
    const size_t kMax = 4096;
    std::string s(kMax, '\0');
    const ssize_t len = readlink("/proc/self/exe", &s[0], kMax);
    // A link that fills the whole buffer may have been cut.
    if (len <= 0 || static_cast<size_t>(len) >= kMax) return FALSE;
    path.assign(s, 0, static_cast<size_t>(len) + 1);
    return TRUE;
}

void SetCurrentThreadName(const char* threadName) {
    prctl(PR_SET_NAME, reinterpret_cast<unsigned long>(threadName), 0UL, 0UL, 0UL);
}
