// The sum format: what sha256sum/sha512sum write, and one line of a checksum file read the way
// coreutils' sha256sum -c reads it: "DIGEST  NAME", "DIGEST *NAME", "\DIGEST  ESCAPED", BSD
// "SHA256 (NAME) = DIGEST" and openssl's "SHA256(NAME)= DIGEST", and "DIGEST NAME" when the
// file's first line is written so.
#pragma once

#include <string>
#include <string_view>

#include "FileRecord.h"

namespace movra {

class Output;

// Exactly what coreutils' sha256sum escapes in a name: backslash, newline, carriage return.
// Returns true when something was escaped (the line then begins with a backslash).
bool EscapeSum(std::string_view bytes, std::string& out);
// The reverse; false on an escape sha256sum does not write.
bool UnescapeSum(std::string_view escaped, std::string& out);

// "DIGEST  PATH" and the line's end (NUL with zero, and then nothing escaped). A link or a record
// without digest has no line. In a listing, a file named "-" at the root is written "./-", which
// sha256sum -c reads as the file rather than as its standard input. False once output has
// failed.
bool WriteSumLine(const FileRecord& record, bool zero, bool listing, Output& out);

struct SumLine {
    std::string digest;  // lowercase hex, 64 or 128 digits
    std::string name;    // unescaped, as written (not yet relative to any directory)
};

class SumLineParser {
public:
    // zero: NUL-terminated lines, whose names are never escaped.
    explicit SumLineParser(bool zero) : zero_(zero) {}
    // line: without its terminator, a trailing CR already removed. False: improperly formatted.
    bool Parse(std::string_view line, SumLine& out);
    // Whether the lines are "DIGEST NAME" ones: -1 not yet told (the next line may), 0 no, 1 yes.
    int Form() const { return reversed_; }
    // As the lines before these told it, for lines read on their own.
    void SetForm(int form) { reversed_ = form; }

private:
    bool zero_;
    int reversed_ = -1;  // Form(), never mixed
};

// Comment ('#' first) or empty: not a line to check, not an improper one either.
bool IsSumFiller(std::string_view line);

}  // namespace movra
