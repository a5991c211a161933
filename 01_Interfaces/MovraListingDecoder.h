/* The table's listing (MovraListing.h describes its format) taken apart from C: an extension
 * entry of libmovra.so, reached with dlsym(hLib, NMOVRA_DECODE_LISTING_NAME). C11 as well as
 * C++; C++ hosts may use NDecodeListing of movra::host instead, with the same checks. Any number
 * of threads may call it at once; a sink may call it again. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NMOVRA_DECODE_LISTING_NAME "NMovraDecodeListing"

/* One record, valid during the call of the sink only. The texts are UTF-32 (wchar_t, 4 bytes
 * here) as the listing holds them, with their lengths in characters and no terminator. Grows at
 * its end: a host reads a field only where cbSize covers it. */
typedef struct NMovraListingRecord {
    uint32_t cbSize;    /* sizeof(NMovraListingRecord) of the library */
    const wchar_t* dir; /* the directory value, always beginning with "." */
    size_t dirLen;
    const wchar_t* name; /* the file name */
    size_t nameLen;
    const wchar_t* label; /* "S256", "G122" or "XXXX": 4 characters */
    const char* digest;   /* lowercase hex, NUL-terminated; "" when the file has none */
    size_t digestLen;     /* 64, 128 or 0 */
} NMovraListingRecord;

/* 0 goes on; a positive return stops the decoding, which returns it; a negative one stops it
 * with ECANCELED. */
typedef int (*NMovraListingSink)(const NMovraListingRecord* record, void* user);

/* Hands every record of the len bytes at bytes to sink, in order. Returns
 *   0          every record was handed over
 *   EBADMSG    the listing is malformed: the records before the fault were handed over, and
 *              error (when cbError > 0) receives the decoder's NUL-terminated text, cut to
 *              cbError bytes ("listing length N is not a multiple of 4", "<fault> in the record
 *              at byte N", as NDecodeListing of MovraListing.h says)
 *   EINVAL     a null sink, or null bytes with len > 0 (nothing is handed over)
 *   ENOMEM     memory ran out
 *   ECANCELED or the sink's own positive return, when it stopped
 * Never reads outside [bytes, bytes + len). */
typedef int (*NMovraDecodeListingFn)(const char* bytes, size_t len, NMovraListingSink sink, void* user, char* error,
                                     size_t cbError);

#ifdef __cplusplus
} /* extern "C" */
#endif
