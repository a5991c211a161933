// The version record handed out by GetVersion.
#pragma once

#include <cstddef>
#include <cstdint>

// Four 32-bit fields lie back to back, 16 bytes without padding; the assertions below stop the
// build if a size or offset shifts.
struct NQelVersion {
    int32_t major;
    int32_t minor;
    int32_t year_month;
    int32_t day_no;
};
static_assert(sizeof(NQelVersion) == 16, "NQelVersion crosses the library boundary");
static_assert(offsetof(NQelVersion, minor) == 4 && offsetof(NQelVersion, year_month) == 8 &&
                  offsetof(NQelVersion, day_no) == 12,
              "NQelVersion field offsets");
