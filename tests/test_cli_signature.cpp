// Signed baselines: movra list --output --sign and movra check --key, against openssl pkeyutl in
// both directions.
#include <string>

#include <gtest/gtest.h>

#include "test_cli_support.h"

using namespace clitest;

namespace {

// Builds a small tree and an Ed25519 key pair made by openssl, so that signatures can be passed
// between movra and openssl in either direction. The tests write a baseline beside the tree, sign
// it, and then check it as it is, altered, or without its signature. Both tools meet at one path:
// the signature of a file is expected at the file's own name plus ".sig".
struct SignedTree {
    TempDir dir;
    // The keys lie next to root, not below it, so they are never listed as part of the tree.
    std::string root, key, pub;
    SignedTree() {
        root = dir.Dir("tree");
        dir.File("tree/a", "alpha\n", 0755);
        dir.File("tree/sub/b", "bravo", 0711);
        key = dir / "key.pem";
        pub = dir / "pub.pem";
        // The public key is derived from the private one, and only if that was written, so the two
        // always belong together.
        Shell("openssl genpkey -algorithm ed25519 -out " + ShellQuote(key) + " 2>&1 && openssl pkey -in " +
              ShellQuote(key) + " -pubout -out " + ShellQuote(pub));
    }
    // -rawin hands openssl the file itself as the message instead of a digest of it. True only
    // when openssl exits with 0.
    bool OpensslVerifies(const std::string& file) const {
        return ShellStatus("openssl pkeyutl -verify -rawin -pubin -inkey " + ShellQuote(pub) + " -in " +
                           ShellQuote(file) + " -sigfile " + ShellQuote(file + ".sig") + " >/dev/null 2>&1") == 0;
    }
};

TEST(CliSignature, MovrasSignatureVerifiesWithOpensslAndBack) {
    SignedTree t;
    const std::string baseline = t.dir / "b.json";
    CliRun r = RunMovra("list --format=json --output " + ShellQuote(baseline) + " --sign " + ShellQuote(t.key) + " " +
                        ShellQuote(t.root));
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, "") << "the listing goes to FILE only";
    EXPECT_EQ(ReadFile(baseline + ".sig").size(), 64u) << "the raw Ed25519 signature";
    EXPECT_TRUE(t.OpensslVerifies(baseline));
    // No root is given: the json baseline names the one it was made from.
    r = RunMovra("check --key " + ShellQuote(t.pub) + " " + ShellQuote(baseline));
    EXPECT_EQ(r.rc, 0) << r.err;

    // The other way: openssl signs a sum baseline, movra verifies it.
    const std::string sum = t.dir.File("b.sum", RunMovra("list --format=sum " + ShellQuote(t.root)).out);
    // Written where check --key looks for it, since the signature's path is not given on the
    // command line.
    Shell("openssl pkeyutl -sign -rawin -inkey " + ShellQuote(t.key) + " -in " + ShellQuote(sum) + " -out " +
          ShellQuote(sum + ".sig"));
    // Sum lines hold only relative paths, so here the root is passed explicitly.
    r = RunMovra("check --key " + ShellQuote(t.pub) + " " + ShellQuote(sum) + " " + ShellQuote(t.root));
    EXPECT_EQ(r.rc, 0) << r.err;
}

TEST(CliSignature, ATamperedOrUnsignedBaselineIsRefusedBeforeAnyComparison) {
    SignedTree t;
    const std::string baseline = t.dir / "b.json";
    ASSERT_EQ(RunMovra("list --format=json -o " + ShellQuote(baseline) + " --sign " + ShellQuote(t.key) + " " +
                       ShellQuote(t.root))
                  .rc,
              0);
    // An attacker who changed a binary rewrites its digest in the baseline too.
    Shell("printf 'alpha!\\n' > " + ShellQuote(t.root + "/a"));
    // Listed after the file was changed, so this listing agrees with the tree as it now is.
    const std::string forged = RunMovra("list --format=json " + ShellQuote(t.root)).out;
    // The '%s' keeps printf from interpreting percent signs or backslashes in the listing. Only
    // the baseline is replaced; its .sig still belongs to the first listing.
    Shell("printf '%s' " + ShellQuote(forged) + " > " + ShellQuote(baseline));
    // Shows that the content alone gives no reason to fail, so the refusal that follows can come
    // only from the signature.
    EXPECT_EQ(RunMovra("check " + ShellQuote(baseline)).rc, 0) << "unsigned, the forgery passes";
    CliRun r = RunMovra("check --key " + ShellQuote(t.pub) + " " + ShellQuote(baseline));
    EXPECT_EQ(r.rc, 16);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "movra: baseline '" + baseline + "' does not match its signature '" + baseline + ".sig'\n");

    // A missing signature has to end like a wrong one, with status 16 and no findings, but with a
    // message that gives the reason.
    Shell("rm " + ShellQuote(baseline + ".sig"));
    r = RunMovra("check --key " + ShellQuote(t.pub) + " " + ShellQuote(baseline));
    EXPECT_EQ(r.rc, 16);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("cannot read the signature '" + baseline + ".sig': No such file or directory"),
              std::string::npos)
        << r.err;
}

