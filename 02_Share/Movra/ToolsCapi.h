// Digest engine: SHA-256 / SHA-512 over libcrypto behind a CryptoAPI-shaped interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "MovraResult.h"
#include "NAnyPlatforms.h"

constexpr ALG_ID CALG_SHA_256 = 0x800C;
constexpr ALG_ID CALG_SHA_512 = 0x800E;
constexpr DWORD PROV_RSA_AES = 24;

// Binary digest of a memory block. *cbHash: capacity in, digest length out (on success only).
NEXPORT DWORD NCapiGenHash(DWORD dwProvType, ALG_ID Algid, const BYTE* Data, size_t cbData, BYTE* Hash, size_t* cbHash);

// Lowercase hex digest of a whole file, without a terminator. *cbHash: capacity in, text length
// out. Returns 0, errno of a failed open, NTE_BUFFER_TOO_SMALL, CRYPT_E_UNKNOWN_ALGO, or a libcrypto
// error code. A value above U+10FFFF throws std::range_error before anything is opened; a lone
// surrogate is encoded as its three bytes (U+D800 as ED A0 80) and opens that name.
NEXPORT DWORD NCapiGenFileHash(DWORD dwProvType, ALG_ID Algid, const wchar_t* fname, BYTE* Hash, DWORD* cbHash);

// How much of a descriptor a digest reads, and whether it goes on: a listing's bounded read.
struct FdReadBounds {
    uint64_t limit = UINT64_MAX;         // bytes read at most
    bool (*goOn)(void* user) = nullptr;  // asked before every read; false ends it with ECANCELED
    void* user = nullptr;
    // A host's stop token, looked at before every read: non-zero ends it with ECANCELED. With
    // waitForData, a descriptor with nothing to read is waited on in short steps between looks.
    const volatile int* stop = nullptr;
    bool waitForData = false;
    // limit is a file's size plus one, and the caller compares the file's status after the
    // read: once size bytes (at least one) are in, the read of the extra byte is left out.
    bool sizeThenStatus = false;
    std::string* keptLines = nullptr;  // system-log lines go here, not to the log (SyslogLines.h)
    uint64_t got = 0;                  // out: bytes read
};

// The digest of what fd delivers from its offset until a read returns 0 bytes (or
// bounds->limit bytes are read), read in chunks of cbBuffer into buffer (EINTR retried, a
// non-blocking descriptor polled). name identifies the file in the system log. Returns like
// NCapiGenFileHash; a failed read returns its errno, *cbHash unchanged.
DWORD NCapiGenFdHash(ALG_ID Algid, int fd, const char* name, BYTE* buffer, size_t cbBuffer, BYTE* Hash, DWORD* cbHash,
                     FdReadBounds* bounds = nullptr);
// The same, with the reads on a thread of their own (a ring of chunks filled ahead of the
// digest) while at most kMaxReaders such threads run and one can be started; else as
// NCapiGenFdHash, in buffer. For large files: the copy and the digest then take two cores.
DWORD NCapiGenFdHashReader(ALG_ID Algid, int fd, const char* name, BYTE* buffer, size_t cbBuffer, BYTE* Hash,
                           DWORD* cbHash, FdReadBounds* bounds = nullptr);
constexpr unsigned kMaxReaders = 4;
// Files from this size on are worth a reader thread.
constexpr long long kReaderFrom = 8ll << 20;

// The system-log line of a file that could not be opened for its digest, wherever it was opened
// (kept: see FdReadBounds::keptLines).
void NCapiReportOpenFailed(DWORD err, const char* name, std::string* kept = nullptr);

// Size of one read of a file digest.
constexpr size_t kReadChunk = 0x8000;

// Closes the stream it was given, whatever way the scope is left.
class NEXPORT FileHashForDel {
public:
    explicit FileHashForDel(FILE* f) : file(f) {}
    ~FileHashForDel();
    FileHashForDel(const FileHashForDel&) = delete;
    FileHashForDel& operator=(const FileHashForDel&) = delete;

private:
    FILE* file;
};
