// The file hash operation: identifiers, result, errno and warnings.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "Tools.h"
#include "ToolsCapi.h"

using namespace movratest;

namespace {

// Makes file hash calls on temporary files and compares all that a caller can see: result, errno,
// count, buffer and logged messages. RunOp makes one call from a known state and packs what came
// back into an Outcome. The parameterised test feeds it the rows of Case, with and without a log,
// and the single tests use it for names and codes outside the table. Two tests call the functions
// directly, since they need an errno or a form that RunOp does not offer.
struct Outcome {
    BOOL result;
    int err;
    DWORD cb;
    std::string text;  // what HashStr holds up to cb (or its first bytes when untouched)
    std::vector<LoggedMsg> msgs;
};

// The capacity is only the number told to the operation: rows pass 2047 while buf has 256 bytes,
// so the call may write no more than the digest itself, at most 128 characters here.
Outcome RunOp(const std::wstring& name, int hashId, int toolId, DWORD capacity, bool withLog) {
    Outcome o;
    char buf[256];
    std::memset(buf, '#', sizeof buf);
    o.cb = capacity;
    NUnvLog log(RecordLog, NUnvLog::FlagsNoInsertPidTid, &o.msgs);
    // Cleared so that a 0 afterwards means the call reported nothing; saved right after the call,
    // before building the text can change it.
    errno = 0;
    o.result = GetFileHash02(buf, o.cb, name.c_str(), hashId, toolId, withLog ? &log : nullptr);
    o.err = errno;
    // On failure cb may still be 2047, far past the end of buf, so just four fill bytes are taken
    // as a sample.
    o.text.assign(buf, o.result == 0 ? o.cb : 4);
    if (o.result == 0) {
        EXPECT_EQ(buf[o.cb], '#') << "nothing behind the digest";
    }
    return o;
}

// One row of the table. For a failing row cbAfter repeats the capacity, as the count must not
// change; for a digest it is the number of hex characters. An err of 0 on a failing row means
// errno was not set.
struct Case {
    const char* what;
    bool missing;
    int hashId;
    int toolId;
    DWORD capacity;
    BOOL result;
    int err;
    DWORD cbAfter;
    const wchar_t* warning;  // null: no message
};

class FileHash : public ::testing::TestWithParam<Case> {};

TEST_P(FileHash, ResultErrnoAndWarning) {
    const Case& c = GetParam();
    TempDir dir;
    const std::string f = c.missing ? dir / "missing" : dir.File("empty", "");
    for (bool withLog : {true, false}) {
        const Outcome o = RunOp(W(f), c.hashId, c.toolId, c.capacity, withLog);
        EXPECT_EQ(o.result, c.result) << c.what;
        EXPECT_EQ(o.err, c.err) << c.what;
        EXPECT_EQ(o.cb, c.cbAfter) << c.what;
        if (c.result == 1) {
            EXPECT_EQ(o.text, "####") << c.what << ": digest buffer untouched";
        }
        // A row without a warning must stay silent even with a log attached: the missing file, for
        // instance, is reported through errno alone.
        if (withLog && c.warning != nullptr) {
            ASSERT_EQ(o.msgs.size(), 1u) << c.what;
            EXPECT_EQ(o.msgs[0].level, NLogLevel::wrng);
            EXPECT_EQ(o.msgs[0].module, L"GetFileHash02.sct");
            EXPECT_EQ(o.msgs[0].text, c.warning);
        } else {
            EXPECT_TRUE(o.msgs.empty()) << c.what;
        }
    }
}

// SHA-512 succeeds with a capacity of exactly 128, as no terminator needs room, and fails at 127.
// The row with both a bad tool and a bad hash id fixes the order of the checks.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileHash,
    ::testing::Values(
        Case{"sha256", false, HASH_ID_SHA256, HASH_TOOL_ID_CAPI, 2047, 0, 0, 64, nullptr},
        Case{"sha512", false, HASH_ID_SHA512, HASH_TOOL_ID_CAPI, 128, 0, 0, 128, nullptr},
        Case{"g122 has a label but no digest", false, HASH_ID_G122, HASH_TOOL_ID_CAPI, 2047, 1, ERR_UNKNOWN_HASH_ID,
             2047, L"Unknown HashId: 12256"},
        Case{"other hash id", false, 7, HASH_TOOL_ID_CAPI, 2047, 1, ERR_UNKNOWN_HASH_ID, 2047, L"Unknown HashId: 7"},
        Case{"unknown tool", false, HASH_ID_SHA256, 4, 2047, 1, 0, 2047, L"Unknown Hash ToolsId: 4"},
        Case{"tool checked before hash id", false, HASH_ID_G122, 4, 2047, 1, 0, 2047, L"Unknown Hash ToolsId: 4"},
        Case{"missing file", true, HASH_ID_SHA256, HASH_TOOL_ID_CAPI, 2047, 1, ENOENT, 2047, nullptr},
        Case{"capacity 63", false, HASH_ID_SHA256, HASH_TOOL_ID_CAPI, 63, 1, static_cast<int>(NTE_BUFFER_TOO_SMALL), 63,
             nullptr},
        Case{"capacity 127", false, HASH_ID_SHA512, HASH_TOOL_ID_CAPI, 127, 1, static_cast<int>(NTE_BUFFER_TOO_SMALL),
             127, nullptr}));

