// PrintHexDump: one terminated line of bounded length per 16 bytes (one blank line for a
// negative length), offsets in order.
#include <cstring>
#include <vector>

#include "FuzzInput.h"
#include "NFL.h"

namespace {
// Gathers the lines PrintHexDump passes to Collect and checks their number, lengths and offsets.
// The Seen object travels through the dumper's char* user argument and is cast back in Collect.
struct Seen {
    std::vector<std::string> lines;
};
void Collect(char* line, char* user) {
    // Reads at most 128 bytes, so an unterminated line fails the check instead of running on.
    const size_t n = strnlen(line, 128);
    FUZZ_CHECK(n < 128);
    reinterpret_cast<Seen*>(user)->lines.emplace_back(line, n);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    const bool negative = in.Byte() & 1;
    const std::string bytes = in.Rest();
    std::vector<unsigned char> buf(bytes.begin(), bytes.end());
    // The extra -1 keeps the length negative even for an empty buffer.
    const int length = negative ? -static_cast<int>(buf.size()) - 1 : static_cast<int>(buf.size());
    Seen seen;
    PrintHexDump(length, buf.data(), reinterpret_cast<char*>(&seen), Collect);
    if (negative) {
        FUZZ_CHECK(seen.lines.size() == 1 && seen.lines[0].size() == 54);
        return 0;
    }
    FUZZ_CHECK(seen.lines.size() == (buf.size() + 15) / 16);
    for (size_t i = 0; i < seen.lines.size(); ++i) {
        // The last line may be short: 17 bytes give two lines, of 70 and 55 characters.
        const size_t count = std::min<size_t>(16, buf.size() - 16 * i);
        FUZZ_CHECK(seen.lines[i].size() == 54 + count);
        char offset[16];
        std::snprintf(offset, sizeof offset, "%4.4x:", static_cast<unsigned>(16 * i));
        FUZZ_CHECK(seen.lines[i].compare(0, 5, offset) == 0);
    }
    return 0;
}
