// NDecodeListing: never reads outside the buffer; what it accepts re-encodes to the same bytes.
#include <vector>

#include "FuzzInput.h"
#include "MovraListing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<char> exact(data, data + size);
    std::vector<NMovraRecord> records;
    std::string error;
    if (NDecodeListing(exact.data(), exact.size(), records, error)) {
        FUZZ_CHECK(error.empty());
        FUZZ_CHECK(NEncodeListing(records) == std::string(exact.begin(), exact.end()));
    } else {
        FUZZ_CHECK(!error.empty());
    }
    return 0;
}
