// Digest engine over libcrypto's SHA-256 / SHA-512.
#include "ToolsCapi.h"

#include <openssl/err.h>
#include <openssl/sha.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "NFL.h"
#include "ReadRing.h"
#include "SyslogLines.h"

// The libcrypto 1.1 digest calls are deprecated in 3.0 but remain the interface used here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

// A failed step reports the thread's queued libcrypto error; with an empty queue the step
// must still not read as success.
// message is one of the fixed step texts below, each with one %x for the code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
DWORD StepFailed(const char* message, std::string* kept = nullptr) {
    DWORD code = static_cast<DWORD>(ERR_get_error() & 0xFFFFFFFFu);
    if (code == 0) code = NTE_FAIL;
    movra::LibSyslog(kept, message, code);
    return code;
}
#pragma GCC diagnostic pop

struct Sha256 {
    using Ctx = SHA256_CTX;
    static constexpr DWORD kLen = SHA256_DIGEST_LENGTH;
    static int Init(Ctx* c) { return SHA256_Init(c); }
    static int Update(Ctx* c, const void* d, size_t n) { return SHA256_Update(c, d, n); }
    static int Final(BYTE* md, Ctx* c) { return SHA256_Final(md, c); }
};

struct Sha512 {
    using Ctx = SHA512_CTX;
    static constexpr DWORD kLen = SHA512_DIGEST_LENGTH;
    static int Init(Ctx* c) { return SHA512_Init(c); }
    static int Update(Ctx* c, const void* d, size_t n) { return SHA512_Update(c, d, n); }
    static int Final(BYTE* md, Ctx* c) { return SHA512_Final(md, c); }
};

struct StepMessages {
    const char* init;
    const char* update;
    const char* final;
};

const StepMessages kMemSha256 = {"(Err: 0x%x) Failed SHA256_Init", "(Err: 0x%x) Failed SHA256_Update",
                                 "(Err: 0x%x) Failed SHA256_Final"};
const StepMessages kMemSha512 = {"(Err: 0x%x) Failed SHA512_Init", "(Err: 0x%x) Failed SHA512_Update",
                                 "(Err: 0x%x) Failed SHA512_Final"};
const StepMessages kFileSha256 = kMemSha256;
const StepMessages kFileSha512 = {"(OSErr=x%x) Failed SHA512_Init", "(OSErr=x%x) Failed SHA512_Update",
                                  "(OSErr=x%x) Failed SHA512_Final"};

template <typename Algo>
DWORD DigestBlock(const BYTE* Data, size_t cbData, BYTE* Hash, size_t* cbHash, const StepMessages& msg) {
    if (*cbHash < Algo::kLen) return NTE_BUFFER_TOO_SMALL;
    typename Algo::Ctx ctx;
    if (!Algo::Init(&ctx)) return StepFailed(msg.init);
    if (!Algo::Update(&ctx, Data, cbData)) return StepFailed(msg.update);
    if (!Algo::Final(Hash, &ctx)) return StepFailed(msg.final);
    *cbHash = Algo::kLen;
    return 0;
}

// Reads on the calling thread, into its buffer; with stop, waiting for data looks at the token.
struct DirectReads {
    int fd;
    BYTE* buffer;
    size_t cbBuffer;
    const volatile int* stop;
    ssize_t Next(const BYTE*& data, uint64_t left) {
        data = buffer;
        const size_t n = left < cbBuffer ? static_cast<size_t>(left) : cbBuffer;
        return stop != nullptr ? movra::ReadSomeUnlessStopped(fd, buffer, n, stop) : movra::ReadSome(fd, buffer, n);
    }
    void Done() {}
};

// Reads on a reader thread, into its ring (which keeps to the limit itself).
struct RingReads {
    movra::ReadRing& ring;
    ssize_t Next(const BYTE*& data, uint64_t) { return ring.Next(data); }
    void Done() { ring.Done(); }
};

// One read loop for every digest of a file or descriptor: until a read returns 0 bytes, or
// bounds->limit bytes are read. A short read does not end it, a failed read is a failure, never
// the end of the file; an interrupted read is retried, and a non-blocking descriptor with
// nothing to read yet is waited on (ReadSome).
// Whether the read goes on: neither the caller nor the host's token asked to stop.
bool GoesOn(const FdReadBounds& b) { return (b.goOn == nullptr || b.goOn(b.user)) && !movra::StopSet(b.stop); }

