// Files and directories that lie as a hostile file system may: a read that says EAGAIN for
// ever, a listing that never ends. Each fails by itself, at once, and the rest goes on.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "DirEntries.h"
#include "LyingMount.h"
#include "test_cli_support.h"

using namespace clitest;

namespace {

const char kEagain[] = "Resource temporarily unavailable";

// movra ARGS, where a hang is a failure of the test rather than of the whole run.
CliRun Bounded(const std::string& args) {
    TempDir io;
    CliRun r;
    r.rc = ShellStatus("cd / && timeout 60 " + MovraCommand(args) + " >" + ShellQuote(io / "out") + " 2>" +
                       ShellQuote(io / "err"));
    r.out = ReadFile(io / "out");
    r.err = ReadFile(io / "err");
    return r;
}

TEST(HostileFiles, AReadThatSaysAgainForEverFailsTheFileAtOnce) {
    LyingMount m;
    if (!m.skip().empty()) GTEST_SKIP() << m.skip();
    const std::string again = m / "again";
    const CliRun hash = Bounded("hash " + ShellQuote(again) + " " + ShellQuote(m / "exe"));
    EXPECT_EQ(hash.rc, 1);
    EXPECT_EQ(hash.err, "movra: cannot hash '" + again + "': " + kEagain + "\n");
    EXPECT_EQ(hash.out, Sha256sum(m / "exe") + "  " + m / "exe" + "\n");

    TempDir io;
    const CliRun list = Bounded("list --format=sum " + ShellQuote(m.root()) + " --exclude endless");
    EXPECT_EQ(list.rc, 1);
    EXPECT_EQ(list.out, Sha256sum(m / "exe") + "  exe\n");
    EXPECT_NE(list.err.find(again + ": " + kEagain), std::string::npos) << list.err;

    // Listed as it was, it is unreadable now.
    const std::string baseline = io.File("base.sum", std::string(64, '0') + "  again\n" + list.out);
    const CliRun check = Bounded("check --listed-only " + ShellQuote(baseline) + " " + ShellQuote(m.root()));
    EXPECT_EQ(check.rc, 8) << check.out << check.err;
    EXPECT_NE(check.out.find(std::string("unreadable: again (") + kEagain + ")\n"), std::string::npos) << check.out;
}

// The bounds of one directory's listing, met on a real directory and on one without end.
TEST(HostileFiles, ADirectoryHoldsWhatItsBoundsAdmitAndSaysWhereTheyEndIt) {
    TempDir d;
    for (const char* n : {"aa", "bb", "cc"}) d.File(n, "");
    struct Case {
        size_t entries, bytes;
        int err;
        size_t kept;
    };
    for (const Case& c : {Case{3, 9, 0, 3}, Case{2, 100, EOVERFLOW, 2}, Case{3, 8, EOVERFLOW, 2},
                          Case{movra::kMaxDirEntries, movra::kMaxDirNameBytes, 0, 3}}) {
        DIR* s = opendir(d.path().c_str());
        ASSERT_NE(s, nullptr);
        movra::DirEntries l;
        EXPECT_EQ(movra::ReadEntries(l, s, c.entries, c.bytes), c.err) << c.entries << " " << c.bytes;
        EXPECT_EQ(l.entries.size(), c.kept) << c.entries << " " << c.bytes;
        EXPECT_LE(l.names.size(), c.bytes);
        closedir(s);
    }

    LyingMount m;
    if (!m.skip().empty()) GTEST_SKIP() << m.skip();
    for (const Case& c : {Case{5000, movra::kMaxDirNameBytes, EOVERFLOW, 5000}, Case{1 << 20, 40000, EOVERFLOW, 199}}) {
        DIR* s = opendir((m / "endless").c_str());
        ASSERT_NE(s, nullptr);
        movra::DirEntries l;
        EXPECT_EQ(movra::ReadEntries(l, s, c.entries, c.bytes), c.err) << c.entries << " " << c.bytes;
        EXPECT_EQ(l.entries.size(), c.kept) << c.entries << " " << c.bytes;
        EXPECT_EQ(std::string(l.Name(0)), std::string(200, '0'));
        closedir(s);
    }
}

}  // namespace
