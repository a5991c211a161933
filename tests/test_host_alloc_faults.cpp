// A plugin host whose C library fails the n-th allocation of any thread (or, as when memory has
// run out, that one and every one after it), for every n a listing makes: the host must go on (no signal, no abort, not
// ld.so's status 127 for thread-local data it could not allocate), the call must answer success or an allocation
// failure, and every digest it hands over must be sha256sum's. The sweep itself runs in movra_allochost, which loads
// the library as a plugin host does, under the FailAlloc preload.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "ListingRuns.h"
#include "TestSupport.h"

using namespace movratest;

namespace {

// A few directories, a few executables (one read in several chunks), one file without an
// execute bit; and sha256sum's lines for the executables, relative to the root.
struct SmallTree {
    TempDir dir;
    std::string root, sums;
    SmallTree() {
        root = dir.Dir("tree");
        dir.File("tree/a", "#!/bin/sh\necho a\n", 0755);
        dir.File("tree/b", "b\n", 0700);
        dir.File("tree/plain", "not selected\n", 0644);
        for (int i = 0; i < 3; ++i) dir.File("tree/bin/x" + std::to_string(i), "x" + std::to_string(i), 0755);
        dir.File("tree/lib/sub/y", "y\n", 0711);
        dir.File("tree/lib/big", Repeat("0123456789abcdef", 300 * 1024 + 5), 0755);
        dir.File("tree/lib/empty", "", 0755);
        sums = dir / "sums";
        std::ofstream out(sums);
        for (const auto& [path, digest] : ReferenceDigests(root)) {
            struct stat st;
            if (stat((root + "/" + path).c_str(), &st) == 0 && (st.st_mode & 0111) != 0)
                out << digest << "  " << path << "\n";
        }
    }
};

struct SweepCase {
    const char* name;
    const char* run;   // the host's CASE
    const char* plan;  // every: the n-th allocation fails; onward: it and every one after it
    int rounds;        // each n that many times: which thread meets the failure varies
};

void PrintTo(const SweepCase& c, std::ostream* os) { *os << c.run << " " << c.plan; }

class HostAllocFaults : public testing::TestWithParam<SweepCase> {};

TEST_P(HostAllocFaults, EachAllocationOfTheCallFailsAndTheHostGoesOn) {
    if (kBuiltWithAddressSanitizer || kBuiltWithThreadSanitizer)
        GTEST_SKIP() << "the sanitizer's allocator cannot sit behind a preloaded malloc";
    const SweepCase& c = GetParam();
    SmallTree t;
    const bool emulated = UnderEmulator();
    const std::string env =
        std::string(emulated ? "QEMU_SET_ENV=LD_PRELOAD=" : "LD_PRELOAD=") + ShellQuote(MOVRA_FAILALLOC_PATH) + " ";
    const std::string runner = emulated ? std::string(MOVRA_EMULATOR) + " " : "";
    const int rounds = emulated ? 1 : c.rounds;
    std::string out;
    const int status =
        ShellStatus("cd / && " + env + runner + ShellQuote(MOVRA_ALLOCHOST_PATH) + " " + ShellQuote(MOVRA_LIB_PATH) +
                        " " + ShellQuote(t.root) + " " + ShellQuote(t.sums) + " " + c.run + " " + c.plan + " " +
                        std::to_string(rounds) + " 2>&1",
                    &out);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find(std::string(c.run) + ": "), std::string::npos) << out;
    if (status == 0) std::cout << out;  // the summary: runs, allocations, results
}

// What the sweep meets only where a thread's first touch of a thread-local variable is the one
// whose allocation fails holds for every run: no relocation of the library asks ld.so for
// thread-local data at run time (the dynamic models and TLS descriptors; initial-exec needs none).
TEST(HostAllocFaults, NoThreadLocalDataIsAllocatedForALibraryThread) {
    std::string out;
    ASSERT_EQ(ShellStatus(ShellQuote(MOVRA_READELF) + " -rW " + ShellQuote(MOVRA_LIB_PATH), &out), 0) << out;
    std::string dynamic;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        for (const char* kind : {"DTPMOD", "DTPOFF", "DTPREL", "TLSDESC", "__tls_get_addr"})
            if (line.find(kind) != std::string::npos) {
                dynamic += line + "\n";
                break;
            }
    EXPECT_EQ(dynamic, "") << "relocations for dynamic thread-local data in " << MOVRA_LIB_PATH;
}

INSTANTIATE_TEST_SUITE_P(Sweeps, HostAllocFaults,
                         testing::Values(SweepCase{"StreamOneThread", "stream:1", "every", 1},
                                         SweepCase{"StreamTwoThreads", "stream:2", "every", 3},
                                         SweepCase{"StreamFourThreads", "stream:4", "every", 2},
                                         // The default: three workers on 2 cores.
                                         SweepCase{"StreamAllThreads", "stream:0", "every", 2},
                                         SweepCase{"TableWithLog", "table", "every", 1},
                                         // Memory that stays out: the error paths' own allocations.
                                         SweepCase{"StreamTwoThreadsOutOfMemory", "stream:2", "onward", 1},
                                         SweepCase{"TableWithLogOutOfMemory", "table", "onward", 1}),
                         [](const testing::TestParamInfo<SweepCase>& p) { return std::string(p.param.name); });

}  // namespace
