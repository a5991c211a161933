// The calls the streaming entry makes per file, seen through interposed C library functions:
// with every regular file selected, each file is opened once and its status never asked by
// name; a small file takes one read, none for the byte past its size. In a directory of
// executables, most files are selected from the status of the open file too. Large files of
// one directory are read by several workers at once.
#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Interpose.h"
#include "ListingRuns.h"
#include "TestSupport.h"

using namespace movratest;

namespace {

// Names of the files under test begin with this; the counters count calls on them only.
constexpr const char* kPrefix = "callcount-";
std::atomic<int> g_statByName{0};
std::atomic<int> g_opens{0};
std::atomic<int> g_reads{0};
std::atomic<int> g_capabilityReads{0};
std::atomic<int> g_kmsgOpens{0};  // of /proc/kmsg, which hands each message to one reader
// Reads of the large files under way right now, and the most seen at once.
constexpr const char* kLarge = "callcount-large";
std::atomic<int> g_largeReading{0};
std::atomic<int> g_largeMost{0};

// Opens and status queries by name of each file, by base name.
std::mutex g_byNameMutex;
std::map<std::string, int> g_opensOf;
std::map<std::string, int> g_statsOf;

const char* BaseName(const char* path) {
    const char* base = std::strrchr(path, '/');
    return base != nullptr ? base + 1 : path;
}

bool Ours(const char* path) { return std::strncmp(BaseName(path), kPrefix, std::strlen(kPrefix)) == 0; }

void Count(std::map<std::string, int>& of, const char* path) {
    const std::lock_guard<std::mutex> lock(g_byNameMutex);
    ++of[BaseName(path)];
}

}  // namespace

