// The streaming listing entry, reached by name as a host reaches it: records in walk order for
// any number of workers, byte-exact names, the options, the sinks and the entry's results.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ListingRuns.h"
#include "MovraFdDigest.h"
#include "NFL.h"
#include "TestSupport.h"

using namespace movratest;

namespace {

#if defined(__SANITIZE_ADDRESS__)
// Runs the streaming listing over trees built in a TempDir and holds its records against
// independent references: the checksum tools, lstat, Python's os.stat and the table listing. A
// test fills NMovraStreamOptions, mostly through Threads, calls RunStream or the entry itself, and
// examines the result code, records, warnings and faults gathered in a StreamRun. Tests that lower
// limits, mount, change user or cancel threads do so through InChild or AsNobody, because such
// changes would spoil the test process. Their findings come back as one string, which the parent
// compares.
constexpr bool kAddressSanitizer = true;
#else
// Read further down to leave a sanitizer build more free descriptors and to leave out one kind of
// cancellation.
constexpr bool kAddressSanitizer = false;
#endif

// Fills n bytes from an xorshift generator, so the same seed gives the same content in each run.
// Sizes need not be multiples of 8, and n = 0 gives an empty string.
std::string RealData(size_t n, uint64_t seed) {
    std::string s(n, '\0');
    // A zero state would stay zero for good, so the lowest bit is forced on. As a result an even
    // seed and the next odd one, such as 6 and 7, produce the same bytes.
    uint64_t x = seed | 1;
    for (size_t i = 0; i < n; i += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        // The last block may be short: with n = 13 the loop copies 8 bytes and then 5.
        std::memcpy(&s[i], &x, std::min<size_t>(8, n - i));
    }
    return s;
}

// Returns the first name in raw directory order, past "." and "..". An empty string stands for a
// directory that is empty or cannot be opened.
std::string FirstEntry(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return "";
    std::string first;
    while (const struct dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            first = e->d_name;
            break;
        }
    }
    closedir(d);
    return first;
}

// Renames dir/name until reading dir returns it first, so that the walk meets it first
// whatever order this file system keeps. Returns the name it ends with, or "".
std::string PutFirst(const std::string& dir, std::string name) {
    // A new name may be stored at another position, so up to 500 names are tried, each checked by
    // reading the directory again. Callers have to go on with the returned name, as the original
    // may no longer exist.
    for (int i = 0; i < 500; ++i) {
        if (FirstEntry(dir) == name) return name;
        const std::string next = "big" + std::to_string(i);
        if (rename((dir + "/" + name).c_str(), (dir + "/" + next).c_str()) != 0) return "";
        name = next;
    }
    return "";
}

NMovraStreamOptions Threads(uint32_t n) {
    NMovraStreamOptions o = DefaultOptions();
    o.threads = n;
    return o;
}

// Keeps the order of the records, so tests about order compare the result directly and the others
// sort it first.
std::vector<std::string> Paths(const StreamRun& run) {
    std::vector<std::string> p;
    for (const StreamRecord& r : run.records) p.push_back(r.path);
    return p;
}

// For results brought back from a child: one "<path>\t<digest>\t<err>" line per record, then
// "W<path>\t<err>\t<text>" per warning, after the result code.
std::string Serialize(const StreamRun& run) {
    // The result code takes the first line, then come faults, records and warnings, each in the
    // order received. Tests rebuild this exact layout as their expected text.
    std::ostringstream out;
    out << run.rc << "\n";
    for (const std::string& f : run.faults) out << "F" << f << "\n";
    for (const StreamRecord& r : run.records) out << r.path << "\t" << r.digest << "\t" << r.err << "\n";
    for (const StreamWarning& w : run.warnings) out << "W" << w.path << "\t" << w.err << "\t" << w.text << "\n";
    return out.str();
}

// ---- Order and content ------------------------------------------------------------

TEST(Stream, RecordsInWalkOrderAreTheSameForAnyNumberOfWorkers) {
    const bool small = UnderEmulator();
    // The big file has to take long enough for workers to finish many small files behind it, so
    // that records handed out as they finish would come out of order. Under an emulator smaller
    // sizes keep the run short.
    const size_t bigSize = small ? (8u << 20) : (32u << 20);
    const int files = small ? 1500 : 4000;
    TempDir base;
    const std::string root = base.Dir("r");
    base.File("r/big", RealData(bigSize, 42), 0755);
    // Thousands of small files behind the big one, in several directories.
    for (int i = 0; i < files; ++i) {
        const std::string rel = "r/many/s" + std::to_string(i % 13) + "/" + (i % 3 ? "x" : "y") + std::to_string(i);
        // Sizes run from 0 to 4096: 0 for i = 0, 37 for i = 1. Where i % 11 is 5 the file is not
        // executable and must stay out of the listing.
        base.File(rel, RealData(static_cast<size_t>(i * 37 % 4097), i), i % 11 == 5 ? 0644 : 0755);
    }
    // Names that are not UTF-8 or hold the table's control characters: bytes here, with digests.
    base.File("r/many/bad\xff\xfe", "bad", 0755);
    // Here the directory's name is the one that is not UTF-8, so even a plainly named file inside
    // has a path the table cannot carry.
    base.File("r/many/sub\xc3/inner", "inner", 0750);
    // The string is split because a hex escape takes every hex digit that follows: "\x02b" would
    // be a single character.
    base.File(std::string("r/many/a\x02") + "b", "ctl", 0701);
    // Owner, group and set-id bits come through as lstat has them.
    base.File("r/many/owned", "owned", 0755);
    // Giving a file to another owner takes a privileged user, and the checks for uid 1234 below
    // rely on it.
    chown((root + "/many/owned").c_str(), 1234, 4321);
    chmod((root + "/many/owned").c_str(), 04755);  // after chown, which clears it
    // Done after the last file is created, since a new entry could change the directory's order.
    // The reference digests are taken afterwards, so they are keyed by the final name.
    const std::string big = PutFirst(root, "big");
    ASSERT_FALSE(big.empty()) << "could not make the big file come first";
    const auto digests = ReferenceDigests(root);

    const size_t fdsBefore = OpenDescriptors();
    // The run with one worker sets the order that the runs with more workers have to repeat.
    const StreamRun one = RunStream(root, Threads(1));
    EXPECT_EQ(one.rc, 0);
    // The streamed text is evaluated only when the check fails, so faults[0] is not touched while
    // the list is empty.
    EXPECT_TRUE(one.faults.empty()) << one.faults[0];
    EXPECT_TRUE(one.warnings.empty());
    ASSERT_FALSE(one.records.empty());
    EXPECT_EQ(one.records[0].path, big) << "the big file is met first";
    std::vector<size_t> threadsAfter;
    const size_t threadsBefore = RunningThreads();
    for (uint32_t threads : {2u, 0u}) {
        const StreamRun many = RunStream(root, Threads(threads));
        // A joined thread may stay in /proc a moment longer while the kernel finishes its exit.
        threadsAfter.push_back(RunningThreads());
        // Looks again for up to a second, 100 times 10 ms, before the count is taken as final.
        for (int i = 0; i < 100 && threadsAfter.back() > threadsBefore; ++i) {
            usleep(10000);
            threadsAfter.back() = RunningThreads();
        }
        EXPECT_EQ(many.rc, 0) << threads;
        EXPECT_TRUE(many.faults.empty()) << many.faults[0];
        // Equal counts are asserted first, so the loop below can index both lists with the same i.
        ASSERT_EQ(many.records.size(), one.records.size()) << threads;
        for (size_t i = 0; i < one.records.size(); ++i)
            ASSERT_EQ(many.records[i].Key(), one.records[i].Key())
                << "record " << i << " with " << threads << " workers";
    }
    EXPECT_EQ(OpenDescriptors(), fdsBefore) << "every descriptor closed";
    // Compared between runs: a sanitizer's runtime starts a thread of its own with the first.
    // An emulator may take a moment to retire a guest thread that has already been joined.
    for (int i = 0; i < 100 && threadsAfter[1] > threadsAfter[0]; ++i) {
        usleep(10000);
        threadsAfter[1] = RunningThreads();
    }
    EXPECT_EQ(threadsAfter[1], threadsAfter[0]) << "every worker ended before the entry returned";

    // Every executable regular file, with sha256sum's digest and lstat's fields.
    std::set<std::string> executables;
    for (const auto& d : digests) {
        struct stat st;
        ASSERT_EQ(lstat((root + "/" + d.first).c_str(), &st), 0);
        // One execute bit of the three is enough to make a file belong in the listing.
        if (st.st_mode & 0111) executables.insert(d.first);
    }
    std::set<std::string> listed;
    for (const StreamRecord& r : one.records) {
        listed.insert(r.path);
        EXPECT_EQ(r.label, "S256");
        EXPECT_EQ(r.digest, digests.at(r.path)) << r.path;
        EXPECT_FALSE(r.isLink);
        struct stat st;
        ASSERT_EQ(lstat((root + "/" + r.path).c_str(), &st), 0);
        EXPECT_EQ(r.size, static_cast<uint64_t>(st.st_size)) << r.path;
        EXPECT_EQ(r.mode, st.st_mode) << r.path;
        EXPECT_EQ(r.uid, st.st_uid) << r.path;
        EXPECT_EQ(r.gid, st.st_gid) << r.path;
    }
    // Comparing whole sets shows a missing executable as well as a file that should not have been
    // listed.
    EXPECT_EQ(listed, executables);
    const StreamRecord* inner = one.Find("many/sub\xc3/inner");
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->dir, "many/sub\xc3");
    EXPECT_EQ(inner->name, "inner");
    ASSERT_NE(one.Find("many/owned"), nullptr);
    EXPECT_EQ(one.Find("many/owned")->uid, 1234u);
    EXPECT_EQ(one.Find("many/owned")->mode & 07777, 04755u);

    // The table listing meets the same files in the same order; where it can name them it
    // gives the same digests, and the names it cannot carry have none there.
    const TableRun table = RunTable(W(root), false);
    ASSERT_TRUE(table.decoded) << table.decodeError;
    EXPECT_EQ(table.rc, 1) << "three names cannot be carried";
    ASSERT_EQ(table.records.size(), one.records.size());
    const std::set<std::string> lossy = {"many/bad\xff\xfe", "many/sub\xc3/inner", std::string("many/a\x02") + "b"};
    // The two listings are paired by position alone, which also checks that they agree on the
    // order.
    for (size_t i = 0; i < one.records.size(); ++i) {
        const StreamRecord& s = one.records[i];
        const NMovraRecord& t = table.records[i];
        // The table still has a row for a name it cannot carry, so the positions stay aligned, but
        // that row holds no digest.
        if (lossy.count(s.path) != 0) {
            EXPECT_EQ(t.digest, "") << s.path;
            continue;
        }
        // The two name directories differently: the root is empty in the stream and "." in the
        // table, and "many/s3" becomes "./many/s3".
        EXPECT_EQ(t.dir, s.dir.empty() ? std::wstring(L".") : L"./" + W(s.dir)) << i;
        EXPECT_EQ(t.name, W(s.name)) << i;
        EXPECT_EQ(t.digest, s.digest) << i;
    }
}

