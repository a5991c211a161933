// movra check against baselines written by movra list: one case per kind of difference.
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "test_cli_support.h"

using namespace clitest;

namespace {

// A fresh tree for one test: two executables in different directories, one plain file and one
// symbolic link. The expected lines in the tests are tied to these exact bytes, modes and names,
// so a change here must be carried into them. The temporary directory belongs to the struct, so
// paths built from it are of use only while the struct lives.
struct CheckTree {
    TempDir dir;
    std::string root;
    CheckTree() {
        root = dir.Dir("tree");
        // Six bytes, mode 0755: the source of "size 6", the digest prefix b6a98d9c and
        // "-rwxr-xr-x" in the expected lines.
        dir.File("tree/a", "alpha\n", 0755);
        // Without --all the walk passes over this file because it is not executable; tests with
        // --all rely on its ten bytes ("size 10 -> 1").
        dir.File("tree/doc", "not listed", 0644);
        // Mode 0711 gives other users no read permission, so a test that runs as nobody must open
        // this file up first.
        dir.File("tree/sub/b", "bravo", 0711);
        // The target is the relative text "a", and that text is what a changed target is reported
        // against.
        dir.Symlink("tree/link", "a");
    }
    // Writes a baseline with movra list; returns its path.
    std::string Baseline(const std::string& listArgs) const {
        // The baseline lies beside the tree, not in it, so the walk does not come across it. A
        // second call on the same object overwrites the first baseline.
        const std::string file = dir / "baseline";
        // Expects instead of asserts, because gtest's ASSERT macros cannot be used in a function
        // that returns a value. On failure the test goes on with whatever was printed.
        const CliRun r = RunMovra("list " + listArgs + " " + ShellQuote(root), "/", "");
        EXPECT_EQ(r.rc, 0) << r.err;
        // printf '%s' writes the captured text unchanged, with no newline added. A shell argument
        // cannot hold a NUL byte, so this route does not suit output made with list -z.
        Shell("printf '%s' " + ShellQuote(r.out) + " > " + ShellQuote(file));
        return file;
    }
};

// One row of the table below. The exit status is a sum of bits: 1 for added, 2 for removed, 4 for
// changed. A move counts as an addition plus a removal, hence 3, and one of each kind gives 1 + 2
// + 4 = 7.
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
    // The summary always, with the baseline's SHA-256 from coreutils.
    EXPECT_NE(r.err.find(" moved, "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("; baseline SHA-256 " + Sha256sum(baseline) + "\n"), std::string::npos) << r.err;
    if (!json) return;
    // Every change here moves a status time or the size, or is one the status shows itself.
    const CliRun quick = RunMovra("check --quick " + ShellQuote(baseline));
    EXPECT_EQ(quick.rc, c.rc) << quick.err;
    EXPECT_EQ(Lines(quick.out), Lines(c.out)) << quick.out;
    EXPECT_NE(quick.err.find(" trusted by status, not read; baseline SHA-256 "), std::string::npos) << quick.err;
}

// Named arrays with static storage, since CheckCase keeps bare pointers that are still read when
// the tests run.
const char kJson[] = "--format=json";
const char kJsonLinks[] = "--format=json --links";
const char kSum[] = "--format=sum";

INSTANTIATE_TEST_SUITE_P(
    Cli, CliCheck,
    ::testing::Values(
        CheckCase{"UnchangedJson", kJsonLinks, "", "", 0}, CheckCase{"UnchangedSum", kSum, "", "", 0},
        CheckCase{"UnchangedSha512Sum", "--format=sum --sha512", "", "", 0},
        CheckCase{"UnchangedSha512Json", "--format=json --sha512", "", "", 0},
        CheckCase{"AddedJson", kJson, "printf new > new && chmod 755 new", "added: new\n", 1},
        CheckCase{"AddedSum", kSum, "printf new > sub/new && chmod 700 sub/new", "added: sub/new\n", 1},
        CheckCase{"NewNonExecutableIsNotListed", kJson, "printf new > new", "", 0},
        CheckCase{"RemovedJson", kJson, "rm sub/b", "removed: sub/b\n", 2},
        CheckCase{"RemovedSum", kSum, "rm a", "removed: a\n", 2},
        CheckCase{"NoLongerExecutableIsChanged", kJson, "chmod 644 a", "changed: a (mode -rwxr-xr-x -> -rw-r--r--)\n",
                  4},
        CheckCase{"NoLongerExecutableSumIsCheckedByItsDigest", kSum, "chmod 644 a", "", 0},
        CheckCase{"NoLongerExecutableAndTamperedSum", kSum, "chmod 644 a && printf 'alpha!\\n' > a",
                  "changed: a (digest b6a98d9c\u2026 -> 46ccd0d5\u2026)\n", 4},
        CheckCase{"BecameADirectorySum", kSum, "rm a && mkdir a", "changed: a (mode ? -> drwxr-xr-x)\n", 4},
        CheckCase{"BecameADirectory", kJson, "rm a && mkdir a", "changed: a (mode -rwxr-xr-x -> drwxr-xr-x)\n", 4},
        CheckCase{"BecameAFifo", kJson, "rm a && mkfifo -m 755 a", "changed: a (mode -rwxr-xr-x -> prwxr-xr-x)\n", 4},
        CheckCase{"BecameALinkNotRecorded", kJson, "rm a && ln -s sub/b a",
                  "changed: a (mode -rwxr-xr-x -> lrwxrwxrwx, digest b6a98d9c\u2026 -> none, target none -> sub/b)\n",
                  4},
        CheckCase{"ContentSameSize", kJson, "printf bravO > sub/b",
                  "changed: sub/b (digest f144a690\u2026 -> f8144c7d\u2026)\n", 4},
        CheckCase{"ContentAndSize", kJson, "printf 'alpha!\\n' > a",
                  "changed: a (digest b6a98d9c\u2026 -> 46ccd0d5\u2026, size 6 -> 7)\n", 4},
        CheckCase{"ContentSum", kSum, "printf 'alpha!\\n' > a",
                  "changed: a (digest b6a98d9c\u2026 -> 46ccd0d5\u2026)\n", 4},
        CheckCase{"Setuid", kJson, "chmod u+s a", "changed: a (mode -rwxr-xr-x -> -rwsr-xr-x)\n", 4},
        CheckCase{"ModeSumDoesNotRecord", kSum, "chmod u+s a", "", 0},
        CheckCase{"Owner", kJson, "chown nobody a", "changed: a (owner 0 -> 65534)\n", 4},
        CheckCase{"Group", kJson, "chgrp nogroup sub/b", "changed: sub/b (group 0 -> 65534)\n", 4},
        CheckCase{"LinkRetargetedDefaultJson", kJson, "ln -sfn sub/b link", "changed: link (target a -> sub/b)\n", 4},
        CheckCase{"LinkNotRecorded", "--format=json --no-links", "ln -sfn sub/b link", "", 0},
        CheckCase{"LinkRetargeted", kJsonLinks, "ln -sfn sub/b link", "changed: link (target a -> sub/b)\n", 4},
        CheckCase{"LinkBecomesFile", kJsonLinks, "rm link && printf x > link && chmod 755 link",
                  "changed: link (mode lrwxrwxrwx -> -rwxr-xr-x, digest none -> 2d711642\u2026, target a -> none)\n",
                  4},
        CheckCase{"AddedRemovedChanged", kJson, "rm sub/b && printf c > c && chmod 755 c && chmod 700 a",
                  "added: c\nchanged: a (mode -rwxr-xr-x -> -rwx------)\nremoved: sub/b\n", 7},
        CheckCase{"RenamedAndChangedIsNoMove", kJson, "mv a .hidden && chmod u+s .hidden",
                  "added: .hidden\nremoved: a\n", 3},
        CheckCase{"RenamedIsAMove", kJson, "mv sub/b sub/.b", "moved: sub/b -> sub/.b\n", 3},
        CheckCase{"RenamedIsAMoveSum", kSum, "mv sub/b c", "moved: sub/b -> c\n", 3},
        CheckCase{"MovedAndChownedIsAMoveWithItsChange", kJson, "mv sub/b sub/z && chown nobody sub/z",
                  "moved: sub/b -> sub/z (owner 0 -> 65534)\n", 7},
        CheckCase{"DirectoryBecameALinkToACopy", kJsonLinks, "cp -a sub copy && rm -r sub && ln -s copy sub",
                  "added: copy\nadded: copy/b\nchanged: sub (mode drwxr-xr-x -> lrwxrwxrwx, target none -> copy)\n", 5},
        CheckCase{"DirectoryBecameALinkOutOfTheTree", kJsonLinks,
                  "cp -a sub ../elsewhere && rm -r sub && ln -s ../elsewhere sub",
                  "changed: sub (mode drwxr-xr-x -> lrwxrwxrwx, target none -> ../elsewhere)\n"
                  "unreadable: sub/b (sub is a link out of DIR)\n",
                  12},
        CheckCase{"CopyIsAnAddition", kJson, "cp -p sub/b c", "added: c\n", 1},
        CheckCase{"HardLinkKeptOutsideTheTree", kJson, "ln a ../kept", "changed: a (nlink 1 -> 2)\n", 4},
        CheckCase{"HardLinkInTheTree", kJson, "ln a sub/a", "added: sub/a\nchanged: a (nlink 1 -> 2)\n", 5},
        CheckCase{"HardLinkSumDoesNotRecord", kSum, "ln a ../kept", "", 0},
        CheckCase{"DirectoryMode", kJson, "chmod 777 sub", "changed: sub (mode drwxr-xr-x -> drwxrwxrwx)\n", 4},
        CheckCase{"DirectoryOwnerAndGroup", kJson, "chown nobody:nogroup sub",
                  "changed: sub (owner 0 -> 65534, group 0 -> 65534)\n", 4},
        CheckCase{"DirectoryModeWithTheFileThatCarriedIt", kJson, "rm sub/b && chmod 777 sub",
                  "changed: sub (mode drwxr-xr-x -> drwxrwxrwx)\nremoved: sub/b\n", 6},
        CheckCase{"RootDirectoryMode", kJson, "chmod 700 .", "changed: . (mode drwxr-xr-x -> drwx------)\n", 4},
        CheckCase{"DirectoryModeSumDoesNotRecord", kSum, "chmod 777 sub", "", 0}),
    [](const ::testing::TestParamInfo<CheckCase>& c) { return std::string(c.param.name); });

TEST(CliCheckOptions, JsonBaselineKeepsItsWalkOptions) {
    CheckTree t;
    const std::string baseline = t.Baseline("--format=json --all --exclude sub");
    // Two changes, one on each side of the recorded options: sub/new would be an addition if
    // --exclude were lost, and the edit of doc would go unseen if --all were lost.
    Shell("cd " + ShellQuote(t.root) + " && printf x > sub/new && chmod 755 sub/new && printf d > doc");
    const CliRun r = RunMovra("check " + ShellQuote(baseline));
    // Exactly 4: the excluded sub/new must not add bit 1.
    EXPECT_EQ(r.rc, 4) << r.err;
    EXPECT_EQ(r.out, "changed: doc (digest ce3161e4\u2026 -> 18ac3e73\u2026, size 10 -> 1)\n")
        << "--all and --exclude came from the baseline";
    // 64 is the usual status for wrong usage (EX_USAGE) and shares no bit with the findings, so a
    // caller can tell it from a difference.
    EXPECT_EQ(RunMovra("check --all " + ShellQuote(baseline)).rc, 64) << "walk options are the baseline's";
}

// A pattern that is not UTF-8 comes back from "exclude_hex" byte for byte; options that are not
// as list writes them are refused by their line.
TEST(CliCheckOptions, JsonBaselineKeepsPatternsThatAreNotUtf8) {
    CheckTree t;
    std::string baseline = t.Baseline("--format=json --exclude " + ShellQuote("\xff*"));
    ASSERT_NE(ReadFile(baseline).find("\"exclude_hex\":[\"ff2a\"]"), std::string::npos) << ReadFile(baseline);
    t.dir.File("tree/\xffnew", "x", 0755);
    t.dir.File("tree/\xfe", "y", 0755);
    CliRun r = RunMovra("check " + ShellQuote(baseline));
    EXPECT_EQ(r.rc, 1) << r.err;
    EXPECT_EQ(r.out, "added: \\xfe\n");
    const std::string text = ReadFile(baseline);
    for (const auto& [what, by] : std::vector<std::pair<std::string, std::string>>{
             {"\"all\":false", "\"all\":0"}, {"[\"ff2a\"]", "[\"f\"]"}, {"\"exclude_hex\":[", "\"exclude_hex\":[1,"}}) {
        std::string forged = text;
        forged.replace(forged.find(what), what.size(), by);
        baseline = t.dir.File("forged.json", forged);
        r = RunMovra("check " + ShellQuote(baseline));
        EXPECT_EQ(r.rc, 16) << by;
        EXPECT_EQ(r.err, "movra: cannot read baseline '" + baseline + "': line 1: malformed \"options\"\n") << by;
    }
}

TEST(CliCheckOptions, DirectoryOperandOverridesTheRecordedRoot) {
    CheckTree t;
    const std::string baseline = t.Baseline("--format=json");
    // cp -a keeps modes, owners and links, so the missing file is the only difference. The
    // recorded root still has its a, so a check that ignored the operand would find nothing and
    // return 0.
    Shell("cp -a " + ShellQuote(t.root) + " " + ShellQuote(t.dir / "copy") + " && rm " + ShellQuote(t.dir / "copy/a"));
    const CliRun r = RunMovra("check " + ShellQuote(baseline) + " " + ShellQuote(t.dir / "copy"));
    EXPECT_EQ(r.rc, 2) << r.err;
    EXPECT_EQ(r.out, "removed: a\n");
}

TEST(CliCheckOptions, SumBaselineTakesWalkOptionsFromTheCommandLine) {
    CheckTree t;
    const std::string baseline = t.Baseline("--format=sum --all");
    EXPECT_EQ(RunMovra("check --all " + ShellQuote(baseline), t.root).rc, 0);
    CliRun r = RunMovra("check " + ShellQuote(baseline), t.root);
    EXPECT_EQ(r.rc, 0) << "there, not selected without --all, and checked by its digest all the same";
    EXPECT_EQ(r.out, "");
    Shell("printf d > " + ShellQuote(t.root + "/doc"));
    r = RunMovra("check " + ShellQuote(baseline), t.root);
    EXPECT_EQ(r.rc, 4);
    EXPECT_EQ(r.out, "changed: doc (digest ce3161e4\u2026 -> 18ac3e73\u2026)\n");
}

// As nobody: a file the user cannot read, and a directory it cannot enter. Every path gets a
// verdict, the counts agree with the lines, and -q hides none of it.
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
    const std::string root = t.root;
    EXPECT_EQ(
        run.result,
        "12|unreadable: sealed (Permission denied)\nunreadable: locked (Permission denied)\n"
        "changed: locked (mode drwxr-xr-x -> drwx------)\nunreadable: locked/inside (Permission denied)\n|movra: " +
            root + "/locked: Permission denied\nmovra: " + root +
            "/sealed: Permission denied\nmovra: 5 unchanged, 0 added, 0 removed, 0 moved, 1 changed, 3 unreadable; "
            "baseline SHA-256 " +
            Sha256sum(baseline) + "\n");
}

