// One line of JSON Lines read for speed: the top-level fields of an object, strings decoded.
// It gives up on whatever it is not sure to read exactly as the JSON library does (a \u escape,
// a number that is not a plain unsigned integer, a control byte or bytes that are not UTF-8 in
// a string, anything that is not an object): the caller then asks the library. Nested objects
// and arrays are checked, not read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace movra {

class JsonLine {
public:
    struct Value {
        enum Kind { kAbsent, kNull, kBool, kUnsigned, kString, kOther } kind = kAbsent;
        bool flag = false;
        uint64_t number = 0;
        std::string_view text;  // kString: the decoded bytes (a view of the line, or of a copy)
    };

    // False: not read (given up on, or not JSON at all). The fields are views of line.
    bool Parse(std::string_view line);
    // The field's value; a key given twice has its last value, as the library keeps it.
    Value Get(const char* name) const;

private:
    struct Field {
        std::string_view key;
        Value value;
    };
    bool ParseValue(Value& value);
    bool ParseString(std::string_view& out);
    bool ParseNested();
    bool ParseNumber(Value& value);
    void SkipBlanks();

    std::string_view in_;
    size_t pos_ = 0;
    std::vector<Field> fields_;
    std::string decoded_;  // never longer than the line: views into it stay valid
};

}  // namespace movra
