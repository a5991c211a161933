// wstrlcpy: never writes outside siz characters, returns the source length, terminates what
// it copied whenever siz allows.
#include <cstring>
#include <vector>

#include "FuzzInput.h"
#include "NFL.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    const size_t siz = in.Byte() % 40;
    const std::string raw = in.Rest();
    std::wstring src;
    // Each pair of bytes makes one character, low byte first: 0x41 0x01 gives 0x0141. An odd last
    // byte is left out.
    for (size_t i = 0; i + 1 < raw.size(); i += 2) {
        const auto lo = static_cast<unsigned char>(raw[i]), hi = static_cast<unsigned char>(raw[i + 1]);
        src.push_back(static_cast<wchar_t>(lo | hi << 8));
    }
    src = src.substr(0, src.find(L'\0'));
    // Exactly siz characters, so that a write past them leaves the allocation, where a memory
    // checker sees it.
    std::vector<wchar_t> dst(siz > 0 ? siz : 1, L'#');
    const std::vector<wchar_t> before = dst;
    // The full length even when cut: ten characters into siz 4 return 10 and leave three.
    FUZZ_CHECK(wstrlcpy(dst.data(), src.c_str(), siz) == src.size());
    if (siz == 0) {
        FUZZ_CHECK(dst == before);
        return 0;
    }
    const std::wstring got(dst.data(), std::wcslen(dst.data()));
    FUZZ_CHECK(got == src.substr(0, std::min(src.size(), siz - 1)));
    return 0;
}
