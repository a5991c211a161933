// Host-side reader and writer of the directory listing the library hands back.
//
// A listing is UTF-32 text in the machine's byte order (4 bytes a character, no byte-order
// mark, no header, nothing between records, no terminator), one record per file in the order
// the walk meets them:
//   "L" 02 "." <dir> 03 "N" 02 <name> 03 <label:4> 02 <digest> 04
// with 02, 03, 04 the characters U+0002, U+0003, U+0004, and
//   <dir>     the file's directory below the root: "" for the root itself, "/bin" below it (so
//             the value reads "./bin"); always "" when the root given starts with "."; "bin"
//             (value ".bin") when the root was given with a trailing "/"
//   <name>    the file name after the last "/" or "\" (a backslash in a name splits it)
//   <label>   "S256" for HashID 50256, "G122" for 12256, "XXXX" for every other (SHA-512 too)
//   <digest>  64 or 128 lowercase hex digits, or empty when it could not be produced
// A name that is not UTF-8, or that holds U+0002, U+0003 or U+0004, has U+FFFD in their place
// and no digest, so that its record cannot pass for another file's.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "NAnyPlatforms.h"

struct NMovraRecord {
    std::wstring dir;    // the directory value, always beginning with "."
    std::wstring name;   // the file name
    std::wstring label;  // "S256", "G122" or "XXXX"
    std::string digest;  // hex digest; empty when the library could not produce it
};

// Decodes len bytes, appending to out. On malformed input returns false, leaves out with the
// records decoded before the fault, and sets error to one of
//   "listing length N is not a multiple of 4"
//   "<fault> in the record at byte N", N the offset where that record starts, <fault> one of
//   "bad directory tag", "unterminated directory", "bad name tag", "unterminated name",
//   "empty name", "bad label" (not "S256", "G122" or "XXXX"), "unterminated digest", "bad digest length"
//   (not 0, 64 or 128), "bad digest character" (not lowercase hex).
// A field ends at its own separator; a 02, 03 or 04 anywhere else is a fault. Never reads
// outside [bytes, bytes + len) and never throws except on allocation failure.
NEXPORT bool NDecodeListing(const char* bytes, size_t len, std::vector<NMovraRecord>& out, std::string& error);

// The exact bytes the library would write for these records (each dir value is written with
// one leading ".", its own or one put in front of it).
NEXPORT std::string NEncodeListing(const std::vector<NMovraRecord>& records);