template <typename Algo, typename Reads>
DWORD DigestFd(Reads& reads, const char* name, BYTE* Hash, DWORD* cbHash, const StepMessages& msg,
               FdReadBounds* bounds) {
    constexpr DWORD cbStrHash = 2 * Algo::kLen;
    if (*cbHash < cbStrHash) return NTE_BUFFER_TOO_SMALL;
    FdReadBounds unbounded;
    FdReadBounds& b = bounds != nullptr ? *bounds : unbounded;
    BYTE BinHash[Algo::kLen];
    typename Algo::Ctx ctx;
    if (!Algo::Init(&ctx)) return StepFailed(msg.init, b.keptLines);
    for (uint64_t left = b.limit; left != 0;) {
        // A file that grew shows in its status after the read as well as in one more byte.
        if (b.sizeThenStatus && left == 1 && b.got != 0) break;
        if (!GoesOn(b)) return ECANCELED;
        const BYTE* data = nullptr;
        const ssize_t got = reads.Next(data, left);
        if (got == 0) break;
        if (got < 0) {
            const DWORD err = static_cast<DWORD>(errno);
            if (err == ECANCELED && movra::StopSet(b.stop)) return ECANCELED;  // the host's stop, no failure
            movra::LibSyslog(b.keptLines, "(OSErr=x%x) In NCapiGenFileHash failed read file '%s'", err, name);
            return err;
        }
        left -= static_cast<uint64_t>(got);
        b.got += static_cast<uint64_t>(got);
        if (!Algo::Update(&ctx, data, static_cast<size_t>(got))) return StepFailed(msg.update, b.keptLines);
        reads.Done();
    }
    if (!Algo::Final(BinHash, &ctx)) return StepFailed(msg.final, b.keptLines);
    MemToHexA(reinterpret_cast<char*>(Hash), BinHash, Algo::kLen);
    *cbHash = cbStrHash;
    return 0;
}

DWORD UnknownAlgorithm(ALG_ID Algid, DWORD* cbHash) {
    *cbHash = 0;
    movra::LibSyslog(nullptr, "Unknown cryptographic algorithm=%d", static_cast<int>(Algid));
    return CRYPT_E_UNKNOWN_ALGO;
}

}  // namespace

void NCapiReportOpenFailed(DWORD err, const char* name, std::string* kept) {
    movra::LibSyslog(kept, "(OSErr=x%x) In NCapiGenFileHash failed open file '%s'", err, name);
}

FileHashForDel::~FileHashForDel() {
    if (file != nullptr) std::fclose(file);
}

DWORD NCapiGenHash(DWORD /*dwProvType*/, ALG_ID Algid, const BYTE* Data, size_t cbData, BYTE* Hash, size_t* cbHash) {
    if (Algid == CALG_SHA_256) return DigestBlock<Sha256>(Data, cbData, Hash, cbHash, kMemSha256);
    if (Algid == CALG_SHA_512) return DigestBlock<Sha512>(Data, cbData, Hash, cbHash, kMemSha512);
    return CRYPT_E_UNKNOWN_ALGO;
}

DWORD NCapiGenFdHash(ALG_ID Algid, int fd, const char* name, BYTE* buffer, size_t cbBuffer, BYTE* Hash, DWORD* cbHash,
                     FdReadBounds* bounds) {
    DirectReads reads{fd, buffer, cbBuffer, bounds != nullptr && bounds->waitForData ? bounds->stop : nullptr};
    switch (Algid) {
        case CALG_SHA_256:
            return DigestFd<Sha256>(reads, name, Hash, cbHash, kFileSha256, bounds);
        case CALG_SHA_512:
            return DigestFd<Sha512>(reads, name, Hash, cbHash, kFileSha512, bounds);
        default:
            return UnknownAlgorithm(Algid, cbHash);
    }
}

DWORD NCapiGenFdHashReader(ALG_ID Algid, int fd, const char* name, BYTE* buffer, size_t cbBuffer, BYTE* Hash,
                           DWORD* cbHash, FdReadBounds* bounds) {
    if (Algid != CALG_SHA_256 && Algid != CALG_SHA_512) return UnknownAlgorithm(Algid, cbHash);
    // Two cores for one file: only while few others do the same.
    static std::atomic<unsigned> readers{0};
    struct Seat {
        std::atomic<unsigned>& n;
        const bool taken;
        explicit Seat(std::atomic<unsigned>& c) : n(c), taken(c.fetch_add(1) < kMaxReaders) {}
        ~Seat() { n.fetch_sub(1); }
    } seat(readers);
    std::unique_ptr<movra::ReadRing> ring;
    if (seat.taken) {
        try {
            ring.reset(new movra::ReadRing(fd, bounds != nullptr ? bounds->limit : UINT64_MAX));
        } catch (const std::system_error&) {
            // No thread to be had: the reads stay on this one.
        }
    }
    if (!ring) return NCapiGenFdHash(Algid, fd, name, buffer, cbBuffer, Hash, cbHash, bounds);
    RingReads reads{*ring};
    return Algid == CALG_SHA_256 ? DigestFd<Sha256>(reads, name, Hash, cbHash, kFileSha256, bounds)
                                 : DigestFd<Sha512>(reads, name, Hash, cbHash, kFileSha512, bounds);
}

DWORD NCapiGenFileHash(DWORD /*dwProvType*/, ALG_ID Algid, const wchar_t* fname, BYTE* Hash, DWORD* cbHash) {
    const std::string u8fname = w2utf8(std::wstring(fname));
    FILE* const f = std::fopen(u8fname.c_str(), "rb");
    FileHashForDel guard(f);
    if (f == nullptr) {
        const DWORD err = static_cast<DWORD>(errno);
        NCapiReportOpenFailed(err, u8fname.c_str());
        return err;
    }
    if (Algid != CALG_SHA_256 && Algid != CALG_SHA_512) return UnknownAlgorithm(Algid, cbHash);
    // The stream only owns the descriptor: reads go straight into the chunk buffer.
    std::vector<BYTE> buffer(kReadChunk);
    return NCapiGenFdHash(Algid, fileno(f), u8fname.c_str(), buffer.data(), buffer.size(), Hash, cbHash);
}

#pragma GCC diagnostic pop
