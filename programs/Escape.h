// Names are bytes: the ways movra shows them to people and to other tools.
#pragma once

#include <string>
#include <string_view>

namespace movra {

// True when bytes are well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool IsValidUtf8(std::string_view bytes);
// bytes as UTF-8, each byte that does not begin a well-formed sequence replaced by U+FFFD.
std::string LossyUtf8(std::string_view bytes);

// C-style escaping for terminals and line-oriented text: \\ \t \n \r, \xHH for every other
// control character (C0, DEL, C1) and for bytes that are not UTF-8. The result is valid UTF-8.
std::string EscapeC(std::string_view bytes);
// The same written at out, which has room for kEscapeCGrowth times the bytes; returns the end.
constexpr size_t kEscapeCGrowth = 4;
char* EscapeCTo(std::string_view bytes, char* out);

std::string ToHex(std::string_view bytes);
// False unless hex is an even number of hex digits.
bool FromHex(std::string_view hex, std::string& out);

}  // namespace movra
