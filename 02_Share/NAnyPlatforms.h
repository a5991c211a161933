// Platform-neutral type names shared by the library and its hosts.
#pragma once

#include <cstddef>
#include <cstdint>

typedef int32_t BOOL;
typedef uint32_t DWORD;
typedef uint8_t BYTE;
typedef uint64_t ULONGLONG;
typedef void* HMODULE;
typedef uint32_t ALG_ID;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
static_assert(sizeof(GUID) == 16, "GUID crosses the library boundary");
static_assert(offsetof(GUID, Data2) == 4 && offsetof(GUID, Data3) == 6 && offsetof(GUID, Data4) == 8,
              "GUID field offsets");

// Everything a host may call is exported by name; the rest of the library stays hidden.
#define NEXPORT __attribute__((visibility("default")))
