// The sum format's name escaping and the hex fields of json records on hostile bytes: escaping
// and unescaping are each other's reverse, and what unescapes was either written by the escaper
// or holds a raw line end the escaper would have written as an escape.
#include <string>

#include "Escape.h"
#include "FuzzInput.h"
#include "SumCodec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    const std::string bytes = in.Rest();

    std::string escaped, back;
    const bool changed = movra::EscapeSum(bytes, escaped);
    FUZZ_CHECK(changed == (bytes.find_first_of("\\\n\r") != std::string::npos));
    FUZZ_CHECK(escaped.find_first_of("\n\r") == std::string::npos);
    FUZZ_CHECK(movra::UnescapeSum(escaped, back));
    FUZZ_CHECK(back == bytes);

    std::string unescaped, again;
    if (movra::UnescapeSum(bytes, unescaped)) {
        FUZZ_CHECK(unescaped.size() <= bytes.size());
        movra::EscapeSum(unescaped, again);
        if (bytes.find_first_of("\n\r") == std::string::npos) FUZZ_CHECK(again == bytes);
    }

    std::string hexBack;
    FUZZ_CHECK(movra::FromHex(movra::ToHex(bytes), hexBack) && hexBack == bytes);
    std::string decoded;
    if (movra::FromHex(bytes, decoded)) FUZZ_CHECK(decoded.size() * 2 == bytes.size());
    return 0;
}
