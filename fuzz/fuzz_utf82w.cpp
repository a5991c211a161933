// utf82w: accepts or throws the range error; what it accepts re-encodes to the input, less an
// incomplete sequence at the end.
#include <stdexcept>

#include "FuzzInput.h"
#include "NFL.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string in(reinterpret_cast<const char*>(data), size);
    std::wstring w;
    try {
        w = utf82w(in);
    } catch (const std::range_error& e) {
        FUZZ_CHECK(std::string(e.what()) == "wstring_convert::from_bytes");
        return 0;
    }
    for (wchar_t c : w) FUZZ_CHECK(static_cast<uint32_t>(c) <= 0x10FFFF);
    const std::string back = w2utf8(w);
    FUZZ_CHECK(back.size() <= in.size() && in.size() - back.size() < 4);
    FUZZ_CHECK(in.compare(0, back.size(), back) == 0);
    return 0;
}
