// Large and hostile trees built for real: files changing under the walk, a sparse file past
// 4 GiB, 300 levels of directories, more files and directories than descriptors.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ListingRuns.h"
#include "NFL.h"

using namespace movratest;

namespace {

using Listing = TableRun;

// A listing that fails to decode is recorded as a non-fatal failure, so the caller still gets the
// result and its own checks run; no exit is taken here that would skip a later join.
Listing List(const std::string& root, bool withLog = false) {
    Listing l = RunTable(W(root), withLog);
    EXPECT_TRUE(l.decoded) << l.decodeError;
    return l;
}

TEST(FaultyTrees, FilesDeletedAndTruncatedDuringTheWalk) {
    TempDir dir;
    const std::string root = dir.Dir("r");
    std::vector<std::string> stable;
    for (int i = 0; i < 200; ++i)
        stable.push_back(dir.File("r/stable/s" + std::to_string(i), std::string(i * 50, 's'), 0755));
    for (int i = 0; i < 400; ++i) dir.File("r/churn/c" + std::to_string(i), std::string(40000, 'c'), 0755);
    int round = 0;
    BackgroundLoop racer([&] {
        for (int i = 0; i < 400; ++i) {
            const std::string p = dir / ("r/churn/c" + std::to_string(i));
            if ((i + round) % 3 == 0) {
                unlink(p.c_str());
            } else if ((i + round) % 3 == 1) {
                truncate(p.c_str(), (i * 7919) % 40000);
            } else {
                const int fd = open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0755);
                if (fd >= 0) {
                    const std::string data(static_cast<size_t>(i * 13), 'n');
                    if (write(fd, data.data(), data.size()) < 0) {
                    }
                    close(fd);
                }
            }
        }
        ++round;
        return 1L;
    });
    std::vector<Listing> runs;
    for (int i = 0; i < 5; ++i) runs.push_back(List(root, true));
    racer.Stop();
    for (const Listing& l : runs) {
        EXPECT_TRUE(l.rc == 0 || l.rc == 1);
        size_t seen = 0;
        for (const auto& r : l.records) {
            if (r.dir != L"./stable") continue;
            ++seen;
            const std::string path = root + "/stable/" + w2utf8(r.name);
            EXPECT_EQ(r.digest, ReferenceDigest("openssl dgst -sha256 -r", path)) << path;
        }
        EXPECT_EQ(seen, stable.size()) << "the stable files' records are intact";
    }
}

TEST(FaultyTrees, SparseFilePastFourGiB) {
    TempDir dir;
    const std::string root = dir.Dir("r");
    const std::string f = dir / "r/sparse";
    // off_t{4} makes the shift happen in off_t, as 4 << 30 does not fit an int. The sum is
    // 4294967296 + 12345 = 4294979641, the number expected in the log line; cut to 32 bits it
    // would read 12345.
    const off_t size = (off_t{4} << 30) + 12345;
    {
        const int fd = open(f.c_str(), O_CREAT | O_WRONLY, 0755);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, "head", 4, 0), 4);
        // Writing the last four bytes at size - 4 sets the exact length, and the hole between head
        // and tail reads as zeros without being written.
        ASSERT_EQ(pwrite(fd, "tail", 4, size - 4), 4);
        close(fd);
    }
    const Listing l = List(root, true);
    EXPECT_EQ(l.rc, 0);
    ASSERT_EQ(l.records.size(), 1u);
    EXPECT_EQ(l.records[0].digest, ReferenceDigest("openssl dgst -sha256 -r", f));
    ASSERT_EQ(l.msgs.size(), 1u);
    // The size has ten digits, so the three spaces before it are one separator and two of padding.
    EXPECT_EQ(l.msgs[0].text, W(ReferenceDigest("openssl dgst -sha256 -r", f) + "   4294979641 rwxr-xr-x  " + f))
        << "64-bit size, 12 columns";
}

TEST(FaultyTrees, ThreeHundredLevelsDeep) {
    TempDir dir;
    std::set<std::wstring> expected;
    std::wstring dirValue = L".";
    for (int depth = 1; depth <= 300; ++depth) {
        dirValue += L"/l";
        if (depth % 50 == 0) expected.insert(dirValue);
    }
    BuildDeepTree(dir.Dir("r"), "l", 300, [](int depth) {
        std::vector<std::pair<std::string, std::string>> files;
        if (depth != 0 && depth % 50 == 0) files.emplace_back("f", std::to_string(depth));
        return files;
    });
    const Listing l = List(dir / "r");
    EXPECT_EQ(l.rc, 0);
    std::set<std::wstring> got;
    for (const auto& r : l.records) got.insert(r.dir);
    EXPECT_EQ(got, expected);
    for (const auto& r : l.records) EXPECT_EQ(r.digest.size(), 64u);
}

// How a listing's records differ from the reference: "" when every file is listed once with
// its digest.
std::string Differences(const std::vector<std::pair<std::string, std::string>>& listed,
                        const std::map<std::string, std::string>& reference) {
    std::map<std::string, std::string> got;
    size_t twice = 0, wrong = 0;
    for (const auto& r : listed) {
        if (!got.insert(r).second) ++twice;
        const auto it = reference.find(r.first);
        if (it == reference.end() || it->second != r.second) ++wrong;
    }
    size_t missing = 0;
    for (const auto& r : reference) missing += got.count(r.first) == 0 ? 1 : 0;
    if (twice + wrong + missing == 0) return "";
    return " (" + std::to_string(missing) + " missing, " + std::to_string(twice) + " twice, " + std::to_string(wrong) +
           " wrong)";
}

// More files and more directories than the process may hold descriptors, under a real ulimit,
// and a directory that takes more than one read of its entries: every file is listed once,
// with its digest, by both faces. A descriptor kept for each file or each directory runs out
// here; without the limit it would take a tree larger than whatever limit is inherited.
TEST(FaultyTrees, MoreFilesAndDirectoriesThanDescriptorsEachListedOnce) {
    constexpr rlim_t kLimit = 64;
    TempDir dir;
    const std::string root = dir.Dir("r");
    for (rlim_t d = 0; d < 2 * kLimit; ++d)
        for (int i = 0; i < 3; ++i)
            dir.File("r/d" + std::to_string(d) + "/" + std::to_string(i), std::to_string(d * 3 + i), 0755);
    // 64 bytes of directory entry each: 1500 of them fill a 32 KiB read of the directory three times.
    for (int i = 0; i < 1500; ++i)
        dir.File("r/large/" + std::string(40, 'n') + std::to_string(i), std::to_string(i), 0755);
    const std::map<std::string, std::string> reference = ReferenceDigests(root);
    ASSERT_EQ(reference.size(), 2 * kLimit * 3 + 1500);
    const ChildOutcome run = InChild([&] {
        const rlimit rl{kLimit, kLimit};
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return std::string("setrlimit failed");
        const Listing t = List(root);
        std::vector<std::pair<std::string, std::string>> listed;
        for (const auto& r : t.records) listed.emplace_back(w2utf8(r.dir).substr(2) + "/" + w2utf8(r.name), r.digest);
        std::string out = "table " + std::to_string(t.rc) + Differences(listed, reference);
        const StreamRun s = RunStream(root, DefaultOptions());
        listed.clear();
        for (const StreamRecord& r : s.records) listed.emplace_back(r.path, r.digest);
        out += ", stream " + std::to_string(s.rc) + Differences(listed, reference);
        for (const StreamWarning& w : s.warnings) out += "\n" + w.path + ": " + w.text;
        return out;
    });
    EXPECT_EQ(run.result, "table 0, stream 0");
}

}  // namespace
