/*
 * Converts raw bytes to UTF-8, escaped text or hex, and hex back to bytes. The UTF-8 decisions
 * rest on Utf8SequenceLength, whose 0 is taken to mean that no well-formed sequence starts here.
 * EscapeC makes room for the worst case and calls EscapeCTo, which copies printable ASCII itself
 * and passes other characters to EscapeFirst, advancing by the bytes that one reports as taken.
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
        const size_t n = SequenceLength(bytes.substr(i));
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // Skipping a single byte lets decoding resume at the next one: C3 28 gives U+FFFD and
            // then "(".
            ++i;
        } else {
            out.append(bytes.data() + i, n);
            i += n;
        }
    }
    return out;
}

namespace {

char* HexEscape(unsigned char c, char* out) {
    *out++ = '\\';
    *out++ = 'x';
    *out++ = kHexDigits[c >> 4];
    *out++ = kHexDigits[c & 15];
    return out;
}

// The character rest begins with, other than printable ASCII, as EscapeC writes it; returns
// the end, with taken the bytes it was made of.
char* EscapeFirst(std::string_view rest, char* out, size_t& taken) {
    const unsigned char c = static_cast<unsigned char>(rest[0]);
    const size_t n = c < 0x80 ? 1 : SequenceLength(rest);
    // A malformed byte is taken alone, so what follows it is judged afresh; taken is at least 1,
    // which keeps EscapeCTo's loop moving.
    taken = n == 0 ? 1 : n;
    const char named = c == '\\' ? '\\' : c == '\t' ? 't' : c == '\n' ? 'n' : c == '\r' ? 'r' : 0;
    if (named != 0) {
        *out++ = '\\';
        *out++ = named;
        return out;
    }
    if (c < 0x20 || c == 0x7F || n == 0) return HexEscape(c, out);
    // U+0080..U+009F: C1 controls move terminals as C0 ones do.
    if (n == 2 && c == 0xC2 && static_cast<unsigned char>(rest[1]) < 0xA0)
        return HexEscape(static_cast<unsigned char>(rest[1]), HexEscape(c, out));
    // What is left is a well-formed multi-byte sequence, kept as it is: C3 A9 stays two bytes,
    // while C2 9B has already become the eight characters \xc2\x9b.
    std::memcpy(out, rest.data(), n);
    return out + n;
}

}  // namespace

char* EscapeCTo(std::string_view bytes, char* out) {
    for (size_t i = 0; i < bytes.size();) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0x20 && c < 0x7F && c != '\\') {  // the common case: printable ASCII
            *out++ = static_cast<char>(c);
            ++i;
            continue;
        }
        size_t taken = 0;
        out = EscapeFirst(bytes.substr(i), out, taken);
        i += taken;
    }
    return out;
}

std::string EscapeC(std::string_view bytes) {
    std::string out(bytes.size() * kEscapeCGrowth, '\0');
    // Cuts the string from four characters per input byte to what was written; EscapeCTo adds no
    // terminator.
    out.resize(static_cast<size_t>(EscapeCTo(bytes, &out[0]) - out.data()));
    return out;
}

std::string ToHex(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char ch : bytes) {
        const unsigned char c = static_cast<unsigned char>(ch);
        out += kHexDigits[c >> 4];
        out += kHexDigits[c & 15];
    }
    return out;
}

bool FromHex(std::string_view hex, std::string& out) {
    const auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (hex.size() % 2 != 0) return false;
    // An odd length leaves out untouched, while a bad digit leaves the pairs decoded before it, so
    // out counts only on true. "7f" gives 7 * 16 + 15 = 127.
    out.clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = value(hex[i]), lo = value(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi * 16 + lo);
    }
    return true;
}

}  // namespace movra
