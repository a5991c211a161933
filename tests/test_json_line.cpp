// JsonLine, the fast reader of one JSON Lines record, against the JSON library: a string read is
// the string the library reads, wherever in it a quote, escape, control or non-ASCII byte falls.
#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "JsonLine.h"

namespace {

// The field "k" of {"k":"<text>","n":1}, as JsonLine reads it; false where it gives up.
bool ReadString(const std::string& line, std::string& text) {
    movra::JsonLine json;
    if (!json.Parse(line)) return false;
    const movra::JsonLine::Value v = json.Get("k");
    if (v.kind != movra::JsonLine::Value::kString || json.Get("n").number != 1) return false;
    text.assign(v.text);
    return true;
}

TEST(JsonLine, StringsReadAsTheLibraryReadsThemWhereverTheirBytesFall) {
    // Each odd piece at every offset of strings around a word's length, and twice in one.
    const char* const pieces[] = {"\\\"", "\\\\", "\\n", "\\t", "\\/", "\xc3\xa9", "\xe2\x82\xac", "\x7f"};
    for (const char* piece : pieces)
        for (size_t len = 0; len < 20; ++len)
            for (size_t at = 0; at <= len; ++at) {
                std::string s(len, 'a');
                s.insert(at, piece);
                if (at % 3 == 0) s.insert(0, piece);
                const std::string line = "{\"k\":\"" + s + "\",\"n\":1}";
                std::string read;
                ASSERT_TRUE(ReadString(line, read)) << line;
                EXPECT_EQ(read, nlohmann::json::parse(line)["k"].get<std::string>()) << line;
            }
}

TEST(JsonLine, RefusesWhatIsNotAJsonStringAtEveryOffset) {
    // A raw control byte, a raw quote cutting the string short, bytes that are not UTF-8.
    const char* const pieces[] = {"\x01", "\t", "\n", "\"x", "\xff", "\xc3", "\x80"};
    for (const char* piece : pieces)
        for (size_t len = 0; len < 20; ++len)
            for (size_t at = 0; at <= len; ++at) {
                std::string s(len, 'b');
                s.insert(at, piece);
                const std::string line = "{\"k\":\"" + s + "\",\"n\":1}";
                std::string read;
                EXPECT_FALSE(ReadString(line, read)) << line;
                EXPECT_TRUE(nlohmann::json::parse(line, nullptr, false).is_discarded()) << line;
            }
}

}  // namespace
