// A host's signal handler runs on the host's own threads, never on the library's: SIGUSR1 sent
// to the process 50 times while the stream entry lists with all its workers must land on a
// thread the host made. The host's main thread blocks it, as hosts with a signal thread do, so
// that the kernel picks among the others; and the signals come in pairs, the second while the
// first one's handler still runs on the calling thread (which then blocks it), as with a slow
// handler: the kernel gives the second to any other thread that does not block it.
#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "BoundedChild.h"
#include "ListingRuns.h"
#include "TestSupport.h"

using namespace movratest;

namespace {

constexpr int kSignals = 50;

std::atomic<int> g_delivered{0};
std::atomic<int> g_pairsSent{0};  // pairs whose second signal has been sent
std::atomic<pid_t> g_on[kSignals * 2];

void OnUsr1(int) {
    const int i = g_delivered.fetch_add(1);
    if (i < kSignals * 2) g_on[i] = static_cast<pid_t>(syscall(SYS_gettid));
    if (i % 2 != 0) return;
    // The first of a pair stays in its handler until the second is on its way, and a moment more.
    const timespec tick{0, 100000};
    for (int k = 0; k < 5000 && g_pairsSent <= i / 2; ++k) nanosleep(&tick, nullptr);
    const timespec settle{0, 2000000};
    nanosleep(&settle, nullptr);
}

pid_t Tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

std::set<pid_t> TasksNow() {
    std::set<pid_t> tids;
    DIR* d = opendir("/proc/self/task");
    while (const struct dirent* e = d != nullptr ? readdir(d) : nullptr)
        if (e->d_name[0] != '.') tids.insert(static_cast<pid_t>(std::atoi(e->d_name)));
    if (d != nullptr) closedir(d);
    return tids;
}

struct Caller {
    std::string root;
    std::atomic<pid_t> tid{0};
    std::atomic<bool> stop{false};
    std::atomic<int> listings{0};
    std::atomic<bool> inCall{false};
    std::string faults;
};

void* CallerMain(void* arg) {
    auto* c = static_cast<Caller*>(arg);
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
    c->tid = Tid();
    NMovraStreamOptions o = DefaultOptions();
    o.threads = 0;  // all
    while (!c->stop) {
        c->inCall = true;
        const StreamRun run = RunStream(c->root, o);
        c->inCall = false;
        ++c->listings;
        if (run.rc != 0 && c->faults.empty()) c->faults = "a listing returned " + std::to_string(run.rc) + "; ";
    }
    return nullptr;
}

TEST(HostSignals, AProcessSignalNeverRunsTheHostsHandlerOnALibraryThread) {
    if (UnderEmulator()) GTEST_SKIP() << "the emulator's threads take the host's signals and hand them on by its rules";
    TempDir base;
    const std::string root = base.Dir("r");
    // Enough to keep every worker in flight for a while: small files and a large sparse one.
    for (int i = 0; i < 64; ++i)
        base.File("r/d" + std::to_string(i % 4) + "/x" + std::to_string(i), Repeat("x", 65536), 0755);
    const std::string big = base.File("r/big", "", 0755);
    ASSERT_EQ(truncate(big.c_str(), off_t{256} << 20), 0);
    const BoundedOutcome out = InBoundedChild(30, [&](const std::function<void(const std::string&)>&) -> std::string {
        sigset_t usr1;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &usr1, nullptr);  // the main thread and the sender: blocked
        struct sigaction sa {};
        sa.sa_handler = OnUsr1;
        sa.sa_flags = SA_RESTART;
        sigemptyset(&sa.sa_mask);
        if (sigaction(SIGUSR1, &sa, nullptr) != 0) return "sigaction failed";
        std::set<pid_t> host = TasksNow();  // the main thread, and any a runtime started
        Caller c;
        c.root = root;
        pthread_t t;
        if (pthread_create(&t, nullptr, CallerMain, &c) != 0) return "pthread_create failed";
        while (c.tid == 0) usleep(100);
        host.insert(c.tid);
        host.insert(Tid());  // this thread sends
        int sent = 0, duringCalls = 0;
        // One at a time: a signal pending on the process would take the next one's place.
        auto waitFor = [](int delivered) {
            for (int i = 0; i < 5000 && g_delivered < delivered; ++i) usleep(100);
        };
        for (int pair = 0; pair < kSignals / 2; ++pair) {
            while (!c.inCall) usleep(100);
            usleep(2000);  // the workers are running
            duringCalls += c.inCall;
            kill(getpid(), SIGUSR1);
            waitFor(2 * pair + 1);
            kill(getpid(), SIGUSR1);  // while the first one's handler runs
            g_pairsSent = pair + 1;
            waitFor(2 * pair + 2);
            sent += 2;
        }
        c.stop = true;
        pthread_join(t, nullptr);
        int onLibrary = 0;
        const int delivered = std::min(g_delivered.load(), kSignals * 2);
        for (int i = 0; i < delivered; ++i) onLibrary += host.count(g_on[i]) == 0;
        std::string faults = c.faults;
        if (delivered != sent) faults += std::to_string(delivered) + " of " + std::to_string(sent) + " delivered; ";
        if (onLibrary != 0)
            faults += std::to_string(onLibrary) + " of " + std::to_string(delivered) +
                      " deliveries ran the handler on a library thread; ";
        return faults.empty() ? "ok"
                              : faults + "(" + std::to_string(c.listings) + " listings, " +
                                    std::to_string(duringCalls) + " of the pairs sent during a call)";
    });
    EXPECT_TRUE(out.finished && out.Ending().empty()) << out.Ending();
    EXPECT_EQ(out.result, "ok");
}

}  // namespace
