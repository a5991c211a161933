// What the listing opens and reads, seen by the kernel (inotify): each selected file once, and
// nothing at all when the tool or the digest identifier is unsupported. A file that is not
// listed is opened only by the streaming entry, only among a run of executables, at most once,
// and never read; in a directory where they alternate, never.
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ListingRuns.h"
#include "TestSupport.h"
#include "Tools.h"

using namespace movratest;

namespace {

// Counts the opens and reads of files (not directories) in the watched directories.
class FileOpens {
public:
    FileOpens(const std::string& root, const std::vector<std::string>& dirs)
        : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        // The closes keep two opens of one file from being merged into one event.
        const uint32_t mask = IN_OPEN | IN_ACCESS | IN_CLOSE_NOWRITE;
        for (const std::string& d : dirs) {
            const int wd = inotify_add_watch(fd_, (root + (d.empty() ? "" : "/" + d)).c_str(), mask);
            if (wd >= 0) dirs_[wd] = d;
        }
        ok_ = fd_ >= 0 && dirs_.size() == dirs.size();
    }
    ~FileOpens() {
        if (fd_ >= 0) close(fd_);
    }
    FileOpens(const FileOpens&) = delete;
    FileOpens& operator=(const FileOpens&) = delete;
    bool ok() const { return ok_; }

    // Opens since the last call, by path relative to the root; the reads go to Reads.
    std::map<std::string, int> Take() {
        std::map<std::string, int> opens;
        reads_.clear();
        alignas(struct inotify_event) char buf[64 * (sizeof(struct inotify_event) + NAME_MAX + 1)];
        ssize_t n;
        while ((n = read(fd_, buf, sizeof buf)) > 0) {
            for (char* p = buf; p < buf + n;) {
                const auto* e = reinterpret_cast<const struct inotify_event*>(p);
                if (!(e->mask & IN_ISDIR) && e->len > 0 && (e->mask & (IN_OPEN | IN_ACCESS)) != 0) {
                    const std::string& d = dirs_[e->wd];
                    ++((e->mask & IN_OPEN) != 0 ? opens : reads_)[(d.empty() ? "" : d + "/") + e->name];
                }
                p += sizeof(struct inotify_event) + e->len;
            }
        }
        return opens;
    }
    // Files read (one or more reads in a row count once), as of the last Take.
    const std::map<std::string, int>& Reads() const { return reads_; }

private:
    int fd_;
    std::map<int, std::string> dirs_;
    std::map<std::string, int> reads_;
    bool ok_ = false;
};

struct OpenCase {
    const char* what;
    int hashId, toolId;
    bool withLog;
    bool opensFiles;
};

class Opens : public ::testing::TestWithParam<OpenCase> {};

TEST_P(Opens, EachSelectedFileOnceAndNothingForUnsupportedIdentifiers) {
    const OpenCase& c = GetParam();
    TempDir base;
    const std::string root = base.Dir("r");
    for (const char* f : {"a", "sub/b", "sub/deeper/c"}) base.File(std::string("r/") + f, f, 0755);
    for (const char* f : {"plain", "sub/doc"}) base.File(std::string("r/") + f, f, 0644);
    base.Symlink("r/ln", "a");
    FileOpens watch(root, {"", "sub", "sub/deeper"});
    ASSERT_TRUE(watch.ok()) << std::strerror(errno);

    const TableRun t = RunTable(W(root), c.withLog, c.hashId, c.toolId);
    EXPECT_EQ(t.records.size(), 3u);
    const std::map<std::string, int> all = {{"a", 1}, {"sub/b", 1}, {"sub/deeper/c", 1}};
    const std::map<std::string, int> none;
    const std::map<std::string, int>& want = c.opensFiles ? all : none;
    EXPECT_EQ(watch.Take(), want) << "table listing";

    char buf[256];
    DWORD cb = sizeof buf;
    GetFileHash(buf, cb, W(root + "/a").c_str(), c.hashId, c.toolId);
    const std::map<std::string, int> once = {{"a", 1}};
    EXPECT_EQ(watch.Take(), c.opensFiles ? once : none) << "file hash";

    if (c.toolId == HASH_TOOL_ID_CAPI && (c.hashId == HASH_ID_SHA256 || c.hashId == HASH_ID_SHA512)) {
        NMovraStreamOptions o = DefaultOptions();
        o.threads = 2;
        const StreamRun s = RunStream(root, o, c.hashId);
        EXPECT_EQ(s.records.size(), 3u);
        EXPECT_EQ(watch.Take(), want) << "stream";
    }
}

INSTANTIATE_TEST_SUITE_P(Identifiers, Opens,
                         ::testing::Values(OpenCase{"sha256", HASH_ID_SHA256, HASH_TOOL_ID_CAPI, false, true},
                                           OpenCase{"sha512 with a log", HASH_ID_SHA512, HASH_TOOL_ID_CAPI, true, true},
                                           OpenCase{"g122", HASH_ID_G122, HASH_TOOL_ID_CAPI, true, false},
                                           OpenCase{"other hash id", 99, 5, false, false},
                                           OpenCase{"unknown tool", HASH_ID_SHA256, 4, true, false}),
                         [](const ::testing::TestParamInfo<OpenCase>& i) { return std::to_string(i.index); });

// Among executables the stream opens files before their status is known: one without an
// execute bit is then opened, at most once, and closed unread.
TEST(Opens, AFileNotListedAmongExecutablesIsOpenedAtMostOnceAndNeverRead) {
    TempDir base;
    const std::string root = base.Dir("r");
    const int files = 100;
    const std::set<std::string> plain = MostlyExecutables(base, "r", "f", files).plain;
    FileOpens watch(root, {""});
    ASSERT_TRUE(watch.ok()) << std::strerror(errno);
    for (uint32_t threads : {1u, 2u, 0u}) {
        NMovraStreamOptions o = DefaultOptions();
        o.threads = threads;
        const StreamRun s = RunStream(root, o);
        EXPECT_EQ(s.rc, 0);
        EXPECT_EQ(s.records.size(), files - plain.size()) << threads;
        const std::map<std::string, int> opens = watch.Take();
        for (int i = 0; i < files; ++i) {
            const std::string name = "f" + std::to_string(i);
            const int opened = opens.count(name) != 0 ? opens.at(name) : 0;
            const bool read = watch.Reads().count(name) != 0;
            if (plain.count(name) != 0) {
                EXPECT_LE(opened, 1) << threads << " workers: " << name << " (not listed)";
                EXPECT_FALSE(read) << threads << " workers: " << name << " (not listed)";
            } else {
                EXPECT_EQ(opened, 1) << threads << " workers: " << name;
                EXPECT_TRUE(read) << threads << " workers: " << name;
            }
        }
    }
}

}  // namespace
