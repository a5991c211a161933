// The library's own calls and data stay its own in a host that exports the same names.
#include <set>
#include <sstream>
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

// No dynamic relocation of the library names a symbol it defines itself: every reference to its
// own functions and data is bound when it is linked, for every name, not only those above.
TEST(OwnSymbols, NoRelocationOfTheLibraryNamesItsOwnSymbol) {
    std::set<std::string> defined;
    std::istringstream nm(Shell(std::string(MOVRA_NM) + " -D --defined-only " + ShellQuote(MOVRA_LIB_PATH)));
    for (std::string address, type, name; nm >> address >> type >> name;)
        defined.insert(name.substr(0, name.find('@')));
    ASSERT_GT(defined.count("FnList"), 0u);
    std::istringstream rel(Shell(std::string(MOVRA_READELF) + " -rW " + ShellQuote(MOVRA_LIB_PATH)));
    std::string bound;
    for (std::string line; std::getline(rel, line);) {
        // "offset info type value name + addend": the symbol's name is the fifth field.
        std::istringstream fields(line);
        std::string offset, info, type, value, name;
        if (!(fields >> offset >> info >> type >> value >> name)) continue;
        if (defined.count(name.substr(0, name.find('@'))) != 0) bound += "\n  " + line;
    }
    EXPECT_TRUE(bound.empty()) << "resolved at load time, so a host's definition would win:" << bound;
}

}  // namespace
