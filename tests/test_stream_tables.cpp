// The streaming entry's workers by default, and the host's
// descriptors: a worker's table holds nothing of the host's (a pipe end the host closes is
// closed at once), and what the workers would write to the system log reaches it through the
// host's own connection, which keeps working.
#include <dirent.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ListingRuns.h"
#include "TestSupport.h"

using namespace movratest;

namespace {

pid_t ThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

std::set<pid_t> Threads() {
    std::set<pid_t> tids;
    DIR* d = opendir("/proc/self/task");
    while (const struct dirent* e = d != nullptr ? readdir(d) : nullptr)
        if (e->d_name[0] != '.') tids.insert(static_cast<pid_t>(std::stol(e->d_name)));
    if (d != nullptr) closedir(d);
    return tids;
}

// What the descriptors in thread tid's table point at ("pipe:[123]", paths...).
std::set<std::string> TableOf(pid_t tid) {
    const std::string dir = "/proc/self/task/" + std::to_string(tid) + "/fd";
    std::set<std::string> targets;
    DIR* d = opendir(dir.c_str());
    while (const struct dirent* e = d != nullptr ? readdir(d) : nullptr) {
        if (e->d_name[0] == '.') continue;
        char buf[4096];
        const ssize_t n = readlink((dir + "/" + e->d_name).c_str(), buf, sizeof buf);
        if (n > 0) targets.insert(std::string(buf, static_cast<size_t>(n)));
    }
    if (d != nullptr) closedir(d);
    return targets;
}

// The host's descriptors that are not sockets (the log's connection may be made again), by
// number.
std::string HostFiles() {
    std::string out;
    DIR* d = opendir("/proc/self/fd");
    const int own = d != nullptr ? dirfd(d) : -1;
    while (const struct dirent* e = d != nullptr ? readdir(d) : nullptr) {
        if (e->d_name[0] == '.' || std::stoi(e->d_name) == own) continue;
        char buf[4096];
        const ssize_t n = readlinkat(own, e->d_name, buf, sizeof buf);
        const std::string target = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "?";
        if (target.compare(0, 7, "socket:") != 0) out += std::string(e->d_name) + " " + target + "\n";
    }
    if (d != nullptr) closedir(d);
    return out;
}

std::string Target(int fd) {
    char buf[4096];
    const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

struct PipeProbe {
    std::set<pid_t> before;  // threads of the process before the listing
    pid_t caller = 0;
    int readEnd = -1, writeEnd = -1;
    std::string writeTarget;
    size_t records = 0;
    size_t workersSeen = 0;
    std::string fault;  // empty when every check held
    bool eof = false;
};

// On the tenth record, in the record sink on the calling thread: every worker's table lacks
// the host's pipe end; then the host closes its end and its reader must see the end at once.
void ProbeTables(void* user) {
    auto* p = static_cast<PipeProbe*>(user);
    if (++p->records != 10) return;
    if (ThreadId() != p->caller) p->fault += "record sink off the calling thread\n";
    // A worker may still be starting: it drops what it inherited before it opens anything.
    for (int attempt = 0; attempt < 200; ++attempt) {
        std::string fault;
        size_t workers = 0;
        for (pid_t tid : Threads()) {
            if (p->before.count(tid) != 0) continue;
            ++workers;
            if (TableOf(tid).count(p->writeTarget) != 0)
                fault += "worker " + std::to_string(tid) + " holds the host's pipe end\n";
        }
        p->workersSeen = workers;
        if (fault.empty() || attempt == 199) {
            p->fault += fault;
            break;
        }
        usleep(10000);
    }
    close(p->writeEnd);
    p->writeEnd = -1;
    struct pollfd pfd {
        p->readEnd, POLLIN, 0
    };
    char c;
    p->eof = poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLHUP) != 0 && read(p->readEnd, &c, 1) == 0;
}

TEST(StreamTables, WorkersHoldNothingOfTheHostsAndAPipeEndTheHostClosesIsClosed) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "under ThreadSanitizer the workers share the host's table";
#endif
    TempDir base;
    const std::string root = base.Dir("r");
    for (int i = 0; i < 400; ++i)
        base.File("r/d" + std::to_string(i % 7) + "/s" + std::to_string(i % 3) + "/f" + std::to_string(i),
                  std::string(static_cast<size_t>(i * 13 % 3000), 'x'), 0755);
    const auto digests = ReferenceDigests(root);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    PipeProbe probe;
    probe.before = Threads();
    probe.caller = ThreadId();
    probe.readEnd = fds[0];
    probe.writeEnd = fds[1];
    probe.writeTarget = Target(fds[1]);
    const size_t fdsBefore = OpenDescriptors();

    StreamRun run;
    run.onRecord = &ProbeTables;
    run.onRecordUser = &probe;
    NMovraStreamOptions o = DefaultOptions();
    o.threads = 4;
    RunStream(root, &o, run);
    if (probe.writeEnd >= 0) close(probe.writeEnd);
    close(probe.readEnd);

    EXPECT_EQ(run.rc, 0);
    EXPECT_TRUE(run.faults.empty()) << run.faults[0];
    EXPECT_GE(probe.workersSeen, 1u) << "the listing ran on workers";
    EXPECT_EQ(probe.fault, "");
    EXPECT_TRUE(probe.eof) << "the reader saw the end as soon as the host closed its end";
    ASSERT_EQ(run.records.size(), 400u);
    for (const StreamRecord& r : run.records) EXPECT_EQ(r.digest, digests.at(r.path)) << r.path;
    // The workers' own descriptors never reached the host's table.
    EXPECT_EQ(OpenDescriptors(), fdsBefore - 2);
}