TEST(Stream, ARootGivenAsALinkIsFollowedAndNothingBelowIt) {
    TempDir base;
    base.File("real/a", "a", 0755);
    base.File("real/sub/b", "b", 0755);
    // Points back to the parent directory, so a walk that followed links below the root would list
    // files again through it.
    base.Symlink("real/sub/up", "..");
    const std::string root = base.Symlink("root", "real");
    // Sorted because the order in which a directory is read depends on the file system.
    std::vector<std::string> got = Paths(RunStream(root, Threads(2)));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"a", "sub/b"}));
    const TableRun t = RunTable(W(root), false);
    EXPECT_EQ(t.rc, 0);
    EXPECT_EQ(t.records.size(), 2u);
    EXPECT_NE(t.Find(L"./sub", L"b"), nullptr);
}

TEST(Stream, Sha512HasItsDigestUnderTheTablesLabel) {
    TempDir base;
    const std::string root = base.Dir("r");
    base.File("r/a", "alpha", 0755);
    base.File("r/d/b", RealData(100000, 7), 0755);
    const auto digests = ReferenceDigests(root, "sha512sum");
    const StreamRun run = RunStream(root, Threads(2), HASH_ID_SHA512);
    EXPECT_EQ(run.rc, 0);
    ASSERT_EQ(run.records.size(), 2u);
    for (const StreamRecord& r : run.records) {
        // The label expected with this hash identifier, where the SHA-256 runs have "S256".
        EXPECT_EQ(r.label, "XXXX");
        EXPECT_EQ(r.digest, digests.at(r.path));
    }
}

TEST(Stream, EveryCoreUnderALowDescriptorLimitStillListsEverything) {
    TempDir base;
    const std::string root = base.Dir("r");
    for (int d = 0; d < 150; ++d)
        for (int f = 0; f < 3; ++f) base.File("r/d" + std::to_string(d) + "/f" + std::to_string(f), "x", 0755);
    for (rlim_t limit : {rlim_t{64}, rlim_t{32}}) {
        // Asks for more workers than the limits of 64 and 32 descriptors can readily serve.
        for (uint32_t threads : {0u, 64u}) {
            // The hard limit is lowered together with the soft one, and an ordinary process cannot
            // raise it again, so this happens in a child.
            const ChildOutcome run = InChild([&] {
                const rlimit rl{limit, limit};
                if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return std::string("setrlimit failed");
                const StreamRun s = RunStream(root, Threads(threads));
                std::string out = std::to_string(s.rc) + " " + std::to_string(s.records.size());
                // A warning would make the string differ from the expected one and name the path
                // that failed.
                for (const StreamWarning& w : s.warnings) out += "\n" + w.path + ": " + w.text;
                return out;
            });
            // Result 0 and 150 * 3 = 450 records, with no warning text behind them.
            EXPECT_EQ(run.result, "0 450") << "limit " << limit << ", " << threads << " workers asked for";
        }
    }
}

// A tree of 150 directories in three levels, 3 executables in each.
std::string DeepishTree(TempDir& base) {
    // As 5 divides 30, each b directory lies under a single a directory, which makes 5, 30 and 150
    // directories on the three levels. For d = 37 the path is a2/b7/c37 and the files hold 111 to
    // 113.
    const std::string root = base.Dir("r");
    for (int d = 0; d < 150; ++d) {
        const std::string dir =
            "r/a" + std::to_string(d % 5) + "/b" + std::to_string(d % 30) + "/c" + std::to_string(d);
        for (int f = 0; f < 3; ++f) base.File(dir + "/f" + std::to_string(f), std::to_string(d * 3 + f), 0755);
    }
    return root;
}

// Out of descriptors, the engine waits for its own to close, holds fewer files in flight and
// tries again: a host that holds all but a handful of its limit still gets every record, from
// both faces of the listing.
TEST(Stream, AHostHoldingMostOfItsDescriptorsStillGetsEveryRecord) {
    // UndefinedBehaviorSanitizer (built with AddressSanitizer here) takes a pipe to check a type
    // it has not met yet: it gets a few of its own.
    constexpr int kFreeDescriptors = kAddressSanitizer ? 9 : 5;
    TempDir base;
    const std::string root = DeepishTree(base);
    for (uint32_t threads : {0u, 1u, 8u}) {
        const ChildOutcome run = InChild([&] {
            const rlimit rl{64, 64};
            if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return std::string("setrlimit failed");
            std::vector<int> held;
            // Duplicates descriptor 0 until the limit is reached, then the next loop closes just
            // enough for the listing to work with. The rest stay open during the run, as they
            // would in a busy host.
            for (int fd; (fd = dup(0)) >= 0;) held.push_back(fd);
            for (int i = 0; i < kFreeDescriptors && !held.empty(); ++i) {
                close(held.back());
                held.pop_back();
            }
            const StreamRun s = RunStream(root, Threads(threads));
            std::string out = std::to_string(s.rc) + " " + std::to_string(s.records.size());
            for (const StreamWarning& w : s.warnings) out += "\n" + w.path + ": " + w.text;
            // The table listing takes no worker count from this loop, so running it once is
            // enough.
            if (threads == 0) {
                const TableRun t = RunTable(W(root), true);
                out += " | table " + std::to_string(t.rc) + " " + std::to_string(t.records.size());
                for (const std::wstring& w : t.Texts(NLogLevel::wrng)) out += "\n" + w2utf8(w);
            }
            return out;
        });
        // Any warning, from the stream or the table, would be appended and break the comparison.
        EXPECT_EQ(run.result, threads == 0 ? "0 450 | table 0 450" : "0 450") << threads << " workers asked for";
    }
}

