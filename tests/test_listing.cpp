// The directory hash listing over real trees, checked against find and sha256sum/sha512sum.
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ListingRuns.h"
#include "NFL.h"
#include "Tools.h"

using namespace movratest;

namespace {

using Listing = TableRun;

// The table operation as the tests here call it; its listing must always decode.
Listing RunOp(const std::wstring& root, int hashId = HASH_ID_SHA256, int toolId = HASH_TOOL_ID_CAPI,
              bool withLog = false) {
    // RunTable takes withLog second while RunOp takes it last, so the arguments are reordered
    // here. A listing that fails to decode is recorded as a failure but still returned, and the
    // caller's own checks run on what there is.
    Listing l = RunTable(root, withLog, hashId, toolId);
    EXPECT_TRUE(l.decoded) << l.decodeError;
    return l;
}

// The example tree: every kind of entry the selection has to tell apart.
struct ExampleTree {
    TempDir dir;
    std::string root;
    // Six entries carry an execute bit and are regular files: run, tool, deep, sealed, .hidden and
    // setup. That is the 6 records the tests count. readme and rw have no execute bit, and the
    // three links are left out whatever they point to, so a change here changes those counts.
    ExampleTree() {
        root = dir.Dir("app");
        dir.File("app/run", "#!/bin/sh\necho run\n", 0755);
        dir.File("app/readme", "not executable", 0644);
        dir.Symlink("app/start", "run");
        dir.File("app/bin/tool", std::string(40000, 't'), 0710);
        dir.File("app/bin/x/deep", "deep", 0701);
        // Mode 0111 has execute bits but no read bit, so the file is selected although a caller
        // without root's rights cannot open it. That is how the tests get a record without a
        // digest.
        dir.File("app/bin/sealed", "sealed", 0111);
        dir.File("app/bin/.hidden", "hidden", 0755);
        dir.File("app/.cfg/setup", "", 0700);
        dir.Symlink("app/linkdir", "bin");
        dir.Symlink("app/broken", "nowhere");
        dir.File("app/bin/rw", "rw only", 0666);
    }
};

TEST(Listing, ExampleTreeAsAnUnprivilegedUser) {
    ExampleTree t;
    // The caller owns the tree, as in the example; only sealed stays unreadable to it.
    Shell("chown -R -h 65534:65534 " + ShellQuote(t.root));
    // The listing is made in another process under another user, so it comes back as text: ToChild
    // packs it there and FromChild unpacks it here, after the skip check.
    const ChildOutcome run = AsNobody([&] { return ToChild(RunOp(W(t.root))); });
    if (run.skipped) GTEST_SKIP() << run.skipReason;
    const Listing l = FromChild(run);
    EXPECT_EQ(l.rc, 1) << "sealed cannot be read";
    EXPECT_EQ(l.writes, 1);

    // The selection is what find selects: executable regular files, links not followed.
    std::set<std::string> fromFind;
    // The test /111 matches when at least one of the three execute bits is set. Because of the cd,
    // find prints paths such as ./bin/tool, and dropping two characters leaves bin/tool.
    std::istringstream found(Shell("cd " + ShellQuote(t.root) + " && find . -type f -perm /111"));
    for (std::string line; std::getline(found, line);) fromFind.insert(line.substr(2));
    std::set<std::string> listed;
    for (const auto& r : l.records) {
        // Turns a record's directory into the form find gives: "./bin/x" loses its dot, then its
        // slash, and gains a slash at the end, so deep becomes "bin/x/deep". For "." nothing is
        // left after the first cut, and the name stands alone.
        std::string dir = w2utf8(r.dir.substr(1));
        if (!dir.empty()) dir = dir.substr(1) + "/";
        listed.insert(dir + w2utf8(r.name));
    }
    EXPECT_EQ(listed, fromFind);
    EXPECT_EQ(l.records.size(), 6u);

    for (const auto& r : l.records) {
        EXPECT_EQ(r.label, L"S256");
        const std::string rel = (r.dir == L"." ? "" : w2utf8(r.dir.substr(2)) + "/") + w2utf8(r.name);
        if (r.name == L"sealed")
            EXPECT_EQ(r.digest, "") << "no digest, record still complete";
        else
            EXPECT_EQ(r.digest, ReferenceDigest("sha256sum", t.root + "/" + rel)) << rel;
    }
    EXPECT_NE(l.Find(L".", L"run"), nullptr);
    EXPECT_NE(l.Find(L"./bin", L"tool"), nullptr);
    EXPECT_NE(l.Find(L"./bin/x", L"deep"), nullptr);
    EXPECT_NE(l.Find(L"./bin", L"sealed"), nullptr);
    EXPECT_NE(l.Find(L"./.cfg", L"setup"), nullptr);

    // The run record, character by character, little-endian UTF-32.
    const std::string digest = ReferenceDigest("sha256sum", t.root + "/run");
    // A record is L, 0x02, directory, 0x03, N, 0x02, name, 0x03, label, 0x02, digest, 0x04. A hex
    // escape takes in every hex digit that follows it, and here the next characters (a dot, N, r,
    // S) are none, so each escape ends where it looks as if it does.
    std::u32string rec = U"L\x02.\x03N\x02run\x03S256\x02";
    for (char c : digest) rec.push_back(static_cast<unsigned char>(c));
    rec.push_back(U'\x04');
    // Each character is written as four bytes, lowest first: L, which is 0x4C, becomes 4C 00 00
    // 00. Building the bytes by shifting keeps the expected text independent of the byte order of
    // the machine running the test.
    std::string le;
    for (char32_t c : rec)
        for (int i = 0; i < 4; ++i) le.push_back(static_cast<char>((c >> (8 * i)) & 0xFF));
    EXPECT_NE(l.bytes.find(le), std::string::npos);
    EXPECT_EQ(l.bytes.size() % 4, 0u);
}

// The file the unprivileged caller cannot open is named in the system log by the digest
// engine's own line, as a single-file hash of it would be.
TEST(Listing, FailedOpenIsReportedToTheSystemLog) {
    ExampleTree t;
    Shell("chown -R -h 65534:65534 " + ShellQuote(t.root));
    const std::string sealed = t.root + "/bin/sealed";
    // With root as owner and mode 0111, user 65534 is judged by the bits for others, which allow
    // execution but not reading. The open therefore fails with EACCES.
    Shell("chown 0:0 " + ShellQuote(sealed));
    // Inside the child, setuid has to come last: changing the groups and the group id needs the
    // root rights that it gives away. If a step fails, its message becomes the result and the
    // comparison with "1 6" below reports it.
    const ChildOutcome run = WithSyslog([&] {
        // The socket is root's; the dropped child must still be able to write to it.
        if (chmod("/dev/log", 0666) != 0 || setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            return std::string("cannot drop to nobody");
        const Listing l = RunOp(W(t.root), HASH_ID_SHA256, HASH_TOOL_ID_CAPI, true);
        return std::to_string(l.rc) + " " + std::to_string(l.records.size());
    });
    if (run.skipped) GTEST_SKIP() << run.skipReason;
    EXPECT_EQ(run.result, "1 6");
    char want[512];
    // The error number is printed in hex: EACCES is 13 on Linux, so the line begins "(OSErr=xd)".
    std::snprintf(want, sizeof want, "(OSErr=x%x) In NCapiGenFileHash failed open file '%s'", EACCES, sealed.c_str());
    std::vector<std::string> lines;
    // All messages are collected and compared as one list, so a second line in the log fails the
    // test just as a missing one does.
    for (const std::string& d : run.syslog) lines.push_back(ParseSyslog(d).message);
    EXPECT_EQ(lines, std::vector<std::string>{want});
    // The comparison above does not stop the test when it fails, so an empty log has to be ruled
    // out before its first entry is read.
    if (!run.syslog.empty()) {
        const SyslogLine l = ParseSyslog(run.syslog[0]);
        EXPECT_EQ(l.ident, "QelMvra");
        // A syslog priority is the facility times 8 plus the severity: user is facility 1 and
        // informational is severity 6, which gives 14.
        EXPECT_EQ(l.pri, 8 + 6) << "user facility, informational";
    }
}

TEST(Listing, WalkOrderIsDepthFirstEachDirectoryBeforeItsContents) {
    TempDir dir;
    const std::string root = dir.Dir("r");
    // Directory a holds the files 1 and 6 and also the subdirectory b. An order such as a/1,
    // a/b/2, a/6 would come back to ./a after leaving it, and that is what the loop below catches.
    for (const char* f : {"a/1", "a/b/2", "a/b/3", "c/4", "5", "a/6"}) dir.File(std::string("r/") + f, f, 0755);
    const Listing l = RunOp(W(root));
    // Once the walk has left a directory it never returns to it.
    std::vector<std::wstring> dirs;
    for (const auto& r : l.records) {
        // Records in a row with the same directory count as one visit. dirs gains an entry only
        // when the directory changes, so a value found again further back means a return.
        if (!dirs.empty() && dirs.back() == r.dir) continue;
        for (const auto& d : dirs) {
            const bool ancestor = r.dir.compare(0, d.size(), d) == 0 && r.dir.size() > d.size();
            EXPECT_TRUE(d != r.dir || ancestor) << "directory " << w2utf8(r.dir) << " visited twice";
        }
        dirs.push_back(r.dir);
    }
    EXPECT_EQ(l.records.size(), 6u);
}

TEST(Listing, AsRootEveryDigestIsProduced) {
    ExampleTree t;
    // Root's rights override the missing read bits, so sealed, which has an empty digest and makes
    // the result 1 for an unprivileged caller, gets a full digest here and the result is 0.
    const Listing l = RunOp(W(t.root));
    EXPECT_EQ(l.rc, 0);
    ASSERT_NE(l.Find(L"./bin", L"sealed"), nullptr);
    EXPECT_EQ(l.Find(L"./bin", L"sealed")->digest, ReferenceDigest("sha256sum", t.root + "/bin/sealed"));
}

struct IdCase {
    int hashId;
    int toolId;
    const wchar_t* label;
    // Length in hex characters: 64 for SHA-256, 128 for SHA-512, and 0 where no digest is made.
    // The test also takes a nonzero length to mean that a progress line is due for each file.
    size_t digestLen;
    int rc;
    const wchar_t* warning;  // one per file with a log, or null
};

class Identifiers : public ::testing::TestWithParam<IdCase> {};

TEST_P(Identifiers, LabelDigestAndResult) {
    const IdCase& c = GetParam();
    TempDir dir;
    const std::string root = dir.Dir("r");
    dir.File("r/a", "alpha", 0755);
    dir.File("r/sub/b", "beta", 0750);
    const Listing l = RunOp(W(root), c.hashId, c.toolId, true);
    EXPECT_EQ(l.rc, c.rc);
    ASSERT_EQ(l.records.size(), 2u);
    for (const auto& r : l.records) {
        EXPECT_EQ(r.label, c.label);
        EXPECT_EQ(r.digest.size(), c.digestLen);
        // The length 128 picks out the SHA-512 case, whose digests are compared with sha512sum.
        // The other cases check only the length here, as other tests compare SHA-256 digests with
        // the reference tool.
        if (c.digestLen == 128) {
            EXPECT_EQ(r.digest, ReferenceDigest("sha512sum", root + (r.name == L"a" ? "/a" : "/sub/b")));
        }
    }
    // Each of the two files gives exactly one message: a progress line when it was hashed, or the
    // warning when the identifiers were refused. The total of 2 at the end rules out both together
    // and anything extra.
    size_t warnings = 0, progress = 0;
    for (const auto& m : l.msgs) {
        if (m.level == NLogLevel::wrng && c.warning != nullptr && m.text == c.warning) ++warnings;
        if (m.level == NLogLevel::v0) ++progress;
    }
    EXPECT_EQ(warnings, c.warning ? 2u : 0u);
    EXPECT_EQ(progress, c.digestLen ? 2u : 0u);
    EXPECT_EQ(l.msgs.size(), 2u);
}

// The label follows the hash id alone, so SHA-256 with the unknown tool 4 still says S256, and
// SHA-512 is labelled XXXX although its digest is made. The last case has an unsupported hash id
// and an unknown tool at once, and the warning names the tool, so the tool is what gets reported
// first.
INSTANTIATE_TEST_SUITE_P(Cases, Identifiers,
                         ::testing::Values(IdCase{HASH_ID_SHA256, HASH_TOOL_ID_CAPI, L"S256", 64, 0, nullptr},
                                           IdCase{HASH_ID_SHA512, HASH_TOOL_ID_CAPI, L"XXXX", 128, 0, nullptr},
                                           IdCase{HASH_ID_G122, HASH_TOOL_ID_CAPI, L"G122", 0, 1,
                                                  L"Unknown HashId: 12256"},
                                           IdCase{99, HASH_TOOL_ID_CAPI, L"XXXX", 0, 1, L"Unknown HashId: 99"},
                                           IdCase{HASH_ID_SHA256, 4, L"S256", 0, 1, L"Unknown Hash ToolsId: 4"},
                                           IdCase{HASH_ID_G122, 7, L"G122", 0, 1, L"Unknown Hash ToolsId: 7"}));

TEST(Listing, EmptyListingsAreStillWrittenOnce) {
    TempDir dir;
    const std::string empty = dir.Dir("empty");
    const std::string plain = dir.Dir("plain");
    dir.File("plain/doc", "x", 0644);
    dir.Symlink("plain/ls", "/bin/ls");
    for (const std::string& root : {empty, plain}) {
        // Neither tree has anything to select: one is empty, the other has a file without execute
        // bits and a link to a program, which is not followed. The buffer must still get one
        // write, of no bytes, and the result is success.
        const Listing l = RunOp(W(root));
        EXPECT_EQ(l.rc, 0);
        EXPECT_EQ(l.writes, 1);
        EXPECT_TRUE(l.bytes.empty());
    }
}

struct RootCase {
    const char* root;  // relative to the tree's parent, which is the working directory
    const wchar_t* topDir;
    const wchar_t* subDir;
};

class RootForms : public ::testing::TestWithParam<RootCase> {};

TEST_P(RootForms, DirectoryValues) {
    TempDir dir;
    dir.File("app/top", "1", 0755);
    dir.File("app/bin/tool", "2", 0755);
    dir.Dir("app/work");
    const RootCase c = GetParam();
    // The working directory belongs to the whole process, so it is changed in a child. From
    // app/work, both ".." and "../../app" name app, and every case lists the same two files.
    const ChildOutcome run = InChild([&] {
        if (chdir((dir / "app/work").c_str()) != 0) return std::string("chdir failed");
        std::string root = c.root;
        // ABS stands for the absolute path of app, known only at run time, and what follows it is
        // kept: "ABS//" becomes that path with two slashes at its end.
        if (root.rfind("ABS", 0) == 0) root = dir / ("app" + root.substr(3));
        return ToChild(RunOp(W(root)));
    });
    const Listing l = FromChild(run);
    EXPECT_EQ(l.rc, 0);
    ASSERT_EQ(l.records.size(), 2u) << c.root;
    EXPECT_NE(l.Find(c.topDir, L"top"), nullptr) << c.root;
    EXPECT_NE(l.Find(c.subDir, L"tool"), nullptr) << c.root;
}

// For absolute roots the expected value is a dot and then what follows the root's text: after
// "app" that is "/bin", giving "./bin", but after "app/" it is "bin", giving ".bin". For the roots
// that begin with ".." the value is "." at both depths.
INSTANTIATE_TEST_SUITE_P(Cases, RootForms,
                         ::testing::Values(RootCase{"ABS", L".", L"./bin"}, RootCase{"ABS/", L".", L".bin"},
                                           RootCase{"ABS//", L".", L".bin"}, RootCase{"..", L".", L"."},
                                           RootCase{"../", L".", L"."}, RootCase{"../../app", L".", L"."}));

TEST(Listing, DotRootKeepsTheDotForEveryDepth) {
    TempDir dir;
    dir.File("t/a", "1", 0755);
    dir.File("t/d/e/b", "2", 0755);
    // With the root "." even b, two directories down in d/e, is recorded under ".", so only the
    // name tells the two records apart.
    const ChildOutcome run = InChild([&] {
        if (chdir((dir / "t").c_str()) != 0) return std::string("chdir failed");
        return ToChild(RunOp(L"."));
    });
    const Listing l = FromChild(run);
    ASSERT_EQ(l.records.size(), 2u);
    EXPECT_NE(l.Find(L".", L"a"), nullptr);
    EXPECT_NE(l.Find(L".", L"b"), nullptr);
}

TEST(Listing, BackslashInANameSplitsLikeASeparator) {
    TempDir dir;
    const std::string root = dir.Dir("r");
    // The name on disk is a, one backslash, b, directly inside r; there is no directory a. The
    // record is split at the backslash, yet the digest matches the real file, so only the recorded
    // text is split and not the path that is opened.
    dir.File("r/a\\b", "x", 0755);
    const Listing l = RunOp(W(root));
    ASSERT_EQ(l.records.size(), 1u);
    EXPECT_EQ(l.records[0].dir, L"./a");
    EXPECT_EQ(l.records[0].name, L"b");
    EXPECT_EQ(l.records[0].digest, ReferenceDigest("sha256sum", root + "/a\\b"));
}

TEST(Listing, ProgressLineFormat) {
    TempDir dir;
    const std::string root = dir.Dir("r");
    const std::string f = dir.File("r/prog", std::string(1234, 'p'), 0755);
    const std::string g = dir.File("r/grp", "g", 0710);
    const Listing l = RunOp(W(root), HASH_ID_SHA256, HASH_TOOL_ID_CAPI, true);
    ASSERT_EQ(l.msgs.size(), 2u);
    std::map<std::wstring, std::wstring> byPath;
    for (const auto& m : l.msgs) {
        EXPECT_EQ(m.level, NLogLevel::v0);
        EXPECT_EQ(m.module, L"Hgfeh2.sct");
        // The path is the last item of the line, so the text after the last space serves as the
        // key. This holds only while the temporary directory's path has no space in it.
        byPath[m.text.substr(m.text.rfind(L' ') + 1)] = m.text;
    }
    // The size is padded on the left so that 1234 and 1 end at the same column. After it come nine
    // permission letters, where 0710 reads rwx--x---, then two spaces and the full path.
    EXPECT_EQ(byPath[W(f)], W(ReferenceDigest("sha256sum", f) + "         1234 rwxr-xr-x  " + f));
    EXPECT_EQ(byPath[W(g)], W(ReferenceDigest("sha256sum", g) + "            1 rwx--x---  " + g));
}

TEST(Listing, WithoutLogMatchesTheLoggingForm) {
    ExampleTree t;
    CountingBuffer a, b;
    const int ra = GetDirFilesEncodeHash(&a.arr, W(t.root).c_str(), HASH_ID_SHA256, HASH_TOOL_ID_CAPI);
    // The second call passes a null log. Both the result and every byte written have to agree with
    // the entry that takes no log at all.
    const int rb = GetDirFilesEncodeHash02(&b.arr, W(t.root).c_str(), HASH_ID_SHA256, HASH_TOOL_ID_CAPI, nullptr);
    EXPECT_EQ(ra, rb);
    EXPECT_EQ(a.arr.arr, b.arr.arr);
}

// ---- Faults of the walk ------------------------------------------------------

TEST(ListingFaults, RootThatCannotBeWalked) {
    TempDir dir;
    const std::string file = dir.File("file", "x", 0755);
    // The four roots are a missing path, a regular file, an empty string, and a string with a
    // character just past U+10FFFF, the last Unicode code point. The file has execute bits, yet as
    // a root it is not listed. Each case gives the result 1, one warning and one empty write.
    const std::wstring roots[] = {W(dir / "missing"), W(file), L"", std::wstring(L"/tmp/") + wchar_t(0x110000)};
    for (const std::wstring& root : roots) {
        // The address difference is the root's index in the array, so a failure says which of the
        // four it belongs to.
        SCOPED_TRACE(&root - roots);
        const Listing l = RunOp(root, HASH_ID_SHA256, HASH_TOOL_ID_CAPI, true);
        EXPECT_EQ(l.rc, 1);
        EXPECT_EQ(l.writes, 1);
        EXPECT_TRUE(l.bytes.empty());
        ASSERT_EQ(l.msgs.size(), 1u);
        EXPECT_EQ(l.msgs[0].level, NLogLevel::wrng);
    }
}

TEST(ListingFaults, UnreadableSubdirectoryIsSkippedAndTheRestListed) {
    TempDir dir;
    const std::string root = dir.Dir("r");
    dir.File("r/a/one", "1", 0755);
    dir.File("r/locked/hidden", "2", 0755);
    dir.File("r/z/two", "3", 0755);
    dir.File("r/three", "4", 0755);
    // The directory is root's, and 0700 leaves other users no way in, so the child can neither
    // list it nor reach hidden.
    chmod((dir / "r/locked").c_str(), 0700);
    const ChildOutcome run = AsNobody([&] { return ToChild(RunOp(W(root))); });
    if (run.skipped) GTEST_SKIP() << run.skipReason;
    const Listing l = FromChild(run);
    // The three files listed all have digests, so it is the skipped directory alone that makes the
    // result 1. It leaves no record of its own.
    EXPECT_EQ(l.rc, 1);
    EXPECT_EQ(l.writes, 1);
    EXPECT_EQ(l.records.size(), 3u);
    EXPECT_NE(l.Find(L"./a", L"one"), nullptr);
    EXPECT_NE(l.Find(L"./z", L"two"), nullptr);
    EXPECT_NE(l.Find(L".", L"three"), nullptr);
    for (const auto& r : l.records) EXPECT_EQ(r.digest.size(), 64u);
}

TEST(ListingFaults, LinkLoopsAndBrokenLinksChangeNothing) {
    TempDir dir;
    const std::string root = dir.Dir("r");
    dir.File("r/ok", "fine", 0755);
    dir.Symlink("r/loop1", "loop2");
    dir.Symlink("r/loop2", "loop1");
    dir.Symlink("r/self", "self");
    // This link leads back to the directory that holds r, so a walk that followed it would come to
    // r again and again. The result 0 below also shows that loops and broken links do not count as
    // faults.
    dir.Symlink("r/up", "..");
    dir.Symlink("r/broken", "/nonexistent/target");
    const Listing l = RunOp(W(root));
    EXPECT_EQ(l.rc, 0);
    ASSERT_EQ(l.records.size(), 1u);
    EXPECT_EQ(l.records[0].name, L"ok");
}

TEST(ListingFaults, NameThatIsNotUtf8) {
    TempDir dir;
    const std::string root = dir.Dir("r");
    dir.File("r/good", "good", 0755);
    // Neither 0xFF nor 0xFE can occur in UTF-8, and each one becomes its own U+FFFD in the
    // recorded name, which is why two are expected below.
    dir.File(
        "r/bad\xff\xfe"
        "name",
        "bad", 0755);
    // 0xC3 begins a two-byte character, but a slash follows, so it becomes one U+FFFD. The name
    // inner is plain ASCII; the bad byte in its directory is enough to leave its digest empty.
    dir.File("r/sub\xc3/inner", "inner", 0755);
    const Listing l = RunOp(W(root), HASH_ID_SHA256, HASH_TOOL_ID_CAPI, true);
    EXPECT_EQ(l.rc, 1);
    ASSERT_EQ(l.records.size(), 3u);
    const NMovraRecord* good = l.Find(L".", L"good");
    ASSERT_NE(good, nullptr);
    EXPECT_EQ(good->digest, ReferenceDigest("sha256sum", root + "/good"));
    const NMovraRecord* bad = l.Find(L".", L"bad\uFFFD\uFFFDname");
    ASSERT_NE(bad, nullptr);
    EXPECT_EQ(bad->digest, "");
    const NMovraRecord* inner = l.Find(L"./sub\uFFFD", L"inner");
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->digest, "");
}

TEST(ListingFaults, SpecialFilesAreNeverOpened) {
    TempDir dir;
    const std::string root = dir.Dir("r");
    dir.File("r/ok", "fine", 0755);
    // The FIFO is given execute bits so that its permissions alone would select it. Only its file
    // type keeps it out of the listing.
    ASSERT_EQ(mkfifo((dir / "r/fifo").c_str(), 0777), 0);
    const int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", (dir / "r/sock").c_str());
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Binding created the socket's file with a mode cut down by the umask. Setting it here makes
    // sure that the execute bits are there and the type alone decides.
    chmod((dir / "r/sock").c_str(), 0777);
    const Listing l = RunOp(W(root));  // a FIFO opened for reading would block here
    close(s);
    EXPECT_EQ(l.rc, 0);
    ASSERT_EQ(l.records.size(), 1u);
}

struct ExtCase {
    const char* fn;
    const char* ext;
    // The sense is inverted: 0 means that the name ends with the suffix, 1 that it does not.
    BOOL result;
};

class FindExtCases : public ::testing::TestWithParam<ExtCase> {};

TEST_P(FindExtCases, SuffixTest) { EXPECT_EQ(FindExt(GetParam().fn, GetParam().ext), GetParam().result); }

// The comparison respects case, and an empty suffix matches every name, even an empty one.
// "a.sh.sh" must match although ".sh" also occurs earlier, so stopping at the first occurrence
// would be wrong, and "sh" is shorter than the suffix it is tested against.
INSTANTIATE_TEST_SUITE_P(Cases, FindExtCases,
                         ::testing::Values(ExtCase{"a.sh", ".sh", 0}, ExtCase{"a.sh.bak", ".sh", 1},
                                           ExtCase{"a.SH", ".sh", 1}, ExtCase{"a.sh", "", 0}, ExtCase{"sh", ".sh", 1},
                                           ExtCase{"a.sh.sh", ".sh", 0}, ExtCase{"", "", 0}, ExtCase{"", "x", 1}));

}  // namespace

