// UrlCheckMask: a code from 0 to 3; masks without stars match only the same text; a mask of
// stars matches everything; a match against a reference of the same leftmost rule.
#include <cstring>

#include "FuzzInput.h"
#include "NFL.h"

static int Reference(const std::string& url, const std::string& mask) {
    if (url == mask) return 0;
    size_t u = 0, m = 0;
    for (;;) {
        size_t stars = 0;
        while (m < mask.size() && mask[m] == '*') ++m, ++stars;
        const size_t end = mask.find('*', m);
        const std::string frag = mask.substr(m, end == std::string::npos ? std::string::npos : end - m);
        if (stars == 0) {
            if (frag.empty()) return u < url.size() ? 3 : 0;
            if (url.compare(u, frag.size(), frag) != 0) return 1;
        } else {
            if (frag.empty()) return 0;
            const size_t at = url.find(frag, u);
            if (at == std::string::npos) return 2;
            u = at;
        }
        m += frag.size();
        u += frag.size();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    std::string url = in.Part(), mask = in.Rest();
    url = url.substr(0, url.find('\0'));
    mask = mask.substr(0, mask.find('\0'));
    const int r = UrlCheckMask(url.c_str(), mask.c_str());
    FUZZ_CHECK(r >= 0 && r <= 3);
    FUZZ_CHECK(r == Reference(url, mask));
    if (mask.find('*') == std::string::npos) FUZZ_CHECK((r == 0) == (url == mask));
    if (!mask.empty() && mask.find_first_not_of('*') == std::string::npos) FUZZ_CHECK(r == 0);
    return 0;
}