// Calls at the same time each plan with the limit as they find it: together they run out, and
// each of them still lists everything.
TEST(Stream, ConcurrentCallsShareTheDescriptorLimit) {
    TempDir base;
    // Wide: every file in flight holds a directory of its own.
    const std::string root = base.Dir("r");
    // 225 directories with 2 files each give the same total of 450, spread over more directories.
    for (int d = 0; d < 225; ++d)
        for (int f = 0; f < 2; ++f) base.File("r/d" + std::to_string(d) + "/f" + std::to_string(f), "x", 0755);
    const ChildOutcome run = InChild([&] {
        const rlimit rl{128, 128};
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return std::string("setrlimit failed");
        // Sized before the threads start, so the elements do not move while each thread writes to
        // its own one.
        std::vector<StreamRun> runs(8);
        std::vector<std::thread> calls;
        // Capturing r by reference binds to the vector's element and not to the loop variable, so
        // it stays valid after the iteration ends.
        for (StreamRun& r : runs) calls.emplace_back([&] { r = RunStream(root, Threads(4)); });
        for (std::thread& t : calls) t.join();
        std::string out;
        for (const StreamRun& r : runs) {
            out += std::to_string(r.rc) + " " + std::to_string(r.records.size()) + ";";
            for (const StreamWarning& w : r.warnings) out += " " + w.path + ": " + w.text;
        }
        return out;
    });
    // Eight runs, each reporting the six characters "0 450;", make 48 characters in all.
    EXPECT_EQ(run.result, Repeat("0 450;", 8 * 6));
}

// A system that refuses threads gets the listing from the calling thread.
TEST(Stream, WorkersTheSystemRefusesDoNotFailTheListing) {
    TempDir base;
    const std::string root = base.Dir("r");
    for (int i = 0; i < 50; ++i) base.File("r/d" + std::to_string(i % 5) + "/f" + std::to_string(i), "x", 0755);
    // The kernel does not hold a privileged user to the process limit, so the test has to give up
    // its privileges for the limit to bite.
    const ChildOutcome run = AsNobody([&] {
        const rlimit rl{1, 1};  // this process alone: no thread can start
        if (setrlimit(RLIMIT_NPROC, &rl) != 0) return std::string("setrlimit failed");
        const StreamRun s = RunStream(root, Threads(4));
        // The full count of 50 with result 0 shows that a refused thread costs neither records nor
        // success.
        return std::to_string(s.rc) + " " + std::to_string(s.records.size());
    });
    if (run.skipped) GTEST_SKIP() << run.skipReason;
    EXPECT_EQ(run.result, "0 50");
}

// ---- Options ----------------------------------------------------------------------

TEST(Stream, SelectionExecutablesOrEveryRegularFile) {
    TempDir base;
    const std::string root = base.Dir("r");
    base.File("r/x755", "1", 0755);
    // The group's execute bit alone makes it an executable for the selection, although the owner
    // has no rights at all.
    base.File("r/x010", "2", 0010);
    base.File("r/n644", "3", 0644);
    base.File("r/d/n600", "4", 0600);
    base.Symlink("r/link", "x755");
    ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0755), 0);  // opened for reading it would block
    NMovraStreamOptions o = Threads(2);
    std::vector<std::string> got = Paths(RunStream(root, o));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"x010", "x755"}));
    // With this selection the mode no longer matters, but the link and the fifo still stay out
    // because they are not regular files.
    o.select = NMOVRA_SELECT_REGULAR;
    const StreamRun all = RunStream(root, o);
    EXPECT_EQ(all.rc, 0);
    got = Paths(all);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"d/n600", "n644", "x010", "x755"}));
}

TEST(Stream, ExcludesPruneByBaseNameAndByRelativePath) {
    TempDir base;
    const std::string root = base.Dir("r");
    // Inside a pruned directory nothing matches a pattern: it is listed only if walked.
    for (const char* f :
         {"keep/a", "node_modules/b", "x/node_modules/c", "src/gen/d", "other/gen/e", "f.o", "src/g.o", "src/h"})
        base.File(std::string("r/") + f, f, 0755);
    // A pattern without a slash is matched against the base name at any depth, so both
    // node_modules directories go. One with a slash is matched against the path from the root, so
    // src/gen goes and other/gen stays.
    const char* const patterns[] = {"node_modules", "src/gen", "*.o"};
    NMovraStreamOptions o = Threads(2);
    // The options hold a pointer to the array and not a copy, so patterns has to outlive the run.
    o.excludes = patterns;
    o.excludeCount = 3;
    const StreamRun run = RunStream(root, o);
    EXPECT_EQ(run.rc, 0);
    std::vector<std::string> got = Paths(run);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"keep/a", "other/gen/e", "src/h"}));
}

TEST(Stream, LinksAreRecordedWithTheirTargetAndNeverFollowed) {
    TempDir base;
    const std::string root = base.Dir("r");
    base.File("r/run", "run", 0755);
    base.File("r/sub/t", "t", 0755);
    base.Symlink("r/ln", "run");
    base.Symlink("r/dirln", "sub");
    // The target does not exist, which must neither fail the listing nor produce a warning code.
    base.Symlink("r/broken", "nowhere/x");
    base.Symlink("r/sub/out", "/usr/bin");
    NMovraStreamOptions o = Threads(2);
    o.recordLinks = 1;
    const StreamRun run = RunStream(root, o);
    EXPECT_EQ(run.rc, 0);
    EXPECT_TRUE(run.faults.empty()) << run.faults[0];
    std::map<std::string, std::string> links;
    std::set<std::string> files;
    for (const StreamRecord& r : run.records) {
        struct stat st;
        ASSERT_EQ(lstat((root + "/" + r.path).c_str(), &st), 0) << r.path;
        EXPECT_EQ(r.mode, st.st_mode) << r.path;
        // For a link, lstat gives the length of the target's text as the size: 3 for "ln", which
        // points to "run".
        EXPECT_EQ(r.size, static_cast<uint64_t>(st.st_size)) << r.path;
        if (r.isLink) {
            EXPECT_TRUE(S_ISLNK(r.mode));
            EXPECT_EQ(r.digest, "") << r.path;
            EXPECT_EQ(r.err, 0) << r.path;
            // The target is expected as the text stored in the link, neither resolved nor made
            // absolute.
            links[r.path] = r.target;
        } else {
            files.insert(r.path);
        }
    }
    // Had "sub/out" or "dirln" been followed, the paths found behind them would show up in the set
    // of files below.
    EXPECT_EQ(links, (std::map<std::string, std::string>{
                         {"ln", "run"}, {"dirln", "sub"}, {"broken", "nowhere/x"}, {"sub/out", "/usr/bin"}}));
    EXPECT_EQ(files, (std::set<std::string>{"run", "sub/t"}));

    o.recordLinks = 0;
    std::vector<std::string> plain = Paths(RunStream(root, o));
    std::sort(plain.begin(), plain.end());
    EXPECT_EQ(plain, (std::vector<std::string>{"run", "sub/t"}));
}

TEST(Stream, OneFileSystemStaysOnTheRootsDevice) {
    TempDir base;
    const std::string root = base.Dir("r");
    base.File("r/outer", "outer", 0755);
    base.Dir("r/mnt");
    // The mount is private to the child, so the parent's view of the tree stays as it was and
    // nothing has to be unmounted there.
    const ChildOutcome run = InChild([&] {
        const std::string why = MountTmpfsPrivately(root + "/mnt");
        if (!why.empty()) return "skip: " + why;
        // Created after the mount, so the file lies on the tmpfs and not in the directory
        // underneath it.
        base.File("r/mnt/inner", "inner", 0755);
        NMovraStreamOptions o = Threads(2);
        // Run without the option first: it shows that the mounted file can be reached, so its
        // absence in the second run is the option's doing.
        std::vector<std::string> across = Paths(RunStream(root, o));
        o.oneFileSystem = 1;
        const StreamRun within = RunStream(root, o);
        std::sort(across.begin(), across.end());
        std::string out = std::to_string(within.rc);
        for (const std::string& p : Paths(within)) out += " " + p;
        out += " |";
        for (const std::string& p : across) out += " " + p;
        return out;
    });
    if (run.result.rfind("skip: ", 0) == 0) GTEST_SKIP() << run.result;
    EXPECT_EQ(run.result, "0 outer | mnt/inner outer");
}

