// Names are bytes: any script is listed with its digest in any locale, bytes that are not
// UTF-8 and the record's own control characters stand as U+FFFD without digest, and every
// message names the whole path.
#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ListingRuns.h"
#include "NFL.h"
#include "TestSupport.h"
#include "Tools.h"

using namespace movratest;

namespace {

// Well-formed UTF-8 names beyond ASCII, and one ASCII name whose lines must not change.
const char* const kGoodNames[] = {
    "plain",
    "caf\xC3\xA9",                                // é
    "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",       // 日本語
    "\xF0\x9F\x98\x80",                           // 😀, four bytes
    "e\xCC\x81",                                  // e and a combining acute accent
    "\xEF\xBF\xBD",                               // U+FFFD itself
    "caf\xC3\xA9 \xF0\x9F\x98\x80 \xE4\xB8\xAD",  // mixed, with spaces
};

std::string Perm(mode_t mode) {
    std::string s;
    // The mask starts at 0400, the owner's read bit, and moves down one bit per step, while i % 3
    // picks the letter. 0750 gives rwxr-x---.
    for (int i = 0; i < 9; ++i) s += (mode & (0400 >> i)) ? "rwx"[i % 3] : '-';
    return s;
}

// The file's progress line as the listing writes it: digest, size in 12 columns, the nine
// permission characters, two spaces, the whole path.
std::wstring ProgressLine(const std::string& digest, size_t size, mode_t mode, const std::string& path) {
    // The path is appended after the formatting, so its length is not limited by the buffer, which
    // has to hold no more than the digest, the size and the permissions.
    char head[128];
    std::snprintf(head, sizeof head, "%s %12zu %s  ", digest.c_str(), size, Perm(mode).c_str());
    return W(head) + W(path);
}

// Each test runs in the locale it names; the library must not care.
class InLocale : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        // The name is copied into a string because the pointer that setlocale returns may no
        // longer be valid after the next call.
        saved_ = std::setlocale(LC_ALL, nullptr);
        // A skip raised in SetUp keeps the test body from running, but TearDown still runs and
        // restores the saved locale.
        if (std::setlocale(LC_ALL, GetParam()) == nullptr) GTEST_SKIP() << "no locale " << GetParam() << " here";
    }
    void TearDown() override { std::setlocale(LC_ALL, saved_.c_str()); }

private:
    std::string saved_;
};

INSTANTIATE_TEST_SUITE_P(Locales, InLocale, ::testing::Values("C", "POSIX", "C.UTF-8"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                             // A parameter's name may contain only letters, digits and
                             // underscores, so C.UTF-8 has to be rewritten.
                             return std::string(i.param) == "C.UTF-8" ? std::string("C_UTF8") : std::string(i.param);
                         });