namespace {

// What the host's own code throws reaches the host again; nothing of the library's own does.
TEST(ListingExceptions, HostBufferAndCallbackExceptionsPassThrough) {
    TempDir dir;
    const std::string root = dir.Dir("r");
    dir.File("r/a", "a", 0755);
    struct Throwing {
        // The buffer is a set of function pointers, and only the write one is replaced by a
        // function that throws. Write can be named before its declaration because default member
        // initializers see the whole class.
        NDynArray arr{Write, NDynArray__ReadDataImpl, NDynArray__size, NDynArray__data, {}};
        static void Write(void*, const char*, size_t) { throw std::runtime_error("host buffer full"); }
    } buf;
    EXPECT_THROW(GetDirFilesEncodeHash(&buf.arr, W(root).c_str(), HASH_ID_SHA256, HASH_TOOL_ID_CAPI),
                 std::runtime_error);

    // The narrow-module entry (the unknown-identifier warning) lets the callback's exception out.
    NUnvLog log([](NLogLevel, const wchar_t*, const wchar_t*, void*) { throw std::logic_error("host callback"); }, 1,
                nullptr);
    // This buffer works, so an exception from the next call can come only from the log callback.
    CountingBuffer ok;
    EXPECT_THROW(GetDirFilesEncodeHash02(&ok.arr, W(root).c_str(), HASH_ID_G122, HASH_TOOL_ID_CAPI, &log),
                 std::logic_error);
    char digest[8];
    DWORD cb = 8;
    // Tool id 4 is unknown, so the call logs a warning and the callback throws from there. cb
    // states the real size of the array.
    EXPECT_THROW(GetFileHash02(digest, cb, W(root + "/a").c_str(), HASH_ID_SHA256, 4, &log), std::logic_error);
}

}  // namespace

