// w2utf8: every code point up to U+10FFFF encodes and decodes back to itself; anything above
// throws the range error.
#include <cstring>
#include <stdexcept>

#include "FuzzInput.h"
#include "NFL.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::wstring w(size / 4, L'\0');
    if (!w.empty()) std::memcpy(&w[0], data, w.size() * 4);
    bool valid = true;
    for (wchar_t c : w) valid = valid && static_cast<uint32_t>(c) <= 0x10FFFF;
    std::string u8;
    try {
        u8 = w2utf8(w);
    } catch (const std::range_error& e) {
        FUZZ_CHECK(!valid);
        FUZZ_CHECK(std::string(e.what()) == "wstring_convert::to_bytes");
        return 0;
    }
    FUZZ_CHECK(valid);
    FUZZ_CHECK(u8.size() >= w.size() && u8.size() <= 4 * w.size());
    FUZZ_CHECK(utf82w(u8) == w);
    return 0;
}
