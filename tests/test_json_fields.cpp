// JsonFields, the reader of one JSON Lines record, against the JSON library: a line is taken
// when the library takes it and no object in it has a key twice, each field is the value the
// library reads, and a refusal says why.
#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "JsonFields.h"

namespace {

using Value = movra::JsonFields::Value;

// The field "k" of {"k":"<text>","n":1}; false where the line is refused.
bool ReadString(std::string line, std::string& text) {
    movra::JsonFields json;
    std::string why;
    if (!json.Parse(line, "", why)) return false;
    const Value v = json.Get("k");
    if (v.kind != Value::kString || json.Get("n").number != 1) return false;
    text.assign(v.text);
    return true;
}

TEST(JsonFields, StringsReadAsTheLibraryReadsThemWhereverTheirBytesFall) {
    // Each odd piece at every offset of strings around a SIMD block's length, and twice in one.
    const char* const pieces[] = {"\\\"",    "\\\\",           "\\n",     "\\t", "\\/", "\xc3\xa9", "\xe2\x82\xac",
                                  "\\u00e9", "\\ud83d\\ude00", "\\u0000", "\x7f"};
    for (const char* piece : pieces)
        for (size_t len = 0; len < 70; len += len < 20 ? 1 : 13)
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

TEST(JsonFields, RefusesWhatIsNotAJsonStringAtEveryOffset) {
    // A raw control byte, a raw quote cutting the string short, bytes that are not UTF-8, an
    // escape that is none, a lone surrogate.
    const char* const pieces[] = {"\x01", "\t", "\n", "\"x", "\xff", "\xc3", "\x80", "\\x", "\\ud800", "\\udc00x"};
    for (const char* piece : pieces)
        for (size_t len = 0; len < 70; len += len < 20 ? 1 : 13)
            for (size_t at = 0; at <= len; ++at) {
                std::string s(len, 'b');
                s.insert(at, piece);
                const std::string line = "{\"k\":\"" + s + "\",\"n\":1}";
                std::string read;
                EXPECT_FALSE(ReadString(line, read)) << line;
                EXPECT_TRUE(nlohmann::json::parse(line, nullptr, false).is_discarded()) << line;
            }
}

// A field as the library would hold it: null for absent, else the value; "other" for what the
// reader keeps as its kind alone.
nlohmann::json Held(const movra::JsonFields& json, const char* name) {
    const Value v = json.Get(name);
    switch (v.kind) {
        case Value::kAbsent:
            return nullptr;
        case Value::kNull:
            return "null";
        case Value::kBool:
            return v.flag;
        case Value::kUnsigned:
            return v.number;
        case Value::kSigned:
            return static_cast<int64_t>(v.number);
        case Value::kString:
            return std::string(v.text);
        case Value::kObject:
            return "object";
        case Value::kArray:
            return "array";
        default:
            return "other";
    }
}

nlohmann::json Expected(const nlohmann::json& o, const char* name) {
    const auto it = o.find(name);
    if (it == o.end()) return nullptr;
    if (it->is_null()) return "null";
    if (it->is_object()) return "object";
    if (it->is_array()) return "array";
    if (it->is_number_float()) return "other";
    return *it;
}

TEST(JsonFields, LinesAreReadAsTheLibraryReadsEach) {
    // One reader for all, in this order: each line like the one before in some bytes and not in
    // others (a value, its kind, its length, a nested value, blanks, a key, the fields' count).
    struct Case {
        const char* line;
        bool read;  // false: not JSON, or a key twice
    };
    const Case cases[] = {
        {R"({"a":"x","n":1,"o":{"k":[1,2]}})", true},
        {R"({"a":"yy","n":22,"o":{"k":[1,2]}})", true},
        // An object of the same bytes as one read before, or of bytes that begin the same.
        {R"({"a":"yy","n":22,"o":{"k":[1,2]} })", true},
        {R"({"a":"yy","n":22,"o":{"k":[1,2]},"p":{"k":[1,2],"k":3}})", false},
        {R"({"a":"yy","n":22,"o":{"k":[1,2]},"p":{"k":[1,2]}})", true},
        {R"({"a":"yy","n":22,"o":{"k":[1,2]},"p":{"k":[1,2]} ,"q":{"k":{"j":1,"j":2}}})", false},
        {R"({"a":"yy","n":22,"o":{"k":[1,2]},"p":{"k":[1,2]},"q":{"k":[1,2}})", false},
        // A key written otherwise than the same key on the line before, or one that begins it.
        {R"({"\u0061":"yy","n":22,"o":{"k":[1,2]}})", true},
        {R"({"a":"yy","\u006e":22,"o":{"k":[1,2]},"n":1})", false},
        {R"({"a":"yy","nn":22,"o":{"k":[1,2]}})", true},
        {R"({"a":"yy","n":22,"o":{"k":[1,2]}})", true},
        {R"({"a\"b":1,"a\\":2})", true},
        {R"({"a\"b":1,"a\\":2,"a\u0022b":3})", false},
        {R"({"a":"y","n":2,"o":{"k":[1,3]}x})", false},
        {R"({"a":"y","n":2,"o":{"k":[1,,]}})", false},
        {R"({"a":"y","n":2,"o":{"k":[1,3]},"n":7})", false},
        {R"({"a":"y","n":2,"o":{"k":[1,3],"k":[]}})", false},
        {R"({"a":"y","n":2,"o":[{"k":1},{"k":2}]})", true},
        {R"({"a":"y","n":2,"o":[{"k":1,"j":0,"k":2}]})", false},
        {R"({"a":"y","\u006e":2})", true},
        {R"({"a":"y","\u006e":2,"n":3})", false},
        {R"({"a":"z\",\"n\":5","n":3,"o":{"k":[1,3]}})", true},
        {R"({"a":5,"n":"s","o":null})", true},
        {R"({"a":true,"n":"t","o":[]})", true},
        {R"({"a":false,"n":-5,"o":{}})", true},
        {R"({"a":"x","n":-0,"o":-0.0})", true},
        {R"({"a":"x","n":12.5,"o":1e3})", true},
        {R"({"a":"x","n":012})", false},
        {R"({"a":"x","n":1.})", false},
        {R"({"a":"x","n":18446744073709551615,"o":-9223372036854775808})", true},
        {R"({"a":"x","n":18446744073709551616,"o":-9223372036854775809})", true},
        {R"({"a":"x","n":99999999999999999999999999999999})", true},
        {R"({"a":"x","n":1e400})", false},
        {R"({"a":"x","n":tru})", false},
        {R"({"a":"x","n":nullx})", false},
        {R"({ "a" : "x" , "n":1,"o":{"k":[1,3]}})", true},
        {" \t{\"a\":\"w\"}\r ", true},
        {R"({ "a" : "w" , "n":1,"o":{"k":[1,3]}} x)", false},
        {R"({"a":"x","n":1,"o":{"k":[1,3]})", false},
        {R"({"a":"x"}{"a":"x"})", false},
        {"\xef\xbb\xbf{\"a\":\"bom\"}", true},
        {R"([{"a":"x"}])", false},
        {R"("a")", false},
        {R"({"a\n":"x","n":4})", true},
        {R"({})", true},
        {"", false},
    };
    movra::JsonFields json;
    for (const Case& c : cases) {
        const nlohmann::json o = nlohmann::json::parse(c.line, nullptr, false);
        std::string line = c.line, why;
        ASSERT_EQ(json.Parse(line, "", why), c.read) << c.line << ": " << why;
        EXPECT_EQ(line, c.line);
        if (!c.read) {
            EXPECT_NE(why, "") << c.line;
            continue;
        }
        ASSERT_TRUE(o.is_object()) << c.line;
        // Asked in one order, then in another.
        for (const char* name : {"a", "n", "o", "m", "zz", "a\n"})
            EXPECT_EQ(Held(json, name), Expected(o, name)) << c.line << " " << name;
        ASSERT_TRUE(json.Parse(line, "", why)) << c.line;
        for (const char* name : {"zz", "o", "a", "n"})
            EXPECT_EQ(Held(json, name), Expected(o, name)) << c.line << " " << name;
    }
}

