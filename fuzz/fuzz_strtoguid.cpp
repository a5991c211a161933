// NStrToGuid: the result says whether 32 digits were found, and a record written out in the
// registry form reads back as the same record.
#include <cstring>

#include "FuzzInput.h"
#include "NFL.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string s(reinterpret_cast<const char*>(data), size);
    s = s.substr(0, s.find('\0'));
    size_t digits = 0;
    for (char c : s) digits += (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    GUID g;
    std::memset(&g, 0xAA, sizeof g);
    const int r = NStrToGuid(s.c_str(), g);
    FUZZ_CHECK(r == (digits >= 32 ? 0 : 1));
    std::string text;
    NGuidToStrA(g, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", text);
    FUZZ_CHECK(text.size() == 39 && text.back() == '\0');
    GUID back;
    FUZZ_CHECK(NStrToGuid(text.c_str(), back) == 0);
    FUZZ_CHECK(std::memcmp(&g, &back, sizeof g) == 0);
    return 0;
}
