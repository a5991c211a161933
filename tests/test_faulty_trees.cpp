// Large and hostile trees built for real: files changing under the walk, a sparse file past
// 4 GiB, 300 levels of directories, 200,000 files.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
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
    const off_t size = (off_t{4} << 30) + 12345;
    {
        const int fd = open(f.c_str(), O_CREAT | O_WRONLY, 0755);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, "head", 4, 0), 4);
        ASSERT_EQ(pwrite(fd, "tail", 4, size - 4), 4);
        close(fd);
    }
    const Listing l = List(root, true);
    EXPECT_EQ(l.rc, 0);
    ASSERT_EQ(l.records.size(), 1u);
    EXPECT_EQ(l.records[0].digest, ReferenceDigest("openssl dgst -sha256 -r", f));
    ASSERT_EQ(l.msgs.size(), 1u);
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

TEST(FaultyTrees, TwoHundredThousandFiles) {
    TempDir dir;
    const std::string root = dir.Dir("r");
    constexpr int kDirs = 200, kPerDir = 1000;
    for (int d = 0; d < kDirs; ++d) {
        const std::string sub = dir.Dir("r/d" + std::to_string(d));
        for (int i = 0; i < kPerDir; ++i) {
            const std::string p = sub + "/" + std::to_string(i);
            const int fd = open(p.c_str(), O_CREAT | O_WRONLY, 0755);
            ASSERT_GE(fd, 0);
            const std::string content = std::to_string(d * kPerDir + i);
            ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
            close(fd);
        }
    }
    const Listing l = List(root);
    EXPECT_EQ(l.rc, 0);
    ASSERT_EQ(l.records.size(), static_cast<size_t>(kDirs * kPerDir));
    std::set<std::wstring> unique;
    for (const auto& r : l.records) {
        EXPECT_EQ(r.digest.size(), 64u);
        unique.insert(r.dir + L"/" + r.name);
    }
    EXPECT_EQ(unique.size(), l.records.size()) << "every file once";
    for (int k : {0, 12345, 199999}) {
        const std::wstring name = std::to_wstring(k % kPerDir), sub = L"./d" + std::to_wstring(k / kPerDir);
        for (const auto& r : l.records) {
            if (r.dir == sub && r.name == name) {
                EXPECT_EQ(r.digest,
                          ReferenceDigest("openssl dgst -sha256 -r", root + "/d" + std::to_string(k / kPerDir) + "/" +
                                                                         std::to_string(k % kPerDir)));
            }
        }
    }
}

}  // namespace