TEST(Stream, RecordsCarryTheDeviceInodeLinksAndTimesOfWhatWasHashed) {
    TempDir base;
    const std::string root = base.Dir("r");
    const std::string one = base.File("r/one", "one", 0755);
    base.File("r/sub/two", "two", 0700);
    // A second name for the same inode, so both records have to show a link count of 2 and the
    // same inode number.
    ASSERT_EQ(link(one.c_str(), (root + "/sub/hard").c_str()), 0);
    const struct timespec times[2] = {{1600000000, 123456789}, {1500000000, 987654321}};
    // Sets access and modification time in that order, after linking, since linking changes the
    // status-change time as well. The other name shares the inode and so shows the same times.
    ASSERT_EQ(utimensat(AT_FDCWD, one.c_str(), times, 0), 0);
    const StreamRun run = RunStream(root, Threads(2));
    ASSERT_EQ(run.rc, NMOVRA_STREAM_OK);
    EXPECT_TRUE(run.faults.empty()) << run.faults[0];
    ASSERT_EQ(run.records.size(), 3u);
    // The reference: Python's os.stat, nanoseconds as integers.
    std::string args;
    // The arguments follow the order of the records, so the two texts can be compared line by line
    // without sorting.
    for (const StreamRecord& r : run.records) args += " " + ShellQuote(root + "/" + r.path);
    const std::string want = Shell(
        "python3 -c 'import os, sys\nfor p in sys.argv[1:]:\n s = os.stat(p)\n print(s.st_dev, s.st_ino, s.st_nlink, "
        "s.st_mtime_ns, s.st_ctime_ns)'" +
        args);
    std::string got;
    for (const StreamRecord& r : run.records)
        got += std::to_string(r.dev) + " " + std::to_string(r.ino) + " " + std::to_string(r.nlink) + " " +
               std::to_string(r.mtimeNs) + " " + std::to_string(r.ctimeNs) + "\n";
    EXPECT_EQ(got, want);
    const StreamRecord* r = run.Find("one");
    ASSERT_NE(r, nullptr);
    // 1500000000 seconds times 1000000000 plus 987654321, which shows that the nanoseconds survive
    // in full.
    EXPECT_EQ(r->mtimeNs, 1500000000987654321);
    EXPECT_EQ(r->nlink, 2u);
    EXPECT_EQ(r->ino, run.Find("sub/hard")->ino);
    EXPECT_TRUE(r->capability.empty());
}

// Times before 1970 and past what int64_t nanoseconds hold (after 2262-04-11): os.stat's exact
// integers, clamped to the int64 range, never a wrapped product.
TEST(Stream, TimesBeforeTheEpochAndPastTheNanosecondRange) {
    struct Case {
        const char* name;
        struct timespec mtime;
    };
    // The nanosecond part counts forward even for negative seconds: -1 with 250000000 is -0.75 s,
    // or -750000000 ns. "last-nanosecond" just fits into int64_t, and "one-past" exceeds it by one
    // and must be clamped to the same value.
    const Case cases[] = {
        {"before-1970", {-315619200, 500000000}},      // 1959-12-31 23:59:60.5, a negative second with a fraction
        {"just-before-1970", {-1, 250000000}},         // -0.75 s
        {"last-nanosecond", {9223372036, 854775807}},  // INT64_MAX ns exactly
        {"one-past", {9223372036, 854775808}},
        {"year-2300", {10413792000, 0}},
        {"year-1500", {-14831769600, 0}},  // the file system may bring it nearer; the reference sees that too
    };
    TempDir base;
    const std::string root = base.Dir("r");
    for (const Case& c : cases) {
        const std::string f = base.File(std::string("r/") + c.name, c.name, 0755);
        // UTIME_OMIT leaves the access time alone, so only the modification time is set.
        const struct timespec times[2] = {{0, UTIME_OMIT}, c.mtime};
        ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), times, 0), 0) << c.name << ": " << std::strerror(errno);
    }
    const StreamRun run = RunStream(root, Threads(2));
    ASSERT_EQ(run.rc, NMOVRA_STREAM_OK);
    std::string args, got;
    // Goes through the cases and not the records, so the result has the same order as the
    // arguments passed to Python.
    for (const Case& c : cases) {
        const StreamRecord* r = run.Find(c.name);
        ASSERT_NE(r, nullptr) << c.name;
        args += " " + ShellQuote(root + "/" + c.name);
        got += std::string(c.name) + " " + std::to_string(r->mtimeNs) + "\n";
    }
    const std::string want = Shell(
        "python3 -c 'import os, sys\nfor p in sys.argv[1:]:\n print(os.path.basename(p), "
        "min(max(os.stat(p).st_mtime_ns, -2**63), 2**63 - 1))'" +
        args);
    EXPECT_EQ(got, want);
}

TEST(Stream, AFileWithCapabilitiesShowsThemThoughItsModeDoesNot) {
    TempDir base;
    const std::string root = base.Dir("r");
    const std::string capable = base.File("r/capable", "c", 0755);
    base.File("r/plain", "p", 0755);
    std::string out;
    if (ShellStatus("setcap cap_setuid+ep " + ShellQuote(capable) + " 2>&1", &out) != 0)
        GTEST_SKIP() << "setcap cap_setuid+ep fails here (package libcap2-bin, root, a file system with xattrs): "
                     << out;
    // Confirms that the attribute was really stored before the listing is judged by it.
    const std::string getcap = Shell("getcap " + ShellQuote(capable));
    ASSERT_NE(getcap.find("cap_setuid=ep"), std::string::npos) << getcap;
    const std::string want =
        Shell("python3 -c 'import os, sys; print(os.getxattr(sys.argv[1], \"security.capability\").hex())' " +
              ShellQuote(capable));
    const StreamRun run = RunStream(root, Threads(2));
    ASSERT_EQ(run.rc, NMOVRA_STREAM_OK);
    EXPECT_TRUE(run.faults.empty()) << run.faults[0];
    const StreamRecord* r = run.Find("capable");
    ASSERT_NE(r, nullptr);
    // The raw bytes of the attribute are compared as hex; the newline matches the one Python's
    // print adds.
    EXPECT_EQ(Hex(reinterpret_cast<const unsigned char*>(r->capability.data()), r->capability.size()) + "\n", want);
    EXPECT_EQ(r->mode & 07777, 0755u) << "no set-id bit shows it";
    // struct vfs_cap_data: magic_etc (effective flag in bit 0), then permitted[0]: CAP_SETUID is 7.
    ASSERT_GE(r->capability.size(), 8u);
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(r->capability[i]); };
    EXPECT_EQ(byte(0) & 1, 1) << "effective";
    // The structure is little-endian, so byte 4 is the lowest byte of the first permitted word,
    // where bit 7 gives 0x80.
    EXPECT_EQ(byte(4), 1u << 7) << "permitted: cap_setuid alone";
    EXPECT_TRUE(run.Find("plain")->capability.empty());
    NMovraStreamOptions skip = Threads(2);
    skip.skipCapability = 1;
    const StreamRun unread = RunStream(root, skip);
    ASSERT_EQ(unread.rc, NMOVRA_STREAM_OK);
    ASSERT_NE(unread.Find("capable"), nullptr);
    EXPECT_TRUE(unread.Find("capable")->capability.empty()) << "not read when the host has no use for it";
    // Leaving out the attribute must not change anything about the hashing.
    EXPECT_EQ(unread.Find("capable")->digest, r->digest);
}

// ---- Stopping, warnings, results --------------------------------------------------

TEST(Stream, ANonZeroSinkAnswerStopsTheWalk) {
    TempDir base;
    const std::string root = base.Dir("r");
    for (int i = 0; i < 300; ++i)
        base.File("r/d" + std::to_string(i % 3) + "/" + std::to_string(i), std::to_string(i), 0755);
    const std::vector<std::string> full = Paths(RunStream(root, Threads(1)));
    ASSERT_EQ(full.size(), 300u);
    for (uint32_t threads : {1u, 4u}) {
        // Stops at the first record, early on, and one before the end, where a few more finished
        // results may already be waiting to be handed out.
        for (size_t stopAt : {1u, 5u, 299u}) {
            StreamRun run;
            run.stopAt = stopAt;
            const NMovraStreamOptions o = Threads(threads);
            // This form fills a StreamRun prepared by the caller, which is how the stop settings
            // reach the sink.
            RunStream(root, &o, run);
            EXPECT_EQ(run.rc, ECANCELED) << threads << " " << stopAt;
            EXPECT_EQ(run.records.size(), stopAt) << "no record after the sink said stop";
            // What was delivered has to be the beginning of the complete walk, not just any stopAt
            // records.
            EXPECT_EQ(Paths(run), std::vector<std::string>(full.begin(), full.begin() + stopAt));
        }
    }
}

