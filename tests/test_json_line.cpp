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

// What JsonLine holds of name, in the library's terms: null for absent, else the value.
nlohmann::json Held(const movra::JsonLine& json, const char* name) {
    const movra::JsonLine::Value v = json.Get(name);
    switch (v.kind) {
        case movra::JsonLine::Value::kAbsent:
            return nullptr;
        case movra::JsonLine::Value::kNull:
            return "null";
        case movra::JsonLine::Value::kBool:
            return v.flag;
        case movra::JsonLine::Value::kUnsigned:
            return v.number;
        case movra::JsonLine::Value::kString:
            return std::string(v.text);
        default:
            return "other";
    }
}

nlohmann::json Expected(const nlohmann::json& o, const char* name) {
    const auto it = o.find(name);
    if (it == o.end()) return nullptr;
    if (it->is_null()) return "null";
    if (it->is_boolean() || it->is_number_unsigned() || it->is_string()) return *it;
    return "other";
}

TEST(JsonLine, LinesAfterALineOfTheSameShapeAreReadAsTheLibraryReadsEach) {
    // One reader for all, in this order: each line like the one before in some bytes and not in
    // others (a value, its kind, its length, a nested value, blanks, a key, the fields' count).
    struct Case {
        const char* line;
        bool read;  // false: JsonLine gives up, or it is not JSON
    };
    const Case cases[] = {
        {R"({"a":"x","n":1,"o":{"k":[1,2]}})", true},
        {R"({"a":"yy","n":22,"o":{"k":[1,2]}})", true},
        {R"({"a":"y","n":2,"o":{"k":[1,3]}})", true},
        {R"({"a":"y","n":2,"o":{"k":[1,3]}x})", false},
        {R"({"a":"y","n":2,"o":{"k":[1,3]}})", true},
        {R"({"a":"y","n":2,"o":{"k":[1,,]}})", false},
        {R"({"a":"y","n":2,"o":{"k":[1,3]}})", true},
        {R"({"a":"y","n":2,"o":{"k":[1,3]},"n":7})", true},
        {R"({"a":"y","n":2,"o":{"k":[1,3]},"n":8})", true},
        {R"({"a":"y","n":2,"o":{"k":[1,3]}})", true},
        {R"({"a":"z\",\"n\":5","n":3,"o":{"k":[1,3]}})", true},
        {R"({"a":5,"n":"s","o":null})", true},
        {R"({"a":true,"n":"t","o":[]})", true},
        {R"({"a":"x","n":123,"o":{"k":[1,3]}})", true},
        {R"({"a":"x","n":1234,"o":{"k":[1,3]}})", true},
        {R"({"a":"x","n":12.5,"o":{"k":[1,3]}})", false},
        {R"({"a":"x","n":012,"o":{"k":[1,3]}})", false},
        {R"({"a":"x","n":18446744073709551615,"o":{"k":[1,3]}})", true},
        {R"({"a":"x","n":18446744073709551616,"o":{"k":[1,3]}})", false},
        {R"({"a":"x","n":99999999999999999999,"o":{"k":[1,3]}})", false},
        {R"({"a":"x","n":1000000000000000000,"o":{"k":[1,3]}})", true},
        {R"({ "a" : "x" , "n":1,"o":{"k":[1,3]}})", true},
        {R"({ "a" : "w" , "n":1,"o":{"k":[1,3]}} )", true},
        {R"({ "a" : "w" , "n":1,"o":{"k":[1,3]}} x)", false},
        {R"({"a":"x","n":1,"o":{"k":[1,3]})", false},
        {R"({"a":"x"})", true},
        {R"({"a":"x","m":1})", true},
        {R"({"a":"x","m":1,"n":2})", true},
        {R"({"\u0061":"x"})", false},
        {R"({"a\n":"x","n":4})", true},
        {R"({"a\n":"y","n":5})", true},
        {R"({})", true},
        {R"({"a":"x","n":1,"o":{"k":[1,3]}})", true},
    };
    movra::JsonLine json;
    for (const Case& c : cases) {
        const nlohmann::json o = nlohmann::json::parse(c.line, nullptr, false);
        ASSERT_EQ(json.Parse(c.line), c.read) << c.line;
        if (!c.read) continue;
        ASSERT_TRUE(o.is_object()) << c.line;
        // Asked in one order, then in another.
        for (const char* name : {"a", "n", "o", "m", "zz", "a\n"})
            EXPECT_EQ(Held(json, name), Expected(o, name)) << c.line << " " << name;
        ASSERT_TRUE(json.Parse(c.line)) << c.line;
        for (const char* name : {"zz", "o", "a", "n"})
            EXPECT_EQ(Held(json, name), Expected(o, name)) << c.line << " " << name;
    }
}

}  // namespace
