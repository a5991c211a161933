// Records that begin with their own size (cbSize) and grow at their end: what the library takes
// of a host's copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// The end of field f of T: what a host's cbSize must reach for the field to be read.
#define MOVRA_FIELD_END(T, f) (offsetof(T, f) + sizeof(T::f))

namespace movra {

// ends: the end of each field of T, in order. A field added to a record must be added to its
// list too.
template <typename T, size_t N>
constexpr bool CoversRecord(const size_t (&ends)[N]) {
    return ends[N - 1] <= sizeof(T) && sizeof(T) - ends[N - 1] < alignof(T);
}

// Copies the whole fields of a record that the host knows: a host built against an older,
// shorter record leaves the newer fields at zero, and a size that ends inside a field leaves
// that field at zero too, never half copied. False for a cbSize below its own field.
template <typename T, size_t N>
bool TakeSized(const T* given, T& out, const size_t (&ends)[N]) {
    out = T{};
    if (given == nullptr) return true;
    if (given->cbSize < sizeof(uint32_t)) return false;
    size_t whole = 0;
    for (const size_t end : ends)
        if (end <= given->cbSize) whole = end;
    std::memcpy(&out, given, whole);
    return true;
}

}  // namespace movra
