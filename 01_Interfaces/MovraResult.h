// Result codes of the digest engine (NCapiGenHash, NCapiGenFileHash) and the errno values the
// file hash operations (GetFileHash, GetFileHash02) leave behind, with a short text for each.
//
// A failed file hash stores its code in the calling thread's errno, all 32 bits unchanged, so
// the 0x8009xxxx codes read as negative ints there; pass errno as it is to NMovraResultText.
//
//   0                     success (the engine's result; errno is then not touched)
//   1 .. 4095             a system error number: the errno of the failed open (ENOENT, EACCES,
//                         ELOOP, ENAMETOOLONG, EMFILE, ...) or read (EISDIR, EIO, ...), or
//                         EILSEQ when the wide name holds a value above U+10FFFF (nothing was
//                         opened then; a lone surrogate is encoded, see InterfaceMovra.h)
//   NTE_BUFFER_TOO_SMALL  the output buffer is smaller than the digest (32/64 bytes binary,
//                         64/128 characters hex); the count is left unchanged
//   CRYPT_E_UNKNOWN_ALGO  the engine's ALG_ID is neither 0x800C (SHA-256) nor 0x800E (SHA-512)
//   NTE_FAIL              a digest step failed and libcrypto queued no code of its own
//   ERR_UNKNOWN_HASH_ID   the HashID has no digest (anything but 50256 and 50512; 12256 too)
//   anything else         a libcrypto error-queue code (ERR_get_error, low 32 bits); the
//                         library's system-log line names the failed step
//
// An unsupported HashToolID fails without touching errno. The listing operations report only
// their status (0 every digest produced, 1 otherwise); errno after them means nothing.
//
// C11 as well as C++: the codes are plain constants and NMovraResultText has C linkage, so a
// host in C or another language that loads the library at run time finds it with
// dlsym(hLib, NMOVRA_RESULT_TEXT_NAME), for NMovraStreamRecord.engineCode and for the errno
// values of NMovraDigestFd too.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
#include "NAnyPlatforms.h"  // DWORD, which C++ users of these codes take from here
#endif

/* Unsigned 32-bit constants without casts, so that hosts built with -Wold-style-cast stay quiet. */
#define NTE_BUFFER_TOO_SMALL 0x80090028u
#define CRYPT_E_UNKNOWN_ALGO 0x80091002u
#define NTE_FAIL 0x80090020u
#define ERR_UNKNOWN_HASH_ID 13871 /* 0x362F; not a system error number */
/* Codes below this are system error numbers (Linux's MAX_ERRNO); every other code is the engine's. */
#define MOVRA_ERRNO_LIMIT 4096u

#define NMOVRA_RESULT_TEXT_NAME "NMovraResultText"

#ifdef __cplusplus
extern "C" {
#endif

// A short English text for a code of the table above (an errno value passed as it is converts
// to the same 32 bits): "libcrypto error" for the last row, "unknown result code" for a number
// below 4096 that the C library does not know. Texts are static, thread-safe and English
// whatever the locale (a host's setlocale changes nothing): for system error numbers they are
// the C library's untranslated texts (strerrordesc_np), never strerror's translations. The
// library itself takes every text it hands out (warnings, CLI messages) from here.
__attribute__((visibility("default"))) const char* NMovraResultText(uint32_t code);
typedef const char* (*NMovraResultTextFn)(uint32_t code);

#ifdef __cplusplus
} /* extern "C" */
#endif