// A positive answer is the errno the call returns; a host built before the stop token (its
// callbacks end at user) gets ECANCELED for any answer, and the progress record without size.
TEST(Stream, ASinkAnswerIsTheResultItNames) {
    TempDir base;
    const std::string root = base.Dir("r");
    for (int i = 0; i < 600; ++i) base.File("r/d" + std::to_string(i % 2) + "/" + std::to_string(i), "x", 0755);
    // The size of a callbacks record that ends right after user; the fields behind it are then
    // outside what the entry may read.
    constexpr uint32_t kOlder = offsetof(NMovraStreamCallbacks, user) + sizeof(void*);
    const struct {
        int answer;
        uint32_t callbacksSize;
        int result;
    } cases[] = {
        {-1, sizeof(NMovraStreamCallbacks), ECANCELED},
        {ECANCELED, sizeof(NMovraStreamCallbacks), ECANCELED},
        {EIO, sizeof(NMovraStreamCallbacks), EIO},
        {ENOSPC, sizeof(NMovraStreamCallbacks), ENOSPC},
        {1, kOlder, ECANCELED},
        {EIO, kOlder, ECANCELED},
    };
    for (const auto& c : cases) {
        for (uint32_t threads : {1u, 4u}) {
            StreamRun run;
            // Late enough in 600 files that the progress sink must have been called at least once
            // before the stop.
            run.stopAt = 400;
            run.stopAnswer = c.answer;
            run.callbacksSize = c.callbacksSize;
            const NMovraStreamOptions o = Threads(threads);
            RunStream(root, &o, run);
            // With the full size EIO comes back as EIO; with the older size the same answer gives
            // ECANCELED.
            EXPECT_EQ(run.rc, c.result) << c.answer << " " << c.callbacksSize << " " << threads;
            EXPECT_EQ(run.records.size(), 400u);
            EXPECT_GT(run.progressCalls, 0u);
            EXPECT_TRUE(run.faults.empty()) << run.faults[0];
        }
    }
}

// The stop token, set before the call or by another thread during it, ends the walk with
// ECANCELED; no record comes once it is seen.
TEST(Stream, AStopTokenEndsTheWalk) {
    TempDir base;
    const std::string root = base.Dir("r");
    for (int i = 0; i < 300; ++i) base.File("r/d" + std::to_string(i % 3) + "/" + std::to_string(i), "x", 0755);
    for (uint32_t threads : {1u, 4u}) {
        // Already set when the call begins, so not even the first record may arrive.
        int stop = 1;
        StreamRun early;
        early.stop = &stop;
        const NMovraStreamOptions o = Threads(threads);
        RunStream(root, &o, early);
        EXPECT_EQ(early.rc, ECANCELED);
        EXPECT_TRUE(early.records.empty());

        // Set from another thread while the sink holds record 10, as a host's other thread would.
        stop = 0;
        struct Setter {
            int* stop;
            int seen;
            static void At10(void* self) {
                Setter& s = *static_cast<Setter*>(self);
                // The other thread is joined before the sink returns, so the token is surely set
                // when the walk goes on after record 10. That makes the expected count of 10 exact
                // and not a matter of timing.
                if (++s.seen == 10) std::thread([&s] { __atomic_store_n(s.stop, 1, __ATOMIC_RELEASE); }).join();
            }
        } setter{&stop, 0};
        StreamRun run;
        run.stop = &stop;
        run.onRecord = &Setter::At10;
        run.onRecordUser = &setter;
        RunStream(root, &o, run);
        EXPECT_EQ(run.rc, ECANCELED) << threads;
        EXPECT_EQ(run.records.size(), 10u) << threads;
    }
}

TEST(Stream, WarningsNameThePathTheErrnoAndTheReason) {
    TempDir base;
    const std::string root = base.Dir("r");
    base.File("r/locked/hidden", "h", 0755);
    base.File("r/ok/f", "f", 0755);
    base.File("r/sealed", "s", 0711);  // executable, but nobody may not read it
    // Only the owner may enter now, so for the unprivileged user the file inside stays unseen and
    // the directory appears just as a warning.
    chmod((root + "/locked").c_str(), 0700);
    const std::string okDigest = ReferenceDigestOf("f");
    const ChildOutcome run = AsNobody([&] { return Serialize(RunStream(root, Threads(2))); });
    if (run.skipped) GTEST_SKIP() << run.skipReason;
    std::istringstream in(run.result);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, std::to_string(NMOVRA_STREAM_INCOMPLETE)) << run.result;
    // Sets, because the order in which the directory gives its entries is not fixed here.
    std::set<std::string> records, warnings;
    while (std::getline(in, line)) (line[0] == 'W' ? warnings : records).insert(line);
    const std::string eacces = std::to_string(EACCES);
    // The unreadable file keeps its record, with an empty digest and the errno, and has a warning
    // as well. The locked directory has no record at all.
    EXPECT_EQ(records, (std::set<std::string>{"ok/f\t" + okDigest + "\t0", "sealed\t\t" + eacces}));
    EXPECT_EQ(warnings, (std::set<std::string>{"W" + root + "/locked\t" + eacces + "\tPermission denied",
                                               "W" + root + "/sealed\t" + eacces + "\tPermission denied"}));
    // The root as the host spelled it, joined as a record's path is: one "/" added only where
    // the root does not end with one ("r//locked" for "r//").
    for (const std::string& spelled : {root + "//", root + "/"}) {
        const ChildOutcome again = AsNobody([&] { return Serialize(RunStream(spelled, Threads(1))); });
        // For a root spelled "r//" the warning must name "r//locked": the host's spelling is
        // neither shortened nor given a third slash.
        EXPECT_NE(again.result.find("W" + spelled + "locked\t" + eacces + "\t"), std::string::npos) << again.result;
    }
}

// Among executables files are opened before their status is known: one the caller may not
// read is still listed with its error, in its place, whatever the workers.
TEST(Stream, AnExecutableThatCannotBeReadAmongExecutablesIsListedWithItsError) {
    TempDir base;
    const std::string root = base.Dir("r");
    const int files = 40;
    const MixedDir bin = MostlyExecutables(base, "r/bin", "f", files);
    // Two positions inside the directory's order, at 10 and 30 for 40 files, so readable
    // executables come before, between and after them.
    const std::set<std::string> sealed = {bin.order[files / 4], bin.order[3 * files / 4]};
    for (const std::string& name : sealed) ASSERT_EQ(chmod((root + "/bin/" + name).c_str(), 0711), 0);
    const std::string eacces = std::to_string(EACCES);
    // Builds the text that Serialize would give: the result code, the records in directory order,
    // and then the warnings, collected apart because they come last.
    std::string want = std::to_string(NMOVRA_STREAM_INCOMPLETE) + "\n", warnings;
    for (const std::string& name : bin.order) {
        if (bin.plain.count(name) != 0) continue;
        const bool closed = sealed.count(name) != 0;
        // Each file holds its own name, so the reference digest can be taken from the name alone.
        want += "bin/" + name + "\t" + (closed ? "" : ReferenceDigestOf(name)) + "\t" + (closed ? eacces : "0") + "\n";
        if (closed) warnings += "W" + root + "/bin/" + name + "\t" + eacces + "\tPermission denied\n";
    }
    want += warnings;
    for (uint32_t threads : {1u, 2u, 0u}) {
        const ChildOutcome run = AsNobody([&] { return Serialize(RunStream(root, Threads(threads))); });
        if (run.skipped) GTEST_SKIP() << run.skipReason;
        EXPECT_EQ(run.result, want) << threads << " workers";
    }
}

