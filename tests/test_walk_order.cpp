// Record order: entries in the order reading each directory returns them, a subdirectory's
// records right where the subdirectory stands. The model is find(1), which walks the same way
// and which nobody here wrote; both faces of the listing and any number of workers agree with it.
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ListingRuns.h"
#include "NFL.h"

using namespace movratest;

namespace {

// A tree whose directories mix files, subdirectories, links and unselected entries, with
// enough names that the file system's own order (hashed on ext4, reversed on tmpfs) differs
// from both the creation order and a sorted one.
struct MixedTree {
    TempDir base;
    std::string root = base.Dir("r");
    MixedTree() {
        const char* const names[] = {"m", "b", "zz", "a0", "q", "k7", "c", "x", "e", "p"};
        for (const char* top : names) {
            base.File(std::string("r/") + top, top, 0755);
            base.File(std::string("r/") + top + ".txt", top, 0644);
        }
        for (const char* d : {"d1", "sub", "aa", "zdir"}) {
            for (const char* f : {"one", "two", "three", "four"})
                base.File(std::string("r/") + d + "/" + f, std::string(d) + f, 0711);
            base.File(std::string("r/") + d + "/deeper/bin", d, 0755);
            base.File(std::string("r/") + d + "/deeper/plain", d, 0600);
            base.Symlink(std::string("r/") + d + "/up", "..");
        }
        base.Symlink("r/link-to-m", "m");
        base.Dir("r/empty");
    }
    // find's order of the selected files, relative to the root.
    std::vector<std::string> FindOrder() const {
        std::vector<std::string> order;
        std::istringstream found(Shell("cd " + ShellQuote(root) + " && find . -type f -perm /111"));
        for (std::string line; std::getline(found, line);) order.push_back(line.substr(2));
        return order;
    }
};

TEST(WalkOrder, TableListingFollowsTheDirectoryOrderDepthFirst) {
    const MixedTree t;
    const TableRun run = RunTable(W(t.root), false);
    ASSERT_TRUE(run.decoded) << run.decodeError;
    EXPECT_EQ(run.rc, 0);
    std::vector<std::string> listed;
    for (const NMovraRecord& r : run.records) {
        // Directory values read "." or "./bin/x".
        const std::string dir = r.dir == L"." ? "" : w2utf8(r.dir.substr(2)) + "/";
        listed.push_back(dir + w2utf8(r.name));
    }
    EXPECT_EQ(listed, t.FindOrder());
}

TEST(WalkOrder, StreamFollowsTheSameOrderForAnyNumberOfWorkers) {
    const MixedTree t;
    const std::vector<std::string> want = t.FindOrder();
    for (uint32_t threads : {1u, 2u, 7u}) {
        NMovraStreamOptions o = DefaultOptions();
        o.threads = threads;
        const StreamRun run = RunStream(t.root, o);
        EXPECT_EQ(run.rc, 0);
        std::vector<std::string> listed;
        for (const StreamRecord& r : run.records) listed.push_back(r.path);
        EXPECT_EQ(listed, want) << threads << " workers";
    }
}

// With directories asked for, each one the walk enters comes right where find(1) prints it:
// before its contents, the root first; one left out comes not at all.
TEST(WalkOrder, DirectoriesComeAsFindPrintsThemWithTheirOwnStatus) {
    const MixedTree t;
    std::vector<std::string> want;
    std::istringstream found(Shell("cd " + ShellQuote(t.root) +
                                   " && find . -name zdir -prune -o \\( -type d -o -type f -perm /111 \\) -print"));
    for (std::string line; std::getline(found, line);) want.push_back(line == "." ? "" : line.substr(2));
    const char* const excludes[] = {"zdir"};
    for (uint32_t threads : {1u, 2u, 7u}) {
        NMovraStreamOptions o = DefaultOptions();
        o.threads = threads;
        o.recordDirectories = 1;
        o.excludes = excludes;
        o.excludeCount = 1;
        const StreamRun run = RunStream(t.root, o);
        EXPECT_EQ(run.rc, 0);
        EXPECT_TRUE(run.faults.empty()) << run.faults.front();
        std::vector<std::string> listed;
        for (const StreamRecord& r : run.records) {
            listed.push_back(r.path);
            struct stat st {};
            ASSERT_EQ(lstat((t.root + "/" + r.path).c_str(), &st), 0) << r.path;
            if (!S_ISDIR(r.mode)) continue;
            EXPECT_TRUE(r.digest.empty() && r.err == 0 && !r.isLink) << r.path;
            EXPECT_EQ(r.mode, st.st_mode) << r.path;
            EXPECT_EQ(r.uid, st.st_uid) << r.path;
            EXPECT_EQ(r.ino, st.st_ino) << r.path;
            EXPECT_EQ(r.dev, st.st_dev) << r.path;
            EXPECT_EQ(r.nlink, st.st_nlink) << r.path;
        }
        EXPECT_EQ(listed, want) << threads << " workers";
    }
}

}  // namespace
