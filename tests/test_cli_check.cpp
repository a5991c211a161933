// movra check against baselines written by movra list: one case per kind of difference.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "test_cli_support.h"

using namespace clitest;

namespace {

struct CheckTree {
    TempDir dir;
    std::string root;
    CheckTree() {
        root = dir.Dir("tree");
        dir.File("tree/a", "alpha\n", 0755);
        dir.File("tree/doc", "not listed", 0644);
        dir.File("tree/sub/b", "bravo", 0711);
        dir.Symlink("tree/link", "a");
    }
    // Writes a baseline with movra list; returns its path.
    std::string Baseline(const std::string& listArgs) const {
        const std::string file = dir / "baseline";
        const CliRun r = RunMovra("list " + listArgs + " " + ShellQuote(root), "/", "");
        EXPECT_EQ(r.rc, 0) << r.err;
        Shell("printf '%s' " + ShellQuote(r.out) + " > " + ShellQuote(file));
        return file;
    }
};

struct CheckCase {
    const char* name;
    const char* listArgs;  // the baseline's format and options
    const char* change;    // shell commands run in the root after the baseline
    const char* out;       // check's stdout
    int rc;
};

class CliCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CliCheck, ReportsEachDifferenceAndItsBit) {
    const CheckCase& c = GetParam();
    CheckTree t;
    const std::string baseline = t.Baseline(c.listArgs);
    if (*c.change) Shell("cd " + ShellQuote(t.root) + " && " + c.change);
    // A json baseline names its root; a sum baseline is checked from the root.
    const bool json = std::string(c.listArgs).find("json") != std::string::npos;
    const CliRun r = RunMovra("check " + ShellQuote(baseline), json ? "/" : t.root);
    EXPECT_EQ(r.rc, c.rc) << r.err;
    EXPECT_EQ(Lines(r.out), Lines(c.out)) << r.out;
    if (c.rc == 0)
        EXPECT_EQ(r.err, "");
    else
        EXPECT_NE(r.err.find(" added, "), std::string::npos) << "a summary on stderr: " << r.err;
}

const char kJson[] = "--format=json";
const char kJsonLinks[] = "--format=json --links";
const char kSum[] = "--format=sum";