TEST(Stream, ARootThatCannotBeOpenedIsTheResult) {
    TempDir base;
    const std::string file = base.File("file", "x", 0755);
    const std::string locked = base.Dir("locked", 0700);
    base.File("locked/x", "x", 0755);
    const std::string fifo = base / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0755), 0);  // opened for reading without a writer it would block
    // Each of the last three exists but is no directory, so ENOTDIR is expected instead of an
    // attempt to read it: the fifo would block and /dev/zero has no end.
    for (const auto& c : {std::make_pair(base / "missing", ENOENT), std::make_pair(file, ENOTDIR),
                          std::make_pair(fifo, ENOTDIR), std::make_pair(std::string("/dev/zero"), ENOTDIR)}) {
        const StreamRun run = RunStream(c.first, Threads(2));
        EXPECT_EQ(run.rc, c.second) << c.first;
        EXPECT_TRUE(run.records.empty());
    }
    const ChildOutcome run = AsNobody([&] { return Serialize(RunStream(locked, Threads(2))); });
    if (run.skipped) GTEST_SKIP() << run.skipReason;
    // Only the result code, with neither a record nor a warning behind it.
    EXPECT_EQ(run.result, std::to_string(EACCES) + "\n");
}

// Counts through user and answers 0, which lets the walk go on.
int CountCall(const NMovraStreamRecord*, void* user) {
    ++*static_cast<int*>(user);
    return 0;
}

TEST(Stream, InvalidArgumentsAreRejectedBeforeAnythingIsCalled) {
    TempDir base;
    const std::string root = base.Dir("r");
    base.File("r/a", "a", 0755);
    const NMovraStreamListFn entry = StreamEntry();
    struct Case {
        const char* what;
        bool nullRoot, nullCallbacks, nullRecord;
        int32_t hashId;
        uint32_t optionsSize, callbacksSize;
        uint32_t excludeCount;
    };
    // Each case spoils a single argument and keeps the others valid, so the refusal can be traced
    // to that one.
    const Case cases[] = {
        {"null root", true, false, false, HASH_ID_SHA256, sizeof(NMovraStreamOptions), sizeof(NMovraStreamCallbacks),
         0},
        {"null callbacks", false, true, false, HASH_ID_SHA256, sizeof(NMovraStreamOptions),
         sizeof(NMovraStreamCallbacks), 0},
        {"null record sink", false, false, true, HASH_ID_SHA256, sizeof(NMovraStreamOptions),
         sizeof(NMovraStreamCallbacks), 0},
        {"HashID 12256", false, false, false, HASH_ID_G122, sizeof(NMovraStreamOptions), sizeof(NMovraStreamCallbacks),
         0},
        {"HashID 0", false, false, false, 0, sizeof(NMovraStreamOptions), sizeof(NMovraStreamCallbacks), 0},
        {"options cbSize 0", false, false, false, HASH_ID_SHA256, 0, sizeof(NMovraStreamCallbacks), 0},
        {"callbacks cbSize 0", false, false, false, HASH_ID_SHA256, sizeof(NMovraStreamOptions), 0, 0},
        {"patterns missing", false, false, false, HASH_ID_SHA256, sizeof(NMovraStreamOptions),
         sizeof(NMovraStreamCallbacks), 1},
    };
    for (const Case& c : cases) {
        int calls = 0;
        NMovraStreamOptions o = DefaultOptions();
        o.cbSize = c.optionsSize;
        o.excludeCount = c.excludeCount;
        // Together with a count of 1 this is the "patterns missing" case; with a count of 0 the
        // null pointer is acceptable.
        o.excludes = nullptr;
        NMovraStreamCallbacks cb{};
        cb.cbSize = c.callbacksSize;
        cb.record = c.nullRecord ? nullptr : CountCall;
        cb.user = &calls;
        EXPECT_EQ(entry(c.nullRoot ? nullptr : root.c_str(), c.hashId, &o, c.nullCallbacks ? nullptr : &cb), EINVAL)
            << c.what;
        EXPECT_EQ(calls, 0) << c.what;
    }
    // Null options are the defaults.
    int calls = 0;
    NMovraStreamCallbacks cb{};
    cb.cbSize = sizeof cb;
    cb.record = CountCall;
    cb.user = &calls;
    EXPECT_EQ(entry(root.c_str(), HASH_ID_SHA256, nullptr, &cb), 0);
    // The tree has one executable, so a single record shows that the same callbacks do work once
    // the arguments are valid.
    EXPECT_EQ(calls, 1);
}

// The old host's record ends before user, so the sink cannot be given its vector through that
// pointer and finds it here.
std::vector<std::string>* g_oldHostPaths = nullptr;
int OldHostRecord(const NMovraStreamRecord* r, void* user) {
    // A path is kept only if user arrived as null. If the stray value beyond cbSize were passed
    // on, the list would stay empty and the test would fail.
    if (user == nullptr) g_oldHostPaths->push_back(std::string(r->path, r->pathLen));
    return 0;
}

TEST(Stream, AHostBuiltWithShorterRecordsGetsTheDefaultsForTheRest) {
    TempDir base;
    const std::string root = base.Dir("r");
    base.File("r/x", "x", 0755);
    base.File("r/n", "n", 0644);
    base.Symlink("r/ln", "x");
    // Fields past cbSize hold what an older host's memory happens to hold there: never read.
    NMovraStreamOptions o{};
    // Ends right before select, so the worker count is taken and each field set below must be
    // ignored.
    o.cbSize = offsetof(NMovraStreamOptions, select);
    o.threads = 2;
    o.select = NMOVRA_SELECT_REGULAR;
    o.recordLinks = 1;
    o.excludeCount = 5;
    // An address that cannot be read: touching the patterns would crash instead of going
    // unnoticed.
    o.excludes = reinterpret_cast<const char* const*>(uintptr_t{8});
    NMovraStreamCallbacks cb{};
    cb.cbSize = offsetof(NMovraStreamCallbacks, progress);
    cb.record = OldHostRecord;
    cb.warning = nullptr;
    cb.progress = reinterpret_cast<NMovraProgressSink>(uintptr_t{8});
    cb.user = reinterpret_cast<void*>(uintptr_t{8});
    std::vector<std::string> paths;
    g_oldHostPaths = &paths;
    EXPECT_EQ(StreamEntry()(root.c_str(), HASH_ID_SHA256, &o, &cb), 0);
    g_oldHostPaths = nullptr;
    // Just "x": the plain file and the link would be listed if select or recordLinks had been
    // read.
    EXPECT_EQ(paths, std::vector<std::string>{"x"});
}

// ---- A huge file in flight: stop requests, cancellation, pthread_exit --------------

struct HostThread {
    std::string root;
    uint32_t threads = 0;
    // Chooses how the thread ends: by pthread_exit inside its own sink, or by a cancellation from
    // the test.
    bool exitInSink = false;
    // Tells the test that the walk has handed out its first record, so the huge file is next;
    // atomic because another thread polls it.
    std::atomic<bool> sawRecord{false};
    // Kept outside the thread's stack so that its records can still be counted after the thread is
    // gone.
    StreamRun run;
};

void* HostMain(void* arg) {
    auto* h = static_cast<HostThread*>(arg);
    // Without captures, so it can serve as a plain function pointer; the HostThread comes in
    // through the user argument.
    h->run.onRecord = [](void* u) {
        auto* host = static_cast<HostThread*>(u);
        host->sawRecord = true;
        if (host->exitInSink) pthread_exit(nullptr);
    };
    h->run.onRecordUser = h;
    const NMovraStreamOptions o = Threads(h->threads);
    RunStream(h->root, &o, h->run);
    return nullptr;
}

