// movra hash on descriptors as sha256sum reads them: standard input from where it stands, a
// FIFO, a socket, a character device, and a machine without /proc (movra still finds its
// library and hashes).
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "MovraVersion.h"
#include "test_cli_support.h"

using namespace clitest;

namespace {

std::string Content(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 37 + i / 251) & 0xFF);
    return s;
}

TEST(CliHash, StandardInputIsHashedFromWhereItStands) {
    TempDir dir;
    const std::string file = dir.File("data", Content(200000));
    // dd reads exactly its one block of the file before movra runs on the same descriptor.
    std::string out;
    const int rc = ShellStatus(
        "{ dd bs=1000 count=1 of=/dev/null status=none && " + MovraCommand("hash -") + "; } < " + ShellQuote(file),
        &out);
    EXPECT_EQ(rc, 0);
    const std::string rest = Shell("tail -c +1001 " + ShellQuote(file) + " | sha256sum");
    EXPECT_EQ(out, rest.substr(0, 64) + "  -\n");
    EXPECT_NE(rest.substr(0, 64), Sha256sum(file)) << "the test tells the two apart";
}

// No operand is standard input, as for sha256sum, in every format.
TEST(CliHash, NoOperandIsStandardInput) {
    TempDir dir;
    const std::string file = dir.File("data", Content(5000));
    for (const std::string& options : {std::string(), std::string("--format=json "), std::string("--sha512 ")}) {
        std::string bare, dash;
        EXPECT_EQ(ShellStatus(MovraCommand("hash " + options) + " < " + ShellQuote(file), &bare), 0) << options;
        EXPECT_EQ(ShellStatus(MovraCommand("hash " + options + "-") + " < " + ShellQuote(file), &dash), 0) << options;
        EXPECT_EQ(bare, dash) << options;
    }
    std::string out;
    EXPECT_EQ(ShellStatus(MovraCommand("hash") + " < " + ShellQuote(file), &out), 0);
    EXPECT_EQ(out, Shell("sha256sum < " + ShellQuote(file)));
}

// A closed standard input is no input at all, not an empty one: like sha256sum, "-" fails and
// the other operands are still hashed.
TEST(CliHash, AClosedStandardInputFailsInsteadOfHashingAsEmpty) {
    TempDir dir;
    const std::string file = dir.File("data", "data");
    for (const std::string& operands : {std::string("-"), ShellQuote(file) + " -"}) {
        std::string out;
        const int rc = ShellStatus(MovraCommand("hash " + operands) + " <&- 2>" + ShellQuote(dir / "err"), &out);
        const int peer = ShellStatus("sha256sum " + operands + " <&- 2>/dev/null");
        EXPECT_EQ(rc, peer) << operands;
        EXPECT_EQ(rc, 1) << operands;
        EXPECT_EQ(out, operands == "-" ? "" : Sha256sum(file) + "  " + file + "\n") << operands;
        EXPECT_EQ(ReadFile(dir / "err"), "movra: cannot hash '-': Bad file descriptor\n") << operands;
    }
}

TEST(CliHash, FifosSocketsAndCharacterDevicesAreReadAsTheyCome) {
    TempDir dir;
    const std::string file = dir.File("data", Content(100000));
    const std::string want = Sha256sum(file);
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The writer is done before movra has read all; a second open of the FIFO would wait forever.
    std::string out;
    int rc = ShellStatus("cat " + ShellQuote(file) + " > " + ShellQuote(fifo) + " & timeout 60 " +
                             MovraCommand("hash " + ShellQuote(fifo)) + "; s=$?; wait; exit $s",
                         &out);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, want + "  " + fifo + "\n");

    // Standard input a FIFO whose writer has come and gone: what it left is there to read, and a
    // second open of it would wait for a writer that never comes.
    const std::string small = Content(5000);
    const std::string smallFile = dir.File("small", small);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const int writer = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(write(writer, small.data(), small.size()), static_cast<ssize_t>(small.size()));
    close(writer);
    ASSERT_EQ(fcntl(reader, F_SETFL, 0), 0);
    rc = ShellStatus("timeout 60 " + MovraCommand("hash -") + " <&" + std::to_string(reader), &out);
    close(reader);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, Sha256sum(smallFile) + "  -\n");

    // Standard input a socket, as inetd or systemd hand it over.
    rc = ShellStatus(
        "timeout 60 python3 -c 'import socket, subprocess, sys, threading\n"
        "a, b = socket.socketpair()\n"
        "def feed():\n"
        "    b.sendall(open(sys.argv[1], \"rb\").read())\n"
        "    b.shutdown(socket.SHUT_WR)\n"
        "t = threading.Thread(target=feed)\n"
        "t.start()\n"
        "rc = subprocess.call([\"sh\", \"-c\", sys.argv[2]], stdin=a)\n"
        "t.join()\n"
        "sys.exit(rc)' " +
            ShellQuote(file) + " " + ShellQuote(MovraCommand("hash -")),
        &out);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, want + "  -\n");

    const CliRun null = RunMovra("hash /dev/null");
    EXPECT_EQ(null.rc, 0) << null.err;
    EXPECT_EQ(null.out, std::string(kEmptySha256) + "  /dev/null\n");
}

TEST(CliHash, WithoutProcMovraFindsItsLibraryAndHashes) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the AddressSanitizer runtime reads its options and threads from /proc itself";
#endif
    TempDir dir;
    const std::string file = dir.File("data", "some data\n");
    const std::string link = dir / "movra";
    ASSERT_EQ(symlink(MovraBinary().c_str(), link.c_str()), 0);
    const std::string lib = std::filesystem::canonical(MOVRA_LIB_PATH).string();
    const ChildOutcome run = InChild([&]() -> std::string {
        const std::string why = MountTmpfsPrivately("/proc", "mode=0555");
        if (!why.empty()) return "skip: " + why;
        if (access("/proc/self/exe", F_OK) == 0) return "skip: /proc still answers";
        std::string out;
        // Started by its full path, through a link in another directory, and as ./bin/movra.
        const int a = ShellStatus(MovraCommand("hash - " + ShellQuote(file)) + " < " + ShellQuote(file), &out);
        std::string version;
        const int b = ShellStatus(MovraCommand("--version", link), &version);
        std::string relative;
        const int c =
            ShellStatus("cd " + ShellQuote(BuildDir()) + " && " + Runner() + "./bin/movra --version", &relative);
        return std::to_string(a) + "\n" + out + std::to_string(b) + "\n" + version + std::to_string(c) + "\n" +
               relative;
    });
    if (run.result.rfind("skip: ", 0) == 0) GTEST_SKIP() << run.result;
    const std::string digest = Sha256sum(file);
    const std::string version =
        "movra " MOVRA_VERSION_STRING "\nlibmovra " MOVRA_VERSION_STRING " loaded from " + lib + "\n";
    EXPECT_EQ(run.result, "0\n" + digest + "  -\n" + digest + "  " + file + "\n0\n" + version + "0\n" + version);
}

}  // namespace
