// NGuidToStrA / NGuidToStrW over generated formats of eleven unsigned conversions: the narrow
// text is the C library's text plus one NUL; the wide text is exact or, when longer than its
// format, empty.
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "FuzzInput.h"
#include "NFL.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    GUID g;
    unsigned char raw[16];
    for (unsigned char& b : raw) b = in.Byte();
    std::memcpy(&g, raw, sizeof g);
    static const char* const kConv[] = {"x", "X", "u", "o"};
    std::string fmt;
    for (int i = 0; i < 11; ++i) {
        const uint8_t b = in.Byte();
        const uint8_t lit = in.Byte();
        if (lit >= 0x20 && lit < 0x7F && lit != '%') fmt.push_back(static_cast<char>(lit));
        fmt += '%';
        if (b & 0x10) fmt += '0';
        if (b & 0x20) fmt += std::to_string(b % 24);
        fmt += kConv[b & 3];
    }
    const unsigned v[11] = {g.Data1,    g.Data2,    g.Data3,    g.Data4[0], g.Data4[1], g.Data4[2],
                            g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]};
    char ref[512];
    // The format is built above from the conversions the function supports: that is the test.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const int n =
        std::snprintf(ref, sizeof ref, fmt.c_str(), v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10]);
#pragma GCC diagnostic pop
    FUZZ_CHECK(n >= 0 && n < static_cast<int>(sizeof ref));
    std::string a;
    NGuidToStrA(g, fmt.c_str(), a);
    FUZZ_CHECK(a == std::string(ref, static_cast<size_t>(n)) + '\0');
    const std::wstring wfmt(fmt.begin(), fmt.end());
    std::wstring w;
    NGuidToStrW(g, wfmt.c_str(), w);
    if (static_cast<size_t>(n) <= fmt.size())
        FUZZ_CHECK(w == std::wstring(ref, ref + n));
    else
        FUZZ_CHECK(w.empty());
    return 0;
}