INSTANTIATE_TEST_SUITE_P(
    Cli, CliCheck,
    ::testing::Values(CheckCase{"UnchangedJson", kJsonLinks, "", "", 0}, CheckCase{"UnchangedSum", kSum, "", "", 0},
                      CheckCase{"UnchangedSha512Sum", "--format=sum --sha512", "", "", 0},
                      CheckCase{"UnchangedSha512Json", "--format=json --sha512", "", "", 0},
                      CheckCase{"AddedJson", kJson, "printf new > new && chmod 755 new", "added: new\n", 1},
                      CheckCase{"AddedSum", kSum, "printf new > sub/new && chmod 700 sub/new", "added: sub/new\n", 1},
                      CheckCase{"NewNonExecutableIsNotListed", kJson, "printf new > new", "", 0},
                      CheckCase{"RemovedJson", kJson, "rm sub/b", "removed: sub/b\n", 2},
                      CheckCase{"RemovedSum", kSum, "rm a", "removed: a\n", 2},
                      CheckCase{"NoLongerExecutableIsRemoved", kJson, "chmod 644 a", "removed: a\n", 2},
                      CheckCase{"ContentSameSize", kJson, "printf bravO > sub/b", "changed: sub/b (digest)\n", 4},
                      CheckCase{"ContentAndSize", kJson, "printf 'alpha!\\n' > a", "changed: a (digest, size)\n", 4},
                      CheckCase{"ContentSum", kSum, "printf 'alpha!\\n' > a", "changed: a (digest)\n", 4},
                      CheckCase{"Setuid", kJson, "chmod u+s a", "changed: a (mode)\n", 4},
                      CheckCase{"ModeSumDoesNotRecord", kSum, "chmod u+s a", "", 0},
                      CheckCase{"Owner", kJson, "chown nobody a", "changed: a (owner)\n", 4},
                      CheckCase{"Group", kJson, "chgrp nogroup sub/b", "changed: sub/b (group)\n", 4},
                      CheckCase{"LinkRetargeted", kJsonLinks, "ln -sfn sub/b link", "changed: link (target)\n", 4},
                      CheckCase{"LinkBecomesFile", kJsonLinks, "rm link && printf x > link && chmod 755 link",
                                "changed: link (type, mode)\n", 4},
                      CheckCase{"AddedRemovedChanged", kJson, "rm sub/b && printf c > c && chmod 755 c && chmod 700 a",
                                "added: c\nchanged: a (mode)\nremoved: sub/b\n", 7}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

TEST(CliCheckOptions, JsonBaselineKeepsItsWalkOptions) {
    CheckTree t;
    const std::string baseline = t.Baseline("--format=json --all --exclude sub");
    Shell("cd " + ShellQuote(t.root) + " && printf x > sub/new && chmod 755 sub/new && printf d > doc");
    const CliRun r = RunMovra("check " + ShellQuote(baseline));
    EXPECT_EQ(r.rc, 4) << r.err;
    EXPECT_EQ(r.out, "changed: doc (digest, size)\n") << "--all and --exclude came from the baseline";
    EXPECT_EQ(RunMovra("check --all " + ShellQuote(baseline)).rc, 64) << "walk options are the baseline's";
}

TEST(CliCheckOptions, DirectoryOperandOverridesTheRecordedRoot) {
    CheckTree t;
    const std::string baseline = t.Baseline("--format=json");
    Shell("cp -a " + ShellQuote(t.root) + " " + ShellQuote(t.dir / "copy") + " && rm " + ShellQuote(t.dir / "copy/a"));
    const CliRun r = RunMovra("check " + ShellQuote(baseline) + " " + ShellQuote(t.dir / "copy"));
    EXPECT_EQ(r.rc, 2) << r.err;
    EXPECT_EQ(r.out, "removed: a\n");
}

TEST(CliCheckOptions, SumBaselineTakesWalkOptionsFromTheCommandLine) {
    CheckTree t;
    const std::string baseline = t.Baseline("--format=sum --all");
    EXPECT_EQ(RunMovra("check --all " + ShellQuote(baseline), t.root).rc, 0);
    const CliRun r = RunMovra("check " + ShellQuote(baseline), t.root);
    EXPECT_EQ(r.rc, 2);
    EXPECT_EQ(r.out, "removed: doc\n");
}

// As nobody: a file the user cannot read, and a directory it cannot enter.
TEST(CliCheckUnreadable, SetsBitEightAndReportsNoFalseRemoval) {
    CheckTree t;
    t.dir.File("tree/sealed", "root only", 0711);
    t.dir.File("tree/locked/inside", "x", 0755);
    Shell("chmod 755 " + ShellQuote(t.root + "/sub/b"));
    const std::string baseline = t.Baseline("--format=json");
    Shell("chmod 700 " + ShellQuote(t.root + "/locked"));
    Shell("chmod 644 " + ShellQuote(baseline));
    const ChildOutcome run = AsNobody([&] {
        const CliRun r = RunMovra("check -q " + ShellQuote(baseline));
        return std::to_string(r.rc) + "|" + r.out + "|" + r.err;
    });
    if (run.skipped) GTEST_SKIP() << run.skipReason;
    EXPECT_EQ(run.result,
              "8|unreadable: sealed (Permission denied)\n|movra: 0 added, 0 removed, 0 changed, 1 unreadable\n");
}

TEST(CliCheckFailures, IncompleteCheckIsSixteen) {
    CheckTree t;
    const std::string baseline = t.Baseline("--format=json");
    Shell("cd " + ShellQuote(t.root) + " && printf x > new && chmod 755 new");
    EXPECT_EQ(ShellStatus(MovraCommand("check " + ShellQuote(baseline)) + " >/dev/full 2>/dev/null"), 16);
    EXPECT_EQ(ShellStatus(MovraCommand("check " + ShellQuote(baseline)) + " >&- 2>/dev/null"), 16);
    EXPECT_EQ(RunMovra("check " + ShellQuote(baseline) + " " + ShellQuote(t.dir / "gone")).rc, 16);

    t.dir.File("mixed", std::string(64, 'a') + "  x\n" + std::string(128, 'b') + "  y\n");
    CliRun r = RunMovra("check " + ShellQuote(t.dir / "mixed"), t.root);
    EXPECT_EQ(r.rc, 16);
    EXPECT_NE(r.err.find("line 2: a digest of another length"), std::string::npos) << r.err;
    t.dir.File("twice", std::string(64, 'a') + "  x\n" + std::string(64, 'b') + "  x\n");
    r = RunMovra("check " + ShellQuote(t.dir / "twice"), t.root);
    EXPECT_EQ(r.rc, 16);
    EXPECT_NE(r.err.find("line 2: 'x' appears twice"), std::string::npos) << r.err;
}

// A baseline line too long for the memory the process may have.
TEST(CliCheckFailures, OutOfMemoryIsAMessageNotAnAbort) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizers reserve more address space than the limit";
#endif
    if (!Runner().empty()) GTEST_SKIP() << "the emulator needs more address space than the limit";
    CheckTree t;
    const std::string big = t.dir / "big.json";
    Shell("{ printf '{\"path\":\"'; head -c 70000 /dev/zero | tr '\\0' a; } > " + ShellQuote(big) +
          " && truncate -s 300M " + ShellQuote(big));
    const std::string limited =
        "ulimit -v 200000 && " + MovraCommand("check " + ShellQuote(big) + " " + ShellQuote(t.root));
    std::string err;
    EXPECT_EQ(ShellStatus("(" + limited + ") 2>&1 >/dev/null", &err), 16);
    EXPECT_EQ(err, "movra: out of memory\n");
}

}  // namespace
