// Files and directories that lie as a hostile file system may: a read that says EAGAIN for
// ever, a listing that never ends. Each fails by itself, at once, and the rest goes on.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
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

TEST(HostileFiles, AReadThatSaysAgainForEverFailsTheFileAtOnce) {
    LyingMount m;
    if (!m.skip().empty()) GTEST_SKIP() << m.skip();
    const std::string again = m / "again";
    const CliRun hash = RunMovraBounded("hash " + ShellQuote(again) + " " + ShellQuote(m / "exe"));
    EXPECT_EQ(hash.rc, 1);
    EXPECT_EQ(hash.err, "movra: cannot hash '" + again + "': " + kEagain + "\n");
    EXPECT_EQ(hash.out, Sha256sum(m / "exe") + "  " + m / "exe" + "\n");

    TempDir io;
    const CliRun list = RunMovraBounded("list --format=sum " + ShellQuote(m.root()) + " --exclude endless");
    EXPECT_EQ(list.rc, 1);
    EXPECT_EQ(list.out, Sha256sum(m / "exe") + "  exe\n");
    EXPECT_NE(list.err.find(again + ": " + kEagain), std::string::npos) << list.err;

    // Listed as it was, it is unreadable now.
    const std::string baseline = io.File("base.sum", std::string(64, '0') + "  again\n" + list.out);
    const CliRun check = RunMovraBounded("check --listed-only " + ShellQuote(baseline) + " " + ShellQuote(m.root()));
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
        const int fd = open(d.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        movra::DirEntries l;
        EXPECT_EQ(movra::ReadEntries(l, fd, c.entries, c.bytes), c.err) << c.entries << " " << c.bytes;
        EXPECT_EQ(l.entries.size(), c.kept) << c.entries << " " << c.bytes;
        EXPECT_LE(l.names.size(), c.bytes);
        close(fd);
    }

    LyingMount m;
    if (!m.skip().empty()) GTEST_SKIP() << m.skip();
    for (const Case& c : {Case{5000, movra::kMaxDirNameBytes, EOVERFLOW, 5000}, Case{1 << 20, 40000, EOVERFLOW, 199}}) {
        const int fd = open((m / "endless").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        movra::DirEntries l;
        EXPECT_EQ(movra::ReadEntries(l, fd, c.entries, c.bytes), c.err) << c.entries << " " << c.bytes;
        EXPECT_EQ(l.entries.size(), c.kept) << c.entries << " " << c.bytes;
        EXPECT_EQ(std::string(l.Name(0)), std::string(200, '0'));
        close(fd);
    }
}

// /proc/kmsg hands each message to one reader: a walk of /proc never reads it (nor any kernel
// file that not everyone may read), while a file of that mode elsewhere is read as ever.
TEST(HostileFiles, AWalkOfProcNeverReadsAFileThatTakesDataFromOthers) {
    struct stat st;
    if (stat("/proc/kmsg", &st) != 0 || (st.st_mode & S_IROTH) != 0) GTEST_SKIP() << "no root-only /proc/kmsg here";
    TempDir io;
    const std::string trace = io / "trace";
    const int rc = ShellStatus("timeout 60 strace -f -qq -y -e trace=read,pread64,readv -o " + ShellQuote(trace) + " " +
                               MovraCommand("list --all --format=json /proc --exclude '[0-9]*'") + " >" +
                               ShellQuote(io / "out") + " 2>" + ShellQuote(io / "err"));
    if (rc != 0 && rc != 1) GTEST_SKIP() << "strace cannot trace here (" << rc << ")";
    const std::string reads = ReadFile(trace);
    ASSERT_NE(reads.find("</proc/"), std::string::npos) << "strace shows no reads of /proc";
    EXPECT_EQ(reads.find("</proc/kmsg>"), std::string::npos);
    EXPECT_NE(ReadFile(io / "err")
                  .find("movra: /proc/kmsg: not read: a kernel file whose reads may take data from "
                        "others\n"),
              std::string::npos);
    const std::string out = ReadFile(io / "out");
    const size_t at = out.find("\"path\":\"kmsg\"");
    ASSERT_NE(at, std::string::npos);
    const std::string record = out.substr(at, out.find('\n', at) - at);
    EXPECT_NE(record.find("\"digest\":null"), std::string::npos) << record;
    EXPECT_NE(record.find("\"error\":\"Operation not permitted\""), std::string::npos) << record;

    TempDir d;
    const std::string secret = d.File("tree/secret", "root only\n", 0400);
    const CliRun own = RunMovraBounded("list --all --format=sum " + ShellQuote(d / "tree"));
    EXPECT_EQ(own.rc, 0) << own.err;
    EXPECT_EQ(own.out, Sha256sum(secret) + "  secret\n");
}

}  // namespace
