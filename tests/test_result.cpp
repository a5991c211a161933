// Texts of the engine's result codes and of the errno values the file hash operation leaves.
#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "MovraResult.h"

namespace {

struct TextCase {
    DWORD code;
    const char* text;
};

class ResultText : public ::testing::TestWithParam<TextCase> {};

TEST_P(ResultText, NamesTheCode) { EXPECT_STREQ(NMovraResultText(GetParam().code), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(
    Codes, ResultText,
    ::testing::Values(TextCase{0, "success"}, TextCase{0x80090028, "output buffer too small for the digest"},
                      TextCase{0x80091002, "unknown digest algorithm"}, TextCase{0x80090020, "digest step failed"},
                      TextCase{13871, "hash identifier has no digest"},
                      // ERR_PACK(ERR_LIB_EVP, 0, ERR_R_MALLOC_FAILURE) as libcrypto 3 queues it
                      TextCase{(6u << 23) | (256u | 1u), "libcrypto error"}, TextCase{4000, "unknown result code"},
                      TextCase{0xFFFFFFFF, "libcrypto error"}));

TEST(ResultText, ErrnoValuesGiveTheCLibraryText) {
    // The suite never calls setlocale, so strerror speaks the "C" locale's English.
    for (int e : {ENOENT, EACCES, ELOOP, EILSEQ, ENAMETOOLONG, EISDIR, EMFILE}) {
        EXPECT_EQ(std::string(NMovraResultText(static_cast<DWORD>(e))), std::strerror(e)) << e;
    }
}

TEST(ResultText, TakesErrnoAsTheFileHashLeavesIt) {
    // The operation stores all 32 bits of the engine's code in errno, where it reads negative.
    const int asErrno = static_cast<int>(NTE_BUFFER_TOO_SMALL);
    ASSERT_LT(asErrno, 0);
    EXPECT_STREQ(NMovraResultText(asErrno), NMovraResultText(NTE_BUFFER_TOO_SMALL));
}

}  // namespace
