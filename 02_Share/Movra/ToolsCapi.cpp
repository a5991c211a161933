// Digest engine over libcrypto's SHA-256 / SHA-512.
#include "ToolsCapi.h"

#include <openssl/err.h>
#include <openssl/sha.h>
#include <syslog.h>

#include <cerrno>
#include <string>
#include <vector>

#include "NFL.h"

// The libcrypto 1.1 digest calls are deprecated in 3.0 but remain the interface used here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

constexpr size_t kReadChunk = 0x8000;

// A failed step reports the thread's queued libcrypto error; with an empty queue the step
// must still not read as success.
DWORD StepFailed(const char* message) {
    DWORD code = static_cast<DWORD>(ERR_get_error() & 0xFFFFFFFFu);
    if (code == 0) code = NTE_FAIL;
    syslog(LOG_INFO, message, code);
    return code;
}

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

template <typename Algo>
DWORD DigestStream(FILE* f, std::vector<BYTE>& buffer, BYTE* Hash, DWORD* cbHash, const StepMessages& msg) {
    constexpr DWORD cbStrHash = 2 * Algo::kLen;
    if (*cbHash < cbStrHash) return NTE_BUFFER_TOO_SMALL;
    BYTE BinHash[Algo::kLen];
    typename Algo::Ctx ctx;
    if (!Algo::Init(&ctx)) return StepFailed(msg.init);
    // Only a read of 0 bytes ends the loop, be it end of file or a read error. A short
    // count with the end-of-file flag means fread itself already met that 0-byte read, so
    // asking again would only repeat it.
    for (;;) {
        const size_t got = std::fread(buffer.data(), 1, buffer.size(), f);
        if (got == 0) break;
        if (!Algo::Update(&ctx, buffer.data(), got)) return StepFailed(msg.update);
        if (got < buffer.size() && std::feof(f)) break;
    }
    if (!Algo::Final(BinHash, &ctx)) return StepFailed(msg.final);
    MemToHexA(reinterpret_cast<char*>(Hash), BinHash, Algo::kLen);
    *cbHash = cbStrHash;
    return 0;
}

}  // namespace

FileHashForDel::~FileHashForDel() {
    if (file != nullptr) std::fclose(file);
}

DWORD NCapiGenHash(DWORD /*dwProvType*/, ALG_ID Algid, const BYTE* Data, size_t cbData, BYTE* Hash,
                   size_t* cbHash) {
    if (Algid == CALG_SHA_256) return DigestBlock<Sha256>(Data, cbData, Hash, cbHash, kMemSha256);
    if (Algid == CALG_SHA_512) return DigestBlock<Sha512>(Data, cbData, Hash, cbHash, kMemSha512);
    return CRYPT_E_UNKNOWN_ALGO;
}

DWORD NCapiGenFileHash(DWORD /*dwProvType*/, ALG_ID Algid, const wchar_t* fname, BYTE* Hash, DWORD* cbHash) {
    const std::string u8fname = w2utf8(std::wstring(fname));
    FILE* const f = std::fopen(u8fname.c_str(), "rb");
    FileHashForDel guard(f);
    if (f == nullptr) {
        const DWORD err = static_cast<DWORD>(errno);
        syslog(LOG_INFO, "(OSErr=x%x) In NCapiGenFileHash failed open file '%s'", err, u8fname.c_str());
        return err;
    }
    // Reads go straight into our chunk buffer: no stdio buffer, and no fstat to size one.
    std::setvbuf(f, nullptr, _IONBF, 0);
    std::vector<BYTE> buffer(kReadChunk);
    switch (Algid) {
        case CALG_SHA_256:
            return DigestStream<Sha256>(f, buffer, Hash, cbHash, kFileSha256);
        case CALG_SHA_512:
            return DigestStream<Sha512>(f, buffer, Hash, cbHash, kFileSha512);
        default:
            *cbHash = 0;
            syslog(LOG_INFO, "Unknown cryptographic algorithm=%d", static_cast<int>(Algid));
            return CRYPT_E_UNKNOWN_ALGO;
    }
}

#pragma GCC diagnostic pop
