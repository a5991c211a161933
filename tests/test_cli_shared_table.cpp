// Under a container's seccomp profile movra lists exactly what it lists otherwise, in the same
// order, with the same warnings: where unshare is refused, the workers share the process's
// descriptor table; where the legacy fstat call is refused, the C library's own call serves.
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "test_cli_support.h"

using namespace clitest;

namespace {

// A tree that takes every way through a walk: a directory of executables (opened before they
// are selected), one of few, files of several reads, links, a loop, a FIFO, hostile names.
struct Tree {
    TempDir dir;
    std::string root;
    Tree() {
        root = dir / "tree";
        for (int i = 0; i < 120; ++i)
            dir.File("tree/bin/x" + std::to_string(i), "#!/bin/sh\necho " + std::to_string(i) + "\n",
                     i % 17 == 5 ? 0644 : 0755);
        for (int i = 0; i < 60; ++i)
            dir.File("tree/share/doc/d" + std::to_string(i), std::string(static_cast<size_t>(i) * 97, 'd'),
                     i % 9 == 0 ? 0700 : 0644);
        dir.File("tree/big", std::string(3 * 1024 * 1024 + 17, 'b'), 0755);
        dir.File("tree/empty", "", 0755);
        dir.File(std::string("tree/na\nme \xff\\") + "\xe2\x82\xac", "n", 0755);
        dir.File("tree/deep/a/b/c/d/e/f", "f", 0711);
        Shell("cd " + ShellQuote(root) + " && ln -s bin/x1 link && ln -s loop loop && mkfifo -m 0755 fifo");
    }
};

// movra ARGS ROOT; with refuse, in a child that it makes refuse a call ("" or why it cannot).
// skip: why that cannot be done here, else untouched.
CliRun ListIn(const Tree& t, const std::string& args, bool refuse, std::string* skip = nullptr,
              std::string (*refusal)() = RefuseUnshare) {
    TempDir io;
    const std::string cmd = "cd / && " + MovraCommand(args + " " + ShellQuote(t.root)) + " >" + ShellQuote(io / "out") +
                            " 2>" + ShellQuote(io / "err");
    CliRun r;
    if (!refuse) {
        r.rc = ShellStatus(cmd);
    } else {
        const ChildOutcome c = InChild([&]() -> std::string {
            const std::string why = refusal();
            if (!why.empty()) return "skip: " + why;
            return std::to_string(ShellStatus(cmd));
        });
        if (c.skipped || c.result.rfind("skip: ", 0) == 0) {
            *skip = c.skipped ? c.skipReason : c.result;
            return r;
        }
        r.rc = std::stoi(c.result);
    }
    r.out = ReadFile(io / "out");
    r.err = ReadFile(io / "err");
    return r;
}

TEST(CliSharedTable, WorkersThatShareTheProcesssTableListWhatWorkersWithTheirOwnList) {
    Tree t;
    for (const std::string args : {"list --format=json", "list --format=sum", "list --all --format=json"}) {
        std::string skip;
        const CliRun shared = ListIn(t, args + " -j 4", true, &skip);
        if (!skip.empty()) GTEST_SKIP() << skip;
        const CliRun own = ListIn(t, args + " -j 4", false);
        EXPECT_EQ(shared.rc, own.rc) << args;
        EXPECT_EQ(shared.out, own.out) << args;
        EXPECT_EQ(shared.err, own.err) << args;
        // And both are what one worker lists.
        const CliRun one = ListIn(t, args + " -j 1", false);
        EXPECT_EQ(one.rc, own.rc) << args;
        EXPECT_EQ(one.out, own.out) << args;
        EXPECT_EQ(one.err, own.err) << args;
        EXPECT_GT(Lines(own.out).size(), 100u) << args;
    }
}

// glibc's fstat is newfstatat; a profile may refuse the legacy call that it no longer makes.
std::string RefuseLegacyFstat() {
#ifdef SYS_fstat
    const std::string why = RefuseSystemCall(SYS_fstat);
    if (!why.empty()) return why;
    struct stat st;
    if (syscall(SYS_fstat, 0, &st) == 0 || errno != EPERM) return "the filter does not refuse fstat here";
    if (fstat(0, &st) != 0) return "the C library's fstat is the legacy call here";
    return "";
#else
    return "no legacy fstat call on this architecture";
#endif
}

TEST(CliSharedTable, ASandboxThatRefusesTheLegacyFstatCallChangesNothing) {
    Tree t;
    for (const std::string args : {"list --format=json -j 4", "list --all --format=sum -j 1"}) {
        std::string skip;
        const CliRun refused = ListIn(t, args, true, &skip, RefuseLegacyFstat);
        if (!skip.empty()) GTEST_SKIP() << skip;
        const CliRun plain = ListIn(t, args, false);
        EXPECT_EQ(refused.rc, plain.rc) << args;
        EXPECT_EQ(refused.out, plain.out) << args;
        EXPECT_EQ(refused.err, plain.err) << args;
        EXPECT_GT(Lines(plain.out).size(), 100u) << args;
    }
}

}  // namespace
