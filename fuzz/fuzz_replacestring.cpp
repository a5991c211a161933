// ReplaceString: terminates, and agrees with a model that scans left to right without
// searching inserted text again.
#include "FuzzInput.h"
#include "NFL.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    const std::string subject = in.Part(), search = in.Part(), replace = in.Rest();
    std::string expected;
    if (search.empty()) {
        expected = subject;
    } else {
        size_t i = 0;
        while (i < subject.size()) {
            if (subject.compare(i, search.size(), search) == 0) {
                expected += replace;
                i += search.size();
            } else {
                expected += subject[i++];
            }
        }
    }
    FUZZ_CHECK(ReplaceString(subject, search, replace) == expected);
    return 0;
}
