// What movra list and check make of the streaming entry's results: a root the library cannot
// open (EPERM as much as any other errno) is named with its reason and never reads as a tree
// whose files were all removed; a file that cannot be read is a warning and "unreadable".
// The failures are real openat failures, made by a preloaded fixture.
#include <limits.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "MovraResult.h"
#include "test_cli_support.h"

using namespace clitest;

namespace {

// Runs movra with openat of failPath failing with err (LD_PRELOAD; for an emulated movra the
// emulator hands the preload to the program alone).
CliRun RunFailing(const std::string& args, const std::string& failPath, int err, const std::string& more = "") {
    TempDir io;
    const std::string preload = MOVRA_FAILOPENAT_PATH;
    std::string env = more + "MOVRA_FAIL_OPENAT=" + ShellQuote(failPath) +
                      " MOVRA_FAIL_OPENAT_ERRNO=" + std::to_string(err) + " " +
                      (Runner().empty() ? "LD_PRELOAD=" : "QEMU_SET_ENV=LD_PRELOAD=") + ShellQuote(preload) + " ";
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer runtime wants to come first; the fixture only passes openat on.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env += "ASAN_OPTIONS=" + ShellQuote(std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0") + " ";
#endif
    CliRun r;
    r.rc = ShellStatus("cd / && " + env + MovraCommand(args) + " >" + ShellQuote(io / "out") + " 2>" +
                       ShellQuote(io / "err"));
    r.out = ReadFile(io / "out");
    r.err = ReadFile(io / "err");
    return r;
}

struct Tree {
    TempDir dir;
    std::string root;
    std::string baseline;
    Tree() {
        dir.Dir("tree");
        char buf[PATH_MAX];
        root = realpath((dir / "tree").c_str(), buf);  // the path movra hands the library
        dir.File("tree/a", "alpha", 0755);
        dir.File("tree/sub/b", "bravo", 0700);
        const CliRun r = RunMovra("list --format=json " + ShellQuote(root));
        EXPECT_EQ(r.rc, 0) << r.err;
        baseline = dir.File("baseline.json", r.out);
        dir.File("baseline.sum", RunMovra("list --format=sum " + ShellQuote(root)).out);
    }
};

const int kRootErrnos[] = {EPERM, EACCES, EIO, ELOOP, EMFILE};

TEST(CliResults, ARootTheLibraryCannotOpenIsNamedWithItsReason) {
    Tree t;
    for (int err : kRootErrnos) {
        const std::string text = NMovraResultText(static_cast<DWORD>(err));
        const CliRun list = RunFailing("list " + ShellQuote(t.root), t.root, err);
        EXPECT_EQ(list.rc, 1) << text;
        EXPECT_EQ(list.out, "") << text;
        EXPECT_EQ(list.err, "movra: cannot list '" + t.root + "': " + text + "\n");

        const CliRun check = RunFailing("check " + ShellQuote(t.baseline), t.root, err);
        EXPECT_EQ(check.rc, 16) << text << ": nothing could be compared";
        EXPECT_EQ(check.out, "") << text << ": no file is removed because the root could not be read";
        EXPECT_EQ(check.err, "movra: cannot check '" + t.root + "': " + text + "\n");
    }
}

TEST(CliResults, AFileTheLibraryCannotOpenIsAWarningAndUnreadable) {
    Tree t;
    const CliRun list = RunFailing("list --format=sum " + ShellQuote(t.root), "a", EPERM);
    EXPECT_EQ(list.rc, 1);
    EXPECT_EQ(list.err, "movra: " + t.root + "/a: Operation not permitted\n");
    EXPECT_EQ(list.out, Sha256sum(t.root + "/sub/b") + "  sub/b\n");

    const CliRun check = RunFailing("check " + ShellQuote(t.baseline), "a", EPERM);
    EXPECT_EQ(check.rc, 8);
    EXPECT_EQ(check.out, "unreadable: a (Operation not permitted)\n");
}

// Every path of the baseline gets a verdict, counted in the summary and the exit bits: below a
// directory that cannot be opened, and below a root that opens but cannot be read.
TEST(CliResults, WhatLiesBelowADirectoryThatCannotBeWalkedIsUnreadable) {
    Tree t;
    CliRun check = RunFailing("check -q " + ShellQuote(t.baseline), "sub", EPERM);
    EXPECT_EQ(check.rc, 8);
    EXPECT_EQ(Lines(check.out),
              Lines("unreadable: sub/b (Operation not permitted)\nunreadable: sub (Operation not permitted)\n"));
    EXPECT_NE(check.err.find("movra: 2 unchanged, 0 added, 0 removed, 0 moved, 0 changed, 2 unreadable;"),
              std::string::npos)
        << check.err;

    check = RunFailing("check " + ShellQuote(t.baseline), "", 0, "MOVRA_FAIL_GETDENTS=1 ");
    EXPECT_EQ(check.rc, 8) << check.err;
    EXPECT_EQ(Lines(check.out), Lines("unreadable: a (Input/output error)\nunreadable: sub/b (Input/output error)\n"
                                      "unreadable: sub (Input/output error)\nunreadable: . (Input/output error)\n"));
    EXPECT_NE(check.err.find(" 0 removed, 0 moved, 0 changed, 4 unreadable;"), std::string::npos) << check.err;
}

// A baseline large enough to be read in parts is also hashed whole, for the summary: where that
// read fails, the summary gives no digest of what was read instead, and the check fails.
TEST(CliResults, ABaselineThatCannotBeReadWholeForItsDigestFailsTheCheck) {
    Tree t;
    // Parts are read from 4 MiB on: lines of long names that are not in the tree, beside the
    // tree's own.
    std::string big = ReadFile(t.dir / "baseline.sum");
    std::string name;
    for (int i = 0; i < 15; ++i) name += std::string(250, 'n') + "/";
    for (int i = 0; i < 2200; ++i) big += std::string(64, '0') + "  " + name + std::to_string(i) + "\n";
    const std::string baseline = t.dir.File("big.sum", big);
    const std::string args = "check -q " + ShellQuote(baseline) + " " + ShellQuote(t.root);

    const CliRun whole = RunFailing(args, "/never", ENOENT);
    EXPECT_EQ(whole.rc, 2) << whole.err;
    EXPECT_NE(whole.err.find(Sha256sum(baseline)), std::string::npos) << whole.err;

    const CliRun failing = RunFailing(args, "/never", ENOENT, "MOVRA_FAIL_PREAD=" + ShellQuote(baseline) + " ");
    EXPECT_EQ(failing.rc, 16);
    EXPECT_EQ(failing.err, "movra: cannot read baseline '" + baseline + "': Input/output error\n");
}

}  // namespace
