/* What the loaded library is: its version and the records it knows, for hosts in any language.
 * An extension entry of libmovra.so, reached with dlsym(hLib, NMOVRA_LIBRARY_INFO_NAME); C11 as
 * well as C++. A library without the entry (before 4.9) reads NMovraStreamOptions up to
 * skipCapability and knows neither stop tokens nor NMovraDigestFdEx.
 *
 * The library reads the whole fields of a sized record up to the smaller of the host's cbSize
 * and its own size, which this entry reports: a field the host sets beyond it is not read, and
 * has no effect (NMOVRA_STREAM_OPTION_READ says which). Callable from any thread, at any time.
 *
 * Every host: loading the library calls openlog(3) with its own ident "QelMvra" (LOG_PID,
 * LOG_USER), and unloading it calls closelog(3). A host that writes to the system log itself
 * calls its own openlog again after dlopen and after dlclose.
 *
 * A host in C needs no log lock: NMovraShareLogLock (InterfaceMovra.h) takes a std::mutex* for
 * hosts that log through NUnvLog (movra::host) and call the table's logging operations. The
 * entries of MovraStream.h, MovraFdDigest.h, MovraResult.h and this header never take that
 * lock; their only log is the system log, which has a lock of its own. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "MovraStream.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NMOVRA_LIBRARY_INFO_NAME "NMovraGetLibraryInfo"

typedef struct NMovraLibraryInfo {
    uint32_t cbSize; /* in: sizeof(NMovraLibraryInfo) as the host was built with; the library
                        writes only the whole fields it covers */
    /* The library's version, GetVersion's four numbers (MovraVersion.h has the headers' own). */
    int32_t major;
    int32_t minor;
    int32_t yearMonth;
    int32_t dayNo;
    /* sizeof of each sized record in the library. */
    uint32_t streamOptionsSize;   /* NMovraStreamOptions: read up to here */
    uint32_t streamCallbacksSize; /* NMovraStreamCallbacks: read up to here */
    uint32_t streamRecordSize;    /* NMovraStreamRecord: what its records' cbSize says */
    uint32_t streamProgressSize;  /* NMovraStreamProgress: what its cbSize says */
    uint32_t digestFdOptionsSize; /* NMovraDigestFdOptions (MovraFdDigest.h): read up to here */
} NMovraLibraryInfo;

/* Fills *info. Returns 0, or EINVAL for a null info or a cbSize below 4 (nothing written). */
typedef int (*NMovraLibraryInfoFn)(NMovraLibraryInfo* info);

/* Non-zero when the library reads option field of NMovraStreamOptions, e.g.
 * NMOVRA_STREAM_OPTION_READ(&info, skipCapability). */
#ifdef __cplusplus
#define NMOVRA_OPTION_FIELD_SIZE_(field) sizeof(NMovraStreamOptions::field)
#else
#define NMOVRA_OPTION_FIELD_SIZE_(field) sizeof(((const NMovraStreamOptions*)0)->field)
#endif
#define NMOVRA_STREAM_OPTION_READ(info, field) \
    (offsetof(NMovraStreamOptions, field) + NMOVRA_OPTION_FIELD_SIZE_(field) <= (info)->streamOptionsSize)

#ifdef __cplusplus
} /* extern "C" */
#endif
