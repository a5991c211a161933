// Where the system refuses workers a descriptor table of their own (a container's seccomp
// profile that refuses unshare), the workers share the process's table: movra then lists
// exactly what it lists otherwise, in the same order, with the same warnings.
#include <sys/stat.h>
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

// movra ARGS ROOT; with refuse, in a child that the system refuses unshare. skip: why that
// cannot be done here, else untouched.
CliRun ListIn(const Tree& t, const std::string& args, bool refuse, std::string* skip = nullptr) {
    TempDir io;
    const std::string cmd = "cd / && " + MovraCommand(args + " " + ShellQuote(t.root)) + " >" + ShellQuote(io / "out") +
                            " 2>" + ShellQuote(io / "err");
    CliRun r;
    if (!refuse) {
        r.rc = ShellStatus(cmd);
    } else {
        const ChildOutcome c = InChild([&]() -> std::string {
            const std::string why = RefuseUnshare();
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

}  // namespace
