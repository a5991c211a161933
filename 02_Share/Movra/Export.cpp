// The library's boundary: the version entry and the masked hand-over of the function table.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "InterfaceMovra.h"
#include "MovraFdDigest.h"
#include "MovraLibraryInfo.h"
#include "MovraVersion.h"
#include "Tools.h"

namespace {
// Any two 32-bit values serve: the caller gets both back.
constexpr uintptr_t kMaskA = 0x6D0B7A35u;
constexpr uintptr_t kMaskB = 0x2C91E4F3u;
}  // namespace

// Zero-filled at load; made whole again by every call of the entry.
NEXPORT NMovraIntf FnList;

extern "C" NEXPORT void GetVersion(NQelVersion* version) {
    version->major = MOVRA_VERSION_MAJOR;
    version->minor = MOVRA_VERSION_MINOR;
    version->year_month = MOVRA_VERSION_YEAR_MONTH;
    version->day_no = MOVRA_VERSION_DAY_NO;
}

extern "C" NEXPORT int NMovraGetLibraryInfo(NMovraLibraryInfo* info) {
    if (info == nullptr || info->cbSize < sizeof(uint32_t)) return EINVAL;
    NMovraLibraryInfo all{};
    all.cbSize = info->cbSize < sizeof all ? info->cbSize : static_cast<uint32_t>(sizeof all);
    all.major = MOVRA_VERSION_MAJOR;
    all.minor = MOVRA_VERSION_MINOR;
    all.yearMonth = MOVRA_VERSION_YEAR_MONTH;
    all.dayNo = MOVRA_VERSION_DAY_NO;
    all.streamOptionsSize = sizeof(NMovraStreamOptions);
    all.streamCallbacksSize = sizeof(NMovraStreamCallbacks);
    all.streamRecordSize = sizeof(NMovraStreamRecord);
    all.streamProgressSize = sizeof(NMovraStreamProgress);
    all.digestFdOptionsSize = sizeof(NMovraDigestFdOptions);
    // Whole uint32_t fields only, as many as the host's record holds.
    std::memcpy(info, &all, all.cbSize / sizeof(uint32_t) * sizeof(uint32_t));
    return 0;
}
static_assert(sizeof(NMovraLibraryInfo) % sizeof(uint32_t) == 0 && alignof(NMovraLibraryInfo) == sizeof(uint32_t),
              "NMovraLibraryInfo holds 32-bit fields only");

namespace {
// Writes only the fields that differ (the record is packed, so field by field): once the table
// is whole, a later call writes nothing and cannot race with threads that call through it, yet
// a host that cleared a field gets the whole table back.
void FillTable() {
    static std::mutex fill;
    const std::lock_guard<std::mutex> lock(fill);
    if (FnList.ver != 1) FnList.ver = 1;
    int32_t count = 0;
    if (FnList.GetFileHash != &GetFileHash) FnList.GetFileHash = &GetFileHash;
    ++count;
    if (FnList.GetDirFilesEncodeHash != &GetDirFilesEncodeHash) FnList.GetDirFilesEncodeHash = &GetDirFilesEncodeHash;
    ++count;
    if (FnList.GetFileHash02 != &GetFileHash02) FnList.GetFileHash02 = &GetFileHash02;
    ++count;
    if (FnList.GetDirFilesEncodeHash02 != &GetDirFilesEncodeHash02)
        FnList.GetDirFilesEncodeHash02 = &GetDirFilesEncodeHash02;
    ++count;
    if (FnList.count != count) FnList.count = count;
}
}  // namespace

extern "C" NEXPORT void NJR5s54fgU0sGF77F1(void** p1, void** p2, void** p3) {
    FillTable();
    *p3 = reinterpret_cast<void*>(kMaskB);
    *p2 = reinterpret_cast<void*>(kMaskA);
    *p1 = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(*p2) ^ reinterpret_cast<uintptr_t>(*p3) ^
                                  reinterpret_cast<uintptr_t>(&FnList));
}
