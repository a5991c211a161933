// movra when the C library's allocator fails (a preloaded malloc that returns NULL at the Nth
// allocation, or from it on), swept over a whole check run: every run ends with an exit status
// and, where it could not finish, "out of memory"; none aborts, crashes or says a file changed.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_cli_support.h"

using namespace clitest;

namespace {

struct Tree {
    TempDir dir;
    std::string root, baseline;
    Tree() {
        root = dir / "tree";
        for (int i = 0; i < 6; ++i) {
            dir.File("tree/x" + std::to_string(i), "#!/bin/sh\necho " + std::to_string(i) + "\n", 0755);
            dir.File("tree/sub/y" + std::to_string(i), std::string(static_cast<size_t>(i) * 5000, 'y'), 0755);
        }
        // Enough in one directory for a quick check to look at them on several threads.
        for (int i = 0; i < 20; ++i) dir.File("tree/many/z" + std::to_string(i), std::to_string(i), 0755);
        baseline = dir / "base.json";
        Shell(MovraCommand("list --format=json " + ShellQuote(root)) + " > " + ShellQuote(baseline));
    }
};

// movra check (with args before the baseline) under the failing allocator; env: its settings.
CliRun CheckFailing(const Tree& t, const std::string& env, const std::string& args) {
    TempDir io;
    CliRun r;
    r.rc = ShellStatus("cd / && timeout 30 env " + env + " LD_PRELOAD=" + ShellQuote(MOVRA_FAILALLOC_PATH) + " " +
                       MovraCommand("check " + args + ShellQuote(t.baseline) + " " + ShellQuote(t.root)) + " >" +
                       ShellQuote(io / "out") + " 2>" + ShellQuote(io / "err"));
    r.out = ReadFile(io / "out");
    r.err = ReadFile(io / "err");
    return r;
}

class CliOutOfMemory : public ::testing::TestWithParam<const char*> {};

TEST_P(CliOutOfMemory, ACheckRunOutOfMemoryAnywhereEndsWithAStatusAndNoWrongVerdict) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator is not the C library's";
#endif
    if (!Runner().empty()) GTEST_SKIP() << "under an emulator the preloaded allocator would serve it too";
    Tree t;
    const std::string count = t.dir / "count";
    const CliRun clean = CheckFailing(t, "MOVRA_FAIL_ALLOC_COUNT=" + ShellQuote(count), GetParam());
    ASSERT_EQ(clean.rc, 0) << clean.err;
    const long total = std::stol(ReadFile(count));
    ASSERT_GT(total, 100);
    std::string faults;
    int failedRuns = 0;
    // Each fifth allocation in the first thousand (start-up, arguments, libcrypto, the library's
    // load), then a spread over the rest; and from a point on, every allocation (from the
    // second: the first is the C++ runtime's reserve for throwing bad_alloc at all).
    std::vector<std::pair<long, bool>> points;
    for (long n = 1; n <= total; n += n < 1000 ? 5 : total / 150 + 1) points.emplace_back(n, false);
    for (long n = 2; n <= total; n += total / 40 + 1) points.emplace_back(n, true);
    for (const auto& [n, on] : points) {
        const CliRun r =
            CheckFailing(t, "MOVRA_FAIL_ALLOC=" + std::to_string(n) + (on ? " MOVRA_FAIL_ALLOC_ON=1" : ""), GetParam());
        const std::string at = "allocation " + std::to_string(n) + (on ? " on" : "") + ": ";
        failedRuns += r.rc != 0;
        if (r.rc > 128 || r.rc < 0 || r.rc == 124) {
            faults += at + "ended by a signal or hung (" + std::to_string(r.rc) + ") " + r.err.substr(0, 200) + "\n";
            continue;
        }
        // Only a file that could not be read for want of memory is ever named.
        for (const std::string& line : Split(r.out, '\n'))
            if (line.rfind("unreadable: ", 0) != 0 || line.find("(Cannot allocate memory)") == std::string::npos)
                faults += at + "said " + line + "\n";
        if (r.rc != 0 && r.rc != 8 && r.rc != 16) faults += at + "exit " + std::to_string(r.rc) + "\n";
        if (r.rc == 16 && r.err.find("movra: ") == std::string::npos) faults += at + "16 without a message\n";
    }
    EXPECT_EQ(faults, "");
    EXPECT_GT(failedRuns, 0) << "no allocation that failed made a difference";
}

// A plain check, and a quick one (movra's own walk, on several threads).
INSTANTIATE_TEST_SUITE_P(Cli, CliOutOfMemory, ::testing::Values("", "--quick "),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                             return std::string(*p.param ? "Quick" : "Plain");
                         });

}  // namespace
