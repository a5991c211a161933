// strlcat: never writes outside siz bytes, always counts what it tried to build, and leaves a
// prefix of the concatenation.
#include <cstring>
#include <vector>

#include "FuzzInput.h"
#include "NFL.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    const int siz = static_cast<int>(in.Byte() % 48) - 8;
    std::string dst = in.Part(), src = in.Rest();
    dst = dst.substr(0, dst.find('\0'));
    src = src.substr(0, src.find('\0'));
    // The buffer is exactly siz bytes (at least one, to hold something to point at).
    std::vector<char> buf(siz > 0 ? static_cast<size_t>(siz) : 1, '#');
    const size_t keep = std::min(dst.size(), buf.size());
    std::memcpy(buf.data(), dst.data(), keep);
    if (keep < buf.size()) buf[keep] = '\0';
    const std::vector<char> before = buf;
    const int r = strlcat(buf.data(), src.c_str(), siz);
    if (siz <= 0) {
        FUZZ_CHECK(buf == before);
        FUZZ_CHECK(r == (siz == 0 ? 0 : 0) + static_cast<int>(src.size()));
        return 0;
    }
    const size_t dlen = std::min<size_t>(keep < buf.size() ? keep : buf.size(), buf.size());
    FUZZ_CHECK(r == static_cast<int>(dlen + src.size()));
    if (dlen < buf.size()) {
        const std::string got(buf.data());
        const std::string full = dst.substr(0, dlen) + src;
        FUZZ_CHECK(got.size() < buf.size());
        FUZZ_CHECK(full.compare(0, got.size(), got) == 0);
        FUZZ_CHECK(got.size() == std::min(full.size(), buf.size() - 1));
    } else {
        FUZZ_CHECK(buf == before);
    }
    return 0;
}