TEST(CliCheckFailures, IncompleteCheckIsSixteen) {
    CheckTree t;
    const std::string baseline = t.Baseline("--format=json");
    // An addition gives check a line to print; without a finding there would be no output whose
    // loss could be noticed.
    Shell("cd " + ShellQuote(t.root) + " && printf x > new && chmod 755 new");
    // Writes to /dev/full fail with "no space left". The finding is then lost, and the status must
    // be 16 and not the 1 that the addition alone would give.
    EXPECT_EQ(ShellStatus(MovraCommand("check " + ShellQuote(baseline)) + " >/dev/full 2>/dev/null"), 16);
    // The same with standard output closed before check starts.
    EXPECT_EQ(ShellStatus(MovraCommand("check " + ShellQuote(baseline)) + " >&- 2>/dev/null"), 16);
    // A DIR that does not exist is a failed check, not a tree from which every file was removed.
    EXPECT_EQ(RunMovra("check " + ShellQuote(baseline) + " " + ShellQuote(t.dir / "gone")).rc, 16);

    // As sha256sum -c: a line of the other algorithm is skipped with a warning; --strict refuses it.
    t.dir.File("mixed", Sha256sum(t.root + "/a") + "  a\n" + std::string(128, 'b') + "  y\n");
    // The first line settles the algorithm as SHA-256, so the second, with 128 digits, is skipped.
    // Its path y is therefore not reported as removed, and the only findings are the two
    // executables that the file does not list.
    CliRun r = RunMovra("check " + ShellQuote(t.dir / "mixed"), t.root);
    EXPECT_EQ(r.rc, 1) << r.err;
    EXPECT_EQ(Lines(r.out), Lines("added: new\nadded: sub/b\n"));
    EXPECT_NE(r.err.find("line 2: a digest of another length than the first line's\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("movra: WARNING: 1 line is improperly formatted\n"), std::string::npos) << r.err;
    r = RunMovra("check --strict " + ShellQuote(t.dir / "mixed"), t.root);
    EXPECT_EQ(r.rc, 16);
    // The refusal comes before any finding is printed, so a reader of stdout does not get half a
    // result.
    EXPECT_EQ(r.out, "");
    // One path with two different digests cannot be satisfied, so the file is refused. The same
    // path with the same digest is only a warning, as the DuplicateLine case below shows.
    t.dir.File("twice", std::string(64, 'a') + "  x\n" + std::string(64, 'b') + "  x\n");
    r = RunMovra("check " + ShellQuote(t.dir / "twice"), t.root);
    EXPECT_EQ(r.rc, 16);
    EXPECT_NE(r.err.find("line 2: 'x' listed on line 1 with other content"), std::string::npos) << r.err;
}

// The baseline is read while the walk runs. One that comes late (a pipe slow to fill) gives the
// same findings, the same messages in the same order (what the baseline says before what the
// walk says) and the same status as the same baseline read from a file.
TEST(CliCheckFailures, ALateBaselineGivesTheSameVerdictsAndMessages) {
    for (const char* format : {"--format=sum", "--format=json"}) {
        CheckTree t;
        t.dir.File("tree/locked/inside", "x", 0755);
        const std::string baseline = t.Baseline(format);
        // The first record is kept so that it can be appended again word for word; an exact
        // repetition gives a warning and not a refusal.
        const std::string first = Split(ReadFile(baseline), '\n').at(0);
        const bool json = std::string(format) == "--format=json";
        // A path listed twice, and for sum a line sha256sum would skip.
        Shell("printf '%s\\n%s' " + ShellQuote(first) + " " + ShellQuote(json ? "" : "not a sum line\n") + " >> " +
              ShellQuote(baseline) + " && chmod 644 " + ShellQuote(baseline));
        // One change of each kind, plus a directory that nobody cannot enter. That last one makes
        // the walk print a message of its own, which is needed to compare its place with the
        // baseline's warnings.
        Shell("cd " + ShellQuote(t.root) + " && printf changed > a && rm sub/b && printf x > new && chmod 755 new" +
              " && chmod 700 locked");
        const ChildOutcome run = AsNobody([&] {
            TempDir io;
            Shell("chmod 777 " + ShellQuote(io.path()));
            // The baseline comes from standard input ("-"). --all is passed only for sum, because
            // with a json baseline it is a usage error.
            const std::string check = "check " + std::string(json ? "" : "--all ") + "- " + ShellQuote(t.root);
            // Runs one pipeline and packs status, stdout and stderr into one string, so that a
            // single comparison covers all three. The status of a pipeline is that of its last
            // command, here check and not the feed. Both runs may use the same two files, since
            // each redirection empties them first.
            const auto outcome = [&](const std::string& feed) {
                const int rc = ShellStatus(feed + " | " + MovraCommand(check) + " >" + ShellQuote(io / "out") + " 2>" +
                                           ShellQuote(io / "err"));
                return std::to_string(rc) + "|" + ReadFile(io / "out") + "|" + ReadFile(io / "err");
            };
            const std::string now = outcome("cat " + ShellQuote(baseline));
            // Half a second leaves the walk of this small tree time to finish before the first
            // byte of the baseline arrives.
            const std::string late = outcome("(sleep 0.5; cat " + ShellQuote(baseline) + ")");
            // The "differs" prefix is the signal to the code outside. A normal result begins with
            // the digits of the exit status, so the two cannot be confused.
            return now == late ? now : "differs:\n" + now + "\n---\n" + late;
        });
        if (run.skipped) GTEST_SKIP() << run.skipReason;
        // rfind with position 0 matches only at the very start, so it works as a prefix test.
        EXPECT_EQ(run.result.rfind("differs", 0), std::string::npos) << format << ": " << run.result;
        const size_t repeated = run.result.find("listed again");
        const size_t walked = run.result.find("/locked: Permission denied");
        EXPECT_NE(repeated, std::string::npos) << run.result;
        // Positions in the packed string stand for the order of output: the smaller one was
        // printed first.
        EXPECT_LT(repeated, walked) << "the baseline's warnings first: " << run.result;
        EXPECT_NE(run.result.find("changed: a (digest"), std::string::npos) << run.result;
        EXPECT_NE(run.result.find("removed: sub/b"), std::string::npos) << run.result;
    }
}

// A large baseline file is read in parts at once: what it says names the same lines, across the
// parts, as a baseline read line by line (most of this one is comments, so that it is large).
TEST(CliCheckFailures, ALargeBaselineNamesItsLinesAcrossParts) {
    CheckTree t;
    const std::string a = Sha256sum(t.root + "/a") + "  a\n";
    const std::string b = Sha256sum(t.root + "/sub/b") + "  sub/b\n";
    const std::string comment = "# " + std::string(60, '-') + "\n";
    std::string comments;
    for (int i = 0; i < 50000; ++i) comments += comment;  // 3.1 MB, 50000 lines
    const struct {
        std::string baseline;
        int rc;
        std::string said;  // on standard error, before the summary
    } cases[] = {
        {a + comments + "not a sum line\n" + comments + a + comments + b, 1,
         "line 50002: improperly formatted\nmovra: baseline 'B': line 100003: 'a' listed again (as on line 1)\n"},
        {a + comments + comments + b + comments + std::string(64, 'f') + "  a\n" + comments + "garbage\n", 16,
         "line 150003: 'a' listed on line 1 with other content\n"},
        // BSD lines first: a later part cannot know the form the untagged lines took before it.
        {"SHA256 (sub/b) = " + b.substr(0, 64) + "\n" + a + comments + comments + comments + a.substr(0, 65) + "a\n", 1,
         "line 150003: improperly formatted\n"},
    };
    // One core, as where the process has two or fewer: the parts read in order by one thread.
    cpu_set_t cores;
    CPU_ZERO(&cores);
    ASSERT_EQ(sched_getaffinity(0, sizeof cores, &cores), 0);
    int core = 0;
    while (!CPU_ISSET(core, &cores)) ++core;
    const std::string oneCore = "taskset -c " + std::to_string(core) + " ";
    for (const auto& c : cases) {
        const std::string file = t.dir.File("large.sum", c.baseline);
        const std::string args = "check -q --all " + ShellQuote(file) + " " + ShellQuote(t.root);
        const CliRun r = RunMovra(args);
        EXPECT_EQ(r.rc, c.rc) << r.err;
        const CliRun inOrder = RunMovra(args, "/", "", "", oneCore);
        EXPECT_EQ(inOrder.rc, r.rc);
        EXPECT_EQ(inOrder.out, r.out);
        EXPECT_EQ(inOrder.err, r.err);
        std::string said = c.said;
        for (size_t at; (at = said.find("'B'")) != std::string::npos;) said.replace(at, 3, "'" + file + "'");
        const std::string prefix =
            c.rc == 16 ? "movra: cannot read baseline '" + file + "': " : "movra: baseline '" + file + "': ";
        EXPECT_EQ(r.err.substr(0, prefix.size() + said.size()), prefix + said);
        // Its digest, taken apart from the parts, is the file's.
        if (c.rc != 16) {
            EXPECT_NE(r.err.find("; baseline SHA-256 " + Sha256sum(file) + "\n"), std::string::npos) << r.err;
        }
        // On standard input that was read from before: read from where it stands.
        t.dir.File("prefixed.sum", "not to be read\n" + c.baseline);
        const std::string check = MovraCommand("check -q --all - " + ShellQuote(t.root));
        const CliRun whole = RunMovra("check -q --all - " + ShellQuote(t.root), "/", "< " + ShellQuote(file));
        const std::string out = t.dir / "out", err = t.dir / "err";
        const int rc = ShellStatus("(read -r line; " + check + " >" + ShellQuote(out) + " 2>" + ShellQuote(err) +
                                   ") < " + ShellQuote(t.dir / "prefixed.sum"));
        EXPECT_EQ(rc, whole.rc);
        EXPECT_EQ(ReadFile(out), whole.out);
        EXPECT_EQ(ReadFile(err), whole.err);
    }
}

// The summary's SHA-256 is that of the baseline's bytes however they are read: from a file or a
// pipe, with the record that tells the algorithm first or megabytes in.
TEST(CliCheckFailures, TheSummaryDigestIsTheBaselineBytesDigestHoweverRead) {
    CheckTree t;
    const std::string a = Sha256sum(t.root + "/a") + "  a\n";
    std::string comments;
    for (int i = 0; i < 50000; ++i) comments += "# " + std::string(60, '-') + "\n";  // 3.1 MB
    // The single record is put alone, before, after and between the comments. The algorithm is
    // therefore known at the first line in two of the baselines and only after 3.1 MB in the other
    // two.
    for (const std::string& baseline : {a, a + comments, comments + a, comments + a + comments}) {
        const std::string file = t.dir.File("digest.sum", baseline);
        const std::string want = "; baseline SHA-256 " + Sha256sum(file) + "\n";
        const std::string check = "check -q --all --ignore-missing ";
        const CliRun fromFile = RunMovra(check + ShellQuote(file) + " " + ShellQuote(t.root));
        EXPECT_EQ(fromFile.rc, 1) << fromFile.err;  // the tree's other files are added
        EXPECT_NE(fromFile.err.find(want), std::string::npos) << baseline.size() << " " << fromFile.err;
        const std::string err = t.dir / "err";
        // Through a pipe the input cannot be read at several places at once or rewound, unlike the
        // file above. The pipeline's status is check's own, as the last command.
        const int rc = ShellStatus("cat " + ShellQuote(file) + " | " + MovraCommand(check + "- " + ShellQuote(t.root)) +
                                   " >/dev/null 2>" + ShellQuote(err));
        EXPECT_EQ(rc, 1);
        EXPECT_NE(ReadFile(err).find(want), std::string::npos) << baseline.size() << " " << ReadFile(err);
    }
}

// Paths listed again in every part of a baseline read in parts at once, and improper lines
// between them: each is told in the order of the lines, however the parts' threads meet.
TEST(CliCheckFailures, RepetitionsInEveryPartAreToldInLineOrder) {
    CheckTree t;
    std::string block;
    // 2000 records, x/0 to x/1999. Each digest is one hex digit repeated 64 times and depends only
    // on i, so a repeated block has the same content and leads to warnings, not to a refusal.
    for (int i = 0; i < 2000; ++i)
        block += std::string(64, "0123456789abcdef"[i % 16]) + "  x/" + std::to_string(i) + "\n";
    std::string comments;
    for (int i = 0; i < 50000; ++i) comments += "# " + std::string(60, '-') + "\n";  // 3.1 MB
    std::string baseline = Sha256sum(t.root + "/a") + "  a\n" + block;
    std::string said;
    size_t line = 2001;
    for (int k = 0; k < 3; ++k) {
        baseline += comments + "improper " + std::to_string(k) + "\n" + block;
        line += 50001;
        said += "movra: baseline 'B': line " + std::to_string(line) + ": improperly formatted\n";
        for (int i = 0; i < 2000; ++i)
            said += "movra: baseline 'B': line " + std::to_string(line + 1 + i) + ": 'x/" + std::to_string(i) +
                    "' listed again (as on line " + std::to_string(2 + i) + ")\n";
        line += 2000;
    }
    const std::string file = t.dir.File("parts.sum", baseline);
    for (size_t at; (at = said.find("'B'")) != std::string::npos;) said.replace(at, 3, "'" + file + "'");
    // How the threads meet may differ from run to run, so one correct order could be luck; three
    // runs make a wrong one likelier to show.
    for (int run = 0; run < 3; ++run) {
        // The x/ paths do not exist in the tree; --ignore-missing keeps them from being counted as
        // removed.
        const CliRun r = RunMovra("check -q --all --ignore-missing " + ShellQuote(file) + " " + ShellQuote(t.root));
        // 3 times 2001 messages, compared as one text, so that a missing, extra or swapped one is
        // noticed.
        EXPECT_EQ(r.err.substr(0, said.size()), said);
    }
}

// A hostile baseline: a line far longer than any record is refused by its number, without the
// memory to hold it (today a 300 MB line took gigabytes).
TEST(CliCheckFailures, OverlongLineIsRefusedByItsNumberInBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizers reserve more address space than the limit";
#endif
    if (!Runner().empty()) GTEST_SKIP() << "the emulator needs more address space than the limit";
    CheckTree t;
    const std::string good = t.Baseline("--format=json");
    for (const char* format : {"json", "sum"}) {
        const std::string big = t.dir / (std::string("big.") + format);
        const std::string start = std::string(format) == "json" ? "{\"path\":\"" : std::string(64, 'a') + "  ";
        Shell("{ cat " + ShellQuote(good) + "; printf '%s' " + ShellQuote(start) + "; } > " + ShellQuote(big) +
              " && truncate -s 300M " + ShellQuote(big));
        const std::string limited =
            "ulimit -v 200000 && " + MovraCommand("check " + ShellQuote(big) + " " + ShellQuote(t.root));
        std::string err;
        EXPECT_EQ(ShellStatus("(" + limited + ") 2>&1 >/dev/null", &err), 16) << format;
        const std::string number = std::to_string(Lines(ReadFile(good)).size() + 1);
        EXPECT_EQ(err, "movra: cannot read baseline '" + big + "': line " + number + ": longer than 4194304 bytes\n")
            << format;
    }
}

// The terminator is what -z says, never a guess: a long first NUL-terminated record used to make
// movra read the rest of a json baseline as one line.
TEST(CliCheckFailures, NulTerminatedBaselineIsReadAsTheOptionSays) {
    CheckTree t;
    const CliRun list = RunMovra("list -z --format=json " + ShellQuote(t.root));
    ASSERT_EQ(list.rc, 0) << list.err;
    // A first record longer than 64 KiB (a member check does not read), then the real ones.
    const nlohmann::json first = nlohmann::json::parse(list.out.substr(0, list.out.find('\0')));
    nlohmann::json padded = first;
    padded["pad"] = std::string(70000, 'p');
    const std::string file = t.dir.File("z.json", padded.dump() + '\0' + list.out.substr(list.out.find('\0') + 1));
    Shell("cd " + ShellQuote(t.root) + " && rm sub/b");
    CliRun r = RunMovra("check -z " + ShellQuote(file));
    EXPECT_EQ(r.rc, 2) << r.err;
    EXPECT_EQ(r.out, std::string("removed: sub/b") + '\0');
    r = RunMovra("check " + ShellQuote(file));
    EXPECT_EQ(r.rc, 16) << "without -z a NUL-terminated json baseline is malformed";
    EXPECT_NE(r.err.find("line 1: a NUL byte"), std::string::npos) << r.err;
    // And the other way round: -z on a newline baseline says what its lines end with.
    r = RunMovra("check -z " + ShellQuote(t.Baseline("--format=json")));
    EXPECT_EQ(r.rc, 16);
    EXPECT_NE(r.err.find("record 1: not a JSON object (its lines end with newlines: a baseline written without -z "
                         "is read without it)"),
              std::string::npos)
        << r.err;
}

}  // namespace

namespace {

// Sum files as coreutils' own tests and other tools write them, each read by sha256sum -c and by
// movra check in the same directory: both accept it, or both refuse it.
struct SumCase {
    const char* name;
    const char* content;  // D: f's digest, U: in upper case, R: the root
    const char* args;     // for both tools
    int movraRc;          // sha256sum: 0 when this is 0, else 1
    // An empty string is found in any text, so cases that leave it empty make no demand on the
    // messages.
    const char* err;      // part of movra's stderr
};

class CliSumFiles : public ::testing::TestWithParam<SumCase> {};

std::string SumCaseName(const ::testing::TestParamInfo<SumCase>& c) { return c.param.name; }

TEST_P(CliSumFiles, ReadAsSha256sumReadsThem) {
    const SumCase& c = GetParam();
    TempDir d;
    const std::string root = d.Dir("tree");
    d.File("tree/f", "hello\n", 0755);
    d.File("tree/plain", "not executable\n", 0644);
    std::string digest = Sha256sum(root + "/f"), upper = digest, content;
    // toupper is defined only for values of unsigned char and EOF, hence the cast before the call.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // Expands the placeholders one character at a time, so "D  R/f" becomes the digest, two blanks
    // and the absolute path of f. Each capital D, U or R is replaced wherever it stands, so a new
    // case cannot use these letters literally, for instance in a tag such as MD5.
    for (const char* p = c.content; *p; ++p)
        content += *p == 'D' ? digest : *p == 'U' ? upper : *p == 'R' ? root : std::string(1, *p);
    const std::string sums = d.File("sums", content);
    // sha256sum -c reads the same file with the same options in the same directory, so the
    // expectation is checked against the real tool and not only against the table.
    const int reference = ShellStatus("cd " + ShellQuote(root) + " && sha256sum -c " + c.args + " " + ShellQuote(sums) +
                                      " >/dev/null 2>&1");
    const CliRun r = RunMovra("check " + std::string(c.args) + " " + ShellQuote(sums), root);
    // sha256sum has just one failure status, while movra tells the reasons apart: 2, 4 and 16 in
    // the table all correspond to its 1.
    EXPECT_EQ(reference, c.movraRc == 0 ? 0 : 1) << "sha256sum -c";
    EXPECT_EQ(r.rc, c.movraRc) << r.out << r.err;
    if (c.movraRc == 0) {
        EXPECT_EQ(r.out, "");
    }
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cli, CliSumFiles,
    ::testing::Values(SumCase{"Plain", "D  f\n", "", 0, " 0 changed"}, SumCase{"FromFind", "D  ./f\n", "", 0, ""},
                      SumCase{"DotsAndSlashes", "D  .//./f\n", "", 0, ""}, SumCase{"Binary", "D *f\n", "", 0, ""},
                      SumCase{"Crlf", "D  f\r\n", "", 0, ""}, SumCase{"BsdTag", "SHA256 (f) = D\n", "", 0, ""},
                      SumCase{"OpensslTag", "SHA256(f)= D\n", "", 0, ""}, SumCase{"UpperCase", "U  f\n", "", 0, ""},
                      SumCase{"LeadingBlanks", " \tD  f\n", "", 0, ""}, SumCase{"NoNewlineAtEnd", "D  f", "", 0, ""},
                      SumCase{"CommentsAndEmptyLines", "# made by hand\n\nD  f\n", "", 0, ""},
                      SumCase{"JunkLine", "junk\nD  f\n", "", 0, "line 1: improperly formatted"},
                      SumCase{"JunkLineStrict", "junk\nD  f\n", "--strict", 16, "(--strict)"},
                      SumCase{"DuplicateLine", "D  f\nD  f\n", "", 0, "line 2: 'f' listed again"},
                      SumCase{"Empty", "", "", 16, "no properly formatted line"},
                      SumCase{"OnlyJunk", "junk\n", "", 16, "no properly formatted line"},
                      SumCase{"AbsoluteBelowDir", "D  R/f\n", "", 0, ""},
                      SumCase{"AbsoluteOutsideDir", "D  /etc/passwd\n", "", 16, "'/etc/passwd' is not below DIR"},
                      SumCase{"WrongDigest", "0000000000000000000000000000000000000000000000000000000000000000  f\n",
                              "", 4, "1 changed"},
                      SumCase{"Missing", "D  f\nD  gone\n", "", 2, "1 removed"},
                      SumCase{"IgnoreMissing", "D  f\nD  gone\n", "--ignore-missing", 0, "0 removed"},
                      SumCase{"IgnoreMissingNothingVerified", "D  gone\n", "--ignore-missing", 16,
                              "no file was verified"}),
    SumCaseName);

// After BSD lines, the first untagged line with a name says whether they are "D NAME" ones.
INSTANTIATE_TEST_SUITE_P(BsdFirst, CliSumFiles,
                         ::testing::Values(SumCase{"ThenNoName", "SHA256 (f) = D\nD \nD  f\n", "", 0,
                                                   "line 2: improperly formatted"},
                                           SumCase{"ThenMixedForms", "SHA256 (f) = D\nD  f\nD plain\n", "", 0,
                                                   "line 3: improperly formatted"}),
                         SumCaseName);

TEST(CliSumFileOptions, ListedOnlyVerifiesTheListedPathsWhateverTheirMode) {
    TempDir d;
    const std::string root = d.Dir("tree");
    d.File("tree/f", "hello\n", 0755);
    d.File("tree/plain", "not executable\n", 0644);
    // An executable that the baseline lacks: a plain check would report it as added, so the 0
    // below shows that --listed-only does not look for additions.
    d.File("tree/new", "not in the baseline\n", 0755);
    // Written by sha256sum itself. It lists plain, which is not executable and which a check
    // without --listed-only or --all would not select.
    const std::string sums = d.File("sums", Shell("cd " + ShellQuote(root) + " && sha256sum f plain"));
    EXPECT_EQ(ShellStatus("cd " + ShellQuote(root) + " && sha256sum -c --quiet " + ShellQuote(sums)), 0);
    CliRun r = RunMovra("check --listed-only " + ShellQuote(sums), root);
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    Shell("printf changed > " + ShellQuote(root + "/plain"));
    r = RunMovra("check --listed-only " + ShellQuote(sums), root);
    EXPECT_EQ(r.rc, 4) << r.err;
    // The file has been overwritten by now, so the old digest can only be taken from the baseline;
    // the new one is computed afresh. Both are cut to the eight digits that check shows.
    EXPECT_EQ(r.out, "changed: plain (digest " + Shell("grep plain " + ShellQuote(sums)).substr(0, 8) + "\u2026 -> " +
                         Sha256sum(root + "/plain").substr(0, 8) + "\u2026)\n");
}

// Several sum files, as sha256sum -c takes them: one baseline of all their lines.
TEST(CliSumFileOptions, SeveralSumFilesAreOneBaseline) {
    TempDir d;
    const std::string root = d.Dir("tree");
    d.File("tree/f", "hello\n", 0755);
    d.File("tree/g", "world\n", 0755);
    d.File("tree/plain", "not executable\n", 0644);
    const std::string a = d.File("a.sum", Shell("cd " + ShellQuote(root) + " && sha256sum f"));
    const std::string b = d.File("b.sum", Shell("cd " + ShellQuote(root) + " && sha256sum g plain f"));
    ASSERT_EQ(ShellStatus("cd " + ShellQuote(root) + " && sha256sum -c --quiet " + ShellQuote(a) + " " + ShellQuote(b)),
              0);
    CliRun r = RunMovra("check " + ShellQuote(a) + " " + ShellQuote(b), root);
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("'f' is listed in an earlier baseline too"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("movra: 3 unchanged, 0 added,"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("; baselines SHA-256 " + Sha256sum(a) + ", " + Sha256sum(b) + "\n"), std::string::npos)
        << r.err;
    r = RunMovra("check --format=json " + ShellQuote(a) + " " + ShellQuote(b) + " " + ShellQuote(root));
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(nlohmann::json::parse(r.out).at("baseline_sha256"), nlohmann::json({Sha256sum(a), Sha256sum(b)}));
    EXPECT_EQ(RunMovra("check " + ShellQuote(a), root).out, "added: g\n") << "one alone is one baseline";

    Shell("printf tampered > " + ShellQuote(root + "/plain"));
    r = RunMovra("check " + ShellQuote(a) + " " + ShellQuote(b) + " " + ShellQuote(root));
    EXPECT_EQ(r.rc, 4) << r.err;
    EXPECT_EQ(r.out.substr(0, 23), "changed: plain (digest ") << r.out;

    const std::string other = d.File("c.sum", std::string(64, '0') + "  f\n");
    r = RunMovra("check " + ShellQuote(a) + " " + ShellQuote(other), root);
    EXPECT_EQ(r.rc, 16);
    EXPECT_NE(r.err.find("'f' is listed with other content in an earlier baseline"), std::string::npos) << r.err;
    const std::string json = d.File("b.json", RunMovra("list --format=json " + ShellQuote(root)).out);
    r = RunMovra("check " + ShellQuote(json) + " " + ShellQuote(a) + " " + ShellQuote(root));
    EXPECT_EQ(r.rc, 16);
    EXPECT_NE(r.err.find("several baselines are sum files"), std::string::npos) << r.err;
}

TEST(CliSumFileOptions, MovrasTextFormatIsRefusedWithAHint) {
    TempDir d;
    const std::string root = d.Dir("tree");
    d.File("tree/f", "hello\n", 0755);
    // Without --format, list writes its text format, made for people to read. check has to
    // recognise it and name the formats it accepts, not merely call the lines improper.
    const std::string text = d.File("text", RunMovra("list " + ShellQuote(root)).out);
    const CliRun r = RunMovra("check " + ShellQuote(text), root);
    EXPECT_EQ(r.rc, 16);
    EXPECT_NE(r.err.find("movra's text format; write a baseline with movra list --format=sum or --format=json"),
              std::string::npos)
        << r.err;
}

}  // namespace

namespace {

// A copy of a real binary given file capabilities with setcap(8): check names them, in the
// words getcap(8) uses ('+' where newer getcap writes '=').
struct CapCase {
    const char* setcap;
    const char* shown;
};

class CliCapability : public ::testing::TestWithParam<CapCase> {};

TEST_P(CliCapability, ChangedCapabilityIsReported) {
    TempDir d;
    const std::string root = d.Dir("tree");
    Shell("cp /bin/true " + ShellQuote(root + "/true"));
    const CliRun list = RunMovra("list --format=json " + ShellQuote(root));
    ASSERT_EQ(list.rc, 0) << list.err;
    const std::string baseline = d.File("b.json", list.out);
    std::string why;
    if (ShellStatus("setcap " + ShellQuote(GetParam().setcap) + " " + ShellQuote(root + "/true") + " 2>&1", &why) != 0)
        GTEST_SKIP() << "setcap: " << why;
    std::string getcap = Shell("getcap " + ShellQuote(root + "/true"));
    getcap = getcap.substr(getcap.find(' ') + 1);
    for (char& c : getcap)
        if (c == '=') c = '+';
    EXPECT_EQ(getcap, std::string(GetParam().shown) + "\n") << "the reference";

    CliRun r = RunMovra("check " + ShellQuote(baseline));
    EXPECT_EQ(r.rc, 4) << r.err;
    EXPECT_EQ(r.out, std::string("changed: true (capability none -> ") + GetParam().shown + ")\n");
    r = RunMovra("check --quick " + ShellQuote(baseline));
    EXPECT_EQ(r.rc, 4) << r.err;
    EXPECT_EQ(r.out, std::string("changed: true (capability none -> ") + GetParam().shown + ")\n");
    r = RunMovra("check --format=json " + ShellQuote(baseline));
    const nlohmann::json finding = nlohmann::json::parse(r.out.substr(0, r.out.find('\n')));
    EXPECT_EQ(finding.at("capability").at("new"), GetParam().shown);
    EXPECT_TRUE(finding.at("capability").at("old").is_null());
    // Read as well where check looks the file up itself: listed only, or no longer selected.
    r = RunMovra("check --listed-only " + ShellQuote(baseline));
    EXPECT_EQ(r.rc, 4) << r.err;
    EXPECT_EQ(r.out, std::string("changed: true (capability none -> ") + GetParam().shown + ")\n");
    Shell("chmod a-x " + ShellQuote(root + "/true"));
    r = RunMovra("check " + ShellQuote(baseline));
    EXPECT_EQ(r.out, std::string("changed: true (mode -rwxr-xr-x -> -rw-r--r--, capability none -> ") +
                         GetParam().shown + ")\n");
    Shell("chmod a+x " + ShellQuote(root + "/true"));
    // Moved as well: the move carries the change, and its exit bit.
    Shell("mv " + ShellQuote(root + "/true") + " " + ShellQuote(root + "/moved"));
    r = RunMovra("check " + ShellQuote(baseline));
    EXPECT_EQ(r.rc, 7) << r.err;
    EXPECT_EQ(r.out, std::string("moved: true -> moved (capability none -> ") + GetParam().shown + ")\n");
    Shell("mv " + ShellQuote(root + "/moved") + " " + ShellQuote(root + "/true"));

    // A baseline that has the capability sees it dropped.
    const std::string withCap = d.File("c.json", RunMovra("list --format=json " + ShellQuote(root)).out);
    EXPECT_NE(ReadFile(withCap).find(std::string("\"capability\":\"") + GetParam().shown + "\""), std::string::npos);
    r = RunMovra("check --quick " + ShellQuote(withCap));
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, "") << "the capability trusted with the content, as recorded";
    EXPECT_NE(r.err.find("; 1 trusted by status, not read;"), std::string::npos) << r.err;
    Shell("setcap -r " + ShellQuote(root + "/true"));
    for (const char* args : {"", "--quick "}) {
        r = RunMovra(std::string("check ") + args + ShellQuote(withCap));
        EXPECT_EQ(r.rc, 4) << args << r.err;
        EXPECT_EQ(r.out, std::string("changed: true (capability ") + GetParam().shown + " -> none)\n") << args;
    }
    EXPECT_NE(r.err.find("; 0 trusted by status, not read;"), std::string::npos) << r.err;
}

// A single capability, a list of two, and one with the inheritable flag as well, to cover the
// parts of the notation.
INSTANTIATE_TEST_SUITE_P(Cli, CliCapability,
                         ::testing::Values(CapCase{"cap_setuid+ep", "cap_setuid+ep"},
                                           CapCase{"cap_setuid,cap_net_raw+p", "cap_setuid,cap_net_raw+p"},
                                           CapCase{"cap_net_bind_service+eip", "cap_net_bind_service+eip"}));

}  // namespace

namespace {

// --status as in sha256sum: the exit status alone; failures are still named.
TEST(CliCheckOptions, StatusPrintsNothingButFailures) {
    CheckTree t;
    const std::string baseline = t.Baseline("--format=json");
    Shell("cd " + ShellQuote(t.root) + " && rm sub/b && printf x > new && chmod 755 new");
    for (const char* args : {"--status", "-q --status"}) {  // sha256sum -c takes both together
        const CliRun r = RunMovra("check " + std::string(args) + " " + ShellQuote(baseline));
        EXPECT_EQ(r.rc, 3) << args << ": " << r.err;
        EXPECT_EQ(r.out, "") << args;
        EXPECT_EQ(r.err, "") << args;
    }
    EXPECT_EQ(RunMovra("check --status --verbose " + ShellQuote(baseline)).rc, 64);
    CliRun r;
    r = RunMovra("check --status " + ShellQuote(t.dir / "gone.json"));
    EXPECT_EQ(r.rc, 16);
    EXPECT_NE(r.err.find("cannot read baseline"), std::string::npos) << r.err;
}

// One JSON object per finding with old and new values, a summary last; read with nlohmann-json.
TEST(CliCheckOptions, JsonFindingsCarryOldAndNewValues) {
    CheckTree t;
    const std::string baseline = t.Baseline("--format=json");
    Shell("cd " + ShellQuote(t.root) +
          " && chmod 4755 a && printf 'alpha!\\n' > a && mv sub/b sub/c && chgrp nogroup sub/c");
    const CliRun r = RunMovra("check --format=json " + ShellQuote(baseline));
    EXPECT_EQ(r.rc, 7) << r.err;
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> lines = Split(r.out, '\n');
    ASSERT_EQ(lines.size(), 3u) << r.out;
    std::map<std::string, nlohmann::json> byKind;
    for (const std::string& line : lines) byKind[nlohmann::json::parse(line).at("kind")] = nlohmann::json::parse(line);
    const nlohmann::json& changed = byKind.at("changed");
    EXPECT_EQ(changed.at("path"), "a");
    EXPECT_EQ(changed.at("mode"), nlohmann::json({{"old", 0100755}, {"new", 0104755}}));
    EXPECT_EQ(changed.at("size"), nlohmann::json({{"old", 6}, {"new", 7}}));
    EXPECT_EQ(changed.at("digest").at("new"), Sha256sum(t.root + "/a"));
    EXPECT_EQ(byKind.at("moved"),
              nlohmann::json(
                  {{"kind", "moved"}, {"path", "sub/c"}, {"from", "sub/b"}, {"group", {{"old", 0}, {"new", 65534}}}}));
    const nlohmann::json& summary = byKind.at("summary");
    EXPECT_EQ(nlohmann::json::parse(lines.back()), summary) << "the summary comes last";
    EXPECT_EQ(summary.at("changed"), 2) << "the move changed as well";
    EXPECT_EQ(summary.at("moved"), 1);
    EXPECT_EQ(summary.at("status"), 7);
    EXPECT_EQ(summary.at("baseline_sha256"), Sha256sum(baseline));
}

}  // namespace

namespace {

// As a user without CAP_DAC_OVERRIDE: a file it cannot read still shows its status, and a
// change of mode and owner is reported beside the failure to read it.
TEST(CliCheckUnreadable, WhatTheStatusShowsIsStillCompared) {
    CheckTree t;
    Shell("chmod 755 " + ShellQuote(t.root + "/sub/b"));
    const std::string baseline = t.Baseline("--format=json");
    Shell("chmod 644 " + ShellQuote(baseline) + " && chown 1000 " + ShellQuote(t.root + "/a") + " && chmod 4711 " +
          ShellQuote(t.root + "/a"));
    const ChildOutcome run = AsNobody([&] {
        const CliRun r = RunMovra("check -q " + ShellQuote(baseline));
        return std::to_string(r.rc) + "|" + r.out;
    });
    if (run.skipped) GTEST_SKIP() << run.skipReason;
    EXPECT_EQ(run.result,
              "12|unreadable: a (Permission denied)\nchanged: a (mode -rwxr-xr-x -> -rws--x--x, owner 0 -> 1000)\n");
    // A rule that compares the content alone leaves the failure to read it, counted once.
    const std::string rules = t.dir.File("rules", "a content\n");
    const ChildOutcome ruled = AsNobody([&] {
        const CliRun r = RunMovra("check -q --rules " + ShellQuote(rules) + " " + ShellQuote(baseline));
        return std::to_string(r.rc) + "|" + r.out + "|" + r.err.substr(r.err.rfind("movra: "));
    });
    EXPECT_EQ(ruled.result.substr(0, ruled.result.find("; baseline")),
              "8|unreadable: a (Permission denied)\n|movra: 4 unchanged, 0 added, 0 removed, 0 moved, 0 changed, 1 "
              "unreadable");
}

// A sum file made by sha256sum through a linked directory (/bin on Debian): the link is
// followed as sha256sum -c follows it while it stays below DIR; one that leaves DIR is named.
struct LinkCase {
    const char* name;
    const char* link;  // bin's target; R: the root
    int rc;            // check --listed-only's
    const char* out;
};

class CliCheckLinkedDirectory : public ::testing::TestWithParam<LinkCase> {};

TEST_P(CliCheckLinkedDirectory, IsFollowedBelowDirAndNamedWhenItLeaves) {
    const LinkCase& c = GetParam();
    TempDir d;
    const std::string root = d.Dir("tree");
    d.File("tree/usr/bin/ls", "ls\n", 0755);
    d.File("outside/bin/ls", "another ls\n", 0755);
    std::string link;
    for (const char* p = c.link; *p; ++p) link += *p == 'R' ? root : std::string(1, *p);
    d.Symlink("tree/bin", "usr/bin");
    const std::string sums = d.File("u.sum", Shell("cd " + ShellQuote(root) + " && sha256sum bin/ls"));
    Shell("ln -sfn " + ShellQuote(link) + " " + ShellQuote(root + "/bin"));
    EXPECT_EQ(ShellStatus("cd " + ShellQuote(root) + " && sha256sum -c --status " + ShellQuote(sums)) == 0, c.rc == 0)
        << "sha256sum -c agrees wherever the link stays below DIR";
    CliRun r = RunMovra("check --listed-only " + ShellQuote(sums), root);
    EXPECT_EQ(r.rc, c.rc) << r.err;
    EXPECT_EQ(r.out, c.out);
    r = RunMovra("check " + ShellQuote(sums), root);
    EXPECT_EQ(r.rc, c.rc | 1) << r.err;
    EXPECT_EQ(Lines(r.out), Lines(std::string(c.out) + "added: usr/bin/ls\n")) << "the walk enters no link";
    r = RunMovra("check --links " + ShellQuote(sums), root);
    EXPECT_EQ(Lines(r.out), Lines(std::string(c.out) + "added: usr/bin/ls\nadded: bin\n"))
        << "a sum file does not say bin was a directory";
    if (c.rc != 0) return;
    Shell("printf tampered > " + ShellQuote(root + "/usr/bin/ls"));
    r = RunMovra("check --listed-only " + ShellQuote(sums), root);
    EXPECT_EQ(r.rc, 4) << r.err;
    EXPECT_EQ(r.out, "changed: bin/ls (digest " + ReadFile(sums).substr(0, 8) + "\u2026 -> " +
                         Sha256sum(root + "/usr/bin/ls").substr(0, 8) + "\u2026)\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cli, CliCheckLinkedDirectory,
    ::testing::Values(LinkCase{"Relative", "usr/bin", 0, ""}, LinkCase{"AbsoluteBelowDir", "R/usr/bin", 0, ""},
                      LinkCase{"ThroughDotDot", "usr/../usr/./bin/", 0, ""},
                      LinkCase{"RelativeOut", "../outside/bin", 8, "unreadable: bin/ls (bin is a link out of DIR)\n"},
                      LinkCase{"AbsoluteOut", "/nonexistent/usr/bin", 8,
                               "unreadable: bin/ls (bin is a link out of DIR)\n"},
                      LinkCase{"Loop", "bin", 8, "unreadable: bin/ls (Too many levels of symbolic links)\n"}),
    [](const ::testing::TestParamInfo<LinkCase>& c) { return std::string(c.param.name); });

// A file removed 1,100 levels down, under a real limit of 1024 descriptors: removed, not a
// failure to look for it.
TEST(CliCheckDepth, ARemovedFileFarDownIsRemoved) {
    TempDir d;
    const std::string root = d.Dir("tree");
    std::string deep;
    for (int i = 0; i < 1100; ++i) deep += "d/";
    Shell("cd " + ShellQuote(root) + " && mkdir -p " + deep + " && printf x > " + deep + "f && chmod 755 " + deep +
          "f && printf y > " + deep + "g && chmod 755 " + deep + "g");
    // A second directory far down: a walk that let the descriptors above it go opens them again.
    const std::string branch = deep.substr(0, 2 * 700) + "e/";
    Shell("cd " + ShellQuote(root) + " && mkdir " + branch + " && printf z > " + branch + "z && chmod 755 " + branch +
          "z");
    for (const char* format : {"--format=json", "--format=sum"}) {
        const std::string baseline = d.File("baseline", RunMovra("list " + std::string(format) + " .", root).out);
        Shell("cd " + ShellQuote(root) + " && rm -f " + deep + "f");
        for (const char* args : {"", "--listed-only ", "--quick "}) {
            if (std::string(args) == "--quick " && std::string(format) != "--format=json") continue;
            const std::string limited = Shell("cd " + ShellQuote(root) + " && ulimit -n 1024 && " +
                                              MovraCommand("check " + std::string(args) + ShellQuote(baseline) + " .") +
                                              " 2>/dev/null; echo $?");
            EXPECT_EQ(limited, "removed: " + deep + "f\n2\n") << format << " " << args;
        }
        Shell("cd " + ShellQuote(root) + " && printf x > " + deep + "f && chmod 755 " + deep + "f");
    }
}

// A file that grows while it is read (a real writer racing the check): the verdict says so in
// the walk's own words, in text and in json.
TEST(CliCheckFailures, AFileChangedWhileReadSaysSo) {
    CheckTree t;
    Shell("head -c 16777216 /dev/zero > " + ShellQuote(t.root + "/big") + " && chmod 755 " +
          ShellQuote(t.root + "/big"));
    const std::string baseline = t.Baseline("--format=json");
    const std::string writer = "(while :; do echo x >> " + ShellQuote(t.root + "/big") + "; done) & w=$!; ";
    std::string out;
    for (int attempt = 0; attempt < 20 && out.find("changed while read") == std::string::npos; ++attempt)
        out = Shell(writer + MovraCommand("check -q --format=json " + ShellQuote(baseline)) +
                    " 2>/dev/null; kill $w; wait $w 2>/dev/null; true");
    EXPECT_NE(out.find("{\"kind\":\"unreadable\",\"path\":\"big\",\"error\":\"changed while read\"}"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("Resource temporarily unavailable"), std::string::npos) << out;
}

}  // namespace

namespace {

// A json listing gives each directory walked a record of its own, the root's path ".", with
// its mode and owner as stat(2) gives them: check compares a directory that holds no listed
// file too, and tells one added or removed.
TEST(CliCheckOptions, EachDirectoryHasARecordOfItsOwn) {
    CheckTree t;
    t.dir.File("tree/sub/c", "charlie", 0755);
    t.dir.File("tree/sub/deeper/d", "delta", 0755);
    t.dir.File("tree/plain/notes", "not listed", 0644);
    const std::string baseline = t.Baseline("--format=json");
    std::set<std::string> dirs;
    for (const std::string& line : Split(ReadFile(baseline), '\n')) {
        const nlohmann::json record = nlohmann::json::parse(line);
        EXPECT_FALSE(record.contains("dir_mode")) << line;
        if (!S_ISDIR(record.at("mode").get<uint32_t>())) continue;
        const std::string path = record.at("path");
        dirs.insert(path);
        struct stat st {};
        ASSERT_EQ(lstat((t.root + "/" + path).c_str(), &st), 0) << path;
        EXPECT_EQ(record.at("mode"), st.st_mode) << path;
        EXPECT_EQ(record.at("uid"), st.st_uid) << path;
        EXPECT_EQ(record.at("gid"), st.st_gid) << path;
        EXPECT_TRUE(record.at("digest").is_null()) << path;
    }
    EXPECT_EQ(dirs, (std::set<std::string>{".", "plain", "sub", "sub/deeper"}));

    Shell("cd " + ShellQuote(t.root) + " && chmod 777 sub/deeper && chown 1:1 plain && chmod 700 . && mkdir new");
    CliRun r = RunMovra("check " + ShellQuote(baseline));
    EXPECT_EQ(r.rc, 5);
    EXPECT_EQ(Lines(r.out),
              Lines("changed: . (mode drwxr-xr-x -> drwx------)\nchanged: plain (owner 0 -> 1, group 0 -> "
                    "1)\nchanged: sub/deeper (mode drwxr-xr-x -> drwxrwxrwx)\nadded: new\n"));
    // However the paths are looked up, and with the file that was in it gone.
    Shell("cd " + ShellQuote(t.root) + " && rmdir new && rm -r plain sub/deeper/d");
    for (const char* how : {"", "--listed-only ", "--quick "}) {
        r = RunMovra(std::string("check ") + how + ShellQuote(baseline));
        EXPECT_EQ(r.rc, 6) << how << r.err;
        EXPECT_EQ(Lines(r.out), Lines("changed: . (mode drwxr-xr-x -> drwx------)\nchanged: sub/deeper (mode "
                                      "drwxr-xr-x -> drwxrwxrwx)\nremoved: plain\nremoved: sub/deeper/d\n"))
            << how;
    }
}

// A baseline written before directories had records of their own carries each directory's
// mode and owner on its first record: it is read and compared as it was, and no directory of
// the tree reads as added.
TEST(CliCheckOptions, ABaselineWhoseFirstRecordsCarryTheirDirectoryIsComparedAsBefore) {
    CheckTree t;
    t.dir.File("tree/sub/deeper/d", "delta", 0755);
    const std::string baseline = t.Baseline("--format=json");
    // As that listing wrote it: the directory's own record folded into its first file's.
    std::map<std::string, nlohmann::json> dirStatus;
    std::string old;
    for (const std::string& line : Split(ReadFile(baseline), '\n')) {
        nlohmann::ordered_json record = nlohmann::ordered_json::parse(line);
        const std::string path = record.at("path");
        if (S_ISDIR(record.at("mode").get<uint32_t>())) {
            dirStatus[path == "." ? "" : path] = {record.at("mode"), record.at("uid"), record.at("gid")};
            continue;
        }
        const auto carried = dirStatus.find(record.at("dir"));
        if (carried != dirStatus.end()) {
            record["dir_mode"] = carried->second[0];
            record["dir_uid"] = carried->second[1];
            record["dir_gid"] = carried->second[2];
            dirStatus.erase(carried);
        }
        old += record.dump() + "\n";
    }
    const std::string file = t.dir / "old.json";
    Shell("printf '%s' " + ShellQuote(old) + " > " + ShellQuote(file));
    CliRun r = RunMovra("check " + ShellQuote(file));
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    Shell("chmod 777 " + ShellQuote(t.root + "/sub/deeper"));
    r = RunMovra("check " + ShellQuote(file));
    EXPECT_EQ(r.rc, 4);
    EXPECT_EQ(r.out, "changed: sub/deeper (mode drwxr-xr-x -> drwxrwxrwx)\n");
}

}  // namespace

namespace {

// The summary counts the paths verified unchanged beside the findings; --verbose names each,
// as sha256sum -c prints "OK".
TEST(CliCheckOptions, TheSummaryCountsWhatWasVerifiedAndVerboseNamesIt) {
    CheckTree t;
    const std::string baseline = t.Baseline("--format=json");
    CliRun r = RunMovra("check " + ShellQuote(baseline));
    EXPECT_EQ(r.rc, 0);
    EXPECT_NE(r.err.find("movra: 5 unchanged, 0 added, 0 removed, 0 moved, 0 changed, 0 unreadable;"),
              std::string::npos)
        << r.err;
    Shell("chmod 700 " + ShellQuote(t.root + "/a"));
    r = RunMovra("check --verbose " + ShellQuote(baseline));
    EXPECT_EQ(r.rc, 4);
    EXPECT_EQ(Lines(r.out), Lines("ok: .\nok: link\nok: sub\nok: sub/b\nchanged: a (mode -rwxr-xr-x -> -rwx------)\n"));
    EXPECT_NE(r.err.find("movra: 4 unchanged, 0 added,"), std::string::npos) << r.err;
    r = RunMovra("check --verbose --format=json " + ShellQuote(baseline));
    const std::vector<std::string> lines = Split(r.out, '\n');
    ASSERT_EQ(lines.size(), 6u) << r.out;
    EXPECT_EQ(Lines(r.out).count("{\"kind\":\"ok\",\"path\":\"sub/b\"}"), 1u) << r.out;
    EXPECT_EQ(nlohmann::json::parse(lines.back()).at("unchanged"), 4);
    r = RunMovra("check --format=json " + ShellQuote(baseline));
    EXPECT_EQ(Split(r.out, '\n').size(), 2u) << "no ok line without --verbose";
}

}  // namespace

namespace {

// check --update NEW: the tree as this check found it, byte for byte what a fresh listing of it
// writes, in the baseline's format; put in place whole or not at all, never over the baseline.
TEST(CliCheckUpdate, WritesWhatAFreshListingWritesInTheBaselinesFormat) {
    CheckTree t;
    t.dir.File("tree/sub/deeper/d", "delta", 0755);
    const std::string baseline = t.Baseline("--format=json");
    Shell("cd " + ShellQuote(t.root) + " && chmod 700 a && printf n > new && chmod 755 new && rm sub/b");
    const std::string fresh = t.dir / "new.json";
    CliRun r = RunMovra("check --update " + ShellQuote(fresh) + " " + ShellQuote(baseline));
    EXPECT_EQ(r.rc, 7) << r.err << "the check's own verdicts and status";
    EXPECT_EQ(ReadFile(fresh), RunMovra("list --format=json " + ShellQuote(t.root)).out);
    EXPECT_EQ(RunMovra("check " + ShellQuote(fresh)).rc, 0);
    struct stat st {};
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~static_cast<unsigned>(umask(022)));

    const std::string sums = t.dir.File("b.sum", RunMovra("list --format=sum --all .", t.root).out);
    Shell("printf x > " + ShellQuote(t.root + "/doc"));
    r = RunMovra("check --all --update " + ShellQuote(t.dir / "new.sum") + " " + ShellQuote(sums), t.root);
    EXPECT_EQ(r.rc, 4) << r.err;
    EXPECT_EQ(ReadFile(t.dir / "new.sum"), RunMovra("list --format=sum --all .", t.root).out);
}

TEST(CliCheckUpdate, NeverReplacesTheBaselineAndLeavesNothingHalfWritten) {
    CheckTree t;
    const std::string baseline = t.Baseline("--format=json");
    const std::string before = ReadFile(baseline);
    t.dir.Symlink("alias", "baseline");
    for (const std::string& target : {baseline, t.dir / "alias", std::string("../baseline")}) {
        const CliRun r = RunMovra("check --update " + ShellQuote(target) + " " + ShellQuote(baseline), t.root);
        EXPECT_EQ(r.rc, 64) << target;
        EXPECT_NE(r.err.find("is the baseline this check reads"), std::string::npos) << r.err;
    }
    EXPECT_EQ(RunMovra("check --update x --listed-only " + ShellQuote(baseline)).rc, 64);
    EXPECT_EQ(RunMovra("check --sign key.pem " + ShellQuote(baseline)).rc, 64);
    EXPECT_EQ(ReadFile(baseline), before);

    // A check that cannot complete leaves NEW as it was, and no temporary file beside it.
    const std::string fresh = t.dir.File("new.json", "kept\n");
    const CliRun r =
        RunMovra("check --update " + ShellQuote(fresh) + " " + ShellQuote(baseline) + " " + ShellQuote(t.dir / "gone"));
    EXPECT_EQ(r.rc, 16) << r.err;
    EXPECT_EQ(ReadFile(fresh), "kept\n");
    EXPECT_EQ(Shell("ls " + ShellQuote(t.dir.path())), "alias\nbaseline\nnew.json\ntree\n");
}

TEST(CliCheckUpdate, SignsWhatItWrites) {
    CheckTree t;
    const std::string key = t.dir / "key.pem", pub = t.dir / "pub.pem";
    Shell("openssl genpkey -algorithm ed25519 -out " + ShellQuote(key) + " 2>&1 && openssl pkey -in " +
          ShellQuote(key) + " -pubout -out " + ShellQuote(pub));
    const std::string baseline = t.Baseline("--format=json");
    const std::string fresh = t.dir / "new.json";
    CliRun r =
        RunMovra("check --update " + ShellQuote(fresh) + " --sign " + ShellQuote(key) + " " + ShellQuote(baseline));
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(ShellStatus("openssl pkeyutl -verify -rawin -pubin -inkey " + ShellQuote(pub) + " -in " +
                          ShellQuote(fresh) + " -sigfile " + ShellQuote(fresh + ".sig") + " >/dev/null"),
              0);
    r = RunMovra("check --key " + ShellQuote(pub) + " " + ShellQuote(fresh));
    EXPECT_EQ(r.rc, 0) << r.err;
}

}  // namespace

namespace {

// --rules FILE: per pattern what is compared, and what is not reported at all.
struct RulesCase {
    const char* name;
    const char* rules;
    const char* change;  // shell commands run in the root after the baseline
    const char* out;     // check's stdout
    int rc;
};

class CliCheckRules : public ::testing::TestWithParam<RulesCase> {};

TEST_P(CliCheckRules, CompareWhatTheyNameAndIgnoreWhatTheyIgnore) {
    const RulesCase& c = GetParam();
    CheckTree t;
    const std::string baseline = t.Baseline("--format=json");
    const std::string rules = t.dir.File("rules", c.rules);
    Shell("cd " + ShellQuote(t.root) + " && " + c.change);
    const CliRun r = RunMovra("check --rules " + ShellQuote(rules) + " " + ShellQuote(baseline));
    EXPECT_EQ(r.rc, c.rc) << r.err;
    if (std::string(c.out).find('*') == std::string::npos) {
        EXPECT_EQ(Lines(r.out), Lines(c.out));
    } else {  // "*": anything up to the line's end (inode numbers)
        const std::string prefix(c.out, std::strchr(c.out, '*'));
        EXPECT_EQ(r.out.compare(0, prefix.size(), prefix), 0) << r.out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cli, CliCheckRules,
    ::testing::Values(
        RulesCase{"IgnoredDirectoryAndAllBelow", "# a log directory\n!sub\n", "rm sub/b && chmod 777 sub", "", 0},
        RulesCase{"IgnoredByBaseName", "!*.log\n", "printf x > x.log && chmod 755 x.log", "", 0},
        RulesCase{"OnlyContent", "a content\n", "chown nobody a && chmod 700 a", "", 0},
        RulesCase{"OnlyContentStillSeesContent", "a content\n", "chown nobody a && printf z > a",
                  "changed: a (digest b6a98d9c\u2026 -> 594e519a\u2026, size 6 -> 1)\n", 4},
        RulesCase{"DefaultsLessOwner", "* -owner\n", "chown nobody:nogroup a", "changed: a (group 0 -> 65534)\n", 4},
        RulesCase{"InodeWhereAsked", "a +inode\n", "cp -p a a.new && mv a.new a", "changed: a (inode *", 4},
        RulesCase{"InodeNotByDefault", "# nothing\n", "cp -p a a.new && mv a.new a", "", 0},
        RulesCase{"TheLastRuleThatMatchesWins", "!sub\nsub/b default\n", "rm sub/b", "removed: sub/b\n", 2},
        RulesCase{"AMoveIntoAnIgnoredPlaceIsARemoval", "!attic\n", "mkdir attic && mv sub/b attic/b",
                  "removed: sub/b\n", 2}),
    [](const ::testing::TestParamInfo<RulesCase>& c) { return std::string(c.param.name); });

// A rules file that is not one is refused, naming the line, and nothing is checked.
TEST(CliCheckRulesFile, HostileFilesAreRefusedByLine) {
    CheckTree t;
    const std::string baseline = t.Baseline("--format=json");
    const std::pair<std::string, const char*> cases[] = {
        {"a colour\n", "line 1: unknown attribute 'colour'"},
        {"# fine\n\n/abs mode\n", "line 3: the pattern '/abs' is absolute: write it relative to DIR"},
        {"a\n",
         "line 1: no attribute after the pattern (content, mode, owner, group, nlink, inode, target, capability, all, "
         "default; +NAME, -NAME)"},
        {"!a mode\n", "line 1: an ignored pattern takes no attributes"},
        {"a mode\n" + std::string(5000, 'x') + " mode\n", "line 2: longer than 4096 bytes"},
        {std::string("a mo\0de\n", 8), "line 1: a NUL byte"},
    };
    for (const auto& [text, error] : cases) {
        const std::string rules = t.dir.File("rules", text);
        const CliRun r = RunMovra("check --rules " + ShellQuote(rules) + " " + ShellQuote(baseline));
        EXPECT_EQ(r.rc, 16) << error;
        EXPECT_EQ(r.out, "") << error;
        EXPECT_EQ(r.err, "movra: cannot read rules '" + rules + "': " + error + "\n");
    }
    std::string many;
    for (int i = 0; i <= 4096; ++i) many += "p" + std::to_string(i) + " mode\n";
    const CliRun r = RunMovra("check --rules " + ShellQuote(t.dir.File("rules", many)) + " " + ShellQuote(baseline));
    EXPECT_EQ(r.rc, 16);
    EXPECT_NE(r.err.find("line 4097: more than 4096 rules"), std::string::npos) << r.err;
    EXPECT_EQ(RunMovra("check --rules " + ShellQuote(t.dir / "none") + " " + ShellQuote(baseline)).rc, 16);
}

}  // namespace

namespace {

// --quick: files whose status is as recorded are not read; what their status shows still is compared.
struct QuickTree {
    TempDir dir;
    std::string root, baseline;
    QuickTree() {
        root = dir.Dir("tree");
        for (const char* name : {"a", "b", "c", "sub/d"}) dir.File(std::string("tree/") + name, name, 0755);
        const CliRun list = RunMovra("list --format=json " + ShellQuote(root));
        EXPECT_EQ(list.rc, 0) << list.err;
        baseline = dir.File("b.json", list.out);
    }
    CliRun Check(const std::string& args) const { return RunMovra("check " + args + " " + ShellQuote(baseline)); }
};

TEST(CliCheckQuick, ReadsWhatItsStatusSaysChangedAndSaysHowManyItTrusted) {
    QuickTree t;
    CliRun r = t.Check("--quick");
    EXPECT_EQ(r.rc, 0) << r.err;
    // The two directories are compared by their status, as always: no content to trust.
    EXPECT_NE(r.err.find("6 unchanged, 0 added, 0 removed, 0 moved, 0 changed, 0 unreadable; 4 trusted by status, not "
                         "read; baseline SHA-256 "),
              std::string::npos)
        << r.err;
    // New content of the same size with the old mtime put back: the ctime still tells.
    Shell("cd " + ShellQuote(t.root) + " && cp -p a old && printf A > a && touch -r old a && rm old");
    // Content and size.
    Shell("printf longer > " + ShellQuote(t.root + "/sub/d"));
    r = t.Check("--quick --format=json");
    EXPECT_EQ(r.rc, 4) << r.err;
    const std::vector<std::string> lines = Split(r.out, '\n');
    ASSERT_EQ(lines.size(), 3u) << r.out;
    std::map<std::string, nlohmann::json> found;  // in walk order, which is the directory's
    for (size_t i = 0; i < 2; ++i) {
        const nlohmann::json f = nlohmann::json::parse(lines[i]);
        found[f.at("path")] = f;
    }
    EXPECT_EQ(found["a"].at("digest").at("new"), Sha256sum(t.root + "/a"));
    EXPECT_EQ(found["a"].count("size"), 0u);
    EXPECT_EQ(found["sub/d"].at("size").at("new"), 6);
    const nlohmann::json summary = nlohmann::json::parse(lines[2]);
    EXPECT_EQ(summary.at("trusted_by_status"), 2);
    EXPECT_EQ(summary.at("changed"), 2);
    // A plain check's summary has no such count.
    EXPECT_EQ(nlohmann::json::parse(Split(t.Check("--format=json").out, '\n').back()).count("trusted_by_status"), 0u);
}

// What --quick trusts: content changed under a status that reads as recorded (root can set the
// clock back, or write the device) is found only by reading it. The record is given the file's
// new times here, which is what the check sees when they were forged.
TEST(CliCheckQuick, TrustsAForgedStatusThatAPlainCheckSeesThrough) {
    QuickTree t;
    Shell("cd " + ShellQuote(t.root) + " && cp -p b old && printf B > b && touch -r old b && rm old");
    std::string forged;
    for (const std::string& line : Split(RunMovra("list --format=json " + ShellQuote(t.root)).out, '\n')) {
        nlohmann::ordered_json record = nlohmann::ordered_json::parse(line);
        if (record.at("path") == "b") {
            for (const std::string& was : Split(ReadFile(t.baseline), '\n')) {
                const nlohmann::ordered_json old = nlohmann::ordered_json::parse(was);
                if (old.at("path") == "b") record["digest"] = old.at("digest");
            }
        }
        forged += record.dump() + "\n";
    }
    const std::string baseline = t.dir.File("forged.json", forged);
    CliRun r = RunMovra("check --quick " + ShellQuote(baseline));
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("; 4 trusted by status, not read;"), std::string::npos) << r.err;
    r = RunMovra("check " + ShellQuote(baseline));
    EXPECT_EQ(r.rc, 4) << r.err;
    EXPECT_EQ(r.out.rfind("changed: b (digest ", 0), 0u) << r.out;
}

// The capability is trusted by the status as the content is: setting or removing it moves the
// ctime (above), so a capability the status cannot show changed is one root forged.
TEST(CliCheckQuick, TrustsTheRecordedCapabilityWithTheContent) {
    QuickTree t;
    std::string forged;
    for (const std::string& line : Split(ReadFile(t.baseline), '\n')) {
        nlohmann::ordered_json record = nlohmann::ordered_json::parse(line);
        if (record.at("path") == "b") {
            record["capability"] = "cap_setuid+ep";
            record["capability_hex"] = "0100000280000000000000000000000000000000";
        }
        forged += record.dump() + "\n";
    }
    const std::string baseline = t.dir.File("forged.json", forged);
    CliRun r = RunMovra("check --quick " + ShellQuote(baseline));
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, "");
    r = RunMovra("check " + ShellQuote(baseline));
    EXPECT_EQ(r.rc, 4) << r.err;
    EXPECT_EQ(r.out, "changed: b (capability cap_setuid+ep -> none)\n");
}

// As a user who may not read the files: one whose status is as recorded is trusted all the
// same (nothing is opened for it); one whose status changed is named unreadable, for the reason
// its open gave, beside what its status shows.
TEST(CliCheckQuick, TrustsAFileItMayNotReadAndNamesOneThatChanged) {
    QuickTree t;
    Shell("cd " + ShellQuote(t.root) + " && chmod 711 a b");
    const std::string baseline = t.dir.File("sealed.json", RunMovra("list --format=json " + ShellQuote(t.root)).out);
    Shell("chmod 644 " + ShellQuote(baseline) + " && chown 1000 " + ShellQuote(t.root + "/b"));
    const ChildOutcome run = AsNobody([&] {
        const CliRun r = RunMovra("check --quick " + ShellQuote(baseline));
        return std::to_string(r.rc) + "|" + r.out + "|" + r.err.substr(r.err.rfind("movra: "));
    });
    if (run.skipped) GTEST_SKIP() << run.skipReason;
    EXPECT_EQ(run.result.substr(0, run.result.find("; baseline")),
              "12|unreadable: b (Permission denied)\nchanged: b (owner 0 -> 1000)\n|movra: 5 unchanged, 0 added, 0 "
              "removed, 0 moved, 1 changed, 1 unreadable; 3 trusted by status, not read");
}

TEST(CliCheckQuick, ListedOnlyTrustsTheSameWay) {
    QuickTree t;
    Shell("chmod 700 " + ShellQuote(t.root + "/c") + " && printf X > " + ShellQuote(t.root + "/b"));
    const CliRun r = t.Check("--quick --listed-only");
    EXPECT_EQ(r.rc, 4) << r.err;
    EXPECT_EQ(Lines(r.out), Lines("changed: b (digest 3e23e816\u2026 -> 4b68ab38\u2026)\n"
                                  "changed: c (mode -rwxr-xr-x -> -rwx------)\n"))
        << r.out;
    EXPECT_NE(r.err.find("; 2 trusted by status, not read;"), std::string::npos) << r.err;
}

// A record without a digest (the file could not be read when listed) has nothing to trust: the
// file is read, walked or looked up, and found changed as a plain check finds it.
TEST(CliCheckQuick, ReadsAFileItsRecordHasNoDigestFor) {
    QuickTree t;
    std::string edited;
    for (const std::string& line : Split(ReadFile(t.baseline), '\n')) {
        if (line.empty()) continue;
        nlohmann::json o = nlohmann::json::parse(line);
        if (o.at("path") == "b") {
            o["digest"] = nullptr;
            o["error"] = "Permission denied";
        }
        edited += o.dump() + "\n";
    }
    const std::string baseline = t.dir.File("undigested.json", edited);
    for (const char* args : {"", "--quick", "--quick --listed-only"}) {
        const CliRun r = RunMovra(std::string("check ") + args + " " + ShellQuote(baseline));
        EXPECT_EQ(r.rc, 4) << args << ": " << r.err;
        EXPECT_EQ(r.out, "changed: b (digest none -> 3e23e816\u2026)\n") << args;
        if (*args != '\0') {
            EXPECT_NE(r.err.find("; 3 trusted by status, not read;"), std::string::npos) << r.err;
        }
    }
}

// A sum file records no status to trust; a new baseline must not carry digests nobody computed.
TEST(CliCheckQuick, NeedsAJsonBaselineAndTakesNoUpdate) {
    QuickTree t;
    const std::string sum = t.dir.File("b.sum", RunMovra("list --format=sum " + ShellQuote(t.root)).out);
    CliRun r = RunMovra("check --quick " + ShellQuote(sum) + " " + ShellQuote(t.root));
    EXPECT_EQ(r.rc, 64) << r.err;
    EXPECT_NE(r.err.find("--quick compares each file's status with a json baseline's"), std::string::npos) << r.err;
    r = t.Check("--quick --update " + ShellQuote(t.dir / "new.json"));
    EXPECT_EQ(r.rc, 64) << r.err;
    EXPECT_NE(r.err.find("--update records digests: it takes no --quick"), std::string::npos) << r.err;
}

}  // namespace

namespace {

// --quick's status-only walk, with the options the baseline records, finds what a full walk
// finds.
TEST(CliCheckQuick, WalksWithTheRecordedOptionsAsTheLibraryWalks) {
    TempDir d;
    const std::string root = d.Dir("tree");
    d.File("tree/plain", "p", 0644);
    d.File("tree/skip/x", "x", 0755);
    for (int i = 0; i < 40; ++i) d.File("tree/many/f" + std::to_string(i), std::to_string(i), 0755);
    d.Symlink("tree/many/link", "f1");
    const CliRun list = RunMovra("list --format=json --all --exclude skip " + ShellQuote(root));
    ASSERT_EQ(list.rc, 0) << list.err;
    const std::string baseline = d.File("b.json", list.out);
    Shell("cd " + ShellQuote(root) +
          " && printf y > skip/y && printf n > new && printf c > many/f3 && chmod 600 many/f4 && rm many/f5 &&"
          " ln -sfn f2 many/link && mkfifo many/fifo && mkdir -p deep/a/b && printf z > deep/a/b/z");
    const CliRun plain = RunMovra("check " + ShellQuote(baseline));
    const CliRun quick = RunMovra("check --quick " + ShellQuote(baseline));
    EXPECT_EQ(plain.rc, 7) << plain.err;
    EXPECT_EQ(quick.rc, plain.rc) << quick.err;
    EXPECT_EQ(quick.out, plain.out);  // in the same order too
    EXPECT_EQ(Lines(quick.out), Lines("added: new\nadded: deep\nadded: deep/a\nadded: deep/a/b\nadded: deep/a/b/z\n"
                                      "changed: many/f3 (digest 4e074085\u2026 -> "
                                      "2e7d2c03\u2026)\nchanged: many/f4 (mode -rwxr-xr-x -> -rw-------)\n"
                                      "changed: many/link (target f1 -> f2)\nremoved: many/f5\n"))
        << quick.out;
    EXPECT_NE(quick.err.find("; 38 trusted by status, not read;"), std::string::npos) << quick.err;
}

}  // namespace
