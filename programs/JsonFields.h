// One line of JSON Lines read with simdjson's On-Demand API: the top-level fields of an object,
// strings decoded, and the members of one nested object when asked. Every value is read whole,
// however deep, so that a line is taken exactly when it is one JSON object with no key given
// twice in any object.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace movra {

class JsonFields {
public:
    struct Value {
        // kSigned: a negative integer (or -0); kOther: a fraction or an integer past 64 bits.
        enum Kind { kAbsent, kNull, kBool, kUnsigned, kSigned, kString, kOther, kObject, kArray } kind = kAbsent;
        bool flag = false;
        uint64_t number = 0;
        std::string_view text;  // kString: the decoded bytes, valid until the next Parse
    };
    // A member of the object asked for; an array's elements are Element(first) on.
    struct Member {
        std::string_view key;
        Value value;
        size_t first = 0, count = 0;
    };

    JsonFields();
    ~JsonFields();
    JsonFields(const JsonFields&) = delete;
    JsonFields& operator=(const JsonFields&) = delete;

    // False, with the reason in why, when line is not one JSON object (a UTF-8 byte order mark
    // before it is skipped) or an object in it has a key twice. line keeps its bytes; its
    // capacity may grow by the padding the parser reads past the end. object: a top-level field
    // whose members to read, if it is an object (empty: none). Throws std::bad_alloc when the
    // parser has no memory.
    bool Parse(std::string& line, std::string_view object, std::string& why);
    // The field's value (kAbsent when there is none).
    Value Get(std::string_view name) const;
    // The same for a name that is a constant: the field found for it is remembered by its
    // address, for the next lines of the same keys.
    Value Get(const char* name) const;
    // The members of the object asked for, in their order; empty when it is not an object.
    const std::vector<Member>& Members() const;
    const Value& Element(size_t at) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;  // keeps simdjson's header to this reader's own source
};

}  // namespace movra
