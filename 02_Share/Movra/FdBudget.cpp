#include "FdBudget.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>

#include "UniqueFd.h"
#include "WorkerTable.h"

namespace movra {

namespace {

// Descriptors left to the host, the standard streams and the calling thread.
constexpr size_t kReservedFds = 24;
// What one thread of a listing holds at most: the directories it keeps, one it opens below
// them, a file, and a file's read-ahead.
constexpr size_t kFdsPerThread = 8;
// More threads than this only queue on the same disks and locks.
constexpr unsigned kMaxWorkers = 256;

// Descriptors this process holds now, or 0 when it cannot tell. Read with getdents64 into a
// buffer on the stack: nothing allocated, and a host that stands in for the C library's
// directory reads is not asked.
size_t OpenDescriptorsNow() {
    const UniqueFd fd(::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return 0;
    alignas(8) char buf[4096];
    size_t n = 0;
    for (;;) {
        const long got = syscall(SYS_getdents64, fd.get(), buf, sizeof buf);
        if (got <= 0) break;
        for (long off = 0; off < got;) {
            const auto* e = reinterpret_cast<const struct dirent64*>(buf + off);
            if (e->d_name[0] != '.') ++n;
            off += e->d_reclen;
        }
    }
    return n > 0 ? n - 1 : 0;  // not the one that read the list
}

}  // namespace

unsigned PlanWorkers(unsigned want) {
    want = std::min(want, kMaxWorkers);
    if (want == 0 || WorkerTable::Possible()) return want;
    struct rlimit rl {};
    size_t limit = 1024;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) limit = static_cast<size_t>(rl.rlim_cur);
    // Other calls at the same time plan with the same: running out is handled where a
    // descriptor is opened.
    const size_t open = OpenDescriptorsNow();
    const size_t free = limit > open + kReservedFds ? limit - open - kReservedFds : 0;
    return static_cast<unsigned>(std::min<size_t>(want, free / kFdsPerThread));
}

}  // namespace movra