// A 16 TiB sparse file (hours to read) behind a small one: a sink's stop request, a cancelled
// host thread and a sink that calls pthread_exit all end the call at once, with the workers
// joined and every descriptor closed. A walk that waits for the file ends the child (SIGALRM).
TEST(Stream, AStopACancellationOrAnExitEndsAHugeFileInFlight) {
    TempDir base;
    const std::string root = base.Dir("r");
    const ChildOutcome out = InChild([&] {
        const std::string why = MountTmpfsPrivately(root);
        if (!why.empty()) return "skip: " + why;
        base.File("r/a", "a", 0755);
        const std::string huge = base.File("r/sub/huge", "", 0755);
        // Only the length grows, to 16 * 2^40 bytes, and no data is written. A file system that
        // refuses such a length makes the test skip.
        if (truncate(huge.c_str(), off_t{16} << 40) != 0)
            return std::string("skip: no 16 TiB file: ") + std::strerror(errno);
        // The small file has to be met first, or there would be no record at which to stop, cancel
        // or exit.
        if (PutFirst(root, "a").empty()) return std::string("skip: cannot order the tree");
        alarm(60);
        std::string faults;
        // A sanitizer's runtime may start a thread of its own with the first run.
        NMovraStreamOptions o = Threads(2);
        const char* const sub[] = {"sub"};
        o.excludes = sub;
        o.excludeCount = 1;
        // A warm-up run that leaves out the huge file, so the thread and descriptor counts taken
        // next already include what a first run may leave behind.
        RunStream(root, o);
        const size_t threads = RunningThreads();
        const size_t fds = OpenDescriptors();
        // Compares with the counts after the warm-up, giving ended threads up to a second to
        // disappear. Findings are collected as text, so one failure does not hide later ones.
        auto leftovers = [&](const std::string& what) {
            size_t now = RunningThreads();
            for (int i = 0; i < 100 && now > threads; ++i) {
                usleep(10000);
                now = RunningThreads();
            }
            // Fewer is no leak: under an emulator a thread of the warm-up run may retire late.
            if (now > threads) faults += what + ": " + std::to_string(now - threads) + " threads left\n";
            if (OpenDescriptors() != fds) faults += what + ": descriptors left open\n";
        };
        for (uint32_t n : {1u, 2u}) {
            const std::string what = std::to_string(n) + " threads";
            StreamRun run;
            run.stopAt = 1;
            const NMovraStreamOptions all = Threads(n);
            RunStream(root, &all, run);
            // ECANCELED with a single record shows that the stop took effect although the next
            // file was still being read.
            if (run.rc != ECANCELED || run.records.size() != 1)
                faults += "stop, " + what + ": result " + std::to_string(run.rc) + "\n";
            leftovers("stop, " + what);
            for (bool exitInSink : {false, true}) {
                // AddressSanitizer's runtime fails its own check when a thread is cancelled in a
                // blocking call (google/sanitizers#1399): where the calling thread waits for a
                // worker, only the other builds look.
                if (kAddressSanitizer && !exitInSink && n > 1) continue;
                const std::string how = (exitInSink ? "pthread_exit, " : "cancel, ") + what;
                // Declared inside the loop and used by the thread, so the join below has to come
                // before the end of this block.
                HostThread h;
                h.root = root;
                h.threads = n;
                h.exitInSink = exitInSink;
                pthread_t t;
                if (pthread_create(&t, nullptr, HostMain, &h) != 0) return std::string("pthread_create failed");
                while (!h.sawRecord) usleep(1000);
                // Sent once the first record was seen, when the walk has the huge file ahead of
                // it; in the other case the sink ends the thread itself.
                if (!exitInSink) pthread_cancel(t);
                void* ret = nullptr;
                pthread_join(t, &ret);
                if (ret != (exitInSink ? nullptr : PTHREAD_CANCELED)) faults += how + ": the thread returned\n";
                // pthread_exit: the sink leaves before the first record is kept.
                if (h.run.records.size() != (exitInSink ? 0u : 1u))
                    faults += how + ": " + std::to_string(h.run.records.size()) + " records\n";
                leftovers(how);
            }
        }
        alarm(0);
        return faults.empty() ? std::string("ok") : faults;
    });
    if (out.result.rfind("skip: ", 0) == 0) GTEST_SKIP() << out.result;
    EXPECT_EQ(out.result, "ok") << "(a child that died waited for the whole file or aborted)";
}

// The kernel's views below the root are not walked unless asked for, or unless the root is
// one itself. Only names beginning with "v" are walked here: /proc/version, /proc/vmstat...
TEST(Stream, PseudoFileSystemsBelowTheRootOnlyWhenAskedFor) {
    TempDir base;
    const std::string root = base.Dir("r");
    base.File("r/va", "a", 0755);
    const std::string proc = base.Dir("r/vproc");
    const ChildOutcome out = InChild([&] {
        // A mount namespace of its own, made private, keeps the mount away from the rest of the
        // system. Where a fresh proc cannot be mounted, the existing /proc is bound to the same
        // place.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            (mount("proc", proc.c_str(), "proc", 0, nullptr) != 0 &&
             mount("/proc", proc.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0))
            return std::string("skip: cannot mount proc here: ") + std::strerror(errno);
        // Leaves out each name that does not begin with "v", which prunes the numbered process
        // directories and keeps the walk short.
        const char* const onlyV[] = {"[!v]*"};
        NMovraStreamOptions o = Threads(2);
        // The files of proc are not executable, so the default selection would list none of them.
        o.select = NMOVRA_SELECT_REGULAR;
        o.excludes = onlyV;
        o.excludeCount = 1;
        // Answers "1" if some record's path begins with dir and "0" otherwise, as the exact
        // content of proc differs between systems.
        auto below = [](const StreamRun& run, const std::string& dir) {
            size_t n = 0;
            for (const StreamRecord& r : run.records) n += r.path.compare(0, dir.size(), dir) == 0;
            return std::to_string(n != 0);
        };
        const StreamRun plain = RunStream(root, o);
        o.pseudoFileSystems = 1;
        const StreamRun asked = RunStream(root, o);
        // Switched off again, so that the last run enters proc only because it is the root.
        o.pseudoFileSystems = 0;
        const StreamRun atRoot = RunStream(proc, o);
        return below(plain, "vproc/") + std::to_string(plain.records.size()) + " " + below(asked, "vproc/version") +
               " " + below(atRoot, "version");
    });
    if (out.result.rfind("skip: ", 0) == 0) GTEST_SKIP() << out.result;
    // The first group is two values written together: "0" for nothing below vproc/ and "1" for the
    // number of records.
    EXPECT_EQ(out.result, "01 1 1") << "not entered (va alone) | entered when asked | walked as the root";
}

// ---- Sized records: every cbSize from nothing to more than this build knows -------

#define END_OF(T, f) (offsetof(T, f) + sizeof(static_cast<T*>(nullptr)->f))

TEST(Stream, AnOptionsSizeTakesTheWholeFieldsItCoversAndNoPartOfAField) {
    TempDir base;
    const std::string root = base.Dir("r");
    base.File("r/x", "x", 0755);
    base.File("r/n", "n", 0644);
    base.File("r/skipme", "s", 0755);
    base.Symlink("r/ln", "x");
    const char* const patterns[] = {"skip*"};
    NMovraStreamOptions full{};
    full.threads = 2;
    full.select = NMOVRA_SELECT_REGULAR;
    full.recordLinks = 1;
    full.excludeCount = 1;
    full.excludes = patterns;
    // A newer host's record is longer: what it holds past this build's fields is never read.
    alignas(NMovraStreamOptions) unsigned char bytes[sizeof(NMovraStreamOptions) + 16];
    // Goes through each size from 0 to 16 bytes more than this build's record, so boundaries
    // inside a field are met as well.
    for (uint32_t size = 0; size <= sizeof bytes; ++size) {
        // Filled with a pattern first, so the tail behind the known fields holds values that would
        // do harm if they were read.
        std::memset(bytes, 0xA5, sizeof bytes);
        std::memcpy(bytes, &full, sizeof full);
        auto* o = reinterpret_cast<NMovraStreamOptions*>(bytes);
        // Set after the copy, which would otherwise overwrite it with the zero from full.
        o->cbSize = size;
        StreamRun run;
        RunStream(root, o, run);
        const bool count = size >= END_OF(NMovraStreamOptions, excludeCount);
        const bool excludes = size >= END_OF(NMovraStreamOptions, excludes);
        // Below four bytes not even cbSize itself is covered. Once the count is covered but the
        // pointer is not, there is a pattern announced that cannot be found.
        if (size < sizeof(uint32_t) || (count && !excludes)) {
            EXPECT_EQ(run.rc, EINVAL) << "cbSize " << size;  // a count of patterns without them
            EXPECT_TRUE(run.records.empty()) << "cbSize " << size;
            continue;
        }
        // Starts from what the defaults list and then follows the fields as the size reaches them:
        // the plain file, the link, and at last the pattern that takes "skipme" away.
        std::set<std::string> want = {"x", "skipme"};
        if (size >= END_OF(NMovraStreamOptions, select)) want.insert("n");
        if (size >= END_OF(NMovraStreamOptions, recordLinks)) want.insert("ln");
        if (excludes) want.erase("skipme");
        const std::vector<std::string> got = Paths(run);
        EXPECT_EQ(run.rc, 0) << "cbSize " << size;
        EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), want) << "cbSize " << size;
    }
}

