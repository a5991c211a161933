// The descriptor digest entries for hosts: the engine's read loop on a descriptor they hold.
#include <cxxabi.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <vector>

#include "MovraFdDigest.h"
#include "SizedRecord.h"
#include "StopToken.h"
#include "ToolsCapi.h"
#include "WalkedFile.h"

namespace {

constexpr size_t kFdOptionsEnds[] = {MOVRA_FIELD_END(NMovraDigestFdOptions, cbSize),
                                     MOVRA_FIELD_END(NMovraDigestFdOptions, stop)};
static_assert(movra::CoversRecord<NMovraDigestFdOptions>(kFdOptionsEnds), "kFdOptionsEnds lacks a field");

}  // namespace

// A forced unwind has no object: the null check would take catching it for a reference bound
// to null.
extern "C" NEXPORT __attribute__((no_sanitize("null"))) int NMovraDigestFdEx(int fd, int32_t HashID, char* digest,
                                                                             size_t* cbDigest,
                                                                             const NMovraDigestFdOptions* options) {
    const ALG_ID algid = AlgorithmFor(HashID);
    NMovraDigestFdOptions opt;
    if (digest == nullptr || cbDigest == nullptr || algid == 0 || !movra::TakeSized(options, opt, kFdOptionsEnds))
        return EINVAL;
    const size_t need = algid == CALG_SHA_256 ? 64 : 128;
    if (*cbDigest < need) return ERANGE;
    if (movra::StopSet(opt.stop)) return ECANCELED;
    try {
        // Names the descriptor in the system log, as a path names a file. (Not std::to_string:
        // its digit table is a unique symbol that would keep the library loaded after dlclose.)
        char name[32];
        std::snprintf(name, sizeof name, "descriptor %d", fd);
        std::vector<BYTE> buffer(kReadChunk);
        DWORD cb = static_cast<DWORD>(need);
        // A large regular file is read on a thread of its own while this one hashes.
        struct stat st;
        const bool known = fstat(fd, &st) == 0;
        const bool large = known && S_ISREG(st.st_mode) && st.st_size >= kReaderFrom;
        FdReadBounds bounds;
        bounds.stop = opt.stop;
        // A regular file always has data or its end; anything else may have neither for ever.
        bounds.waitForData = !known || !S_ISREG(st.st_mode);
        FdReadBounds* const b = opt.stop != nullptr ? &bounds : nullptr;
        BYTE* const out = reinterpret_cast<BYTE*>(digest);
        const DWORD code = large ? NCapiGenFdHashReader(algid, fd, name, buffer.data(), buffer.size(), out, &cb, b)
                                 : NCapiGenFdHash(algid, fd, name, buffer.data(), buffer.size(), out, &cb, b);
        if (code == 0) {
            *cbDigest = cb;
            return 0;
        }
        // Errno values pass as they are; a digest step of libcrypto failing has no errno of its own.
        return code < MOVRA_ERRNO_LIMIT ? static_cast<int>(code) : EIO;
    } catch (abi::__forced_unwind&) {
        throw;  // the host cancelled its thread (a read never ends on a pipe kept open or /dev/zero)
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    } catch (...) {
        return EIO;
    }
}

extern "C" NEXPORT int NMovraDigestFd(int fd, int32_t HashID, char* digest, size_t* cbDigest) {
    return NMovraDigestFdEx(fd, HashID, digest, cbDigest, nullptr);
}
