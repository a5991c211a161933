// The movra command-line host, checked with sha256sum -c / sha512sum -c and find.
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "MovraListing.h"
#include "TestSupport.h"

using namespace movratest;
namespace fs = std::filesystem;

namespace {

// The build tree runs as it is: bin/movra finds lib/libmovra.so from the build directory.
const std::string kBuildDir = fs::path(MOVRA_CLI_PATH).parent_path().parent_path().string();

// MOVRA_EMULATOR is empty in a native build, "qemu-aarch64 ..." in a cross build.
const std::string kRunner = std::string(MOVRA_EMULATOR).empty() ? "" : std::string(MOVRA_EMULATOR) + " ";

std::string Movra(const std::string& args) {
    return "cd " + ShellQuote(kBuildDir) + " && " + kRunner + "bin/movra " + args;
}

struct Tree {
    TempDir dir;
    std::string root;
    Tree() {
        root = dir.Dir("tree");
        dir.File("tree/a", "alpha\n", 0755);
        dir.File("tree/doc", "not listed", 0644);
        dir.File("tree/sub/b", std::string(70000, 'b'), 0711);
        dir.File("tree/sub/deeper/c d", "spaced name", 0755);
        dir.Symlink("tree/link", "a");
    }
};

size_t CountLines(const std::string& s) {
    size_t n = 0;
    for (char c : s) n += c == '\n';
    return n;
}

TEST(Cli, HashOutputPassesSha256sumCheck) {
    Tree t;
    for (const char* algo : {"", "--sha512 "}) {
        const std::string tool = *algo ? "sha512sum" : "sha256sum";
        std::string out;
        ASSERT_EQ(ShellStatus(Movra(std::string("hash ") + algo + ShellQuote(t.root + "/a") + " " +
                                    ShellQuote(t.root + "/sub/deeper/c d")) +
                                  " | " + tool + " -c --strict -",
                              &out),
                  0)
            << out;
        EXPECT_EQ(CountLines(out), 2u) << out;
    }
}

TEST(Cli, ListSumFormatPassesCheckFromTheRoot) {
    Tree t;
    for (const char* algo : {"", "--sha512 "}) {
        const std::string tool = *algo ? "sha512sum" : "sha256sum";
        const std::string sums = t.dir / "sums";
        ASSERT_EQ(ShellStatus(Movra(std::string("list --format=sum ") + algo + ShellQuote(t.root)) + " > " +
                              ShellQuote(sums)),
                  0);
        std::string out;
        EXPECT_EQ(ShellStatus("cd " + ShellQuote(t.root) + " && " + tool + " -c --strict " + ShellQuote(sums), &out), 0)
            << out;
        EXPECT_EQ(CountLines(out), 3u) << "exactly the executables: " << out;
    }
}

TEST(Cli, TextFormatHasOneLinePerExecutable) {
    Tree t;
    std::string out;
    ASSERT_EQ(ShellStatus(Movra("list " + ShellQuote(t.root)), &out), 0);
    const std::string found = Shell("find " + ShellQuote(t.root) + " -type f -perm /111");
    EXPECT_EQ(CountLines(out), CountLines(found));
    EXPECT_NE(out.find("./sub\tb\tS256\t"), std::string::npos) << out;
}

TEST(Cli, RawFormatIsTheListingBytes) {
    Tree t;
    std::string out;
    ASSERT_EQ(ShellStatus(Movra("list --format=raw " + ShellQuote(t.root)), &out), 0);
    std::vector<NMovraRecord> recs;
    std::string error;
    ASSERT_TRUE(NDecodeListing(out.data(), out.size(), recs, error)) << error;
    EXPECT_EQ(recs.size(), 3u);
}

TEST(Cli, ExitStatus) {
    Tree t;
    EXPECT_EQ(ShellStatus(Movra("hash " + ShellQuote(t.dir / "missing") + " 2>/dev/null")), 1);
    EXPECT_EQ(ShellStatus(Movra("bogus 2>/dev/null")), 2);
    EXPECT_EQ(ShellStatus(Movra("list 2>/dev/null")), 2);
    EXPECT_EQ(ShellStatus(Movra("list --format=xml " + ShellQuote(t.root) + " 2>/dev/null")), 2);
    EXPECT_EQ(ShellStatus(Movra("list " + ShellQuote(t.dir / "missing") + " 2>/dev/null")), 1);
}

TEST(Cli, UnreadableFileIsReportedAndFailsTheRun) {
    Tree t;
    t.dir.File("tree/sealed", "x", 0111);
    const ChildOutcome run = AsNobody([&] {
        std::string out;
        const int rc = ShellStatus(Movra("list --format=sum " + ShellQuote(t.root) + " 2>&1"), &out);
        return std::to_string(rc) + "\n" + out;
    });
    if (run.skipped) GTEST_SKIP() << run.skipReason;
    EXPECT_EQ(run.result.substr(0, 2), "1\n") << run.result;
    EXPECT_NE(run.result.find("movra: no digest for sealed"), std::string::npos) << run.result;
}

TEST(Cli, LibraryNotFoundNamesThePlacesSearched) {
    const ChildOutcome run = WithSyslog(
        [] {
            std::string out;
            const int rc =
                ShellStatus("cd / && " + kRunner + ShellQuote(kBuildDir + "/bin/movra") + " hash /etc/hostname 2>&1", &out);
            return std::to_string(rc) + "\n" + out;
        },
        []() -> std::string {
            if (mount("movratest", "/opt", "tmpfs", 0, "mode=0755") != 0)
                return std::string("cannot mount /opt: ") + std::strerror(errno);
            return "";
        });
    if (run.skipped) GTEST_SKIP() << run.skipReason;
    EXPECT_EQ(run.result.substr(0, 2), "2\n") << run.result;
    for (const char* place : {"/opt/dorvantis/lib/libmovra.so", "./lib/libmovra.so", "./libmovra.so"})
        EXPECT_NE(run.result.find(place), std::string::npos) << place << " in " << run.result;
}

}  // namespace
