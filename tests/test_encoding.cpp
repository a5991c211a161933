// Encoding conversions: narrow/wide, UTF-8, hex text and packed units.
#include <clocale>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "NFL.h"

namespace {

// Checks the text conversions by their exact output, result and edge behaviour. LocaleScope
// switches the character locale for the w2s cases and puts the old one back on leaving the scope,
// even when an assertion returns early. The UTF-8, hex and packed-unit tests do not use it and
// compare against fixed bytes, with '#' fill or neighbouring values revealing stray writes.
class LocaleScope {
public:
    // setlocale returns a pointer to storage that a later call may overwrite, so the old name is
    // copied into saved_ before the switch.
    explicit LocaleScope(const char* name) : saved_(std::setlocale(LC_CTYPE, nullptr)) {
        ok_ = std::setlocale(LC_CTYPE, name) != nullptr;
    }
    ~LocaleScope() { std::setlocale(LC_CTYPE, saved_.c_str()); }
    bool ok() const { return ok_; }

private:
    std::string saved_;
    bool ok_;
};

std::string Bytes(std::initializer_list<int> b) {
    std::string s;
    for (int v : b) s.push_back(static_cast<char>(v));
    return s;
}

TEST(S2w, WidensEachByteWithoutDecoding) {
    std::wstring w = L"old";
    EXPECT_EQ(s2w("", w), TRUE);
    EXPECT_TRUE(w.empty());
    // These two bytes are the UTF-8 form of U+00E9, but they must become two wide characters, not
    // one.
    EXPECT_EQ(s2w(Bytes({0xC3, 0xA9}), w), TRUE);
    EXPECT_EQ(w, (std::wstring{wchar_t(0xC3), wchar_t(0xA9)}));
    EXPECT_EQ(s2w(std::string("a\0b", 3), w), TRUE);
    EXPECT_EQ(w, std::wstring(L"a\0b", 3));
}

// out is the whole expected text when result is TRUE. For FALSE it is just the known start, and
// empty means that no bytes are checked.
struct W2sCase {
    const char* locale;
    std::wstring in;
    BOOL result;
    std::string out;
};

class W2s : public ::testing::TestWithParam<W2sCase> {};

// The output has one byte per wide character, so a longer encoding cannot fit. U+00E9 in C.UTF-8
// needs C3 A9 but gets one byte, which leaves C3 and the result FALSE. An embedded null also gives
// FALSE, with the text before it kept.
TEST_P(W2s, NarrowsThroughTheLocale) {
    const W2sCase& c = GetParam();
    LocaleScope loc(c.locale);
    ASSERT_TRUE(loc.ok()) << "locale " << c.locale << " is not installed";
    std::string out = "previous";
    EXPECT_EQ(w2s(c.in, out), c.result);
    EXPECT_EQ(out.size(), c.in.size()) << "the narrow text keeps the wide length";
    if (c.result == TRUE) {
        EXPECT_EQ(out, c.out);
    }
    if (!c.out.empty() && c.result == FALSE) {
        EXPECT_EQ(out.substr(0, c.out.size()), c.out);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, W2s,
                         ::testing::Values(W2sCase{"C", L"", TRUE, ""}, W2sCase{"C", L"abc", TRUE, "abc"},
                                           W2sCase{"C", L"\u00e9", FALSE, ""},
                                           W2sCase{"C", std::wstring(L"a\0b", 3), FALSE, "a"},
                                           W2sCase{"C.UTF-8", L"abc", TRUE, "abc"},
                                           W2sCase{"C.UTF-8", L"\u00e9", FALSE, "\xC3"},
                                           W2sCase{"C.UTF-8", L"x\U0001F600", FALSE, "x\xF0"}));

struct Utf8Case {
    std::wstring wide;
    std::string utf8;
};

class Utf8RoundTrip : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8RoundTrip, EncodesAndDecodes) {
    EXPECT_EQ(w2utf8(GetParam().wide), GetParam().utf8);
    EXPECT_EQ(utf82w(GetParam().utf8), GetParam().wide);
}

// Covers encodings of one to four bytes up to the last code point, U+10FFFF. The leading U+FEFF
// must survive both ways and not be dropped as a byte order mark.
INSTANTIATE_TEST_SUITE_P(Cases, Utf8RoundTrip,
                         ::testing::Values(Utf8Case{L"", ""}, Utf8Case{L"abc", "abc"}, Utf8Case{L"\u00e9", "\xC3\xA9"},
                                           Utf8Case{L"\u20ac", "\xE2\x82\xAC"},
                                           Utf8Case{L"\U0001F600", "\xF0\x9F\x98\x80"},
                                           Utf8Case{L"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
                                           Utf8Case{L"\uFEFFa",
                                                    "\xEF\xBB\xBF"
                                                    "a"}));

TEST(W2utf8, AboveTheLargestCodePointThrowsTheRangeError) {
    for (wchar_t bad : {wchar_t(0x110000), wchar_t(-1)}) {
        try {
            w2utf8(std::wstring(L"ok") + bad);
            FAIL() << "no exception for " << static_cast<unsigned>(bad);
        } catch (const std::range_error& e) {
            EXPECT_STREQ(e.what(), "wstring_convert::to_bytes");
        }
    }
}

TEST(Utf82w, MalformedInputThrowsTheRangeError) {
    // In order: a lead byte without its continuation, an overlong null, a lone continuation byte,
    // a byte that UTF-8 never uses, U+110000, and an overlong three-byte form.
    for (const std::string& bad : {Bytes({0xC3, 0x41}), Bytes({0xC0, 0x80}), Bytes({0x80}), Bytes({0xFF}),
                                   Bytes({0xF4, 0x90, 0x80, 0x80}), Bytes({0xE0, 0x80, 0x80})}) {
        try {
            utf82w(bad);
            FAIL() << "no exception";
        } catch (const std::range_error& e) {
            EXPECT_STREQ(e.what(), "wstring_convert::from_bytes");
        }
    }
}

// Input that merely stops inside a sequence does not throw: the complete characters before it are
// returned. C3 at the end is dropped, while C3 followed by 41 above is an error.
TEST(Utf82w, AnIncompleteSequenceAtTheEndIsDropped) {
    EXPECT_EQ(utf82w(Bytes({0x61, 0xC3})), L"a");
    EXPECT_EQ(utf82w(Bytes({0x61, 0x62, 0xE2, 0x82})), L"ab");
    EXPECT_EQ(utf82w(Bytes({0xF0, 0x9F, 0x98})), L"");
}

TEST(MemToHex, WritesExactlyTwoLowercaseDigitsPerByte) {
    const uint8_t src[] = {0x00, 0xAB, 0xFF};
    char a[8];
    std::memset(a, '#', sizeof a);
    MemToHexA(a, src, 3);
    EXPECT_EQ(std::string(a, 8), "00abff##");
    wchar_t w[8];
    std::wmemset(w, L'#', 8);
    MemToHexW(w, src, 3);
    EXPECT_EQ(std::wstring(w, 8), L"00abff##");
    // The '0' checked next is left over from the first conversion, so a zero count must not touch
    // it.
    MemToHexA(a, src, 0);
    EXPECT_EQ(a[0], '0') << "zero bytes write nothing";
}

// cb is the number of bytes asked for, and ret is cb less the bytes written.
struct HexCase {
    const char* hex;
    int cb;
    std::string bytes;
    int ret;
};

class HexToMem : public ::testing::TestWithParam<HexCase> {};

TEST_P(HexToMem, FillsAndCounts) {
    const HexCase& c = GetParam();
    // Exactly sized on the heap, so that a read past the terminator is caught by ASan.
    std::vector<char> hex(c.hex, c.hex + std::strlen(c.hex) + 1);
    std::string dst(8, '#');
    EXPECT_EQ(HexToMemA(&dst[0], hex.data(), c.cb), c.ret);
    EXPECT_EQ(dst.substr(0, c.bytes.size()), c.bytes);
    EXPECT_EQ(dst[c.bytes.size()], '#') << "nothing written past the converted bytes";
}

// An odd last digit fills the high half of its byte: "aBc" gives AB and C0, so with 4 bytes asked
// for 2 remain. "7" gives 70 and leaves 1 of 2.
INSTANTIATE_TEST_SUITE_P(Cases, HexToMem,
                         ::testing::Values(HexCase{"0aFf", 2, "\x0a\xff", 0}, HexCase{"0aFf", 5, "\x0a\xff", 3},
                                           HexCase{"0aFf", 1, "\x0a", 0}, HexCase{"0aFf", 0, "", 0},
                                           HexCase{"", 3, "", 3}, HexCase{"aBc", 4, "\xab\xc0", 2},
                                           HexCase{"7", 2, "\x70", 1}));

// The buffer needs four bytes per unit, 12 for 3. Source and result overlap: unit 1 lies in bytes
// 2 and 3, which the widened unit 0 covers, so it must be read before that write.
TEST(Units, WidenInPlace) {
    uint8_t buf[12] = {};
    const uint16_t in[3] = {0x0001, 0x0002, 0xFFFF};
    std::memcpy(buf, in, sizeof in);
    n2To4(buf, 3);
    uint32_t out[3];
    std::memcpy(out, buf, sizeof out);
    EXPECT_EQ(out[0], 0x00000001u);
    EXPECT_EQ(out[1], 0x00000002u);
    EXPECT_EQ(out[2], 0x0000FFFFu);
}

// Each unit keeps its low 16 bits: 0x00010041 becomes 0x0041, and 0xCCDD lands in bytes 2 and 3.
// The second input stays in bytes 4 to 7 and reads as CCDD, AABB in little-endian order.
TEST(Units, NarrowInPlaceKeepsTheTail) {
    uint32_t in[2] = {0x00010041, 0xAABBCCDD};
    n4To2(in, 2);
    uint16_t out[4];
    std::memcpy(out, in, sizeof out);
    EXPECT_EQ(out[0], 0x0041);
    EXPECT_EQ(out[1], 0xCCDD);
    EXPECT_EQ(out[2], 0xCCDD) << "bytes 4..7 keep their old value";
    EXPECT_EQ(out[3], 0xAABB);
}

TEST(Units, ZeroOrNegativeCountTouchesNothing) {
    for (int count : {0, -1, -1000}) {
        uint8_t buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        const std::vector<uint8_t> before(buf, buf + 8);
        n2To4(buf + 4, count);  // a neighbour on each side must stay untouched too
        n4To2(buf + 4, count);
        EXPECT_EQ(std::vector<uint8_t>(buf, buf + 8), before) << count;
    }
}

}  // namespace