extern "C" {
int openat(int dirfd, const char* path, int flags, ...) {
    static auto real = NextSymbol<int (*)(int, const char*, int, ...)>("openat");
    MOVRA_OPENAT_MODE(flags)
    if (Ours(path)) {
        ++g_opens;
        Count(g_opensOf, path);
    }
    if (std::strcmp(BaseName(path), "kmsg") == 0) ++g_kmsgOpens;
    return real(dirfd, path, flags, mode);
}
ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) {
    static auto real = NextSymbol<ssize_t (*)(int, const char*, void*, size_t)>("fgetxattr");
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/thread-self/fd/%d", fd);
    const ssize_t len = readlink(link, target, sizeof target - 1);
    if (len > 0) {
        target[len] = '\0';
        if (Ours(target)) ++g_capabilityReads;
    }
    return real(fd, name, value, size);
}
ssize_t read(int fd, void* buf, size_t n) {
    static auto real = NextSymbol<ssize_t (*)(int, void*, size_t)>("read");
    // This thread's own table: a worker may have one.
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/thread-self/fd/%d", fd);
    const ssize_t len = readlink(link, target, sizeof target - 1);
    if (len > 0) {
        target[len] = '\0';
        if (Ours(target)) ++g_reads;
        if (std::strstr(target, kLarge) != nullptr) {
            const int now = ++g_largeReading;
            int most = g_largeMost.load();
            while (now > most && !g_largeMost.compare_exchange_weak(most, now)) {
            }
            // Each read of a large file waits a little for company, for two seconds from the
            // first at most, so that workers that may read at once are seen to however loaded
            // the machine: the rest of a run is offered only once its first file is under way.
            static const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            const auto until = std::min(end, std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
            while (g_largeMost.load() < 2 && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const ssize_t got = real(fd, buf, n);
            --g_largeReading;
            return got;
        }
    }
    return real(fd, buf, n);
}
int fstatat(int dirfd, const char* path, struct stat* st, int flags) {
    static auto real = NextSymbol<int (*)(int, const char*, struct stat*, int)>("fstatat");
    if (Ours(path)) {
        ++g_statByName;
        Count(g_statsOf, path);
    }
    return real(dirfd, path, st, flags);
}
}

namespace {

int64_t Ns(const struct timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

// A record without digest: no failure, and the status lstat(2) gives of the file now.
void ExpectStatusOfFile(const std::string& root, const StreamRecord& r) {
    struct stat st {};
    ASSERT_EQ(lstat((root + "/" + r.path).c_str(), &st), 0) << r.path;
    EXPECT_TRUE(r.digest.empty()) << r.path;
    EXPECT_FALSE(r.Failed()) << r.path;
    EXPECT_EQ(r.size, static_cast<uint64_t>(st.st_size)) << r.path;
    EXPECT_EQ(r.mode, st.st_mode) << r.path;
    EXPECT_EQ(r.uid, st.st_uid) << r.path;
    EXPECT_EQ(r.gid, st.st_gid) << r.path;
    EXPECT_EQ(r.ino, st.st_ino) << r.path;
    EXPECT_EQ(r.dev, st.st_dev) << r.path;
    EXPECT_EQ(r.nlink, st.st_nlink) << r.path;
    EXPECT_EQ(r.mtimeNs, Ns(st.st_mtim)) << r.path;
    EXPECT_EQ(r.ctimeNs, Ns(st.st_ctim)) << r.path;
}

// A file capability (cap_net_raw, effective), as setcap writes it: root may set it.
const unsigned char kCapability[20] = {0x01, 0, 0, 0x02, 0, 0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

TEST(StreamCalls, EveryRegularFileSelectedIsOpenedOnceNeverQueriedByNameAndReadOnce) {
    TempDir base;
    const std::string root = base.Dir("r");
    const int files = 60;
    for (int i = 0; i < files; ++i)
        base.File("r/d" + std::to_string(i % 4) + "/" + kPrefix + std::to_string(i), std::to_string(i),
                  i % 3 == 0 ? 0644 : 0755);
    for (uint32_t threads : {1u, 4u}) {
        g_statByName = 0;
        g_opens = 0;
        g_reads = 0;
        NMovraStreamOptions o = DefaultOptions();
        o.threads = threads;
        o.select = NMOVRA_SELECT_REGULAR;
        const StreamRun run = RunStream(root, o);
        EXPECT_EQ(run.rc, 0) << threads;
        EXPECT_EQ(run.records.size(), static_cast<size_t>(files)) << threads;
        EXPECT_EQ(g_opens.load(), files) << threads << " workers: each file opened once";
        EXPECT_EQ(g_statByName.load(), 0) << threads << " workers: the status of the descriptor only";
        EXPECT_EQ(g_reads.load(), files) << threads << " workers: one read for each small file";
    }
}

// With the default selection, a directory of executables is opened file by file before the
// status is known once a few of them were selected: most status queries by name are saved. A
// file without an execute bit among them is opened at most once (and closed unread, see
// test_listing_opens), one in a directory of such files never; the records are the table's.
TEST(StreamCalls, ExecutablesAmongExecutablesAreSelectedFromTheOpenFilesStatus) {
    TempDir base;
    const std::string root = base.Dir("r");
    const int files = 200;
    const std::set<std::string> plain = MostlyExecutables(base, "r/bin", kPrefix, files).plain;
    for (int i = 0; i < 30; ++i)  // a directory of few executables
        base.File("r/share/" + std::string(kPrefix) + "s" + std::to_string(i), "s", i % 10 == 0 ? 0755 : 0644);
    const TableRun table = RunTable(W(root), false);
    ASSERT_EQ(table.rc, 0);
    const std::map<std::string, std::string> reference = ReferenceDigests(root);
    std::vector<std::wstring> want;
    for (const NMovraRecord& r : table.records) want.push_back(r.dir + L"/" + r.name + L" " + W(r.digest));
    ASSERT_EQ(want.size(), static_cast<size_t>(files) - plain.size() + 3);
    std::vector<std::string> oneThread;
    for (uint32_t threads : {1u, 2u, 0u}) {
        g_statsOf.clear();
        g_opensOf.clear();
        NMovraStreamOptions o = DefaultOptions();
        o.threads = threads;
        const StreamRun run = RunStream(root, o);
        EXPECT_EQ(run.rc, 0) << threads;
        std::vector<std::wstring> got;
        std::vector<std::string> keys;
        for (const StreamRecord& r : run.records) {
            got.push_back(L"./" + W(r.dir) + L"/" + W(r.name) + L" " + W(r.digest));
            EXPECT_EQ(r.digest, reference.at(r.path)) << r.path;
            keys.push_back(r.Key());
        }
        EXPECT_EQ(got, want) << threads << " workers: the table's records";
        if (threads == 1) oneThread = keys;
        EXPECT_EQ(keys, oneThread) << threads << " workers: one worker's records";
        int byName = 0;
        for (int i = 0; i < files; ++i) {
            const std::string name = kPrefix + std::to_string(i);
            const int opens = g_opensOf.count(name) != 0 ? g_opensOf[name] : 0;
            if (plain.count(name) != 0)
                EXPECT_LE(opens, 1) << threads << " workers: " << name << " (not listed)";
            else
                EXPECT_EQ(opens, 1) << threads << " workers: " << name;
            byName += g_statsOf.count(name) != 0 ? g_statsOf[name] : 0;
        }
        EXPECT_LE(byName, files / 2) << threads << " workers: status queries by name in a directory of executables";
        for (const auto& opened : g_opensOf)
            if (opened.first.compare(0, std::strlen(kPrefix) + 1, std::string(kPrefix) + "s") == 0 &&
                opened.first != std::string(kPrefix) + "s0" && opened.first != std::string(kPrefix) + "s10" &&
                opened.first != std::string(kPrefix) + "s20")
                ADD_FAILURE() << threads << " workers: " << opened.first << " opened in a directory of few executables";
    }
}

// A host that has no use for the capability is spared its read: the records are otherwise the
// same.
TEST(StreamCalls, SkipCapabilityReadsNoCapabilityAndChangesNothingElse) {
    TempDir base;
    const std::string root = base.Dir("r");
    const int files = 40;
    for (int i = 0; i < files; ++i)
        base.File("r/d" + std::to_string(i % 3) + "/" + kPrefix + std::to_string(i), std::to_string(i), 0755);
    for (uint32_t threads : {1u, 3u}) {
        std::vector<std::string> keys[2];
        for (int skip : {0, 1}) {
            g_capabilityReads = 0;
            NMovraStreamOptions o = DefaultOptions();
            o.threads = threads;
            o.skipCapability = skip;
            const StreamRun run = RunStream(root, o);
            EXPECT_EQ(run.rc, 0) << threads;
            EXPECT_EQ(run.records.size(), static_cast<size_t>(files)) << threads;
            for (const StreamRecord& r : run.records) keys[skip].push_back(r.Key());
            EXPECT_EQ(g_capabilityReads.load(), skip ? 0 : files) << threads << " workers, skipCapability " << skip;
        }
        EXPECT_EQ(keys[0], keys[1]) << threads;
    }
}

// statusOnly: every selected file opened once and its capability read, none of them read; each
// record has no digest and no failure, and the status and capability of the file itself.
TEST(StreamCalls, StatusOnlyReadsNoFileAndGivesEachItsStatusAndCapability) {
    TempDir base;
    const std::string root = base.Dir("r");
    const int files = 30;
    for (int i = 0; i < files; ++i)
        base.File("r/d" + std::to_string(i % 3) + "/" + kPrefix + std::to_string(i), std::string(i * 100, 'x'),
                  i == 7 ? 0644 : 0755);
    const std::string capped = root + "/d1/" + kPrefix + "1";
    ASSERT_EQ(setxattr(capped.c_str(), "security.capability", kCapability, sizeof kCapability, 0), 0)
        << std::strerror(errno);
    for (uint32_t threads : {1u, 3u}) {
        g_reads = 0;
        g_opens = 0;
        g_capabilityReads = 0;
        NMovraStreamOptions o = DefaultOptions();
        o.threads = threads;
        o.statusOnly = 1;
        const StreamRun run = RunStream(root, o);
        EXPECT_EQ(run.rc, 0) << threads;
        EXPECT_TRUE(run.warnings.empty()) << threads;
        ASSERT_EQ(run.records.size(), static_cast<size_t>(files - 1)) << threads << " workers: the 0644 one is left";
        EXPECT_EQ(g_reads.load(), 0) << threads << " workers read a file";
        EXPECT_LE(g_opens.load(), files) << threads;
        EXPECT_EQ(g_capabilityReads.load(), files - 1) << threads;
        for (const StreamRecord& r : run.records) {
            ExpectStatusOfFile(root, r);
            const std::string want = r.path == "d1/" + std::string(kPrefix) + "1"
                                         ? std::string(reinterpret_cast<const char*>(kCapability), sizeof kCapability)
                                         : std::string();
            EXPECT_EQ(r.capability, want) << r.path;
        }
    }
    // The same walk with digests: the same records, but for the digest.
    NMovraStreamOptions o = DefaultOptions();
    o.statusOnly = 1;
    StreamRun status = RunStream(root, o);
    o.statusOnly = 0;
    const StreamRun full = RunStream(root, o);
    ASSERT_EQ(status.records.size(), full.records.size());
    const std::map<std::string, std::string> reference = ReferenceDigests(root);
    for (size_t i = 0; i < full.records.size(); ++i) {
        EXPECT_EQ(full.records[i].digest, reference.at(full.records[i].path));
        status.records[i].digest = full.records[i].digest;
        EXPECT_EQ(status.records[i].Key(), full.records[i].Key());
    }
}

// statusOnly with skipCapability: nothing is wanted of a descriptor, so no file is opened (not
// even first, in a directory of executables), none is read and no capability asked for. Each
// record is the file's status by name, and the files are those the walk with digests selects.
TEST(StreamCalls, StatusOnlyWithoutCapabilityOpensNoFile) {
    TempDir base;
    const std::string root = base.Dir("r");
    const std::set<std::string> plain = MostlyExecutables(base, "r/bin", kPrefix, 60).plain;
    for (int i = 0; i < 20; ++i)
        base.File("r/d" + std::to_string(i % 2) + "/" + kPrefix + "s" + std::to_string(i), std::string(i * 50, 'x'),
                  i % 4 == 0 ? 0644 : 0711);
    const std::string capped = root + "/d1/" + kPrefix + "s1";
    ASSERT_EQ(setxattr(capped.c_str(), "security.capability", kCapability, sizeof kCapability, 0), 0)
        << std::strerror(errno);
    ASSERT_EQ(link(capped.c_str(), (root + "/d0/" + kPrefix + "hard").c_str()), 0);
    for (int32_t select : {NMOVRA_SELECT_EXECUTABLES, NMOVRA_SELECT_REGULAR}) {
        NMovraStreamOptions o = DefaultOptions();
        o.select = select;
        StreamRun full = RunStream(root, o);
        ASSERT_EQ(full.rc, 0);
        for (StreamRecord& r : full.records) {
            r.digest.clear();
            r.capability.clear();
        }
        for (uint32_t threads : {1u, 3u}) {
            g_reads = 0;
            g_opens = 0;
            g_capabilityReads = 0;
            o.threads = threads;
            o.statusOnly = 1;
            o.skipCapability = 1;
            const StreamRun run = RunStream(root, o);
            o.statusOnly = o.skipCapability = 0;
            const std::string what = std::to_string(threads) + " workers, select " + std::to_string(select);
            EXPECT_EQ(run.rc, 0) << what;
            EXPECT_TRUE(run.warnings.empty()) << what;
            EXPECT_EQ(g_opens.load(), 0) << what;
            EXPECT_EQ(g_reads.load(), 0) << what;
            EXPECT_EQ(g_capabilityReads.load(), 0) << what;
            ASSERT_EQ(run.records.size(), full.records.size()) << what;
            for (size_t i = 0; i < run.records.size(); ++i) {
                ExpectStatusOfFile(root, run.records[i]);
                EXPECT_EQ(run.records[i].Key(), full.records[i].Key()) << what;
            }
        }
        EXPECT_EQ(full.records.size(), select == NMOVRA_SELECT_REGULAR ? 60u + 21u : 60u - plain.size() + 16u);
    }
}

// The kernel file that hands each byte to one reader fails a status-only record as it fails a
// digest, whether the file is opened for its capability or not opened at all.
TEST(StreamCalls, StatusOnlyFailsAKernelFileTheDigestWouldNotRead) {
    struct stat st;
    if (stat("/proc/kmsg", &st) != 0 || (st.st_mode & S_IROTH) != 0) GTEST_SKIP() << "no root-only /proc/kmsg here";
    const char* const excludes[] = {"[0-9]*", "self", "thread-self"};
    for (int32_t skip : {0, 1}) {
        g_kmsgOpens = 0;
        NMovraStreamOptions o = DefaultOptions();
        o.select = NMOVRA_SELECT_REGULAR;
        o.statusOnly = 1;
        o.skipCapability = skip;
        o.excludes = excludes;
        o.excludeCount = 3;
        const StreamRun run = RunStream("/proc", o);
        const StreamRecord* kmsg = run.Find("kmsg");
        ASSERT_NE(kmsg, nullptr) << skip;
        EXPECT_EQ(kmsg->err, EPERM) << skip;
        EXPECT_TRUE(kmsg->digest.empty()) << skip;
        bool warned = false;
        for (const StreamWarning& w : run.warnings)
            warned = warned || (w.path == "/proc/kmsg" && w.err == EPERM &&
                                w.text == "not read: a kernel file whose reads may take data from others");
        EXPECT_TRUE(warned) << skip;
        if (skip) {
            EXPECT_EQ(g_kmsgOpens.load(), 0) << "opened with nothing to take from it";
        }
        const StreamRecord* version = run.Find("version");  // everyone may read it: listed
        ASSERT_NE(version, nullptr) << skip;
        EXPECT_EQ(version->err, 0) << skip;
    }
}

// The same kernel file mounted on a name in a directory of another file system: the directory
// cannot tell what the file is, so the file is opened to tell, and fails as above.
TEST(StreamCalls, StatusOnlyOpensAKernelFileMountedFromAnotherDevice) {
    struct stat st;
    if (stat("/proc/kmsg", &st) != 0 || (st.st_mode & S_IROTH) != 0) GTEST_SKIP() << "no root-only /proc/kmsg here";
    TempDir base;
    const std::string root = base.Dir("r");
    const std::string kmsg = base.File("r/kmsg", "", 0644);
    base.File("r/" + std::string(kPrefix) + "plain", "p", 0400);
    const ChildOutcome out = InChild([&] {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("/proc/kmsg", kmsg.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return std::string("skip: cannot mount here: ") + std::strerror(errno);
        g_kmsgOpens = 0;
        g_opens = 0;
        NMovraStreamOptions o = DefaultOptions();
        o.select = NMOVRA_SELECT_REGULAR;
        o.statusOnly = 1;
        o.skipCapability = 1;
        const StreamRun run = RunStream(root, o);
        const StreamRecord* r = run.Find("kmsg");
        const StreamRecord* plain = run.Find(std::string(kPrefix) + "plain");
        if (r == nullptr || plain == nullptr) return std::string("records missing");
        const bool warned = run.warnings.size() == 1 && run.warnings[0].err == EPERM &&
                            run.warnings[0].text == "not read: a kernel file whose reads may take data from others";
        return std::to_string(r->err) + " " + std::to_string(warned) + " " + std::to_string(g_kmsgOpens.load() > 0) +
               " " + std::to_string(plain->err) + " " + std::to_string(g_opens.load());
    });
    if (out.result.rfind("skip: ", 0) == 0) GTEST_SKIP() << out.result;
    EXPECT_EQ(out.result, std::to_string(EPERM) + " 1 1 0 0")
        << "EPERM, warned, opened; the file beside it listed, not opened";
}

// Files are taken in runs of a directory's files: a run of large files is shared out, not
// hashed one after the other by the worker that took it.
TEST(StreamCalls, TheLargeFilesOfOneDirectoryAreReadAtOnce) {
    TempDir base;
    const std::string root = base.Dir("r");
    const std::string large(1 << 20, 'x');
    for (int i = 0; i < 4; ++i) base.File("r/one/" + std::string(kLarge) + std::to_string(i), large, 0755);
    g_largeMost = 0;
    NMovraStreamOptions o = DefaultOptions();
    o.threads = 4;
    const StreamRun run = RunStream(root, o);
    EXPECT_EQ(run.rc, 0);
    EXPECT_EQ(run.records.size(), 4u);
    EXPECT_GE(g_largeMost.load(), 2) << "the four files were read one after the other";
}

}  // namespace
