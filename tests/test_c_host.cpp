// The C example host, compiled as C11 from MovraStream.h and MovraFdDigest.h: it hashes a file
// through its descriptor and lists a tree, and sha256sum agrees with every line.
#include <string>

#include <gtest/gtest.h>

#include "ListingRuns.h"
#include "TestSupport.h"

using namespace movratest;

namespace {

TEST(CHost, ListsATreeAndHashesAFileAsSha256sumDoes) {
    TempDir dir;
    const std::string root = dir.Dir("tree");
    const std::string top = dir.File("tree/top", "top\n", 0755);
    dir.File("tree/sub/one", "one\n", 0700);
    dir.File("tree/sub/deeper/two", "two\n", 0711);
    dir.File("tree/plain", "not listed\n", 0644);
    const std::string runner = UnderEmulator() ? std::string(MOVRA_EMULATOR) + " " : "";
    std::string out;
    ASSERT_EQ(
        ShellStatus(
            "cd / && " + runner + ShellQuote(MOVRA_C_HOST_PATH) + " " + ShellQuote(top) + " " + ShellQuote(root), &out),
        0)
        << out;
    const std::string prefix =
        std::string("libmovra from ") + MOVRA_LIB_PATH + "\n" + ReferenceDigest("sha256sum", top) + "  " + top + "\n";
    ASSERT_EQ(out.compare(0, prefix.size(), prefix), 0) << out;
    // The listing's lines, checked by sha256sum itself from the root.
    const std::string lines = out.substr(prefix.size());
    EXPECT_EQ(lines.substr(lines.rfind('\n', lines.size() - 2) + 1), "3 files\n");
    const std::string sums = lines.substr(0, lines.rfind('\n', lines.size() - 2) + 1);
    std::string check;
    EXPECT_EQ(ShellStatus(
                  "cd " + ShellQuote(root) + " && printf '%s' " + ShellQuote(sums) + " | sha256sum -c | LC_ALL=C sort",
                  &check),
              0)
        << check;
    EXPECT_EQ(check, "sub/deeper/two: OK\nsub/one: OK\ntop: OK\n");
}

// The one field the C host reads beyond the first record's: a capable file is named, a plain one not.
TEST(CHost, NamesAFileWithCapabilities) {
    TempDir dir;
    const std::string root = dir.Dir("tree");
    const std::string capable = dir.File("tree/capable", "c\n", 0755);
    dir.File("tree/plain", "p\n", 0755);
    std::string out;
    if (ShellStatus("setcap cap_setuid+ep " + ShellQuote(capable) + " 2>&1", &out) != 0)
        GTEST_SKIP() << "setcap cap_setuid+ep fails here (libcap2-bin, root, a file system with xattrs): " << out;
    const std::string runner = UnderEmulator() ? std::string(MOVRA_EMULATOR) + " " : "";
    ASSERT_EQ(ShellStatus("cd / && " + runner + ShellQuote(MOVRA_C_HOST_PATH) + " " + ShellQuote(capable) + " " +
                              ShellQuote(root) + " 2>&1 >/dev/null",
                          &out),
              0)
        << out;
    EXPECT_EQ(out, "warning: capable has file capabilities\n");
}

}  // namespace
