// What a host needs to load libmovra.so and call it: the function table and the loader.
#pragma once

#include "MovraResult.h"
#include "NAnyPlatforms.h"
#include "NDynArray.h"
#include "NQelVersion.h"
#include "NUnvLog.h"

// Identifiers a host passes to the table operations.
constexpr int HASH_TOOL_ID_CAPI = 5;   // HashToolID: the only tool
constexpr int HASH_ID_SHA256 = 50256;  // listed under "S256"
constexpr int HASH_ID_SHA512 = 50512;  // listed under "XXXX"
constexpr int HASH_ID_G122 = 12256;    // listed under "G122", no digest

typedef BOOL (*NGetFileHashFn)(char* HashStr, DWORD& cbHashStr, const wchar_t* fname, int HashID, int HashToolID);
typedef int (*NGetDirFilesEncodeHashFn)(NDynArray* HashStr, const wchar_t* DirPath, int HashID, int HashToolID);
typedef BOOL (*NGetFileHash02Fn)(char* HashStr, DWORD& cbHashStr, const wchar_t* fname, int HashID, int HashToolID,
                                 NUnvLog* log);
typedef int (*NGetDirFilesEncodeHash02Fn)(NDynArray* HashStr, const wchar_t* DirPath, int HashID, int HashToolID,
                                          NUnvLog* log);

// Host and library exchange this record by address: 4-byte packing, 44 bytes.
#pragma pack(push, 4)
struct NMovraIntf {
    int32_t ver;    // 1
    int32_t count;  // 4 function slots
    int32_t reserv;
    NGetFileHashFn GetFileHash;
    NGetDirFilesEncodeHashFn GetDirFilesEncodeHash;
    NGetFileHash02Fn GetFileHash02;
    NGetDirFilesEncodeHash02Fn GetDirFilesEncodeHash02;
};
#pragma pack(pop)
static_assert(sizeof(NMovraIntf) == 44, "NMovraIntf is 44 bytes");
static_assert(offsetof(NMovraIntf, count) == 4 && offsetof(NMovraIntf, reserv) == 8 &&
                  offsetof(NMovraIntf, GetFileHash) == 12 && offsetof(NMovraIntf, GetDirFilesEncodeHash) == 20 &&
                  offsetof(NMovraIntf, GetFileHash02) == 28 && offsetof(NMovraIntf, GetDirFilesEncodeHash02) == 36,
              "NMovraIntf field offsets");

// The library's exported entry points (C linkage, undecorated names).
extern "C" {
typedef void (*NGetVersionFn)(NQelVersion* version);
typedef void (*NGetTableFn)(void** p1, void** p2, void** p3);
}
#define NMOVRA_ENTRY_NAME "NJR5s54fgU0sGF77F1"

// Loads libmovra.so from "/opt/dorvantis/lib/", then "./lib/", then "./" (the last two
// relative to the working directory, so run hosts from a trusted one), and recovers the table.
class NEXPORT NMovraTools {
public:
    explicit NMovraTools(NUnvLog* log);
    ~NMovraTools();

    NMovraIntf* FnTable;  // null when not loaded or when the library has no entry
    HMODULE hLib;         // null when no library is open

private:
    NMovraTools(const NMovraTools&) = delete;
    NMovraTools& operator=(const NMovraTools&) = delete;
};