TEST_P(InLocale, AnyScriptAsFileDirectoryAndRootIsListedWithItsDigest) {
    TempDir base;
    // The tree's own root has a name beyond ASCII too.
    const std::string root = base.Dir("jos\xC3\xA9 \xE6\x97\xA5");
    struct Expect {
        std::wstring dir, name;
        std::string path;
        size_t size;
    };
    std::vector<Expect> inTree;
    for (size_t i = 0; i < std::size(kGoodNames); ++i) {
        const std::string name = kGoodNames[i];
        const std::string content = Repeat(name + std::to_string(i), 1000 + 117 * i);
        // base.File takes a path relative to base, so the base path and the slash after it are cut
        // from root. The size recorded here is later expected in the progress line.
        inTree.push_back({L".", W(name), base.File(root.substr(base.path().size() + 1) + "/" + name, content, 0755),
                          content.size()});
        const std::string inner = "dirs/" + name + "/inner";
        // Here the unusual name belongs to a directory and the file name is plain ASCII. The
        // content is "in " and the name, hence 3 bytes more than the name, counted in bytes and
        // not in characters.
        inTree.push_back({L"./dirs/" + W(name), L"inner",
                          base.File(root.substr(base.path().size() + 1) + "/" + inner, "in " + name, 0750),
                          3 + name.size()});
    }
    const auto digests = ReferenceDigests(base.path());
    // The reference digests are looked up by path below base. at() throws for a path that is
    // missing, so a file without a reference cannot pass unnoticed.
    auto refOf = [&](const std::string& full) { return digests.at(full.substr(base.path().size() + 1)); };

    for (bool withLog : {false, true}) {
        SCOPED_TRACE(withLog ? "with a log" : "without a log");
        const TableRun t = RunTable(W(root), withLog);
        ASSERT_TRUE(t.decoded) << t.decodeError;
        EXPECT_EQ(t.rc, 0);
        ASSERT_EQ(t.records.size(), inTree.size());
        std::vector<std::wstring> lines;
        for (const Expect& e : inTree) {
            const NMovraRecord* r = t.Find(e.dir, e.name);
            ASSERT_NE(r, nullptr) << e.path;
            EXPECT_EQ(r->digest, refOf(e.path)) << e.path;
            // The mode follows from the directory: files directly in the root were made with 0755,
            // the inner ones with 0750.
            lines.push_back(ProgressLine(refOf(e.path), e.size, e.dir == L"." ? 0755 : 0750, e.path));
        }
        if (!withLog) continue;
        EXPECT_TRUE(t.Texts(NLogLevel::wrng).empty());
        std::vector<std::wstring> got = t.Texts(NLogLevel::v0);
        // The listing's order within a directory is not fixed, so both sides are sorted. Comparing
        // them whole then finds a missing, a repeated and a surplus line alike.
        std::sort(got.begin(), got.end());
        std::sort(lines.begin(), lines.end());
        EXPECT_EQ(got, lines);
        for (const LoggedMsg& m : t.msgs) EXPECT_EQ(m.module, L"Hgfeh2.sct");
    }

    // Each name as the root itself.
    for (const char* name : kGoodNames) {
        // The earlier tree had one fixed root; now each name is the root, so it has to come
        // through from the argument itself and not from reading a directory.
        const std::string r = base.Dir(std::string("roots/") + name);
        const std::string leaf = base.File(std::string("roots/") + name + "/leaf", name, 0755);
        const std::string deeper = base.File(std::string("roots/") + name + "/sub/leaf2", "2", 0755);
        // The file leaf has the name's own bytes as its content, so the digest is taken from that
        // string, and its size is strlen(name).
        const std::string leafDigest = ReferenceDigestOf(name);
        for (bool withLog : {false, true}) {
            const TableRun t = RunTable(W(r), withLog);
            ASSERT_TRUE(t.decoded) << t.decodeError;
            EXPECT_EQ(t.rc, 0) << name;
            ASSERT_EQ(t.records.size(), 2u) << name;
            ASSERT_NE(t.Find(L".", L"leaf"), nullptr) << name;
            EXPECT_EQ(t.Find(L".", L"leaf")->digest, leafDigest) << name;
            ASSERT_NE(t.Find(L"./sub", L"leaf2"), nullptr) << name;
            // With a trailing separator the directory below the root has no "/" after the dot.
            const TableRun slash = RunTable(W(r + "/"), false);
            EXPECT_EQ(slash.rc, 0) << name;
            EXPECT_NE(slash.Find(L".", L"leaf"), nullptr) << name;
            EXPECT_NE(slash.Find(L".sub", L"leaf2"), nullptr) << name;
            if (withLog) {
                const auto v0 = t.Texts(NLogLevel::v0);
                EXPECT_EQ(std::count(v0.begin(), v0.end(), ProgressLine(leafDigest, std::strlen(name), 0755, leaf)), 1)
                    << name;
                EXPECT_TRUE(t.Texts(NLogLevel::wrng).empty()) << name;
            }
        }
    }

    // The file hash on the same paths.
    for (const Expect& e : inTree) {
        for (bool withLog : {false, true}) {
            char buf[2048];
            // cb goes in as the room in the buffer and comes back as the digest's length, 64, so
            // it has to be set again for each call.
            DWORD cb = sizeof buf - 1;
            std::vector<LoggedMsg> msgs;
            NUnvLog log(RecordLog, NUnvLog::FlagsNoInsertPidTid, &msgs);
            const BOOL rc = withLog ? GetFileHash02(buf, cb, W(e.path).c_str(), HASH_ID_SHA256, HASH_TOOL_ID_CAPI, &log)
                                    : GetFileHash(buf, cb, W(e.path).c_str(), HASH_ID_SHA256, HASH_TOOL_ID_CAPI);
            EXPECT_EQ(rc, 0) << e.path;
            ASSERT_EQ(cb, 64u) << e.path;
            EXPECT_EQ(std::string(buf, cb), refOf(e.path)) << e.path;
            // Unlike the listing, a single-file hash that succeeds logs no progress line, so the
            // vector stays empty even when a log is passed.
            EXPECT_TRUE(msgs.empty());
        }
    }
}

