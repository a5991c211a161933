// The json record reader (simdjson) against the JSON library (nlohmann-json) on any line: the
// same lines taken (the library's, less those with a key twice in some object), every top-level
// field and every member of the object asked for of the same value, and a reason for each refusal.
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "FuzzInput.h"
#include "JsonFields.h"

namespace {

using Value = movra::JsonFields::Value;

struct Library {
    nlohmann::json doc;
    bool twice = false;  // some object has a key twice
};

Library Parse(const std::string& line) {
    Library out;
    std::vector<std::set<std::string>> open;
    out.doc = nlohmann::json::parse(
        line,
        [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
            using Event = nlohmann::json::parse_event_t;
            if (event == Event::object_start) open.emplace_back();
            if (event == Event::key) out.twice |= !open.back().insert(parsed.get<std::string>()).second;
            if (event == Event::object_end) open.pop_back();
            return true;
        },
        false);
    return out;
}

bool Same(const Value& v, const nlohmann::json& j) {
    switch (v.kind) {
        case Value::kNull:
            return j.is_null();
        case Value::kBool:
            return j.is_boolean() && j.get<bool>() == v.flag;
        case Value::kUnsigned:
            return j.is_number_unsigned() && j.get<uint64_t>() == v.number;
        case Value::kSigned:
            return j.is_number_integer() && !j.is_number_unsigned() &&
                   j.get<int64_t>() == static_cast<int64_t>(v.number);
        case Value::kString:
            return j.is_string() && j.get_ref<const std::string&>() == v.text;
        case Value::kOther:
            return j.is_number_float();
        case Value::kObject:
            return j.is_object();
        case Value::kArray:
            return j.is_array();
        default:
            return false;
    }
}

// The members of the object asked for, and each array's elements, as the library holds them.
void CheckMembers(const movra::JsonFields& json, const nlohmann::json& object) {
    if (!object.is_object()) {
        FUZZ_CHECK(json.Members().empty());
        return;
    }
    FUZZ_CHECK(json.Members().size() == object.size());
    for (const movra::JsonFields::Member& m : json.Members()) {
        const auto it = object.find(std::string(m.key));
        FUZZ_CHECK(it != object.end());
        FUZZ_CHECK(Same(m.value, *it));
        if (m.value.kind != Value::kArray) continue;
        FUZZ_CHECK(m.count == it->size());
        for (size_t i = 0; i < m.count; ++i) FUZZ_CHECK(Same(json.Element(m.first + i), (*it)[i]));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    const bool members = (in.Byte() & 1) != 0;  // the members of "options" asked for
    const std::string given = in.Rest();
    static movra::JsonFields json;  // kept from line to line, as a baseline's reader keeps it
    std::string line = given, why;
    const bool taken = json.Parse(line, members ? "options" : "", why);
    FUZZ_CHECK(line == given);
    const Library library = Parse(given);
    // The library ends its input at a NUL byte; JSON has none outside a string, nor raw inside.
    const bool nul = given.find('\0') != std::string::npos;
    const bool object = !nul && !library.doc.is_discarded() && library.doc.is_object();
    FUZZ_CHECK(taken == (object && !library.twice));
    if (!taken) {
        FUZZ_CHECK(!why.empty());
        // Refused although JSON: for a key twice. (A key twice may be told before a fault after it.)
        FUZZ_CHECK(!object || why.find("given twice") != std::string::npos);
        return 0;
    }
    for (const auto& field : library.doc.items()) FUZZ_CHECK(Same(json.Get(field.key()), field.value()));
    for (const char* absent : {"", "path\n", "zz"})
        if (!library.doc.contains(absent)) FUZZ_CHECK(json.Get(absent).kind == Value::kAbsent);
    const auto options = library.doc.find("options");
    CheckMembers(json, members && options != library.doc.end() ? *options : nlohmann::json());
    return 0;
}
