// The host-side listing decoder: what it accepts it re-encodes to the same bytes, and it
// rejects malformed input without reading outside the buffer.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "MovraListing.h"

namespace {

// The characters are copied in the machine's own byte order, which matches the listing's
// little-endian form on a little-endian host.
std::string U32(const std::u32string& s) { return std::string(reinterpret_cast<const char*>(s.data()), s.size() * 4); }

const std::string kDigest(64, 'a');

// dir is what follows the dot, so "" stands for ".", "/bin" for "./bin" and "bin" for ".bin".
// Nothing is checked, which lets the cases below build records with a wrong label or digest.
std::u32string Record(const std::u32string& dir, const std::u32string& name, const std::u32string& label,
                      const std::string& digest) {
    std::u32string r = U"L\x02." + dir + U"\x03N\x02" + name + U"\x03" + label + U"\x02";
    for (char c : digest) r.push_back(static_cast<unsigned char>(c));
    return r + U"\x04";
}

TEST(ListingCodec, DecodesAndReencodes) {
    // The three records cover both directory forms, each label, digests of 64, 0 and 128
    // characters, and a name beyond U+FFFF, which takes a single four-byte unit and no surrogate
    // pair.
    const std::string bytes = U32(Record(U"", U"run", U"S256", kDigest) + Record(U"/bin", U"t\u00e9", U"XXXX", "") +
                                  Record(U"bin", U"\U0001F600", U"G122", std::string(128, '0')));
    std::vector<NMovraRecord> recs;
    std::string error;
    ASSERT_TRUE(NDecodeListing(bytes.data(), bytes.size(), recs, error)) << error;
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0].dir, L".");
    EXPECT_EQ(recs[0].name, L"run");
    EXPECT_EQ(recs[0].label, L"S256");
    EXPECT_EQ(recs[0].digest, kDigest);
    EXPECT_EQ(recs[1].dir, L"./bin");
    EXPECT_EQ(recs[1].digest, "");
    EXPECT_EQ(recs[2].dir, L".bin");
    EXPECT_EQ(NEncodeListing(recs), bytes);
}

TEST(ListingCodec, EmptyListingIsNoRecords) {
    std::vector<NMovraRecord> recs;
    std::string error;
    // A null pointer is allowed as long as the length is 0, and no records is a success and not an
    // error.
    EXPECT_TRUE(NDecodeListing(nullptr, 0, recs, error));
    EXPECT_TRUE(recs.empty());
    EXPECT_EQ(NEncodeListing(recs), "");
}

struct BadCase {
    const char* what;
    std::string bytes;
    const char* error;
};

class Malformed : public ::testing::TestWithParam<BadCase> {};

TEST_P(Malformed, IsRejectedWithAReason) {
    const BadCase& c = GetParam();
    // Exactly sized on the heap, so that a read past the end is caught by ASan.
    std::vector<char> exact(c.bytes.begin(), c.bytes.end());
    std::vector<NMovraRecord> recs;
    std::string error;
    EXPECT_FALSE(NDecodeListing(exact.data(), exact.size(), recs, error)) << c.what;
    // The expected text need only occur somewhere in the message, which may also say where the
    // record begins.
    EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
}

// Built from kDigest, which therefore has to be defined earlier in this file. It has 13 characters
// up to the digest, 64 for the digest and one terminator: 78 characters, 312 bytes.
const std::string kGood = U32(Record(U"", U"a", U"S256", kDigest));

// Cutting one byte breaks the unit size, while cutting four removes just the terminator. A surplus
// field is reported as a bad label because the decoder expects the label right after the name. The
// last case follows a good record of 312 bytes, so the offset in its message is where the second
// one begins.
INSTANTIATE_TEST_SUITE_P(
    Cases, Malformed,
    ::testing::Values(BadCase{"length", kGood.substr(0, kGood.size() - 1), "not a multiple of 4"},
                      BadCase{"truncated", kGood.substr(0, kGood.size() - 4), "unterminated digest"},
                      BadCase{"tag", U32(U"X\x02.\x03"), "bad directory tag"},
                      BadCase{"no dot", U32(U"L\x02\x03"), "bad directory tag"},
                      BadCase{"dir cut", U32(U"L\x02./bin"), "unterminated directory"},
                      BadCase{"name tag", U32(U"L\x02.\x03M\x02"), "bad name tag"},
                      BadCase{"empty name", U32(U"L\x02.\x03N\x02\x03S256\x02\x04"), "empty name"},
                      BadCase{"label", U32(Record(U"", U"a", U"S25", "")), "bad label"},
                      BadCase{"unknown label", U32(Record(U"", U"a", U"SHA2", "")), "bad label"},
                      BadCase{"field too many",
                              U32(U"L\x02.\x03N\x02"
                                  U"a\x03N\x02"
                                  U"b\x03S256\x02\x04"),
                              "bad label"},
                      BadCase{"marker in name",
                              U32(U"L\x02.\x03N\x02"
                                  U"a\x02"
                                  U"b\x03S256\x02\x04"),
                              "unterminated name"},
                      BadCase{"digest length", U32(Record(U"", U"a", U"S256", "abc")), "bad digest length"},
                      BadCase{"digest char", U32(Record(U"", U"a", U"S256", std::string(64, 'G'))),
                              "bad digest character"},
                      BadCase{"second record", kGood + U32(U"L\x02."), "record at byte 312"}));

}  // namespace
