// Default slot implementations of NDynArray.
#include "NDynArray.h"

#include <algorithm>
#include <cstring>

namespace {
std::vector<char>& Content(void* self) { return static_cast<NDynArray*>(self)->arr; }
}  // namespace

void NDynArray__WriteDataImpl(void* self, const char* src, size_t len) {
    std::vector<char>& arr = Content(self);
    // assign keeps the old content when the allocation for a larger one fails
    arr.assign(src, src + len);
}

size_t NDynArray__ReadDataImpl(void* self, char* dst, size_t len) {
    const std::vector<char>& arr = Content(self);
    const size_t n = std::min(len, arr.size());
    if (n != 0) std::memcpy(dst, arr.data(), n);
    return n;
}

size_t NDynArray__size(void* self) { return Content(self).size(); }

char* NDynArray__data(void* self) { return Content(self).data(); }
