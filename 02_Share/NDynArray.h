// The host's growable byte buffer, reached through function slots.
#pragma once

#include <cstddef>
#include <vector>

#include "NAnyPlatforms.h"

struct NDynArray {
    void (*const WriteData)(void* self, const char* src, size_t len);
    size_t (*const ReadData)(void* self, char* dst, size_t len);
    size_t (*const size)(void* self);
    char* (*const data)(void* self);
    std::vector<char> arr;
};
static_assert(offsetof(NDynArray, WriteData) == 0 && offsetof(NDynArray, ReadData) == 8 &&
                  offsetof(NDynArray, size) == 16 && offsetof(NDynArray, data) == 24 && offsetof(NDynArray, arr) == 32,
              "NDynArray crosses the library boundary");

// Default slot implementations over arr.
// WriteData replaces the whole content with len bytes from src (which must not point into it).
NEXPORT void NDynArray__WriteDataImpl(void* self, const char* src, size_t len);
// Copies min(len, size) bytes from the start; the content is not consumed.
NEXPORT size_t NDynArray__ReadDataImpl(void* self, char* dst, size_t len);
NEXPORT size_t NDynArray__size(void* self);
NEXPORT char* NDynArray__data(void* self);