// Files the workers cannot open: their lines reach the system log in walk order, and the
// host's own connection to the log works after the listing as before, its descriptors intact.
TEST(StreamTables, WorkersLinesReachTheSystemLogAndTheHostsConnectionStillWorks) {
    TempDir base;
    const std::string root = base.Dir("r");
    std::vector<std::string> sealed;
    for (int i = 0; i < 300; ++i) {
        const std::string rel = "d" + std::to_string(i % 5) + "/f" + std::to_string(i);
        base.File("r/" + rel, std::to_string(i), 0755);
    }
    Shell("chown -R -h 65534:65534 " + ShellQuote(root));
    StreamRun order;
    NMovraStreamOptions one = DefaultOptions();
    one.threads = 1;
    RunStream(root, &one, order);
    ASSERT_EQ(order.records.size(), 300u);
    // Every 37th file in walk order: root's own and unreadable to the dropped child.
    for (size_t i = 3; i < order.records.size(); i += 37) {
        const std::string path = root + "/" + order.records[i].path;
        Shell("chown 0:0 " + ShellQuote(path) + " && chmod 0711 " + ShellQuote(path));
        sealed.push_back(path);
    }
    const ChildOutcome run = WithSyslog([&] {
        if (chmod("/dev/log", 0666) != 0 || setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            return std::string("cannot drop to nobody");
        syslog(LOG_INFO, "before the listing");  // connected from the host's table
        const std::string files = HostFiles();
        NMovraStreamOptions o = DefaultOptions();
        o.threads = 4;
        const StreamRun s = RunStream(root, o);
        syslog(LOG_INFO, "after the listing");
        if (HostFiles() != files) return "the host's descriptors changed:\n" + files + "now:\n" + HostFiles();
        // Incomplete: some records failed.
        return std::string(s.rc != 0 && s.rc != ECANCELED ? "incomplete " : "rc " + std::to_string(s.rc)) +
               std::to_string(s.records.size());
    });
    if (run.skipped) GTEST_SKIP() << run.skipReason;
    EXPECT_EQ(run.result, "incomplete 300");
    std::vector<std::string> want{"before the listing"};
    for (const std::string& path : sealed) {
        char line[1024];
        std::snprintf(line, sizeof line, "(OSErr=x%x) In NCapiGenFileHash failed open file '%s'", EACCES, path.c_str());
        want.push_back(line);
    }
    want.push_back("after the listing");
    std::vector<std::string> lines;
    for (const std::string& d : run.syslog) lines.push_back(ParseSyslog(d).message);
    EXPECT_EQ(lines, want);
}

struct ThreadCount {
    std::set<pid_t> before;
    size_t most = 0;  // threads started by the entry, at most
};

void CountWorkers(void* user) {
    auto* c = static_cast<ThreadCount*>(user);
    size_t started = 0;
    for (pid_t tid : Threads()) started += c->before.count(tid) == 0;
    if (started > c->most) c->most = started;
}

// The most workers a listing of 200 files starts with the default threads, on the first cores
// of this process: "rc records, workers N", or "skip: why".
std::string DefaultWorkersOn(int cores) {
    TempDir base;
    const std::string root = base.Dir("r");
    for (int i = 0; i < 200; ++i) base.File("r/d" + std::to_string(i % 4) + "/f" + std::to_string(i), "x", 0755);
    const ChildOutcome run = InChild([&] {
        cpu_set_t allowed, some;
        CPU_ZERO(&some);
        if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return std::string("skip: no affinity");
        for (int cpu = 0, n = 0; cpu < CPU_SETSIZE && n < cores; ++cpu)
            if (CPU_ISSET(cpu, &allowed)) CPU_SET(cpu, &some), ++n;
        if (CPU_COUNT(&some) < cores || sched_setaffinity(0, sizeof some, &some) != 0)
            return std::string("skip: fewer cores");
        // A sanitizer's runtime starts a thread of its own with the first one.
        std::thread([] {}).join();
        ThreadCount count;
        count.before = Threads();
        StreamRun s;
        s.onRecord = &CountWorkers;
        s.onRecordUser = &count;
        RunStream(root, nullptr, s);
        return std::to_string(s.rc) + " " + std::to_string(s.records.size()) + ", workers " +
               std::to_string(count.most);
    });
    return run.result;
}

// By default, on a few cores, a worker more than the cores the process may run on (the calling
// thread is idle most of the time); on one core, none beside the calling thread; on many, one
// fewer than the cores.
TEST(StreamWorkers, ByDefaultOnAFewCoresOneMoreThanTheCoresTheProcessMayRunOn) {
    for (const auto& [cores, workers] : {std::pair<int, int>{1, 0}, {2, 3}, {3, 4}, {8, 7}}) {
        const std::string result = DefaultWorkersOn(cores);
        if (result.compare(0, 6, "skip: ") == 0) {
            std::printf("%d cores: %s\n", cores, result.c_str());
            continue;
        }
        EXPECT_EQ(result, "0 200, workers " + std::to_string(workers)) << cores << " cores";
    }
}

}  // namespace
