// One line of JSON Lines read for speed: the top-level fields of an object, strings decoded.
// It gives up on whatever it is not sure to read exactly as the JSON library does (a \u escape,
// a number that is not a plain unsigned integer, a control byte or bytes that are not UTF-8 in
// a string, anything that is not an object): the caller then asks the library. Nested objects
// and arrays are checked, not read.
// The lines of a listing all look alike: a line whose keys and punctuation are byte for byte the
// last one's is read by matching those bytes and reading the values alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace movra {

class JsonLine {
public:
    struct Value {
        // kSigned: a negative integer, told only by the JSON library (this reader gives up on one).
        enum Kind { kAbsent, kNull, kBool, kUnsigned, kSigned, kString, kOther } kind = kAbsent;
        bool flag = false;
        uint64_t number = 0;
        std::string_view text;  // kString: the decoded bytes (a view of the line, or of a copy)
    };

    // False: not read (given up on, or not JSON at all). The fields are views of line.
    bool Parse(std::string_view line);
    // The field's value; a key given twice has its last value, as the library keeps it.
    // name: a constant (what it was asked for is remembered by its address, for the next line).
    Value Get(const char* name) const;

private:
    struct Field {
        std::string_view key;
        Value value;
    };
    // Each field's bytes before its value, from the end of the one before (the first: from the
    // line's start), of the last line parsed in full; a nested value's bytes as they were.
    struct Lead {
        size_t at = 0, size = 0;          // in shape_
        size_t nestedAt = 0, nested = 0;  // in shape_; nested 0: not a nested value
    };
    bool ParseAll();
    bool ParseLikeLast();
    void LearnShape(const std::vector<size_t>& starts, const std::vector<size_t>& ends);
    size_t Find(const char* name) const;
    bool ParseValue(Value& value);
    bool ParseString(std::string_view& out);
    bool ParseNested();
    bool ParseNumber(Value& value);
    void SkipBlanks();

    std::string_view in_;
    size_t pos_ = 0;
    std::vector<Field> fields_;
    std::string decoded_;      // never longer than the line: views into it stay valid
    std::vector<char> open_;   // ParseNested's
    std::string shape_;        // the keys of fields_ point into it while they are the last shape's
    std::vector<Lead> leads_;  // empty: no shape to match
    // The names asked for, in the order they were, with the field each found (kNoField: none).
    static constexpr size_t kNoField = SIZE_MAX;
    mutable std::vector<std::pair<const char*, size_t>> asked_;
    mutable size_t ask_ = 0;
};

}  // namespace movra
