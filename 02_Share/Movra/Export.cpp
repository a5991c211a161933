// The library's boundary: the version entry and the masked hand-over of the function table.
#include <cstdint>
#include <mutex>

#include "InterfaceMovra.h"
#include "MovraVersion.h"
#include "Tools.h"

namespace {
// Any two 32-bit values serve: the caller gets both back.
constexpr uintptr_t kMaskA = 0x6D0B7A35u;
constexpr uintptr_t kMaskB = 0x2C91E4F3u;
}  // namespace

// Zero-filled at load; filled by every call of the entry.
NEXPORT NMovraIntf FnList;

extern "C" NEXPORT void GetVersion(NQelVersion* version) {
    version->major = MOVRA_VERSION_MAJOR;
    version->minor = MOVRA_VERSION_MINOR;
    version->year_month = MOVRA_VERSION_YEAR_MONTH;
    version->day_no = MOVRA_VERSION_DAY_NO;
}

namespace {
void FillTable() {
    FnList.ver = 1;
    int32_t count = 0;
    FnList.GetFileHash = &GetFileHash;
    ++count;
    FnList.GetDirFilesEncodeHash = &GetDirFilesEncodeHash;
    ++count;
    FnList.GetFileHash02 = &GetFileHash02;
    ++count;
    FnList.GetDirFilesEncodeHash02 = &GetDirFilesEncodeHash02;
    ++count;
    FnList.count = count;
}
}  // namespace

extern "C" NEXPORT void NJR5s54fgU0sGF77F1(void** p1, void** p2, void** p3) {
    // Filled once: a later call (a second loader object, on any thread) would only store the
    // same values again, which is still a write racing with the threads that use the table.
    static std::once_flag filled;
    std::call_once(filled, FillTable);
    *p3 = reinterpret_cast<void*>(kMaskB);
    *p2 = reinterpret_cast<void*>(kMaskA);
    *p1 = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(*p2) ^ reinterpret_cast<uintptr_t>(*p3) ^
                                  reinterpret_cast<uintptr_t>(&FnList));
}
