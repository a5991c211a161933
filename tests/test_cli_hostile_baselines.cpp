// A json baseline that lies: a path that leads outside DIR or names another file than the one
// listed, a status field that is not what list writes. Each is refused with its line number and
// check exits 16; nothing outside DIR is opened. And a record check could not read back is
// never written: list fails that file instead.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_cli_support.h"

using namespace clitest;

namespace {

struct Listed {
    TempDir dir;
    std::string root, baseline, first, second;
    Listed() {
        root = dir / "tree";
        dir.File("tree/a", "#!/bin/sh\n", 0755);
        dir.File("tree/sub/b", "#!/bin/sh\necho b\n", 0755);
        dir.File("secret", "outside\n", 0755);
        baseline = dir / "base.json";
        Shell(MovraCommand("list --format=json " + ShellQuote(root)) + " > " + ShellQuote(baseline));
        // The record of sub/b goes second, whatever order the walk gave.
        for (const std::string& line : Split(ReadFile(baseline), '\n'))
            (line.find("\"path\":\"sub/b\"") != std::string::npos ? second : first) = line;
    }
    // check --listed-only of the baseline with its second record changed from what to by.
    CliRun CheckWith(const std::string& what, const std::string& by, const std::string& args = "--listed-only") {
        std::string line = second;
        const size_t at = line.find(what);
        EXPECT_NE(at, std::string::npos) << what << " in " << line;
        if (at != std::string::npos) line.replace(at, what.size(), by);
        const std::string forged = dir.File("forged.json", first + "\n" + line + "\n");
        return RunMovra("check " + args + " " + ShellQuote(forged) + " " + ShellQuote(root));
    }
    std::string Refusal(const std::string& why) const {
        return "movra: cannot read baseline '" + dir / "forged.json" + "': line 2: " + why + "\n";
    }
};

TEST(CliHostileBaselines, APathThatIsNotAsListWritesItIsRefusedByItsLine) {
    Listed t;
    const std::string path = "\"path\":\"sub/b\"";
    const struct {
        std::string by, why;
    } cases[] = {
        {"\"path\":\"../secret\"", "'../secret' goes through '..'"},
        {"\"path\":\"../../../../etc/shadow\"", "'../../../../etc/shadow' goes through '..'"},
        {"\"path\":\"sub/../../secret\"", "'sub/../../secret' goes through '..'"},
        {"\"path\":\"" + t.dir / "secret" + "\"", "'" + t.dir / "secret" + "' is absolute"},
        {"\"path\":\"/etc/shadow\"", "'/etc/shadow' is absolute"},
        {"\"path\":\"./sub/b\"", "'./sub/b' has an empty or '.' part"},
        {"\"path\":\"sub//b\"", "'sub//b' has an empty or '.' part"},
        {"\"path\":\"sub/b/\"", "'sub/b/' has an empty or '.' part"},
        {"\"path\":\"sub/b\\u0000x\"", "'sub/b\\x00x' holds a NUL byte"},
        {"\"path\":\"x\",\"path_hex\":\"7375622f6200\"", "'sub/b\\x00' holds a NUL byte"},
        {"\"path\":\"x\",\"path_hex\":\"2e2e2f736563726574\"", "'../secret' goes through '..'"},
        // The root's own record alone is ".".
        {"\"path\":\".\"", "'.' has an empty or '.' part"},
    };
    for (const auto& c : cases) {
        const CliRun r = t.CheckWith(path, c.by);
        EXPECT_EQ(r.rc, 16) << c.by;
        EXPECT_EQ(r.err, t.Refusal(c.why)) << c.by;
        EXPECT_EQ(r.out, "") << c.by;
    }
    // A directory's record has no digest: one that does is no record list writes.
    const size_t mode = t.second.find("\"mode\":");
    const CliRun directory = t.CheckWith(t.second.substr(mode, t.second.find(',', mode) + 1 - mode), "\"mode\":16877,");
    EXPECT_EQ(directory.rc, 16);
    EXPECT_EQ(directory.err, t.Refusal("'sub/b' is a directory with a digest"));
    // The sum reader refuses the same ways out of DIR.
    const std::string digest = Sha256sum(t.dir / "secret");
    for (const std::string& name : std::vector<std::string>{"../secret", "sub/../../secret", t.dir / "secret"}) {
        const std::string sums = t.dir.File("forged.sum", digest + "  " + name + "\n");
        const CliRun r = RunMovra("check --listed-only " + ShellQuote(sums) + " " + ShellQuote(t.root));
        EXPECT_EQ(r.rc, 16) << name;
        EXPECT_NE(r.err.find("line 1: '" + name + "'"), std::string::npos) << r.err;
    }
}

TEST(CliHostileBaselines, EveryStatusFieldIsWhatListWritesOrTheLineIsRefused) {
    Listed t;
    const std::string u64 = "an integer from 0 to 18446744073709551615";
    const std::string u32 = "an integer from 0 to 4294967295";
    const std::string i64 = "an integer from -9223372036854775808 to 9223372036854775807";
    const struct {
        std::string field, value, why;  // value "": the field removed
    } cases[] = {
        {"size", "", "no \"size\""},
        {"mode", "", "no \"mode\""},
        {"uid", "", "no \"uid\""},
        {"gid", "", "no \"gid\""},
        {"size", "-1", "a \"size\" that is not " + u64},
        {"size", "17.5", "a \"size\" that is not " + u64},
        {"size", "1e3", "a \"size\" that is not " + u64},
        {"size", "\"17\"", "a \"size\" that is not " + u64},
        {"size", "18446744073709551616", "a \"size\" that is not " + u64},
        {"size", "null", "a \"size\" that is not " + u64},
        {"mode", "4294967296", "a \"mode\" that is not " + u32},
        {"mode", "-33261", "a \"mode\" that is not " + u32},
        {"uid", "4294967301", "a \"uid\" that is not " + u32},
        {"uid", "-0", "a \"uid\" that is not " + u32},
        {"gid", "true", "a \"gid\" that is not " + u32},
        {"dev", "-1", "a \"dev\" that is not " + u64},
        {"ino", "1.5", "a \"ino\" that is not " + u64},
        {"nlink", "\"1\"", "a \"nlink\" that is not " + u64},
        {"mtime_ns", "9223372036854775808", "a \"mtime_ns\" that is not " + i64},
        {"ctime_ns", "\"now\"", "a \"ctime_ns\" that is not " + i64},
    };
    for (const auto& c : cases) {
        const std::string key = "\"" + c.field + "\":";
        const size_t at = t.second.find(key);
        ASSERT_NE(at, std::string::npos) << c.field;
        const size_t end = t.second.find(',', at);
        const std::string old = t.second.substr(at, end + 1 - at);
        const CliRun r = t.CheckWith(old, c.value.empty() ? "" : key + c.value + ",", "");
        EXPECT_EQ(r.rc, 16) << c.field << " " << c.value;
        EXPECT_EQ(r.err, t.Refusal(c.why)) << c.field << " " << c.value;
    }
    // A time before 1970 is negative, and what list would write for such a file.
    const size_t at = t.second.find("\"mtime_ns\":");
    const std::string old = t.second.substr(at, t.second.find(',', at) + 1 - at);
    const CliRun before = t.CheckWith(old, "\"mtime_ns\":-1000000000,", "");
    EXPECT_EQ(before.rc, 0) << before.out << before.err;
    // A well-formed status that lies is compared.
    const CliRun owner = t.CheckWith("\"uid\":0,", "\"uid\":5,", "");
    EXPECT_EQ(owner.rc, 4) << owner.err;
    EXPECT_EQ(owner.out, "changed: sub/b (owner 5 -> 0)\n");
}

// A record that is not one JSON object, or holds a key twice (which would leave it to the reader
// which one counts), is refused by its line, whichever field it is in.
TEST(CliHostileBaselines, ALineThatIsNotOneJsonObjectIsRefusedByItsLine) {
    Listed t;
    const struct {
        std::string what, by, why;
    } cases[] = {
        {"\"uid\":0,", "\"uid\":0,\"uid\":0,", "the key 'uid' given twice"},
        {"\"uid\":0,", "\"uid\":0,\"\\u0075id\":5,", "the key 'uid' given twice"},
        {"\"options\":{", "\"options\":{\"all\":true,", "the key 'all' given twice"},
        {"\"path\":\"sub/b\"", "\"path\":\"sub/\\qb\"", "not a JSON object (an invalid escape in a string)"},
        {"\"path\":\"sub/b\"", "\"path\":\"sub/\\udc00b\"", "not a JSON object (an invalid escape in a string)"},
        {"\"path\":\"sub/b\"", "\"path\":\"sub/\xff\"", "not a JSON object (bytes that are not UTF-8)"},
        {"\"uid\":0,", "\"uid\":0,\"x\":1e999,", "not a JSON object (a number out of range or malformed)"},
        {"\"uid\":0,", "\"uid\":0,\"x\":[{\"y\":1,}],", "not a JSON object"},
    };
    for (const auto& c : cases) {
        const CliRun r = t.CheckWith(c.what, c.by, "");
        EXPECT_EQ(r.rc, 16) << c.by;
        EXPECT_EQ(r.err, t.Refusal(c.why)) << c.by;
    }
    // What only a JSON parser reads is taken: escapes, an unknown field holding anything.
    const CliRun escaped = t.CheckWith("\"path\":\"sub/b\"", "\"path\":\"\\u0073ub\\/b\",\"x\":[[{}],-0.5e-3]", "");
    EXPECT_EQ(escaped.rc, 0) << escaped.err;
}

// A record longer than check reads: 1450 levels of 253 control bytes make a path of 360 KiB, each
// byte written as \u0001 in "dir", "name" and "path". list fails that file and lists the rest.
TEST(CliHostileBaselines, ListFailsAFileWhoseRecordCheckCouldNotReadBack) {
    if (!Runner().empty()) GTEST_SKIP() << "gigabytes of listing through an emulator; the native run shows it";
    TempDir d;
    d.File("tree/top", "#!/bin/sh\n", 0755);
    const std::string level(253, '\x01');
    int fd = open((d / "tree").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 1450; ++i) {
        ASSERT_EQ(mkdirat(fd, level.c_str(), 0755), 0) << std::strerror(errno);
        const int next = openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        ASSERT_GE(fd = next, 0);
    }
    const int f = openat(fd, "deep", O_WRONLY | O_CREAT | O_CLOEXEC, 0755);
    ASSERT_GE(f, 0);
    ASSERT_EQ(write(f, "x", 1), 1);
    close(f);
    close(fd);

    // Each directory has a record, as long as its path: the listing runs to gigabytes, so only
    // its line count and longest line are kept.
    const std::string err = d / "err", counts = d / "counts", status = d / "status";
    Shell("{ " + MovraCommand("list --format=json " + ShellQuote(d / "tree")) + " 2>" + ShellQuote(err) +
          "; echo $? > " + ShellQuote(status) +
          "; } | LC_ALL=C awk '{ if (length($0) > m) m = length($0) } END { print NR, m }' > " + ShellQuote(counts));
    EXPECT_EQ(ReadFile(status), "1\n");
    std::istringstream wc(ReadFile(counts));
    size_t lines = 0, longest = 0;
    wc >> lines >> longest;
    EXPECT_LE(longest, size_t{4194304}) << "no record longer than check reads is written";
    const std::vector<std::string> said = Split(ReadFile(err), '\n');
    ASSERT_FALSE(said.empty());
    const std::string why = ": its record is longer than 4194304 bytes, more than check reads";
    for (const std::string& line : said) EXPECT_EQ(line.substr(line.size() - why.size()), why) << line.substr(0, 80);
    EXPECT_EQ(said.back().substr(said.back().size() - why.size() - 5, 5), "/deep") << "the file's, last";
    // The root, top and every directory but those said.
    EXPECT_EQ(lines + said.size(), 2u + 1450u + 1u);
}

// The key, the baseline and its signature are regular files: a FIFO (which would wait for a
// writer) and a device (which never ends) are refused at once; a key or signature larger than
// such a file is, too. Standard input stays a baseline where it was one.
TEST(CliHostileBaselines, KeysBaselinesAndSignaturesAreRegularFilesOfTheirSize) {
    Listed t;
    const std::string key = t.dir / "key.pem", pub = t.dir / "pub.pem", signedBase = t.dir / "signed.json";
    Shell("openssl genpkey -algorithm ed25519 -out " + ShellQuote(key) + " && openssl pkey -in " + ShellQuote(key) +
          " -pubout -out " + ShellQuote(pub) + " 2>/dev/null");
    Shell(MovraCommand("list --format=json -o " + ShellQuote(signedBase) + " --sign " + ShellQuote(key) + " " +
                       ShellQuote(t.root)));
    const std::string fifo = t.dir / "fifo";
    Shell("mkfifo " + ShellQuote(fifo) + " && printf '%70000s' '' > " + ShellQuote(t.dir / "big.pem"));
    const std::string sig = signedBase + ".sig";
    const auto check = [&](const std::string& args) {
        return RunMovraBounded("check " + args + " " + ShellQuote(t.root));
    };
    const auto keyed = [&](const std::string& k) { return "--key " + ShellQuote(k) + " " + ShellQuote(signedBase); };
    const struct {
        std::string args, err;
    } cases[] = {
        {keyed(fifo), "movra: cannot use the key '" + fifo + "': not a regular file\n"},
        {keyed("/dev/zero"), "movra: cannot use the key '/dev/zero': not a regular file\n"},
        {keyed(t.dir / "big.pem"), "movra: cannot use the key '" + t.dir / "big.pem" + "': larger than 65536 bytes\n"},
        {keyed(t.dir.path()), "movra: cannot use the key '" + t.dir.path() + "': Is a directory\n"},
        {ShellQuote(fifo), "movra: cannot read baseline '" + fifo + "': not a regular file\n"},
        {ShellQuote("/dev/zero"), "movra: cannot read baseline '/dev/zero': not a regular file\n"},
        {"--key " + ShellQuote(pub) + " /dev/zero", "movra: cannot read baseline '/dev/zero': not a regular file\n"},
    };
    for (const auto& c : cases) {
        const CliRun r = check(c.args);
        EXPECT_EQ(r.rc, 16) << c.args;
        EXPECT_EQ(r.err, c.err) << c.args;
    }
    // The signature: a FIFO in its place, then one byte too many.
    Shell("mv " + ShellQuote(sig) + " " + ShellQuote(t.dir / "good.sig") + " && mkfifo " + ShellQuote(sig));
    CliRun r = check(keyed(pub));
    EXPECT_EQ(r.rc, 16);
    EXPECT_EQ(r.err, "movra: cannot read the signature '" + sig + "': not a regular file\n");
    Shell("rm " + ShellQuote(sig) + " && { cat " + ShellQuote(t.dir / "good.sig") + "; printf x; } > " +
          ShellQuote(sig));
    r = check(keyed(pub));
    EXPECT_EQ(r.rc, 16);
    EXPECT_EQ(r.err, "movra: cannot read the signature '" + sig + "': larger than 64 bytes\n");
    Shell("cp " + ShellQuote(t.dir / "good.sig") + " " + ShellQuote(sig));
    r = check(keyed(pub));
    EXPECT_EQ(r.rc, 0) << r.err;
    // A FIFO as the key of --sign is refused as well; standard input is a baseline still.
    const CliRun sign = RunMovra("list --format=json -o " + ShellQuote(t.dir / "o.json") + " --sign " +
                                 ShellQuote(fifo) + " " + ShellQuote(t.root));
    EXPECT_EQ(sign.rc, 1);
    EXPECT_EQ(sign.err, "movra: cannot use the key '" + fifo + "': not a regular file\n");
    r = check("- < " + ShellQuote(t.baseline));
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(ShellStatus("cat " + ShellQuote(t.baseline) + " | " + MovraCommand("check - " + ShellQuote(t.root)) +
                          " >/dev/null 2>&1"),
              0);
}

}  // namespace
