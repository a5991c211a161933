/*
 * Turns bytes that may not be UTF-8 into displayable text, and converts between bytes and hex. The
 * UTF-8 walks move by whole sequences: SequenceLength gives the length of the one at the front, or
 * 0 when none is well formed. On 0 validation fails, while the converting functions deal with one
 * byte and go on, so they always advance.
 */
#include "Escape.h"

#include <cstring>

#include "NFL.h"

namespace movra {

namespace {

size_t SequenceLength(std::string_view s) { return Utf8SequenceLength(s.data(), s.size()); }

const char kHexDigits[] = "0123456789abcdef";

}  // namespace

bool IsValidUtf8(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size();) {
        const size_t n = static_cast<unsigned char>(bytes[i]) < 0x80 ? 1 : SequenceLength(bytes.substr(i));
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string LossyUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        // A truncated sequence is replaced byte by byte: E2 82 at the end gives two U+FFFD. Each
        // takes three bytes, so out can outgrow its reserve.
        const size_t n = SequenceLength(bytes.substr(i));
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(bytes.data() + i, n);
            i += n;
        }
    }
    return out;
}

// Writes no terminating NUL; the returned end is the only sign of the length. A backslash is
// itself escaped, so a literal one cannot be mistaken for the start of an escape.
char* EscapeCTo(std::string_view bytes, char* out) {
    const auto hexEscape = [&](unsigned char c) {
        *out++ = '\\';
        *out++ = 'x';
        *out++ = kHexDigits[c >> 4];
        *out++ = kHexDigits[c & 15];
    };
    for (size_t i = 0; i < bytes.size();) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0x20 && c < 0x7F && c != '\\') {  // the common case: printable ASCII
            *out++ = static_cast<char>(c);
            ++i;
            continue;
        }
        const size_t n = c < 0x80 ? 1 : SequenceLength(bytes.substr(i));
        const char named = c == '\\' ? '\\' : c == '\t' ? 't' : c == '\n' ? 'n' : c == '\r' ? 'r' : 0;
        if (named != 0) {
            *out++ = '\\';
            *out++ = named;
        } else if (c < 0x20 || c == 0x7F || n == 0) {
            // When n is 0 only this byte is escaped, FF becoming \xff, and the next byte is
            // examined afresh.
            hexEscape(c);
        } else if (n == 2 && c == 0xC2 && static_cast<unsigned char>(bytes[i + 1]) < 0xA0) {
            // U+0080..U+009F: C1 controls move terminals as C0 ones do
            hexEscape(c);
            // Both bytes are escaped, so U+0085 (C2 85) becomes \xc2\x85: eight characters for two
            // bytes, still within kEscapeCGrowth.
            hexEscape(static_cast<unsigned char>(bytes[i + 1]));
        } else {
            std::memcpy(out, bytes.data() + i, n);
            out += n;
        }
        i += n == 0 ? 1 : n;
    }
    return out;
}

std::string EscapeC(std::string_view bytes) {
    // Sized for the worst case, four characters for every byte, then cut to what was written.
    std::string out(bytes.size() * kEscapeCGrowth, '\0');
    out.resize(static_cast<size_t>(EscapeCTo(bytes, &out[0]) - out.data()));
    return out;
}

std::string ToHex(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char ch : bytes) {
        // char may be signed, and a negative value would index before kHexDigits.
        const unsigned char c = static_cast<unsigned char>(ch);
        out += kHexDigits[c >> 4];
        out += kHexDigits[c & 15];
    }
    return out;
}

// Takes both letter cases: "4a" gives 4 * 16 + 10 = 74. An odd length leaves out untouched, a bad
// digit leaves the bytes decoded before it, and empty input succeeds with out empty.
bool FromHex(std::string_view hex, std::string& out) {
    const auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (hex.size() % 2 != 0) return false;
    out.clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = value(hex[i]), lo = value(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi * 16 + lo);
    }
    return true;
}

}  // namespace movra
