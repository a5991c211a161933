// Digest engine against FIPS 180-4 examples and the system's own sha256sum/sha512sum.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "ToolsCapi.h"

using namespace movratest;

namespace {

// Checks the memory and file digest calls first against known answers and coreutils, then on their
// failure paths. Both calls take a count that holds the capacity on entry and the length written
// on success, but the memory call yields raw bytes and the file call hex text. Tests that look at
// logging run the call inside WithSyslog, pack the return code, count and some buffer content into
// one string, and compare that string and the captured syslog lines afterwards. Buffers are often
// prefilled with '#' so that an unexpected write shows.
struct FipsCase {
    ALG_ID alg;
    std::string message;
    const char* digest;
};

class FipsExamples : public ::testing::TestWithParam<FipsCase> {};

// The digest arrives as raw bytes, so it goes through Hex before the comparison. The count starts
// at 64 and must drop to 32 for SHA-256.
TEST_P(FipsExamples, MemoryDigestMatches) {
    const FipsCase& c = GetParam();
    BYTE out[64];
    size_t cb = sizeof out;
    ASSERT_EQ(
        NCapiGenHash(PROV_RSA_AES, c.alg, reinterpret_cast<const BYTE*>(c.message.data()), c.message.size(), out, &cb),
        0u);
    EXPECT_EQ(cb, c.alg == CALG_SHA_256 ? 32u : 64u);
    EXPECT_EQ(Hex(out, cb), c.digest);
}

TEST_P(FipsExamples, FileDigestMatches) {
    const FipsCase& c = GetParam();
    TempDir dir;
    const std::string f = dir.File("msg", c.message);
    // Two bytes longer than the largest hex digest, so out[cb] is still inside the array when
    // SHA-512 sets cb to 128.
    char out[130];
    std::memset(out, '#', sizeof out);
    DWORD cb = 128;
    ASSERT_EQ(NCapiGenFileHash(PROV_RSA_AES, c.alg, W(f).c_str(), reinterpret_cast<BYTE*>(out), &cb), 0u);
    EXPECT_EQ(std::string(out, cb), c.digest);
    EXPECT_EQ(out[cb], '#') << "no terminator or anything else behind the digest";
}

// 56 bytes, or 448 bits. SHA-256 padding needs at least 9 more bytes and a 64-byte block has 8
// left, so the padding spills into a second block.
const std::string k448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
// The same edge for SHA-512: 112 bytes leave 16 in a 128-byte block, while the padding needs at
// least 17.
const std::string k896 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";

INSTANTIATE_TEST_SUITE_P(
    Fips180_4, FipsExamples,
    ::testing::Values(
        FipsCase{CALG_SHA_256, "", kEmptySha256}, FipsCase{CALG_SHA_512, "", kEmptySha512},
        FipsCase{CALG_SHA_256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        FipsCase{CALG_SHA_256, k448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        FipsCase{CALG_SHA_256, std::string(1000000, 'a'),
                 "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        FipsCase{
            CALG_SHA_512, "abc",
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d44"
            "23643ce80e2a9ac94fa54ca49f"},
        FipsCase{
            CALG_SHA_512, k896,
            "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329"
            "eeb6dd26545e96e55b874be909"},
        FipsCase{
            CALG_SHA_512, std::string(1000000, 'a'),
            "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31beb009c"
            "5c2c49aa2e4eadb217ad8cc09b"}));

// Files around the 32768-byte read size, and a few MiB, against the coreutils tools.
class AgainstCoreutils : public ::testing::TestWithParam<size_t> {};

TEST_P(AgainstCoreutils, BothAlgorithms) {
    TempDir dir;
    std::string content;
    content.reserve(GetParam());
    // The i / 7 term keeps 32768-byte stretches from repeating. At i + 32768 the product is
    // unchanged modulo 256, but i / 7 has grown by 4681 or 4682, which shifts the byte by 73 or
    // 74. A skipped or repeated block therefore changes the digest.
    for (size_t i = 0; i < GetParam(); ++i) content.push_back(static_cast<char>((i * 131 + i / 7) & 0xFF));
    const std::string f = dir.File("data", content);
    for (ALG_ID alg : {CALG_SHA_256, CALG_SHA_512}) {
        const std::string tool = alg == CALG_SHA_256 ? "sha256sum" : "sha512sum";
        const std::string expected = ReferenceDigest(tool, f);
        char out[128];
        DWORD cb = sizeof out;
        ASSERT_EQ(NCapiGenFileHash(0, alg, W(f).c_str(), reinterpret_cast<BYTE*>(out), &cb), 0u);
        EXPECT_EQ(std::string(out, cb), expected) << tool << " size " << GetParam();
    }
}

// Covers an empty file, one byte either side of the read size, exact multiples of it, and a long
// file of 160 full blocks plus 17 bytes.
INSTANTIATE_TEST_SUITE_P(Sizes, AgainstCoreutils,
                         ::testing::Values(0, 1, 32767, 32768, 32769, 65536, 5 * 1024 * 1024 + 17));

// cbAfter is the number of hex digits on success and the unchanged capacity on failure.
struct CapacityCase {
    ALG_ID alg;
    DWORD capacity;
    DWORD result;
    DWORD cbAfter;
};

class FileCapacity : public ::testing::TestWithParam<CapacityCase> {};

TEST_P(FileCapacity, TooSmallLeavesEverythingAndLogsNothing) {
    const CapacityCase& c = GetParam();
    TempDir dir;
    const std::string f = dir.File("empty", "");
    const ChildOutcome run = WithSyslog([&] {
        char out[256];
        std::memset(out, '#', sizeof out);
        DWORD cb = c.capacity;
        const DWORD r = NCapiGenFileHash(PROV_RSA_AES, c.alg, W(f).c_str(), reinterpret_cast<BYTE*>(out), &cb);
        return std::to_string(r) + " " + std::to_string(cb) + " " + std::string(out, 4);
    });
    if (run.skipped) GTEST_SKIP() << run.skipReason;
    // The first four characters tell whether the buffer was written: the start of the empty-input
    // digest on success, the '#' fill otherwise.
    const std::string head =
        c.result == 0 ? std::string(c.alg == CALG_SHA_256 ? kEmptySha256 : kEmptySha512, 4) : "####";
    EXPECT_EQ(run.result, std::to_string(c.result) + " " + std::to_string(c.cbAfter) + " " + head);
    EXPECT_TRUE(run.syslog.empty()) << run.syslog[0];
}

// 63 and 127 are one digit short, while 64 and 128 fit exactly because no terminator is written.
// 2047 must come back as 64, the length written and not the capacity.
INSTANTIATE_TEST_SUITE_P(Cases, FileCapacity,
                         ::testing::Values(CapacityCase{CALG_SHA_256, 63, NTE_BUFFER_TOO_SMALL, 63},
                                           CapacityCase{CALG_SHA_256, 64, 0, 64},
                                           CapacityCase{CALG_SHA_256, 2047, 0, 64},
                                           CapacityCase{CALG_SHA_512, 127, NTE_BUFFER_TOO_SMALL, 127},
                                           CapacityCase{CALG_SHA_512, 128, 0, 128}));

// Capacities 31 and 63 are one byte short of the raw digests. The unknown algorithm leaves its
// count at 64 here, whereas the file call sets it to 0.
TEST(MemoryDigest, CapacityAndUnknownAlgorithmLeaveTheCount) {
    const ChildOutcome run = WithSyslog([] {
        BYTE out[64];
        std::string r;
        for (auto [alg, cap] : {std::pair<ALG_ID, size_t>{CALG_SHA_256, 31}, {CALG_SHA_512, 63}, {0x8010, 64}}) {
            size_t cb = cap;
            r += std::to_string(NCapiGenHash(24, alg, reinterpret_cast<const BYTE*>("x"), 1, out, &cb)) + ":" +
                 std::to_string(cb) + " ";
        }
        return r;
    });
    if (run.skipped) GTEST_SKIP() << run.skipReason;
    EXPECT_EQ(run.result, std::to_string(NTE_BUFFER_TOO_SMALL) + ":31 " + std::to_string(NTE_BUFFER_TOO_SMALL) +
                              ":63 " + std::to_string(CRYPT_E_UNKNOWN_ALGO) + ":64 ");
    EXPECT_TRUE(run.syslog.empty());
}

TEST(MemoryDigest, EmptyBlockSha512) {
    BYTE out[64];
    // A null block is accepted with length 0, and the count must fall from 200 to the 64 bytes
    // written.
    size_t cb = 200;
    ASSERT_EQ(NCapiGenHash(24, CALG_SHA_512, nullptr, 0, out, &cb), 0u);
    EXPECT_EQ(cb, 64u);
    EXPECT_EQ(Hex(out, 64), kEmptySha512);
}

TEST(FileDigest, MissingFileReportsErrnoAndLogsTheOpen) {
    TempDir dir;
    const std::string missing = dir / "no such file";
    // The unknown id 0x8010 must also give ENOENT, which shows that the file is opened before the
    // algorithm is judged.
    for (ALG_ID alg : {CALG_SHA_256, CALG_SHA_512, ALG_ID(0x8010)}) {
        const ChildOutcome run = WithSyslog([&] {
            char out[128];
            DWORD cb = 128;
            const DWORD r = NCapiGenFileHash(24, alg, W(missing).c_str(), reinterpret_cast<BYTE*>(out), &cb);
            return std::to_string(r) + " " + std::to_string(cb) + " " + std::to_string(getpid());
        });
        if (run.skipped) GTEST_SKIP() << run.skipReason;
        // The process that made the call puts its pid last in the string, so the text after the
        // final space can be matched with the pid in the syslog line.
        const std::string pid = run.result.substr(run.result.rfind(' ') + 1);
        EXPECT_EQ(run.result, std::to_string(ENOENT) + " 128 " + pid);
        ASSERT_EQ(run.syslog.size(), 1u);
        const SyslogLine l = ParseSyslog(run.syslog[0]);
        // Syslog priority is facility * 8 + severity: user is 1 and informational is 6, so 1 * 8 +
        // 6 = 14.
        EXPECT_EQ(l.pri, 14) << "user facility, informational";
        EXPECT_EQ(l.ident, "QelMvra");
        EXPECT_EQ(std::to_string(l.pid), pid);
        EXPECT_EQ(l.message, "(OSErr=x2) In NCapiGenFileHash failed open file '" + missing + "'");
    }
}

// With a file that opens, the algorithm check is reached. Unlike the other failures tested here it
// clears the count, yet the buffer keeps its fill. The logged 32784 is 0x8010 in decimal.
TEST(FileDigest, UnknownAlgorithmZeroesTheCountAndLogs) {
    TempDir dir;
    const std::string f = dir.File("f", "data");
    const ChildOutcome run = WithSyslog([&] {
        char out[128];
        std::memset(out, '#', sizeof out);
        DWORD cb = 128;
        const DWORD r = NCapiGenFileHash(24, 0x8010, W(f).c_str(), reinterpret_cast<BYTE*>(out), &cb);
        return std::to_string(r) + " " + std::to_string(cb) + " " + out[0];
    });
    if (run.skipped) GTEST_SKIP() << run.skipReason;
    EXPECT_EQ(run.result, std::to_string(CRYPT_E_UNKNOWN_ALGO) + " 0 #");
    ASSERT_EQ(run.syslog.size(), 1u);
    EXPECT_EQ(ParseSyslog(run.syslog[0]).message, "Unknown cryptographic algorithm=32784");
    EXPECT_EQ(ParseSyslog(run.syslog[0]).pri, 14);
}

TEST(FileDigest, UnreadableFileAsAnUnprivilegedUser) {
    TempDir dir;
    // Mode 0111 grants execute but not read. Root bypasses the read check, which is why the call
    // runs as an unprivileged user.
    const std::string f = dir.File("sealed", "secret", 0111);
    const ChildOutcome run = AsNobody([&] {
        char out[128];
        DWORD cb = 128;
        return std::to_string(NCapiGenFileHash(24, CALG_SHA_256, W(f).c_str(), reinterpret_cast<BYTE*>(out), &cb));
    });
    if (run.skipped) GTEST_SKIP() << run.skipReason;
    EXPECT_EQ(run.result, std::to_string(EACCES));
}

// A path that opens but cannot be read is a failure with the read's errno, never the digest of
// empty input or of a prefix.
TEST(FileDigest, AFailedReadIsAFailure) {
    TempDir dir;
    const struct {
        std::string path;
        // A directory can be opened for reading, but reading it gives EISDIR. /proc/self/mem opens
        // too, and a read at offset 0 gives EIO because nothing is mapped at that address.
        DWORD err;
    } cases[] = {{dir.path(), EISDIR}, {"/proc/self/mem", EIO}};
    for (const auto& c : cases) {
        const ChildOutcome run = WithSyslog([&] {
            char out[128];
            std::memset(out, '#', sizeof out);
            DWORD cb = 128;
            const DWORD r = NCapiGenFileHash(24, CALG_SHA_512, W(c.path).c_str(), reinterpret_cast<BYTE*>(out), &cb);
            return std::to_string(r) + " " + std::to_string(cb) + " " + std::string(out, 4);
        });
        if (run.skipped) GTEST_SKIP() << run.skipReason;
        EXPECT_EQ(run.result, std::to_string(c.err) + " 128 ####") << c.path;
        ASSERT_EQ(run.syslog.size(), 1u) << c.path;
        char want[256];
        // The error number is logged in hex, so EISDIR, 21 on Linux, appears as x15.
        std::snprintf(want, sizeof want, "(OSErr=x%x) In NCapiGenFileHash failed read file '%s'", c.err,
                      c.path.c_str());
        EXPECT_EQ(ParseSyslog(run.syslog[0]).message, want);
        EXPECT_EQ(ParseSyslog(run.syslog[0]).pri, 14);
    }
}

TEST(FileDigest, ProviderTypeIsIgnored) {
    TempDir dir;
    const std::string f = dir.File("f", "provider");
    std::vector<std::string> got;
    // The digest must not depend on the provider type, so zero, an ordinary value and the largest
    // DWORD have to agree.
    for (DWORD prov : {0u, 24u, 0xFFFFFFFFu}) {
        char out[64];
        DWORD cb = 64;
        ASSERT_EQ(NCapiGenFileHash(prov, CALG_SHA_256, W(f).c_str(), reinterpret_cast<BYTE*>(out), &cb), 0u);
        got.emplace_back(out, cb);
    }
    EXPECT_EQ(got[0], got[1]);
    EXPECT_EQ(got[1], got[2]);
}

TEST(FileDigest, UnconvertibleNameThrowsBeforeOpeningOrLogging) {
    const ChildOutcome run = WithSyslog([] {
        char out[64];
        DWORD cb = 64;
        // 0x110000 is one past the last Unicode code point, so the name has no UTF-8 form. The
        // count still being 64 and the empty syslog show that the call got no further than the
        // conversion.
        const std::wstring name = std::wstring(L"/tmp/x") + wchar_t(0x110000);
        try {
            NCapiGenFileHash(24, CALG_SHA_256, name.c_str(), reinterpret_cast<BYTE*>(out), &cb);
        } catch (const std::range_error& e) {
            return std::string("range_error ") + e.what() + " " + std::to_string(cb);
        }
        return std::string("no exception");
    });
    if (run.skipped) GTEST_SKIP() << run.skipReason;
    EXPECT_EQ(run.result, "range_error wstring_convert::to_bytes 64");
    EXPECT_TRUE(run.syslog.empty());
}

TEST(FileHashForDel, ClosesWhatItHolds) {
    TempDir dir;
    const std::string f = dir.File("f", "x");
    int fd;
    {
        FILE* fp = std::fopen(f.c_str(), "rb");
        ASSERT_NE(fp, nullptr);
        // The descriptor number is kept outside the inner scope so that it can be probed after the
        // guard is gone. F_GETFD returns -1 for a closed descriptor. Nothing may open a file in
        // between, or the number could be reused and look open.
        fd = fileno(fp);
        FileHashForDel guard(fp);
        EXPECT_NE(fcntl(fd, F_GETFD), -1);
    }
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "closed on scope exit";
    { FileHashForDel nothing(nullptr); }
}

}  // namespace
