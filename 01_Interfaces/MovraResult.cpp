// Texts for the digest engine's result codes and the file hash operation's errno values: one
// definition, linked into the library and into every host.
#include "MovraResult.h"

#include <string.h>

const char* NMovraResultText(uint32_t code) {
    switch (code) {
        case 0:
            return "success";
        case NTE_BUFFER_TOO_SMALL:
            return "output buffer too small for the digest";
        case CRYPT_E_UNKNOWN_ALGO:
            return "unknown digest algorithm";
        case NTE_FAIL:
            return "digest step failed";
        case static_cast<DWORD>(ERR_UNKNOWN_HASH_ID):
            return "hash identifier has no digest";
        default:
            break;
    }
    if (code < MOVRA_ERRNO_LIMIT) {
        // strerror and strerror_r translate by LC_MESSAGES once a host calls setlocale; this
        // is the untranslated table, and thread-safe.
        const char* text = strerrordesc_np(static_cast<int>(code));
        return text != nullptr ? text : "unknown result code";
    }
    // libcrypto packs its library number above bit 23 and its reason below; errno values and
    // the named codes are all handled above.
    return "libcrypto error";
}
