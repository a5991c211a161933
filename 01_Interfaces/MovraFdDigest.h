/* The digest of an open descriptor: an extension entry of libmovra.so beside the function
 * table, reached with dlsym(hLib, NMOVRA_DIGEST_FD_ENTRY_NAME). C11 as well as C++.
 *
 * It reads fd from its current offset until a read returns 0 bytes, whatever fd is: a regular
 * file, a pipe or FIFO, a socket, a character device (a device that never ends, /dev/zero,
 * never returns). The offset is left at the end. Reads interrupted by a signal are retried, and
 * a non-blocking descriptor is waited on (poll) when it has nothing to read yet. The descriptor
 * stays open and the host's: the entry never closes it. Runs on the calling thread; any number
 * of threads may call it on different descriptors.
 *
 * A descriptor that never ends (a pipe whose writer stays, /dev/zero) keeps the call reading:
 * a signal does not end it (interrupted reads are retried). A host ends it with the stop token
 * of NMovraDigestFdEx (from any thread or a signal handler), or by cancelling the calling thread
 * (pthread_cancel, deferred): acted on at a read or wait, it unwinds out of the entry, with what
 * was read lost and fd still open.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NMOVRA_DIGEST_FD_ENTRY_NAME "NMovraDigestFd"

/* fd:        a descriptor open for reading.
 * HashID:    50256 (SHA-256, 64 hex digits) or 50512 (SHA-512, 128 hex digits).
 * digest:    receives the lowercase hex digest; no NUL is written.
 * cbDigest:  in, the capacity of digest in bytes (at least 64 or 128); out, on success, the
 *            number of characters written (64 or 128). Unchanged on failure.
 * Returns 0, or an errno:
 *   EINVAL   digest or cbDigest null, or another HashID (nothing is read)
 *   ERANGE   the capacity is below 64 (SHA-256) or 128 (SHA-512) (nothing is read)
 *   EBADF, EISDIR, EIO, ...   the errno of the read that failed (what was read is lost; the
 *            library also writes one system-log line naming the descriptor)
 *   ENOMEM   memory ran out
 *   EIO      the digest step of libcrypto failed (also one system-log line) */
typedef int (*NMovraDigestFdFn)(int fd, int32_t HashID, char* digest, size_t* cbDigest);

#define NMOVRA_DIGEST_FD_EX_ENTRY_NAME "NMovraDigestFdEx"

/* Begins with its own size so that it can grow: fields past cbSize take their zero value, as
 * for NMovraStreamOptions. Read when the call starts, but for *stop. */
typedef struct NMovraDigestFdOptions {
    uint32_t cbSize; /* sizeof(NMovraDigestFdOptions) as the host was built with */
    /* The stop token, or null: as NMovraStreamCallbacks.stop. Once any thread or a signal
     * handler has stored a non-zero value in *stop, the call returns ECANCELED before its next
     * chunk (32 KiB) is read; a descriptor with nothing to read (a pipe whose writer stays) is
     * waited on at most 50 ms at a time between two looks at the token. What was read is lost,
     * the offset is where the reads left it, and nothing is logged. */
    const volatile int* stop;
} NMovraDigestFdOptions;

/* NMovraDigestFd with options (null: as NMovraDigestFd). Returns as NMovraDigestFd, and also
 *   ECANCELED   the stop token was set (also when it was set before the call: nothing is read)
 *   EINVAL      an options cbSize smaller than its own field */
typedef int (*NMovraDigestFdExFn)(int fd, int32_t HashID, char* digest, size_t* cbDigest,
                                  const NMovraDigestFdOptions* options);

#ifdef __cplusplus
} /* extern "C" */
#endif
