// The file hash on paths that open but cannot be read: a failure with the read's errno, never
// the digest of empty input or of a prefix.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "Tools.h"

using namespace movratest;

namespace {

// Hashes two paths that open but fail on read: a directory gives EISDIR, and /proc/self/mem gives
// EIO because address zero is not mapped. Each is tried with both digests, with and without a log,
// and must return 1 while the length and the whole buffer stay as they were.
TEST(FileHashReads, AFailedReadFailsWithItsErrnoAndLeavesTheBufferAlone) {
    TempDir dir;
    const struct {
        std::string path;
        int err;
    } cases[] = {{dir.path(), EISDIR}, {"/proc/self/mem", EIO}};
    for (const auto& c : cases) {
        for (int hashId : {HASH_ID_SHA256, HASH_ID_SHA512}) {
            for (bool withLog : {false, true}) {
                char buf[256];
                std::memset(buf, '#', sizeof buf);
                DWORD cb = 200;
                std::vector<LoggedMsg> msgs;
                NUnvLog log(RecordLog, NUnvLog::FlagsNoInsertPidTid, &msgs);
                errno = 0;
                const BOOL rc = withLog ? GetFileHash02(buf, cb, W(c.path).c_str(), hashId, HASH_TOOL_ID_CAPI, &log)
                                        : GetFileHash(buf, cb, W(c.path).c_str(), hashId, HASH_TOOL_ID_CAPI);
                // Copied before the expectations run, since their string building and library
                // calls could overwrite errno.
                const int err = errno;
                EXPECT_EQ(rc, 1) << c.path;
                EXPECT_EQ(err, c.err) << c.path;
                EXPECT_EQ(cb, 200u) << c.path;
                EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, '#')) << c.path;
                EXPECT_TRUE(msgs.empty()) << "the engine reports to the system log, the operation adds nothing";
            }
        }
    }
}

}  // namespace
