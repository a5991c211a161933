// IsBeginStr against a plain model of the rule.
#include "FuzzInput.h"
#include "NFL.h"

// Splits the input at the first 0xFF into str and find, and compares IsBeginStr with a simple
// loop.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    std::string str = in.Part(), find = in.Rest();
    str = str.substr(0, str.find('\0'));
    find = find.substr(0, find.find('\0'));
    bool expected = !find.empty() && !str.empty();
    // Only str is upper-cased, and comparison ends with the shorter string: "ab" matches "ABC" but
    // not "abc".
    for (size_t i = 0; expected && i < find.size() && i < str.size(); ++i)
        expected = (str[i] >= 'a' && str[i] <= 'z' ? str[i] - 'a' + 'A' : static_cast<unsigned char>(str[i])) ==
                   static_cast<unsigned char>(find[i]);
    FUZZ_CHECK(IsBeginStr(str.c_str(), find.c_str()) == (expected ? TRUE : FALSE));
    return 0;
}