// A name that is not valid UTF-8, used below both as a file's and as a directory's name.
struct BadName {
    const char* what;
    std::string bytes;
    std::wstring shown;  // the name as the record carries it
};

// Each byte that is not part of a valid sequence becomes one U+FFFD, so the length of the shown
// name follows from the bytes. ED A0 80 would decode to the surrogate U+D800 and gives three; F4
// 90 80 80 would be U+110000, one past the last code point, and gives four. C0 80 is NUL spread
// over two bytes and gives two.
const BadName kBadNames[] = {
    {"truncated tail", "run\xC3", L"run\uFFFD"},
    {"lone 0xff", "\xFF", L"\uFFFD"},
    {"overlong NUL", "\xC0\x80", L"\uFFFD\uFFFD"},
    {"surrogate", "x\xED\xA0\x80", L"x\uFFFD\uFFFD\uFFFD"},
    {"above U+10FFFF", "\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},
};

TEST_P(InLocale, NameThatIsNotUtf8StandsAsReplacementWithoutDigest) {
    TempDir base;
    const std::string root = base.Dir("r");
    base.File("r/good", "good", 0755);
    for (const BadName& b : kBadNames) {
        base.File("r/" + b.bytes, b.what, 0755);
        base.File("r/dirs/" + b.bytes + "/inner", b.what, 0755);
    }
    // The reason is the system's text for EILSEQ, fetched after SetUp has switched the locale, so
    // that both sides of the comparison use the same wording.
    const std::wstring eilseq = W(std::strerror(EILSEQ));
    for (bool withLog : {false, true}) {
        SCOPED_TRACE(withLog ? "with a log" : "without a log");
        const TableRun t = RunTable(W(root), withLog);
        ASSERT_TRUE(t.decoded) << t.decodeError;
        EXPECT_EQ(t.rc, 1);
        // Five bad names, each used once for a file and once for a directory holding inner, and
        // the good file: 11 records.
        ASSERT_EQ(t.records.size(), 1 + 2 * std::size(kBadNames));
        ASSERT_NE(t.Find(L".", L"good"), nullptr);
        EXPECT_EQ(t.Find(L".", L"good")->digest, ReferenceDigestOf("good"));
        std::vector<std::wstring> want;
        for (const BadName& b : kBadNames) {
            const NMovraRecord* file = t.Find(L".", b.shown);
            ASSERT_NE(file, nullptr) << b.what;
            EXPECT_EQ(file->digest, "") << b.what;
            const NMovraRecord* inner = t.Find(L"./dirs/" + b.shown, L"inner");
            ASSERT_NE(inner, nullptr) << b.what;
            EXPECT_EQ(inner->digest, "") << b.what;
            want.push_back(L"Skipped " + W(root) + L"/" + b.shown + L": " + eilseq);
            // The warning names the file below the directory and not the directory, whose name
            // alone causes no line of its own.
            want.push_back(L"Skipped " + W(root) + L"/dirs/" + b.shown + L"/inner: " + eilseq);
        }
        if (!withLog) continue;
        std::vector<std::wstring> got = t.Texts(NLogLevel::wrng);
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
        EXPECT_EQ(t.Texts(NLogLevel::v0).size(), 1u) << "only the good file has a digest";
        for (const LoggedMsg& m : t.msgs) EXPECT_EQ(m.module, L"Hgfeh2.sct");
    }
}

TEST_P(InLocale, WarningsNameTheWholePathBeyondAscii) {
    TempDir base;
    const std::string missing = base / "jos\xC3\xA9-\xF0\x9F\x98\x80";
    const TableRun t = RunTable(W(missing), true);
    EXPECT_EQ(t.rc, 1);
    EXPECT_TRUE(t.records.empty());
    ASSERT_EQ(t.msgs.size(), 1u);
    EXPECT_EQ(t.msgs[0].level, NLogLevel::wrng);
    EXPECT_EQ(t.msgs[0].module, L"Hgfeh2.sct");
    EXPECT_EQ(t.msgs[0].text, L"Skipped " + W(missing) + L": " + W(std::strerror(ENOENT)));

    // A subdirectory the caller may not read.
    const std::string root = base.Dir("jos\xC3\xA9");
    base.File("jos\xC3\xA9/caf\xC3\xA9/x", "x", 0755);
    base.File("jos\xC3\xA9/ok", "ok", 0755);
    // The mode is narrowed after the file inside has been made. The unprivileged child is not the
    // owner and cannot read the directory.
    chmod((root + "/caf\xC3\xA9").c_str(), 0700);
    const std::string locale = GetParam();
    const ChildOutcome run = AsNobody([&] {
        std::setlocale(LC_ALL, locale.c_str());
        const TableRun n = RunTable(W(root), true);
        std::string out = std::to_string(n.rc) + " " + std::to_string(n.records.size());
        for (const std::wstring& w : n.Texts(NLogLevel::wrng)) out += "\n" + w2utf8(w);
        return out;
    });
    if (run.skipped) GTEST_SKIP() << run.skipReason;
    // One record is left, the one for ok: x is in the closed directory and is never seen. The
    // warning names the directory with its original bytes and the text for EACCES.
    EXPECT_EQ(run.result, "1 1\nSkipped " + root + "/caf\xC3\xA9: " + std::strerror(EACCES));
}

TEST(ListingNames, SystemLogNamesTheWholePathBeyondAscii) {
    TempDir base;
    const std::string missing = base / "caf\xC3\xA9 \xF0\x9F\x98\x80";
    const ChildOutcome run = WithSyslog([&] {
        char buf[128];
        DWORD cb = sizeof buf;
        const BOOL rc = GetFileHash(buf, cb, W(missing).c_str(), HASH_ID_SHA256, HASH_TOOL_ID_CAPI);
        // errno is part of what the caller gets: after the failed call it must still say why the
        // open failed, despite the log line written in between.
        return std::to_string(rc) + " " + std::to_string(errno);
    });
    if (run.skipped) GTEST_SKIP() << run.skipReason;
    EXPECT_EQ(run.result, "1 " + std::to_string(ENOENT));
    ASSERT_EQ(run.syslog.size(), 1u);
    char want[512];
    // ENOENT is 2 on Linux, so the line begins with (OSErr=x2), and the path stands in it as its
    // own UTF-8 bytes, with nothing replaced.
    std::snprintf(want, sizeof want, "(OSErr=x%x) In NCapiGenFileHash failed open file '%s'", ENOENT, missing.c_str());
    EXPECT_EQ(ParseSyslog(run.syslog[0]).message, want);
}

// ---- The record's own control characters ------------------------------------------

struct ControlName {
    const char* what;
    std::string bytes;
    std::wstring shown;
};

// Concatenated so that no hex escape runs into the letter after it.
const std::string kHex64(64, 'a');
// The characters 2, 3 and 4 are valid UTF-8 but structure a record, so each is shown as U+FFFD.
// Written unchanged, the last name would end its own record with a made-up digest of 64 a's and
// open a second one for a file y. With its six control characters replaced it is one long name in
// one record.
const ControlName kControlNames[] = {
    {"marker", std::string("a\x02") + "b", L"a\uFFFDb"},
    {"separator", std::string("c\x03") + "d", L"c\uFFFDd"},
    {"terminator", std::string("e\x04") + "f", L"e\uFFFDf"},
    {"a forged record", std::string("x\x03S256\x02") + kHex64 + "\x04L\x02.\x03N\x02" + "y",
     L"x\uFFFDS256\uFFFD" + W(kHex64) + L"\uFFFDL\uFFFD.\uFFFDN\uFFFDy"},
};

TEST(ListingNames, ControlCharactersInANameGiveOneRecordWithoutDigest) {
    TempDir base;
    const std::string root = base.Dir("r");
    base.File("r/ok", "ok", 0755);
    for (const ControlName& c : kControlNames) base.File("r/" + c.bytes, c.what, 0755);
    // And in a directory's name: every file below it.
    base.File(std::string("r/d\x03") + "ir/one", "1", 0755);
    base.File(std::string("r/d\x03") + "ir/two", "2", 0755);
    const TableRun t = RunTable(W(root), true);
    ASSERT_TRUE(t.decoded) << t.decodeError;
    EXPECT_EQ(t.rc, 1);
    // The good file, four control names and two files below the directory d\x03ir: 7 records. A
    // name that broke out of its record would change this count.
    ASSERT_EQ(t.records.size(), 1 + std::size(kControlNames) + 2) << "exactly one record per file";
    EXPECT_EQ(t.Find(L".", L"ok")->digest, ReferenceDigestOf("ok"));
    for (const ControlName& c : kControlNames) {
        const NMovraRecord* r = t.Find(L".", c.shown);
        ASSERT_NE(r, nullptr) << c.what;
        EXPECT_EQ(r->label, L"S256");
        EXPECT_EQ(r->digest, "") << c.what;
    }
    // Both files have plain names; the control character in their directory's name is enough to
    // leave them without a digest.
    for (const wchar_t* name : {L"one", L"two"}) {
        const NMovraRecord* r = t.Find(L"./d\uFFFDir", name);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->digest, "");
    }
    // One warning per such record, naming the path as the record shows it and a reason.
    const auto warnings = t.Texts(NLogLevel::wrng);
    // Four warnings for the names and two for the files below the directory, so again the
    // directory gets none of its own.
    EXPECT_EQ(warnings.size(), std::size(kControlNames) + 2);
    for (const ControlName& c : kControlNames) {
        // The path is checked as a prefix and the reason apart from it, since these names are
        // valid UTF-8 and the test does not fix the wording of the reason.
        const std::wstring head = L"Skipped " + W(root) + L"/" + c.shown + L": ";
        size_t n = 0;
        for (const std::wstring& w : warnings)
            if (w.compare(0, head.size(), head) == 0) {
                ++n;
                const std::wstring reason = w.substr(head.size());
                // The text for error 0 would mean that the message was built from an errno that
                // nobody had set.
                EXPECT_FALSE(reason.empty() || reason == W(std::strerror(0)))
                    << c.what << ": a reason, not " << w2utf8(reason);
            }
        EXPECT_EQ(n, 1u) << c.what;
    }
    EXPECT_EQ(t.Texts(NLogLevel::v0).size(), 1u);
}

