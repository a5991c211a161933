// Host-side reader and writer of the directory listing the library hands back.
//
// A listing is UTF-32 text in the machine's byte order, one record per file:
//   "L" 02 "." <dir> 03 "N" 02 <name> 03 <label:4> 02 <digest> 04
// where <digest> is 64 or 128 lowercase hex digits, or empty when it could not be produced.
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

// Decodes len bytes. On malformed input returns false, leaves out with the records decoded
// before the fault, and describes the fault (with its byte offset) in error. Never reads
// outside [bytes, bytes + len).
NEXPORT bool NDecodeListing(const char* bytes, size_t len, std::vector<NMovraRecord>& out, std::string& error);

// The exact bytes the library would write for these records.
NEXPORT std::string NEncodeListing(const std::vector<NMovraRecord>& records);
