// String helpers: bounded copy/append, replacement, prefix and wildcard matching.
#include <cctype>
#include <cstring>

#include "NFL.h"

namespace {
const char sepchars[2] = "*";
}

int n_strlen(const char* str) { return static_cast<int>(std::strlen(str)); }

int strlcat(char* dst, const char* src, int siz) {
    // A negative capacity is a caller error: nothing may be written, so it is treated as 0.
    if (siz < 0) siz = 0;
    int dlen = 0;
    while (dlen < siz && dst[dlen] != '\0') ++dlen;
    const int n = siz - dlen;
    if (n == 0) return dlen + n_strlen(src);

    char* d = dst + dlen;
    const char* s = src;
    int room = n;
    while (*s != '\0') {
        if (room != 1) {
            *d++ = *s;
            --room;
        }
        ++s;
    }
    *d = '\0';
    return dlen + static_cast<int>(s - src);
}

size_t wstrlcpy(wchar_t* dst, const wchar_t* src, size_t siz) {
    const wchar_t* s = src;
    size_t n = siz;
    if (n > 1) {
        while (--n != 0) {
            if ((*dst++ = *s++) == L'\0') return static_cast<size_t>(s - src - 1);
        }
    }
    if (siz != 0) *dst = L'\0';
    while (*s != L'\0') ++s;
    return static_cast<size_t>(s - src);
}

std::string ReplaceString(std::string subject, const std::string& search, const std::string& replace) {
    // An empty search would match at the same place for ever.
    if (search.empty()) return subject;
    size_t pos = 0;
    while ((pos = subject.find(search, pos)) != std::string::npos) {
        subject.replace(pos, search.size(), replace);
        pos += replace.size();
    }
    return subject;
}

namespace {}  // namespace

BOOL IsBeginStr(const char* Str, const char* FindStr) {
    if (*FindStr == '\0') return FALSE;
    bool compared = false;
    for (; *FindStr != '\0'; ++Str, ++FindStr) {
        if (*Str == '\0') break;
        compared = true;
        // Bytes compared as unsigned on every target (char is unsigned on aarch64), and folded
        // by toupper in the locale the host set (the C locale folds ASCII letters only).
        if (std::toupper(static_cast<unsigned char>(*Str)) != static_cast<unsigned char>(*FindStr)) return FALSE;
    }
    return compared ? TRUE : FALSE;
}

namespace {

// Moves url to the leftmost occurrence of the n bytes at frag before tail; false when there is
// none. The occurrence is never reconsidered.
bool FindFragment(const char*& url, const char* tail, const char* frag, size_t n) {
    for (;;) {
        if (static_cast<size_t>(tail - url) < n) return false;
        if (std::strncmp(url, frag, n) == 0) return true;
        ++url;
    }
}

}  // namespace

int UrlCheckMask(const char* AUrl, const char* AMask) {
    if (std::strcmp(AUrl, AMask) == 0) return 0;
    const char* url = AUrl;
    const char* const urlTail = AUrl + std::strlen(AUrl);
    const char* mask = AMask;
    for (;;) {
        const size_t cbSpr = std::strspn(mask, sepchars);
        mask += cbSpr;
        const size_t cbFrgmMask = std::strcspn(mask, sepchars);
        if (cbSpr == 0) {
            if (cbFrgmMask == 0) return url < urlTail ? 3 : 0;
            if (static_cast<size_t>(urlTail - url) < cbFrgmMask || std::strncmp(url, mask, cbFrgmMask) != 0) return 1;
        } else {
            if (cbFrgmMask == 0) return 0;
            if (!FindFragment(url, urlTail, mask, cbFrgmMask)) return 2;
        }
        mask += cbFrgmMask;
        url += cbFrgmMask;
    }
}