std::string U32(const std::u32string& s) { return std::string(reinterpret_cast<const char*>(s.data()), s.size() * 4); }

TEST(ListingNames, DecoderRejectsARecordWithAFieldTooMany) {
    const std::u32string digest(64, U'a');
    // The literals are split after each escape because a hex escape would otherwise take in a
    // following letter from a to f as another digit.
    const std::u32string good = std::u32string(U"L\x02") +
                                U"./bin\x03"
                                U"N\x02"
                                U"run\x03"
                                U"S256\x02" +
                                digest + U"\x04";
    // Each case keeps the outline of a record but has one field or marker more than the form
    // allows, so a decoder that merely looked for the next separator could accept it with wrong
    // values.
    const std::u32string cases[] = {
        // a second name field
        std::u32string(U"L\x02") +
            U".\x03"
            U"N\x02"
            U"a\x03"
            U"N\x02"
            U"b\x03"
            U"S256\x02" +
            digest + U"\x04",
        // a field after the digest
        std::u32string(U"L\x02") +
            U".\x03"
            U"N\x02"
            U"a\x03"
            U"S256\x02" +
            digest +
            U"\x03"
            U"S256\x02\x04",
        // a second directory field
        std::u32string(U"L\x02") +
            U".x\x03"
            U"L\x02"
            U".y\x03"
            U"N\x02"
            U"a\x03"
            U"S256\x02\x04",
        // a marker too many inside the name
        std::u32string(U"L\x02") +
            U".\x03"
            U"N\x02"
            U"a\x02"
            U"b\x03"
            U"S256\x02\x04",
    };
    std::vector<NMovraRecord> recs;
    std::string error;
    // The well-formed record is decoded first, which shows that the rejections below are due to
    // what was added.
    ASSERT_TRUE(NDecodeListing(U32(good).data(), U32(good).size(), recs, error)) << error;
    for (const std::u32string& c : cases) {
        // Each malformed record is tried alone and after a good one, as a decoder could be strict
        // with the first record and lax with those that follow.
        for (const std::u32string& listing : {c, good + c}) {
            const std::string bytes = U32(listing);
            recs.clear();
            error.clear();
            EXPECT_FALSE(NDecodeListing(bytes.data(), bytes.size(), recs, error)) << &c - cases;
            EXPECT_FALSE(error.empty());
        }
    }
}

}  // namespace