struct SinkCalls {
    int records = 0, warnings = 0, progress = 0;
    std::set<std::string> users;  // what the sinks were handed as user
};
// Global, because for sizes that do not cover user the sinks are handed null and could not find
// their counters through it.
SinkCalls g_calls;
int g_user;
// Turns the pointer into a word: the host's own, null, or a stray value from the filled memory.
std::string UserSeen(void* u) { return u == &g_user ? "user" : u == nullptr ? "null" : "other"; }
int CallsRecord(const NMovraStreamRecord*, void* u) {
    ++g_calls.records;
    g_calls.users.insert(UserSeen(u));
    return 0;
}
void CallsWarning(const char*, size_t, int, const char*, void* u) {
    ++g_calls.warnings;
    g_calls.users.insert(UserSeen(u));
}
void CallsProgress(const NMovraStreamProgress*, void* u) {
    ++g_calls.progress;
    g_calls.users.insert(UserSeen(u));
}

TEST(Stream, ACallbacksSizeTakesTheWholeFieldsItCoversAndNoPartOfAField) {
    TempDir base;
    const std::string root = base.Dir("r");
    base.File("r/x", "x", 0755);
    base.File("r/locked/y", "y", 0755);
    // Locked only to others, so the listing has to run as an unprivileged user for the warning
    // sink to have something to report.
    chmod((root + "/locked").c_str(), 0700);  // one warning for a host that is not root
    // Run where the locked directory is locked: every line that differs from what the size
    // covers comes back.
    const ChildOutcome out = AsNobody([&] {
        NMovraStreamCallbacks full{};
        full.record = CallsRecord;
        full.warning = CallsWarning;
        full.progress = CallsProgress;
        full.user = &g_user;
        alignas(NMovraStreamCallbacks) unsigned char bytes[sizeof(NMovraStreamCallbacks) + 16];
        std::string faults;
        int incomplete = 0;
        // Counts down from the full buffer to 0: the decrement happens in the condition, so the
        // body sees sizeof bytes first and the unsigned value does not wrap inside it.
        for (uint32_t size = sizeof bytes + 1; size-- > 0;) {  // the whole record first
            std::memset(bytes, 0xA5, sizeof bytes);
            std::memcpy(bytes, &full, sizeof full);
            auto* cb = reinterpret_cast<NMovraStreamCallbacks*>(bytes);
            cb->cbSize = size;
            g_calls = SinkCalls{};
            NMovraStreamOptions o = Threads(2);
            const int rc = StreamEntry()(root.c_str(), HASH_ID_SHA256, &o, cb);
            // The largest size covers each field, so its result serves as the reference for the
            // smaller ones that follow.
            if (size == sizeof bytes) incomplete = rc;  // the result for a tree with one warning
            std::ostringstream want, got;
            // Progress is reduced to whether it was called, since the number of calls is not
            // fixed.
            got << rc << " " << g_calls.records << " " << g_calls.warnings << " " << (g_calls.progress > 0);
            for (const std::string& u : g_calls.users) got << " " << u;
            // Without a complete record field there is no sink to call, so the refusal must come
            // before any callback.
            if (size < END_OF(NMovraStreamCallbacks, record)) {
                want << EINVAL << " 0 0 0";
            } else {
                // The result stays the same even where the size leaves out the warning sink: the
                // tree is incomplete whether or not the host hears about it. The last word must
                // stand alone, so each sink got the same user pointer.
                want << incomplete << " 1 " << (size >= END_OF(NMovraStreamCallbacks, warning) ? 1 : 0) << " "
                     << (size >= END_OF(NMovraStreamCallbacks, progress))
                     << (size >= END_OF(NMovraStreamCallbacks, user) ? " user" : " null");
            }
            if (got.str() != want.str())
                faults += "cbSize " + std::to_string(size) + ": " + got.str() + ", want " + want.str() + "\n";
        }
        // Checks the reference itself: if the first run had ended with 0 or EINVAL, the
        // comparisons after it would rest on a wrong value.
        return (incomplete == 0 || incomplete == EINVAL ? std::string("no warning with the whole record\n") : "") +
               faults;
    });
    if (out.skipped) GTEST_SKIP() << out.skipReason;
    EXPECT_EQ(out.result, "");
}

#undef END_OF

}  // namespace

namespace {

// The threading rules the headers state: a record sink may call the entries again (a nested
// listing, a descriptor digest), and several threads may list at once, each getting its own
// records in walk order.
struct Nested {
    std::string root;
    std::vector<std::string> lines;
    // A value that is neither success nor an errno, so an inner listing that did not run cannot
    // pass for one that did.
    int innerRc = -2;
    static int Inner(const NMovraStreamRecord* r, void* user) {
        // Two leading spaces set the inner listing's paths apart from the outer ones in the same
        // vector.
        static_cast<Nested*>(user)->lines.push_back("  " + std::string(r->path, r->pathLen));
        return 0;
    }
    static int Outer(const NMovraStreamRecord* r, void* user) {
        Nested& n = *static_cast<Nested*>(user);
        const std::string path(r->path, r->pathLen);
        const int fd = open((n.root + "/" + path).c_str(), O_RDONLY | O_CLOEXEC);
        char digest[128];
        // Capacity on the way in and the digest's length on the way out, which is why the
        // comparison below builds its string from cb.
        size_t cb = sizeof digest;
        auto digestFd = reinterpret_cast<NMovraDigestFdFn>(dlsym(RTLD_DEFAULT, NMOVRA_DIGEST_FD_ENTRY_NAME));
        // A file that cannot be opened, or an entry that is not found, gives -1 and is then
        // reported as " differs".
        const int rc = fd >= 0 && digestFd != nullptr ? digestFd(fd, HASH_ID_SHA256, digest, &cb) : -1;
        if (fd >= 0) close(fd);
        n.lines.push_back(path + (rc == 0 && std::string(digest, cb) == r->digest ? " same" : " differs"));
        // Nests for one record only, so the inner listing runs once, in the middle of the outer
        // one.
        if (path == "a") {
            NMovraStreamCallbacks cb2{};
            cb2.cbSize = sizeof cb2;
            cb2.record = &Nested::Inner;
            cb2.user = &n;
            n.innerRc = StreamEntry()((n.root + "/sub").c_str(), HASH_ID_SHA256, nullptr, &cb2);
        }
        return 0;
    }
};

TEST(StreamCalls, ASinkMayCallTheEntriesAgainAndThreadsMayListAtOnce) {
    TempDir base;
    const std::string root = base.Dir("r");
    base.File("r/a", "a", 0755);
    base.File("r/sub/b", "b", 0755);
    for (int i = 0; i < 200; ++i) base.File("r/many/" + std::to_string(i), std::to_string(i), 0755);
    Nested n;
    n.root = root;
    NMovraStreamCallbacks cb{};
    cb.cbSize = sizeof cb;
    cb.record = &Nested::Outer;
    cb.user = &n;
    const NMovraStreamOptions o = Threads(4);
    ASSERT_EQ(StreamEntry()(root.c_str(), HASH_ID_SHA256, &o, &cb), NMOVRA_STREAM_OK);
    EXPECT_EQ(n.innerRc, NMOVRA_STREAM_OK);
    EXPECT_EQ(std::count(n.lines.begin(), n.lines.end(), "  b"), 1);
    EXPECT_EQ(std::count_if(n.lines.begin(), n.lines.end(),
                            [](const std::string& l) { return l.find(" differs") != std::string::npos; }),
              0);
    // The outer listing gives 202 lines, for "a", "sub/b" and the 200 files in many, and the inner
    // one adds "  b".
    EXPECT_EQ(n.lines.size(), 203u);

    // The same listing run by itself gives the order that each of the eight concurrent runs must
    // reproduce.
    const std::vector<std::string> alone = Paths(RunStream(root, Threads(2)));
    std::vector<std::vector<std::string>> got(8);
    std::vector<std::thread> threads;
    // Each thread writes to its own element of a vector whose size is already fixed, so they share
    // no result.
    for (auto& g : got) threads.emplace_back([&] { g = Paths(RunStream(root, Threads(2))); });
    for (auto& t : threads) t.join();
    for (const auto& g : got) EXPECT_EQ(g, alone);
}

}  // namespace
