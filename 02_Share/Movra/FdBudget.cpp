#include "FdBudget.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include "UniqueFd.h"

namespace movra {

namespace {

// Descriptors left to the host and to the standard streams.
constexpr size_t kReservedFds = 16;
constexpr size_t kMaxWalkDirs = 32;
constexpr size_t kMaxWindow = 1024;
// More threads than this only queue on the same disks and locks.
constexpr size_t kMaxWorkers = 256;

// Descriptors this process holds now, or 0 when it cannot tell. Read with getdents64 into a
// buffer on the stack: nothing allocated.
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

FdBudget PlanDescriptors(unsigned wantWorkers) {
    struct rlimit rl {};
    size_t limit = 1024;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) limit = static_cast<size_t>(rl.rlim_cur);
    // What the host holds already is not ours to plan with. Other calls at the same time take
    // theirs too: running out is handled where a descriptor is opened.
    const size_t open = OpenDescriptorsNow();
    const size_t free = limit > open ? limit - open : 0;
    const size_t budget = free > kReservedFds + 8 ? free - kReservedFds : 8;
    FdBudget b{};
    b.walkDirs = std::min(kMaxWalkDirs, std::max<size_t>(2, budget / 4));
    const size_t rest = budget > b.walkDirs ? budget - b.walkDirs : 2;
    // Each worker holds one file; each file in flight may hold its directory open.
    b.workers =
        static_cast<unsigned>(std::min({static_cast<size_t>(wantWorkers), std::max<size_t>(1, rest / 4), kMaxWorkers}));
    b.window = std::min(kMaxWindow, std::max<size_t>(2, rest - b.workers));
    return b;
}

}  // namespace movra
