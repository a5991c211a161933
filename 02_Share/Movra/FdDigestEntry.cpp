// The descriptor digest entry for hosts: the engine's read loop on a descriptor they hold.
#include <cxxabi.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <vector>

#include "MovraFdDigest.h"
#include "ToolsCapi.h"
#include "WalkedFile.h"

// A forced unwind has no object: the null check would take catching it for a reference bound
// to null.
extern "C" NEXPORT __attribute__((no_sanitize("null"))) int NMovraDigestFd(int fd, int32_t HashID, char* digest,
                                                                           size_t* cbDigest) {
    const ALG_ID algid = AlgorithmFor(HashID);
    if (digest == nullptr || cbDigest == nullptr || algid == 0) return EINVAL;
    const size_t need = algid == CALG_SHA_256 ? 64 : 128;
    if (*cbDigest < need) return ERANGE;
    try {
        // Names the descriptor in the system log, as a path names a file. (Not std::to_string:
        // its digit table is a unique symbol that would keep the library loaded after dlclose.)
        char name[32];
        std::snprintf(name, sizeof name, "descriptor %d", fd);
        std::vector<BYTE> buffer(kReadChunk);
        DWORD cb = static_cast<DWORD>(need);
        // A large regular file is read on a thread of its own while this one hashes.
        struct stat st;
        const bool large = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= kReaderFrom;
        BYTE* const out = reinterpret_cast<BYTE*>(digest);
        const DWORD code = large ? NCapiGenFdHashReader(algid, fd, name, buffer.data(), buffer.size(), out, &cb)
                                 : NCapiGenFdHash(algid, fd, name, buffer.data(), buffer.size(), out, &cb);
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
