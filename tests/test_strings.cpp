// String helpers: bounded copies, replacement, prefix and wildcard matching.
#include <cctype>
#include <clocale>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "NFL.h"

namespace {

TEST(NStrlen, CountsToTheFirstNul) {
    EXPECT_EQ(n_strlen(""), 0);
    EXPECT_EQ(n_strlen("abc"), 3);
    EXPECT_EQ(n_strlen("ab\0cd"), 2);
}

struct CatCase {
    const char* dst;
    const char* src;
    int siz;
    int result;
    std::string after;  // the whole 12-byte buffer, '#' where nothing may be written
};

class Strlcat : public ::testing::TestWithParam<CatCase> {};

TEST_P(Strlcat, AppendsWithinTheCapacityAndCountsTheRest) {
    const CatCase& c = GetParam();
    char buf[12];
    std::memset(buf, '#', sizeof buf);
    // The terminator is copied too and the '#' filling after it stays, so a byte written where
    // none belongs shows in the comparison of all twelve.
    std::memcpy(buf, c.dst, std::strlen(c.dst) + 1);
    // The result is the shorter of dst's length and the capacity, plus src's length: capacity 8
    // gives 3 + 5 = 8, capacity 3 the same, capacity 0 gives 0 + 5. A result at or above the
    // capacity means text was cut.
    EXPECT_EQ(strlcat(buf, c.src, c.siz), c.result);
    EXPECT_EQ(std::string(buf, sizeof buf), c.after);
}

// Capacity 4 has room for abc and its NUL, so nothing is added, and 5 takes one more letter. A
// negative capacity must act as 0; taken as a large unsigned number it would let the whole source
// through.
INSTANTIATE_TEST_SUITE_P(Cases, Strlcat,
                         ::testing::Values(CatCase{"abc", "defgh", 8, 8, std::string("abcdefg\0####", 12)},
                                           CatCase{"abc", "de", 8, 5, std::string("abcde\0######", 12)},
                                           CatCase{"abc", "defgh", 3, 8, std::string("abc\0########", 12)},
                                           CatCase{"abc", "defgh", 0, 5, std::string("abc\0########", 12)},
                                           CatCase{"abc", "defgh", 4, 8, std::string("abc\0########", 12)},
                                           CatCase{"abc", "defgh", 5, 8, std::string("abcd\0#######", 12)},
                                           CatCase{"", "xyz", 12, 3, std::string("xyz\0########", 12)},
                                           CatCase{"abc", "defgh", -1, 5, std::string("abc\0########", 12)},
                                           CatCase{"abc", "defgh", -100, 5, std::string("abc\0########", 12)}));

struct CpyCase {
    const wchar_t* src;
    size_t siz;
    size_t result;
    std::wstring after;  // 6 wide characters
};

class Wstrlcpy : public ::testing::TestWithParam<CpyCase> {};

TEST_P(Wstrlcpy, CopiesWithinTheCapacity) {
    const CpyCase& c = GetParam();
    wchar_t buf[6];
    std::wmemset(buf, L'#', 6);
    // The result is src's full length whatever the capacity, so a caller sees truncation when it
    // is not below siz: 8 for a capacity of 6.
    EXPECT_EQ(wstrlcpy(buf, c.src, c.siz), c.result);
    EXPECT_EQ(std::wstring(buf, 6), c.after);
}

INSTANTIATE_TEST_SUITE_P(Cases, Wstrlcpy,
                         ::testing::Values(CpyCase{L"abc", 6, 3, std::wstring(L"abc\0##", 6)},
                                           CpyCase{L"abcdefgh", 6, 8, std::wstring(L"abcde\0", 6)},
                                           CpyCase{L"abc", 4, 3, std::wstring(L"abc\0##", 6)},
                                           CpyCase{L"abc", 3, 3, std::wstring(L"ab\0###", 6)},
                                           CpyCase{L"abc", 1, 3, std::wstring(L"\0#####", 6)},
                                           CpyCase{L"abc", 0, 3, std::wstring(L"######", 6)},
                                           CpyCase{L"", 6, 0, std::wstring(L"\0#####", 6)}));

struct ReplaceCase {
    const char* subject;
    const char* search;
    const char* replace;
    const char* result;
};

class Replace : public ::testing::TestWithParam<ReplaceCase> {};

TEST_P(Replace, LeftToRightWithoutOverlap) {
    EXPECT_EQ(ReplaceString(GetParam().subject, GetParam().search, GetParam().replace), GetParam().result);
}

// Replaced text is not searched again: aaa with a turned into aa gives six letters, and aaaa with
// aa turned into a stops at aa. An empty search string leaves the subject as it is.
INSTANTIATE_TEST_SUITE_P(Cases, Replace,
                         ::testing::Values(ReplaceCase{"aaa", "a", "aa", "aaaaaa"}, ReplaceCase{"abab", "ab", "", ""},
                                           ReplaceCase{"hello", "xyz", "q", "hello"},
                                           ReplaceCase{"a.b.c", ".", "::", "a::b::c"},
                                           ReplaceCase{"aaaa", "aa", "a", "aa"}, ReplaceCase{"abc", "", "x", "abc"},
                                           ReplaceCase{"", "a", "b", ""}));

struct BeginCase {
    const char* str;
    const char* find;
    BOOL result;
};

class BeginStr : public ::testing::TestWithParam<BeginCase> {};

// The first argument is folded to upper case and compared with find as given, so abc against abc
// is FALSE. The comparison ends with the shorter string, which is why ab passes against ABC, but
// an empty string on either side is FALSE.
TEST_P(BeginStr, UpperCasesOnlyTheExaminedString) {
    EXPECT_EQ(IsBeginStr(GetParam().str, GetParam().find), GetParam().result)
        << GetParam().str << " / " << GetParam().find;
}

INSTANTIATE_TEST_SUITE_P(Cases, BeginStr,
                         ::testing::Values(BeginCase{"abcd", "ABC", TRUE}, BeginCase{"ab", "ABC", TRUE},
                                           BeginCase{"", "ABC", FALSE}, BeginCase{"abc", "", FALSE},
                                           BeginCase{"abc", "abc", FALSE}, BeginCase{"ABC", "ABC", TRUE},
                                           BeginCase{"abd", "ABC", FALSE}, BeginCase{"x", "ABC", FALSE},
                                           BeginCase{"1a", "1A", TRUE}));

// Bytes from 0x80 up: one answer on every architecture (char is signed on x86_64, unsigned on
// aarch64); in the C locale only ASCII letters fold.
TEST(BeginStrHighBytes, OneAnswerOnEveryTarget) {
    // An int counter, since an unsigned char would wrap from 0xFF to 0 and the loop would not end.
    for (int b = 0x80; b <= 0xFF; ++b) {
        const char same[] = {static_cast<char>(b), '\0'};
        EXPECT_EQ(IsBeginStr(same, same), TRUE) << std::hex << b;
        const char withTail[] = {static_cast<char>(b), 'x', '\0'};
        const char findTail[] = {static_cast<char>(b), 'X', '\0'};
        EXPECT_EQ(IsBeginStr(withTail, findTail), TRUE) << std::hex << b;
        // 0x20 is the bit that parts the two cases of a Latin-1 letter, as in 0xE9 and 0xC9;
        // flipping it keeps the byte at 0x80 or above.
        const char other[] = {static_cast<char>(b ^ 0x20), '\0'};
        EXPECT_EQ(IsBeginStr(same, other), FALSE) << std::hex << b;
    }
}

TEST(BeginStrHighBytes, ALatinOneLocaleFoldsItsOwnLetters) {
    // A host that set a single-byte locale, where toupper(0xE9) is 0xC9 (é, É): its letters fold.
    const char* const names[] = {"de_DE.ISO-8859-1", "de_DE", "fr_FR.ISO-8859-1", "en_US.ISO-8859-1"};
    std::string had = std::setlocale(LC_CTYPE, nullptr);
    const char* set = nullptr;
    for (const char* n : names)
        if ((set = std::setlocale(LC_CTYPE, n)) != nullptr) break;
    if (set == nullptr) GTEST_SKIP() << "no single-byte locale (localedef -i de_DE -f ISO-8859-1 de_DE.ISO-8859-1)";
    const bool folds = std::toupper(0xE9) == 0xC9;
    EXPECT_EQ(IsBeginStr("\xe9", "\xc9"), TRUE);
    EXPECT_EQ(IsBeginStr("\xe9", "\xe9"), FALSE);
    EXPECT_EQ(IsBeginStr("\xe9x", "\xc9X"), TRUE);
    EXPECT_EQ(IsBeginStr("abc", "ABC"), TRUE);
    std::setlocale(LC_CTYPE, had.c_str());
    EXPECT_TRUE(folds) << set << " does not fold 0xE9";
    // Back in the C locale only ASCII folds again.
    EXPECT_EQ(IsBeginStr("\xe9", "\xc9"), FALSE);
}

// As the cases show, 0 is a match, 1 means the text before the first star does not begin the url,
// 2 that a piece after a star is not found, and 3 that the mask is used up with url left over.
struct MaskCase {
    const char* url;
    const char* mask;
    int result;
};

class Mask : public ::testing::TestWithParam<MaskCase> {};

// A piece takes its first occurrence and that choice stands: for abcc and *c the c at index 2 is
// taken, one c is left over, and the result is 3, though taking the last c would have matched.
TEST_P(Mask, LeftmostOccurrenceNoBacktracking) {
    EXPECT_EQ(UrlCheckMask(GetParam().url, GetParam().mask), GetParam().result)
        << GetParam().url << " ~ " << GetParam().mask;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Mask,
    ::testing::Values(MaskCase{"a*b", "a*b", 0}, MaskCase{"", "*", 0}, MaskCase{"anything", "*", 0},
                      MaskCase{"", "", 0}, MaskCase{"x", "", 3}, MaskCase{"abc", "abc*", 0}, MaskCase{"abcd", "abc", 3},
                      MaskCase{"ab", "abc", 1}, MaskCase{"xyz", "*a", 2}, MaskCase{"abcc", "*c", 3},
                      MaskCase{"http://host/path", "http://*/path", 0}, MaskCase{"http://host/path", "https://*", 1},
                      MaskCase{"abXcdXef", "ab**cd*ef", 0}, MaskCase{"abc", "*b*", 0}, MaskCase{"aXbXc", "*X*X*", 0},
                      MaskCase{"ab", "*abc", 2}, MaskCase{"axbxc", "a*b", 3}));

}  // namespace
