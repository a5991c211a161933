// The file hash reads in chunks of 32768 bytes until a read returns 0: seen through read(2)
// itself, which this test binary stands in for while it watches.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Interpose.h"
#include "TestSupport.h"
#include "Tools.h"

using namespace movratest;

namespace {

thread_local bool watching = false;
thread_local std::vector<ssize_t> counts;

}  // namespace

extern "C" ssize_t read(int fd, void* buf, size_t n) {
    static const auto next = NextSymbol<ssize_t (*)(int, void*, size_t)>("read");
    const ssize_t got = next(fd, buf, n);
    if (watching) counts.push_back(got);
    return got;
}

namespace {

TEST(FileHashChunks, AFileOfOneChunkAndOneByteMore) {
    TempDir dir;
    const struct {
        size_t size;
        std::vector<ssize_t> reads;
    } cases[] = {{32768, {32768, 0}}, {32769, {32768, 1, 0}}, {0, {0}}, {65536, {32768, 32768, 0}}};
    for (const auto& c : cases) {
        const std::string file = dir.File("f" + std::to_string(c.size), std::string(c.size, 'c'));
        char hex[64];
        DWORD cb = sizeof hex;
        counts.clear();
        watching = true;
        const BOOL rc = GetFileHash(hex, cb, W(file).c_str(), HASH_ID_SHA256, HASH_TOOL_ID_CAPI);
        watching = false;
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(std::string(hex, cb), ReferenceDigest("sha256sum", file));
        EXPECT_EQ(counts, c.reads) << c.size;
    }
}

}  // namespace
