// What the listing opens, seen by the kernel (inotify): each selected file once, nothing else,
// and nothing at all when the tool or the digest identifier is unsupported.
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ListingRuns.h"
#include "TestSupport.h"
#include "Tools.h"

using namespace movratest;

namespace {

// Counts the opens of files (not directories) in the watched directories.
class FileOpens {
public:
    FileOpens(const std::string& root, const std::vector<std::string>& dirs)
        : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        for (const std::string& d : dirs) {
            const int wd = inotify_add_watch(fd_, (root + (d.empty() ? "" : "/" + d)).c_str(), IN_OPEN);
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

    // Opens since the last call, by path relative to the root.
    std::map<std::string, int> Take() {
        std::map<std::string, int> opens;
        alignas(struct inotify_event) char buf[64 * (sizeof(struct inotify_event) + NAME_MAX + 1)];
        ssize_t n;
        while ((n = read(fd_, buf, sizeof buf)) > 0) {
            for (char* p = buf; p < buf + n;) {
                const auto* e = reinterpret_cast<const struct inotify_event*>(p);
                if (!(e->mask & IN_ISDIR) && e->len > 0) {
                    const std::string& d = dirs_[e->wd];
                    ++opens[(d.empty() ? "" : d + "/") + e->name];
                }
                p += sizeof(struct inotify_event) + e->len;
            }
        }
        return opens;
    }

private:
    int fd_;
    std::map<int, std::string> dirs_;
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

}  // namespace
