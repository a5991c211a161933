// HexToMemA: never writes past cb bytes nor reads past the terminator; the bytes match a
// plain decoding of the digit pairs.
#include <cstring>
#include <vector>

#include "FuzzInput.h"
#include "NFL.h"

static int Val(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    const int cb = static_cast<int>(in.Byte() % 40) - 4;  // a few negative capacities too
    std::string hex = in.Rest();
    hex = hex.substr(0, hex.find('\0'));
    std::vector<char> text(hex.begin(), hex.end());
    text.push_back('\0');  // exactly sized: a read past the terminator is a heap overflow
    std::vector<char> dst(cb > 0 ? static_cast<size_t>(cb) : 0);
    const int left = HexToMemA(dst.data(), text.data(), cb);
    if (cb <= 0) {
        FUZZ_CHECK(left == cb);
        return 0;
    }
    const size_t pairs = (hex.size() + 1) / 2;
    const size_t written = pairs < static_cast<size_t>(cb) ? pairs : static_cast<size_t>(cb);
    FUZZ_CHECK(left == cb - static_cast<int>(written));
    for (size_t i = 0; i < written; ++i) {
        const int hi = Val(hex[2 * i]);
        const int lo = 2 * i + 1 < hex.size() ? Val(hex[2 * i + 1]) : 0;
        if (hi >= 0 && lo >= 0) FUZZ_CHECK(static_cast<unsigned char>(dst[i]) == (hi << 4 | lo));
    }
    return 0;
}