// Whatever a forged baseline holds, the signature is the first and only thing said of it: no
// warning, no error of its content and no finding comes before it is verified.
TEST(CliSignature, NothingOfAForgedBaselineIsToldButTheSignature) {
    SignedTree t;
    const std::string baseline = t.dir / "b.json";
    ASSERT_EQ(RunMovra("list --format=json -o " + ShellQuote(baseline) + " --sign " + ShellQuote(t.key) + " " +
                       ShellQuote(t.root))
                  .rc,
              0);
    // Kept in memory because every round below overwrites b.json, while the .sig stays that of
    // this listing.
    const std::string listing = ReadFile(baseline);
    const std::string first = Split(listing, '\n').at(0);
    std::string elsewhere = first;
    // Replaces the first mention of the root in the record, so that it points to a directory that
    // does not exist.
    elsewhere.replace(elsewhere.find(t.root), t.root.size(), "/nonexistent");
    // Each entry would give check something else to report if it read the content first. The first
    // adds a record for a path "new", which is not in the tree, by cutting the first record before
    // its path and closing it again.
    const struct {
        const char* what;
        std::string bytes;
    } forgeries[] = {
        {"a changed file", listing + first.substr(0, first.find("\"path\"")) + "\"path\":\"new\"}\n"},
        {"a root that is not there", elsewhere + "\n"},
        {"a path listed twice", listing + first + "\n"},
        {"a line that is not json", listing + "{\n"},
        {"no record at all", "\n"},
    };
    for (const auto& f : forgeries) {
        t.dir.File("b.json", f.bytes);
        const CliRun r = RunMovra("check --key " + ShellQuote(t.pub) + " " + ShellQuote(baseline));
        EXPECT_EQ(r.rc, 16) << f.what;
        EXPECT_EQ(r.out, "") << f.what;
        // The same single line for all five, so nothing about the content shows through.
        EXPECT_EQ(r.err, "movra: baseline '" + baseline + "' does not match its signature '" + baseline + ".sig'\n")
            << f.what;
    }
}

// Tells two kinds of failure apart: 64 for a command line that makes no sense, 1 for a listing
// that was asked for properly but could not be done.
TEST(CliSignature, UsageAndKeyErrors) {
    SignedTree t;
    EXPECT_EQ(RunMovra("list --sign " + ShellQuote(t.key) + " " + ShellQuote(t.root)).rc, 64)
        << "--sign needs --output";
    // The public key is a readable PEM file but cannot sign, so the error has to name the kind of
    // key and not a failure to open it.
    const CliRun r =
        RunMovra("list -o " + ShellQuote(t.dir / "x") + " --sign " + ShellQuote(t.pub) + " " + ShellQuote(t.root));
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.err.find("cannot use the key '" + t.pub + "': not a PEM private key"), std::string::npos) << r.err;
    // With "-" the baseline comes from stdin, which has no file name to add ".sig" to.
    EXPECT_EQ(RunMovra("check --key " + ShellQuote(t.pub) + " -").rc, 64) << "a signature needs a baseline file";
    // --output never follows a link planted where the file is to be.
    Shell("ln -s /etc/passwd " + ShellQuote(t.dir / "planted"));
    EXPECT_EQ(RunMovra("list -o " + ShellQuote(t.dir / "planted") + " " + ShellQuote(t.root)).rc, 1);
}

}  // namespace
