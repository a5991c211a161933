// The C decoder entry of the table's listing, as a host in C reaches it: the records the
// listing operation wrote, the decoder's faults, and a sink that stops.
#include <dlfcn.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "InterfaceMovra.h"
#include "MovraListing.h"
#include "MovraListingDecoder.h"
#include "TestSupport.h"

using namespace movratest;

namespace {

NMovraDecodeListingFn Entry() {
    static void* h = dlopen(MOVRA_LIB_PATH, RTLD_NOW);
    return h != nullptr ? reinterpret_cast<NMovraDecodeListingFn>(dlsym(h, NMOVRA_DECODE_LISTING_NAME)) : nullptr;
}

struct Seen {
    std::vector<NMovraRecord> records;
    size_t stopAfter = 0;
    int answer = 0;
    static int Sink(const NMovraListingRecord* r, void* user) {
        Seen& s = *static_cast<Seen*>(user);
        if (r->cbSize != sizeof *r) return EPROTO;
        s.records.push_back({std::wstring(r->dir, r->dirLen), std::wstring(r->name, r->nameLen),
                             std::wstring(r->label, 4), std::string(r->digest, r->digestLen)});
        if (std::strlen(r->digest) != r->digestLen) return EPROTO;
        return s.stopAfter != 0 && s.records.size() == s.stopAfter ? s.answer : 0;
    }
};

std::string Listing() {
    return NEncodeListing({{L"./bin", L"ls", L"S256", std::string(64, 'a')},
                           {L".", L"top", L"XXXX", std::string(128, 'b')},
                           {L"./x", L"failed", L"S256", ""}});
}

TEST(ListingDecoder, HandsOverTheRecordsTheEncoderWrote) {
    ASSERT_NE(Entry(), nullptr);
    const std::string bytes = Listing();
    Seen s;
    char error[64] = "untouched";
    EXPECT_EQ(Entry()(bytes.data(), bytes.size(), &Seen::Sink, &s, error, sizeof error), 0);
    std::vector<NMovraRecord> want;
    std::string fault;
    ASSERT_TRUE(NDecodeListing(bytes.data(), bytes.size(), want, fault));
    ASSERT_EQ(s.records.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(s.records[i].dir, want[i].dir);
        EXPECT_EQ(s.records[i].name, want[i].name);
        EXPECT_EQ(s.records[i].label, want[i].label);
        EXPECT_EQ(s.records[i].digest, want[i].digest);
    }
    EXPECT_STREQ(error, "");
    EXPECT_EQ(Entry()(nullptr, 0, &Seen::Sink, &s, nullptr, 0), 0) << "an empty listing";
    EXPECT_EQ(Entry()(nullptr, 4, &Seen::Sink, &s, nullptr, 0), EINVAL);
    EXPECT_EQ(Entry()(bytes.data(), bytes.size(), nullptr, &s, nullptr, 0), EINVAL);
}

TEST(ListingDecoder, AMalformedListingGivesTheRecordsBeforeAndTheFault) {
    std::string bytes = Listing();
    const std::string first = NEncodeListing({{L"./bin", L"ls", L"S256", std::string(64, 'a')}});
    bytes[first.size() + 4] = 'Q';  // the second record's "." of its directory value is now "Q"
    Seen s;
    char error[80];
    EXPECT_EQ(Entry()(bytes.data(), bytes.size(), &Seen::Sink, &s, error, sizeof error), EBADMSG);
    EXPECT_EQ(s.records.size(), 1u);
    std::vector<NMovraRecord> ignored;
    std::string fault;
    EXPECT_FALSE(NDecodeListing(bytes.data(), bytes.size(), ignored, fault));
    EXPECT_EQ(error, fault);
    char small[8];
    Seen again;
    EXPECT_EQ(Entry()(bytes.data(), bytes.size() - 1, &Seen::Sink, &again, small, sizeof small), EBADMSG);
    EXPECT_EQ(std::string(small), std::string("listing length").substr(0, 7)) << "cut, with its NUL";
}

TEST(ListingDecoder, ASinkStopsWithItsErrnoOrEcanceled) {
    const std::string bytes = Listing();
    for (const auto& c : {std::pair<int, int>{EIO, EIO}, {-1, ECANCELED}}) {
        Seen s;
        s.stopAfter = 2;
        s.answer = c.first;
        EXPECT_EQ(Entry()(bytes.data(), bytes.size(), &Seen::Sink, &s, nullptr, 0), c.second);
        EXPECT_EQ(s.records.size(), 2u);
    }
}

}  // namespace