namespace {

// Any one execute bit selects a file through the table: the group's alone, the others' alone.
TEST(Listing, EachExecuteBitAloneSelectsAFile) {
    TempDir dir;
    const std::string root = dir.Dir("r");
    const struct {
        const char* name;
        mode_t mode;
        bool listed;
    } files[] = {{"owner", 0100, true}, {"group", 0010, true},    {"others", 0001, true},
                 {"rw", 0666, false},   {"setuid", 04644, false}, {"sticky", 01644, false}};
    // The mode is set by chmod after the file is made, so the umask has no say in it. The first
    // three files have no read bit, so the digests expected below need root. The setuid and sticky
    // cases have a special bit but no execute bit, and must not be selected.
    for (const auto& f : files) ASSERT_EQ(chmod(dir.File(std::string("r/") + f.name, f.name).c_str(), f.mode), 0);
    const Listing l = RunOp(W(root));
    EXPECT_EQ(l.rc, 0);
    for (const auto& f : files) {
        const NMovraRecord* r = l.Find(L".", W(f.name));
        EXPECT_EQ(r != nullptr, f.listed) << f.name;
        if (r != nullptr) {
            EXPECT_EQ(r->digest, ReferenceDigest("sha256sum", root + "/" + f.name)) << f.name;
        }
    }
}

// The root "/" itself, in a child whose root directory is a small tree: the table's directory
// values follow the root's trailing "/" rule, and the streaming entry's paths have one "/".
TEST(Listing, TheRootDirectoryItself) {
    TempDir dir;
    dir.File("top", "top", 0755);
    dir.File("bin/tool", "tool", 0755);
    // The reference digests are taken before the child changes its root, because the small tree
    // has no sha256sum in it.
    const std::string top = ReferenceDigest("sha256sum", dir / "top");
    const std::string tool = ReferenceDigest("sha256sum", dir / "bin/tool");
    const ChildOutcome run = InChild([&] {
        // Changing the root does not move the working directory, so the chdir is needed to bring
        // it inside the new tree. The change cannot simply be undone, hence the child process.
        if (chroot(dir.path().c_str()) != 0 || chdir("/") != 0) return std::string("chroot failed");
        const auto narrow = [](const std::wstring& w) {
            std::string n;
            for (const wchar_t c : w) n += static_cast<char>(c);  // ASCII names
            return n;
        };
        // Sorted sets make the text independent of the order in which either entry walks the tree.
        std::set<std::string> table, stream;
        const Listing l = RunTable(L"/", false);
        for (const NMovraRecord& r : l.records) table.insert(narrow(r.dir) + " " + narrow(r.name) + " " + r.digest);
        const StreamRun st = RunStream("/", DefaultOptions());
        for (const StreamRecord& r : st.records) stream.insert(r.path + " " + r.digest);
        std::string out = std::to_string(l.rc) + " " + std::to_string(st.rc) + "\n";
        for (const std::string& line : table) out += line + "\n";
        for (const std::string& line : stream) out += line + "\n";
        return out;
    });
    // "0 0" is the two results, followed by the table's lines and then the stream's. The root ends
    // with a slash, so bin is recorded as ".bin", and ". top" sorts before it because a space
    // comes before b.
    EXPECT_EQ(run.result, "0 0\n. top " + top + "\n.bin tool " + tool + "\nbin/tool " + tool + "\ntop " + top + "\n");
}

}  // namespace