// A capacity of 10 cannot hold 64 characters. The code 0x80090028 becomes -2146893784 as an int,
// and casting back to DWORD must give the same bits.
TEST(FileHash, EngineCodesKeepAll32BitsInErrno) {
    TempDir dir;
    const Outcome o = RunOp(W(dir.File("f", "")), HASH_ID_SHA256, HASH_TOOL_ID_CAPI, 10, false);
    EXPECT_EQ(static_cast<DWORD>(o.err), 0x80090028u);
    EXPECT_LT(o.err, 0) << "the top bit set reads as negative";
}

TEST(FileHash, DigestIsTheEmptyInputDigest) {
    TempDir dir;
    const Outcome o = RunOp(W(dir.File("f", "")), HASH_ID_SHA256, HASH_TOOL_ID_CAPI, 2047, true);
    EXPECT_EQ(o.text, kEmptySha256);
}

// RunOp would clear errno, so the call is made directly with a marker value in it. The buffer of 8
// is too small as well, but the unknown tool is what decides.
TEST(FileHash, UnknownToolLeavesErrnoAlone) {
    TempDir dir;
    errno = 1234;
    char buf[8];
    DWORD cb = 8;
    EXPECT_EQ(GetFileHash(buf, cb, W(dir.File("f", "")).c_str(), HASH_ID_SHA256, 0), 1);
    EXPECT_EQ(errno, 1234);
}

TEST(FileHash, NameWithoutUtf8FormFailsWithEilseqAndOpensNothing) {
    // 0x110000 is one past the last code point, 0x10FFFF. No such file is created, so EILSEQ
    // instead of ENOENT shows that the conversion failed first.
    const std::wstring name = std::wstring(L"/tmp/movra-") + wchar_t(0x110000);
    const Outcome o = RunOp(name, HASH_ID_SHA256, HASH_TOOL_ID_CAPI, 2047, true);
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.err, EILSEQ);
    EXPECT_EQ(o.cb, 2047u);
    EXPECT_TRUE(o.msgs.empty());
}

// A lone surrogate has its three bytes, as the encoder writes them: the file of that name opens.
TEST(FileHash, ALoneSurrogateOpensTheFileOfItsThreeBytes) {
    TempDir dir;
    // 0xD800 is 1101 100000 000000 in bits, which the three-byte pattern turns into ED A0 80.
    const std::string file = dir.File("a\xED\xA0\x80", "surrogate\n");
    const std::wstring name = W(dir.path()) + L"/a" + wchar_t(0xD800);
    const Outcome o = RunOp(name, HASH_ID_SHA256, HASH_TOOL_ID_CAPI, 64, false);
    EXPECT_EQ(o.result, 0) << o.err;
    EXPECT_EQ(o.text, ReferenceDigest("sha256sum", file));
}

// A HashID that only has a label has no digest: nothing is opened (a missing file would say ENOENT).
TEST(FileHash, HashIdG122OpensNothing) {
    TempDir dir;
    const Outcome o = RunOp(W(dir / "missing"), HASH_ID_G122, HASH_TOOL_ID_CAPI, 128, false);
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(static_cast<DWORD>(o.err), static_cast<DWORD>(ERR_UNKNOWN_HASH_ID));
    EXPECT_EQ(o.cb, 128u);
}

TEST(FileHash, WithoutLogMatchesTheLoggingForm) {
    TempDir dir;
    const std::string f = dir.File("f", "some content");
    // The two SHA ids compare the digests; the label-only id compares the failing path, where a
    // and b are never read because nothing fills them.
    for (int hashId : {HASH_ID_SHA256, HASH_ID_SHA512, HASH_ID_G122}) {
        char a[256], b[256];
        DWORD ca = 255, cb = 255;
        errno = 0;
        const BOOL ra = GetFileHash(a, ca, W(f).c_str(), hashId, HASH_TOOL_ID_CAPI);
        const int ea = errno;
        errno = 0;
        const BOOL rb = GetFileHash02(b, cb, W(f).c_str(), hashId, HASH_TOOL_ID_CAPI, nullptr);
        EXPECT_EQ(ra, rb);
        EXPECT_EQ(ea, errno);
        EXPECT_EQ(ca, cb);
        if (ra == 0) {
            EXPECT_EQ(std::string(a, ca), std::string(b, cb));
        }
    }
}

}  // namespace