TEST(JsonFields, ARefusalSaysWhatIsWrong) {
    const struct {
        const char* line;
        const char* why;
    } cases[] = {
        {R"({"size":1,"size":1})", "the key 'size' given twice"},
        {R"({"o":{"all":true,"\u0061ll":false}})", "the key 'all' given twice"},
        {R"({"o":[[{"x\u0000":1,"x\u0000":2}]]})", "the key 'x\\x00' given twice"},
        {R"({"path":"a\qb"})", "not a JSON object (an invalid escape in a string)"},
        {R"({"path":"\ud800"})", "not a JSON object (an invalid escape in a string)"},
        {"{\"path\":\"a\xff\"}", "not a JSON object (bytes that are not UTF-8)"},
        {"{\"path\":\"a\x01\"}", "not a JSON object (a control byte not escaped in a string)"},
        {R"({"size":1e400})", "not a JSON object (a number out of range or malformed)"},
        {R"({"size":01})", "not a JSON object (a number out of range or malformed)"},
        {R"({"size":1} {)", "not a JSON object"},
        {R"({"size":1,})", "not a JSON object"},
        {R"([1])", "not a JSON object"},
    };
    movra::JsonFields json;
    for (const auto& c : cases) {
        std::string line = c.line, why;
        EXPECT_FALSE(json.Parse(line, "o", why)) << c.line;
        EXPECT_EQ(why, c.why) << c.line;
    }
}

