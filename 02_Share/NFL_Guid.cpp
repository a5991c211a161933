// GUID records to and from text.
#include <cstdio>
#include <cwchar>

#include "NFL.h"

// Converts GUID records from and to text. Parsing pulls one hex digit at a time through a shared
// cursor and error flag, skipping other characters; at the terminator the cursor stays put, so
// further reads keep giving 0 with the flag set. Formatting passes the fields to a printf format
// the caller supplies.
int NHalfByte(const char*& in, int& HasErr) {
    for (;;) {
        const char c = *in;
        if (c == '\0') {
            HasErr |= 1;
            return 0;
        }
        ++in;
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        // anything else (braces, dashes, spaces, g..z) is skipped
    }
}

// Takes the first 32 hex digits and ignores what follows. Short input still fills uu: "12" gives
// Data1 0x12000000, zeros elsewhere, and returns 1.
int NStrToGuid(const char* in, GUID& uu) {
    int HasErr = 0;
    uint32_t d1 = 0;
    for (int shift = 28; shift >= 0; shift -= 4) d1 |= static_cast<uint32_t>(NHalfByte(in, HasErr)) << shift;
    uint16_t d2 = 0;
    for (int shift = 12; shift >= 0; shift -= 4) d2 = static_cast<uint16_t>(d2 | NHalfByte(in, HasErr) << shift);
    uint16_t d3 = 0;
    for (int shift = 12; shift >= 0; shift -= 4) d3 = static_cast<uint16_t>(d3 | NHalfByte(in, HasErr) << shift);
    uu.Data1 = d1;
    uu.Data2 = d2;
    uu.Data3 = d3;
    for (uint8_t& b : uu.Data4) {
        // Separate statements fix the reading order; the operands of | may be evaluated in either
        // order.
        const int high = NHalfByte(in, HasErr);
        const int low = NHalfByte(in, HasErr);
        b = static_cast<uint8_t>(high << 4 | low);
    }
    return HasErr;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

// guid_format must accept eleven unsigned int arguments.
void NGuidToStrA(const GUID& uu, const char* guid_format, std::string& out) {
    const unsigned d[8] = {uu.Data4[0], uu.Data4[1], uu.Data4[2], uu.Data4[3],
                           uu.Data4[4], uu.Data4[5], uu.Data4[6], uu.Data4[7]};
    const unsigned d1 = uu.Data1, d2 = uu.Data2, d3 = uu.Data3;
    const int cc = std::snprintf(nullptr, 0, guid_format, d1, d2, d3, d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7]);
    if (cc < 0) {
        out.clear();
        return;
    }
    // Hosts rely on the length-plus-one form: the text followed by one NUL character.
    out.resize(static_cast<size_t>(cc) + 1);
    std::snprintf(&out[0], out.size(), guid_format, d1, d2, d3, d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7]);
}

void NGuidToStrW(const GUID& uu, const wchar_t* guid_format, std::wstring& out) {
    const unsigned d[8] = {uu.Data4[0], uu.Data4[1], uu.Data4[2], uu.Data4[3],
                           uu.Data4[4], uu.Data4[5], uu.Data4[6], uu.Data4[7]};
    // swprintf cannot measure as snprintf does, so the format's length bounds the text: %08X, two
    // %04X, eight %02X and four dashes are 48 characters for 36 of text.
    out.resize(std::wcslen(guid_format) + 1);
    const int cc = std::swprintf(&out[0], out.size(), guid_format, unsigned{uu.Data1}, unsigned{uu.Data2},
                                 unsigned{uu.Data3}, d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7]);
    out.resize(cc < 0 ? 0 : static_cast<size_t>(cc));
}

#pragma GCC diagnostic pop
