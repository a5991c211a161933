// What a host needs to load libmovra.so and call it: the function table and the loader.
//
// A host never links the library. It opens it at run time with NMovraTools (below): the fixed
// search, or exactly the path its package records. The loader hands the host's log lock to the
// library, calls the entry NMOVRA_ENTRY_NAME once with three pointer cells, XORs the three
// values it gets back into the address of the table and checks it. The table is then fixed:
// any thread may call its slots until the library is closed.
//
// Loading the library calls openlog(3) with its own ident "QelMvra" (LOG_PID, LOG_USER), and
// unloading it calls closelog(3): a host that writes to the system log itself calls its own
// openlog again after dlopen and after dlclose.
//
// Results of the table operations are status codes, 0 success and 1 failure, also where the
// type is BOOL: a test "if (result)" means "if it failed". No exception leaves an operation
// except allocation failure and what the host's own log callback or WriteData throws.
//
// GetFileHash(HashStr, cbHashStr, fname, HashID, HashToolID)
//   The lowercase hex digest of one file, without a NUL. cbHashStr: capacity of HashStr in,
//   characters written out (64 for SHA-256, 128 for SHA-512). On failure (1) the reason is in
//   errno (MovraResult.h lists the values: the failed open's errno, NTE_BUFFER_TOO_SMALL,
//   ERR_UNKNOWN_HASH_ID, ...); an unsupported HashToolID fails without touching errno.
// GetDirFilesEncodeHash(HashStr, DirPath, HashID, HashToolID)
//   The listing of every regular file with an execute bit under DirPath (symbolic links are
//   neither listed nor followed), in MovraListing.h's format, handed over in exactly one call
//   of HashStr->WriteData, also when it is empty. 0 when every selected file got its digest and
//   the whole tree was walked; 1 otherwise (a file without digest has an empty digest field; a
//   part of the tree that could not be walked, or a root that cannot be opened, is missing
//   from the listing). errno afterwards means nothing.
// GetFileHash02, GetDirFilesEncodeHash02: the same, with a log object (or null). They report
//   "Unknown Hash ToolsId: %d" and "Unknown HashId: %d" (wrng, module "GetFileHash02.sct"),
//   and the listing, under module "Hgfeh2.sct", one v0 line per digest made,
//   "%hs %12llu %C%C%C%C%C%C%C%C%C %hs %ls" (digest, size, permissions, an empty field, the
//   wide path: %ls, so that the line keeps its path in the C locale), and one wrng line
//   "Skipped %ls: %hs" (path, reason) for a root or directory that could not be walked and a
//   file left without digest for a reason of the walk's own (a failed open or read of a file
//   is the digest engine's system-log line).
// Paths are wide strings (UTF-32); the library converts them to UTF-8 for the system. A value
// above U+10FFFF has no such form: the call fails with EILSEQ and opens nothing. A lone
// surrogate (U+D800..U+DFFF) is encoded as its three bytes all the same (U+D800 as ED A0 80,
// which is not UTF-8), and opens the file of that name. A file whose name is not UTF-8 cannot
// otherwise be passed in and is listed without digest (MovraStream.h takes names as bytes).
#pragma once

#include "MovraIds.h"
#include "MovraResult.h"
#include "NAnyPlatforms.h"
#include "NDynArray.h"
#include "NQelVersion.h"
#include "NUnvLog.h"

typedef BOOL (*NGetFileHashFn)(char* HashStr, DWORD& cbHashStr, const wchar_t* fname, int HashID, int HashToolID);
typedef int (*NGetDirFilesEncodeHashFn)(NDynArray* HashStr, const wchar_t* DirPath, int HashID, int HashToolID);
typedef BOOL (*NGetFileHash02Fn)(char* HashStr, DWORD& cbHashStr, const wchar_t* fname, int HashID, int HashToolID,
                                 NUnvLog* log);
typedef int (*NGetDirFilesEncodeHash02Fn)(NDynArray* HashStr, const wchar_t* DirPath, int HashID, int HashToolID,
                                          NUnvLog* log);

// Host and library exchange this record by address: 4-byte packing, 44 bytes, the slots in
// this order at offsets 12, 20, 28 and 36. Before the first call of the entry it is all zero.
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

// The library's exported entry points (C linkage, undecorated names): "GetVersion" fills the
// version record (MovraVersion.h holds the version these headers came with); NMOVRA_ENTRY_NAME
// fills the table and hands out its address masked, *p1 ^ *p2 ^ *p3. Call the entry once,
// before the table is used from several threads.
extern "C" {
typedef void (*NGetVersionFn)(NQelVersion* version);
typedef void (*NGetTableFn)(void** p1, void** p2, void** p3);
}
// Hands the host's mtxBuff to the library, so that host and library messages share one lock
// whatever the host's link flags. NMovraTools calls it right after dlopen; a host that opens
// the library itself calls it with &mtxBuff before any other use.
extern "C" typedef void (*NShareLogLockFn)(std::mutex* lock);
#define NMOVRA_LOGLOCK_HOOK_NAME "NMovraShareLogLock"

// Loads libmovra.so from "/opt/dorvantis/lib/", then "./lib/", then "./" (the last two
// relative to the working directory, so run hosts from a trusted one), and recovers the table.
// A candidate that is not a regular file (after links) is skipped unopened. A table other than
// ver 1 with at least 4 slots is refused with a wrng message: FnTable null, library open.
class NEXPORT NMovraTools {
public:
    explicit NMovraTools(NUnvLog* log);
    // Opens exactly path (a bare name means the file in the working directory) with the same
    // messages, under the first location's tags, the same checks and the same end states.
    NMovraTools(const char* path, NUnvLog* log);
    ~NMovraTools();

    NMovraIntf* FnTable;  // null when not loaded, without an entry, or with a table refused
    HMODULE hLib;         // null when no library is open

private:
    NMovraTools(const NMovraTools&) = delete;
    NMovraTools& operator=(const NMovraTools&) = delete;
};
