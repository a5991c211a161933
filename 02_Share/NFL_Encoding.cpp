// Encoding conversions: narrow/wide, UTF-8, hex text and packed 16/32-bit units.
#include <codecvt>
#include <cstdio>
#include <cstring>
#include <locale>

#include "NFL.h"

namespace {

const char hex_str[17] = "0123456789abcdef";
const wchar_t hex_strW[17] = L"0123456789abcdef";

// The standard facet is deprecated but defines the exact acceptance rules and error
// messages that callers rely on, so it stays.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
using Utf8Converter = std::wstring_convert<std::codecvt_utf8<wchar_t, 0x10FFFF>>;
#pragma GCC diagnostic pop

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;  // not a digit: the byte it gives is unspecified, 0 keeps it harmless
}

template <typename CharT>
void MemToHex(CharT* pDst, const uint8_t* pSrc, size_t cbSrc, const CharT* digits) {
    for (size_t i = 0; i < cbSrc; ++i) {
        *pDst++ = digits[pSrc[i] >> 4];
        *pDst++ = digits[pSrc[i] & 0x0F];
    }
}

}  // namespace

BOOL s2w(const std::string& SrcA, std::wstring& DstW) {
    if (SrcA.empty()) {
        DstW.clear();
        return TRUE;
    }
    std::wstring w(SrcA.size(), L'\0');
    for (size_t i = 0; i < SrcA.size(); ++i) w[i] = static_cast<wchar_t>(static_cast<unsigned char>(SrcA[i]));
    DstW = std::move(w);
    return TRUE;
}

BOOL w2s(const std::wstring& varW, std::string& varA) {
    const int lenVarW = static_cast<int>(varW.size());
    varA.resize(static_cast<size_t>(lenVarW));
    if (varA.empty()) return TRUE;
    // std::string keeps a terminator slot behind its last byte, so lenVarW + 1 fits.
    const int needed = std::snprintf(&varA[0], static_cast<size_t>(lenVarW) + 1, "%ls", varW.c_str());
    return needed == lenVarW ? TRUE : FALSE;
}

std::string w2utf8(const std::wstring& var) {
    Utf8Converter conv;
    return conv.to_bytes(var);
}

std::wstring utf82w(const std::string& str) {
    Utf8Converter conv;
    return conv.from_bytes(str);
}

void MemToHexW(wchar_t* pDst, const uint8_t* pSrc, size_t cbSrc) { MemToHex(pDst, pSrc, cbSrc, hex_strW); }

void MemToHexA(char* pDst, const uint8_t* pSrc, size_t cbSrc) { MemToHex(pDst, pSrc, cbSrc, hex_str); }

int HexToMemA(char* dst, const char* hex, int cb) {
    while (*hex != '\0' && cb > 0) {
        const int high = HexValue(hex[0]);
        // An odd digit count ends on a lone digit: take it as the high nibble and stop
        // there instead of reading past the terminator.
        const bool lone = hex[1] == '\0';
        const int low = lone ? 0 : HexValue(hex[1]);
        *dst++ = static_cast<char>((high << 4) | low);
        --cb;
        if (lone) break;
        hex += 2;
    }
    return cb;
}

void n2To4(void* buf, int count) {
    // Last to first: each 16-bit unit is read before the wider slot that overlaps it is written.
    // A count of 0 or less does nothing (and count - 1 would overflow for INT_MIN).
    if (count <= 0) return;
    unsigned char* bytes = static_cast<unsigned char*>(buf);
    for (int i = count - 1; i >= 0; --i) {
        uint16_t v16;
        std::memcpy(&v16, bytes + 2 * static_cast<size_t>(i), sizeof v16);
        const uint32_t v32 = v16;
        std::memcpy(bytes + 4 * static_cast<size_t>(i), &v32, sizeof v32);
    }
}

void n4To2(void* buf, int count) {
    unsigned char* bytes = static_cast<unsigned char*>(buf);
    for (int i = 0; i < count; ++i) {
        uint32_t v32;
        std::memcpy(&v32, bytes + 4 * static_cast<size_t>(i), sizeof v32);
        const uint16_t v16 = static_cast<uint16_t>(v32);
        std::memcpy(bytes + 2 * static_cast<size_t>(i), &v16, sizeof v16);
    }
}

size_t Utf8SequenceLength(const char* s, size_t len) {
    const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    if (len == 0) return 0;
    const unsigned char c = b(0);
    if (c < 0x80) return 1;
    size_t n;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;  // overlong
        if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;  // overlong
        if (c == 0xF4) hi = 0x8F;  // past U+10FFFF
    } else {
        return 0;
    }
    if (len < n) return 0;
    if (b(1) < lo || b(1) > hi) return 0;
    for (size_t i = 2; i < n; ++i)
        if (b(i) < 0x80 || b(i) > 0xBF) return 0;
    return n;
}

BOOL utf82wName(const char* src, size_t len, std::wstring& out) {
    const auto* b = reinterpret_cast<const unsigned char*>(src);
    BOOL whole = TRUE;
    for (size_t i = 0; i < len;) {
        const size_t n = Utf8SequenceLength(src + i, len - i);
        if (n == 0) {
            out.push_back(static_cast<wchar_t>(0xFFFD));
            whole = FALSE;
            ++i;
            continue;
        }
        // The lead byte's payload bits, then six from each continuation byte.
        static const unsigned kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
        unsigned cp = b[i] & kLeadMask[n];
        for (size_t j = 1; j < n; ++j) cp = cp << 6 | (b[i + j] & 0x3Fu);
        out.push_back(static_cast<wchar_t>(cp));
        i += n;
    }
    return whole;
}

BOOL w2utf8Name(const wchar_t* src, size_t len, std::string& out) {
    BOOL whole = TRUE;
    for (size_t i = 0; i < len; ++i) {
        uint32_t cp = static_cast<uint32_t>(src[i]);
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            cp = 0xFFFD;
            whole = FALSE;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | cp >> 6));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | cp >> 12));
            out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | cp >> 18));
            out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return whole;
}
