// The library's own calls and data stay its own in a host that exports the same names.
#include <string>

#include <gtest/gtest.h>

#include "TestSupport.h"

using namespace movratest;

namespace {

TEST(OwnSymbols, AHostExportingTheSameNamesChangesNothing) {
    TempDir dir;
    const std::string file = dir.File("data", "the library's own hex\n", 0644);
    const std::string runner = std::string(MOVRA_EMULATOR) + " ";
    std::string out;
    ASSERT_EQ(ShellStatus(runner + ShellQuote(MOVRA_INTERPOSINGHOST_PATH) + " " + ShellQuote(MOVRA_LIB_PATH) + " " +
                              ShellQuote(file) + " 2>&1",
                          &out),
              0)
        << out;
    const std::string sum = ReferenceDigest("sha256sum", file);
    EXPECT_EQ(out, "table " + sum + "\nfd " + sum + "\nhost FnList untouched\ntable in the library's FnList\n");
}

}  // namespace