// Nesting as deep as a line may hold is read, on no stack but the reader's own.
TEST(JsonFields, NestingAsDeepAsALineHoldsIsReadWhole) {
    constexpr size_t kLevels = 1 << 20;
    std::string deep;
    for (size_t i = 0; i < kLevels; ++i) deep += i % 2 == 0 ? "[" : "{\"k\":";
    std::string end;
    for (size_t i = kLevels; i-- > 0;) end += i % 2 == 0 ? "]" : "}";
    movra::JsonFields json;
    std::string line = "{\"path\":\"a\",\"deep\":" + deep + "1" + end + ",\"size\":5}", why;
    ASSERT_TRUE(json.Parse(line, "deep", why)) << why;
    EXPECT_EQ(json.Get("deep").kind, Value::kArray);
    EXPECT_EQ(json.Get("size").number, 5u);
    // A fault at the bottom, or a bracket left open, is found.
    for (const std::string& bottom : {std::string("\"\\x\""), std::string("1,")}) {
        line = "{\"deep\":" + deep + bottom + end + "}";
        EXPECT_FALSE(json.Parse(line, "", why)) << bottom;
    }
    line = "{\"deep\":" + deep + "1" + end.substr(1) + "}";
    EXPECT_FALSE(json.Parse(line, "", why));
}

TEST(JsonFields, TheMembersOfTheObjectAskedForAreTheLibrarysValues) {
    movra::JsonFields json;
    std::string line =
                    R"({"path":"a","options":{"all":true,"links":1,"exclude":["x","\u00e9",[2],{"q":[]}],"n":null}})",
                why;
    ASSERT_TRUE(json.Parse(line, "options", why)) << why;
    const auto& members = json.Members();
    ASSERT_EQ(members.size(), 4u);
    EXPECT_EQ(members[0].key, "all");
    EXPECT_TRUE(members[0].value.kind == Value::kBool && members[0].value.flag);
    EXPECT_TRUE(members[1].key == "links" && members[1].value.kind == Value::kUnsigned);
    EXPECT_TRUE(members[2].key == "exclude" && members[2].value.kind == Value::kArray);
    ASSERT_EQ(members[2].count, 4u);
    EXPECT_EQ(json.Element(members[2].first).text, "x");
    EXPECT_EQ(json.Element(members[2].first + 1).text, "\xc3\xa9");
    EXPECT_EQ(json.Element(members[2].first + 2).kind, Value::kArray);
    EXPECT_EQ(json.Element(members[2].first + 3).kind, Value::kObject);
    EXPECT_TRUE(members[3].key == "n" && members[3].value.kind == Value::kNull);
    // Not asked for, or not an object: none.
    ASSERT_TRUE(json.Parse(line, "", why));
    EXPECT_TRUE(json.Members().empty());
    line = R"({"options":[1]})";
    ASSERT_TRUE(json.Parse(line, "options", why));
    EXPECT_TRUE(json.Members().empty());
    EXPECT_EQ(json.Get("options").kind, Value::kArray);
}

}  // namespace
