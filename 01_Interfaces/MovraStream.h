/* The streaming listing: an extension entry of libmovra.so beside the function table.
 *
 * A host reaches it with dlsym(hLib, NMOVRA_STREAM_ENTRY_NAME); it never links the library.
 * This header is C11 as well as C++: hosts in C and in other languages declare the same
 * records. Unlike the table operations, this entry may start worker threads of its own (they
 * end before it returns). Every callback runs on the calling thread.
 *
 * Records arrive in walk order: depth first, each directory before its contents, entries in
 * the order reading the directory returns them; the same order for any number of workers.
 * Names are bytes, exactly as the system names them: nothing is decoded or replaced here.
 * Every text the library hands over is English whatever the host's locale. Loading the library
 * opens the system log under its own ident (MovraLibraryInfo.h says what a host does about it).
 * Any number of threads may call the entry at once, each with its own records; a callback may
 * call the library's entries again (a nested listing or digest runs as any other call).
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NMOVRA_STREAM_ENTRY_NAME "NMovraStreamList"

/* Results of NMovraStreamList. No errno is negative, so NMOVRA_STREAM_INCOMPLETE never reads
 * as one; every positive result is an errno <errno.h> names:
 *   ENOENT, ENOTDIR, EACCES, EPERM, ELOOP, ENAMETOOLONG, EMFILE, ENFILE, EIO, ...
 *               the root cannot be opened as a directory (nothing was walked, no record came)
 *   EINVAL      a null root, callbacks or record sink; a HashID other than 50256 and 50512; a
 *               cbSize smaller than its own field; excludeCount without excludes
 *   ECANCELED   the stop token was set, or the record sink asked to stop (see NMovraRecordSink)
 *   any errno   a record sink's positive return (see NMovraRecordSink)
 *   ENOMEM      memory ran out, on any thread of the call (a sink that throws std::bad_alloc too)
 *   EIO         a sink threw another C++ exception; or anything else went wrong inside the
 *               library (never expected)
 * Whatever the result, every worker has ended and every descriptor of the call is closed.
 *
 * Stopping: a stop token (NMovraStreamCallbacks.stop) that any thread, or a signal handler,
 * sets ends the call with ECANCELED; so does a sink's stop request. Either ends the files in
 * flight between two chunks of their read, not at their end. The calling thread's cancellation
 * (pthread_cancel, deferred) is acted on where the entry waits, between chunks and inside the
 * callbacks, and a sink may call pthread_exit: either unwinds out of the entry once the workers are stopped and joined.
 * Elsewhere cancellation is off while the library's own code runs. A C++ exception thrown by a
 * sink does not pass: the walk stops as for a stop request, with the result above. A child
 * forked inside a sink must not return into the library (its workers are not in the child, and
 * the call would wait for them for ever): it execs or _exits.
 *
 * Descriptors: each worker opens what it reads in a descriptor table of its own where the system
 * allows (unshare(CLONE_FILES)); where it does not, the workers share the process's table, and
 * the entry starts as many as what RLIMIT_NOFILE leaves free when it starts allows. A file or
 * directory that cannot be opened for want of descriptors (EMFILE, ENFILE) is opened again once
 * the thread has closed the directories it keeps and the others had a moment to close theirs;
 * only then is it a failure.
 *
 * Signals: every thread the entry starts blocks every signal, so a host's handler runs only on
 * the host's own threads.
 *
 * A regular file is read up to its size (from the fstat of the open file) plus one byte; one
 * that read more or less than its size, or whose size, mtime or ctime changed while it was read,
 * gets no digest: error EAGAIN with the warning "changed while read" (so does a pseudo-file that
 * reports size 0 but has content, or one that reports 1 GiB or more, such as /proc/kcore: it is
 * read no further than one chunk). A file rewritten in place through a shared writable mapping
 * while it is read changes none of these, and no status can show it: its digest, of old and new
 * bytes mixed, is a success. A regular file whose read keeps failing with EAGAIN (a FUSE file
 * system) fails with EAGAIN after a few short pauses. On the kernel's file systems a file that
 * not everyone may read, and an empty-looking file of debugfs or tracefs, is never read: EPERM
 * with the warning "not read: a kernel file whose reads may take data from others" (such files,
 * /proc/kmsg and the tracing pipes, hand each byte to one reader only). A directory that holds
 * more than 16777216 entries or 1 GiB of names is warned about with EOVERFLOW, and what was read
 * of it is walked.
 *
 * Where a directory's files have been mostly executables, the next file it calls regular is
 * opened before its status is known (its status is then the open file's): with
 * NMOVRA_SELECT_EXECUTABLES a file without an execute bit among them may be opened, once, and is
 * closed unread (never with statusOnly and skipCapability, which open no file). */
enum {
    NMOVRA_STREAM_OK = 0,          /* every record has its digest (statusOnly: its status) and the
                                      whole tree was walked */
    NMOVRA_STREAM_INCOMPLETE = -1, /* some record failed or part of the tree could not be walked;
                                      each one went to the warning sink */
};

/* Which regular files get a record. */
enum {
    NMOVRA_SELECT_EXECUTABLES = 0, /* an execute bit set (owner, group or others): the table's rule */
    NMOVRA_SELECT_REGULAR = 1,     /* every regular file */
};

/* Begins with its own size so that it can grow: fields past cbSize take their zero value, and so
 * does a field that cbSize ends inside (never half of it). The same holds for
 * NMovraStreamCallbacks. Read during the call only. */
typedef struct NMovraStreamOptions {
    uint32_t cbSize;             /* sizeof(NMovraStreamOptions) as the host was built with */
    uint32_t threads;            /* worker threads; 0 = one fewer than the cores the process may run
                                    on (the calling thread, which hands the records over, has the
                                    last), but on two to five cores five or one more than the
                                    cores, and on one core none beside the calling thread; 1 = the
                                    calling thread alone; at most 256, fewer where RLIMIT_NOFILE
                                    is low or the system refuses threads */
    int32_t oneFileSystem;       /* non-zero: do not enter directories on another device */
    int32_t select;              /* NMOVRA_SELECT_* */
    int32_t recordLinks;         /* non-zero: symbolic links get a record (target, no digest) */
    uint32_t excludeCount;       /* number of patterns in excludes */
    const char* const* excludes; /* fnmatch(3) patterns without FNM_PATHNAME, matched against the
                                    path relative to the root and against the base name; a
                                    matching directory is not walked */
    int32_t pseudoFileSystems;   /* non-zero: also enter pseudo file systems below the root (proc,
                                    sysfs, debugfs, tracefs, securityfs, cgroup, by statfs magic);
                                    by default they are not entered, unless the root is on one */
    int32_t skipCapability;      /* non-zero: "security.capability" is not read, one system call a
                                    file fewer, for a host that has no use for it; capability is
                                    then null in every record (with statusOnly, files are not even
                                    opened: see there) */
    int32_t statusOnly;          /* non-zero: no file is read and no record has a digest. Each
                                    selected regular file is opened below its directory as for its
                                    digest (not following links, not blocking), checked to be the
                                    file the walk selected, and its status (and, unless
                                    skipCapability, its capability) taken from that descriptor.
                                    With skipCapability, no file is opened: the status is taken
                                    by name below the file's directory, not following links
                                    (fstatat with AT_SYMLINK_NOFOLLOW), and the file selected by it
                                    (regular, an execute bit with NMOVRA_SELECT_EXECUTABLES), so a
                                    file the host may not read gets its record as well; only a file
                                    that may be one of the kernel files never read (above) and lies
                                    on another device than its directory (mounted on its name) is
                                    opened to tell.
                                    error is 0 where that succeeded (a kernel file the digest
                                    would not read fails as it does there). For a host that
                                    hashes only the files whose status changed (NMovraDigestFd).
                                    A library that does not read it (NMOVRA_STREAM_OPTION_READ)
                                    hashes every file */
    int32_t recordDirectories;   /* non-zero: each directory the walk enters, the root first, gets
                                    a record of its own before anything below it: path "" for
                                    the root, mode with S_IFDIR, the status of the descriptor
                                    the walk read it through, no digest, error 0 (a file's
                                    record that failed may show the mode of a directory found
                                    in the file's place: it has its error). A directory
                                    that cannot be entered gets its warning instead, as
                                    without it; one left out (excludes, oneFileSystem, a pseudo
                                    file system) gets nothing. Progress counts no directory */
} NMovraStreamOptions;

/* One file (with recordLinks, or one symbolic link; with recordDirectories, or one directory).
 * The record and everything it points to
 * live only during the call of the record sink: copy what is kept. Strings are not
 * NUL-terminated unless said so; their lengths are in bytes.
 *
 * The record grows at its end. cbSize is sizeof(NMovraStreamRecord) of the library that made
 * it: a host reads a field only when offsetof(field) + sizeof(field) <= cbSize (NMOVRA_RECORD_HAS
 * below), so a host built against a newer header still runs with an older library.
 *
 * A record failed when error or engineCode is non-zero; digestLen is then 0. The status fields
 * (size .. ctimeNs) come from the fstat of the descriptor that was hashed. For a record without
 * digest they are the last status the library took: the fstat of what it opened, or, when
 * nothing was or could be opened, the entry's status at selection (not following links); for a link,
 * the link's own status. capability is read from the opened descriptor only. */
typedef struct NMovraStreamRecord {
    uint32_t cbSize; /* sizeof(NMovraStreamRecord) of the library */
    const char* dir; /* relative directory, "" for the root itself ("bin", "bin/x") */
    size_t dirLen;
    const char* name; /* the entry's name */
    size_t nameLen;
    const char* path; /* the exact relative path: dir "/" name, or name */
    size_t pathLen;
    const char* label;      /* "S256" or "XXXX", NUL-terminated */
    const char* digest;     /* lowercase hex, NUL-terminated; "" when there is none */
    size_t digestLen;       /* 64, 128, or 0 */
    int32_t error;          /* errno of the failure (open, read, ...), or 0 */
    uint32_t engineCode;    /* a MovraResult.h code when the digest engine failed (a libcrypto
                               error-queue code, NTE_FAIL 0x80090020, ...), else 0 */
    int32_t isLink;         /* non-zero: a symbolic link, target in linkTarget */
    const char* linkTarget; /* the link's text; null for files */
    size_t linkTargetLen;
    uint64_t size;                   /* st_size in bytes */
    uint32_t mode;                   /* st_mode, type bits included */
    uint32_t uid;                    /* st_uid */
    uint32_t gid;                    /* st_gid */
    uint64_t dev;                    /* st_dev (the kernel's encoding: major(3), minor(3) take it apart) */
    uint64_t ino;                    /* st_ino */
    uint64_t nlink;                  /* st_nlink */
    int64_t mtimeNs;                 /* st_mtim: nanoseconds since 1970-01-01 00:00 UTC; a time that
                                        int64_t cannot hold (before 1677-09-21, after 2262-04-11) reads
                                        as INT64_MIN or INT64_MAX */
    int64_t ctimeNs;                 /* st_ctim: the same */
    const unsigned char* capability; /* the raw bytes of the extended attribute
                                        "security.capability" (struct vfs_cap_data, as getcap(8)
                                        decodes it), read with fgetxattr on the hashed descriptor;
                                        null when the file has none, or with skipCapability. A
                                        file with capabilities is as powerful as a set-user-ID
                                        file; its mode does not show it */
    size_t capabilityLen;            /* bytes at capability; 0 when absent */
} NMovraStreamRecord;

/* Non-zero when the library's record carries field, e.g. NMOVRA_RECORD_HAS(record, ctimeNs): a
 * record from an older library ends before the fields it does not know. */
#ifdef __cplusplus
#define NMOVRA_RECORD_FIELD_SIZE_(field) sizeof(NMovraStreamRecord::field)
#else
#define NMOVRA_RECORD_FIELD_SIZE_(field) sizeof(((const NMovraStreamRecord*)0)->field)
#endif
#define NMOVRA_RECORD_HAS(record, field) \
    (offsetof(NMovraStreamRecord, field) + NMOVRA_RECORD_FIELD_SIZE_(field) <= (record)->cbSize)

/* Begins with its own size: cbSize is sizeof(NMovraStreamProgress) of the library, and a host reads
 * a field only where cbSize covers it. A host whose NMovraStreamCallbacks.cbSize ends before
 * stop (built against an older header) gets the older record instead: the same fields from
 * files on, without cbSize. */
typedef struct NMovraStreamProgress {
    uint32_t cbSize; /* sizeof(NMovraStreamProgress) of the library */
    uint64_t files;  /* records delivered so far */
    uint64_t bytes;  /* bytes hashed in the delivered records */
    const char* dir; /* relative directory of the last record ("" for the root); valid during the call */
    size_t dirLen;
} NMovraStreamProgress;

/* 0 goes on; any other return stops the walk. A positive return is an errno that the entry then
 * returns (ECANCELED for a plain stop, EIO for an output error, ...); a negative one makes it
 * return ECANCELED. A host whose NMovraStreamCallbacks.cbSize ends before stop (built against an
 * older header) keeps the older rule: every non-zero return gives ECANCELED. */
typedef int (*NMovraRecordSink)(const NMovraStreamRecord* record, void* user);
/* Something that could not be walked or read: the full path (root included, bytes, valid
 * during the call), err, and a short English NUL-terminated text (NMovraResultText's for err or
 * for the engine's code, or a reason of the walk's own: "changed during walk", "changed while
 * read", "replaced during walk", "directory loop", "named twice by its directory" for a name that one read of a
 * directory returned again: it is walked once; "not read: a kernel file whose reads may take data
 * from others"). err is the errno, or 0 when the digest engine
 * failed (the record that follows carries the code in engineCode). Every record that failed is
 * preceded by one warning about it; a directory that cannot be opened or read gets one of its
 * own. */
typedef void (*NMovraWarningSink)(const char* path, size_t pathLen, int err, const char* text, void* user);
/* Called now and then (after a directory is entered and every few hundred records). */
typedef void (*NMovraProgressSink)(const NMovraStreamProgress* progress, void* user);

/* Read when the call starts, but for *stop, which is read all along the call. */
typedef struct NMovraStreamCallbacks {
    uint32_t cbSize;             /* sizeof(NMovraStreamCallbacks) as the host was built with */
    NMovraRecordSink record;     /* required */
    NMovraWarningSink warning;   /* may be null */
    NMovraProgressSink progress; /* may be null */
    void* user;                  /* handed to every callback */
    /* The stop token, or null. While the call runs, any thread or a signal handler may store a
     * non-zero value in *stop: a volatile sig_atomic_t (an int here) that a signal handler sets,
     * or an int another thread stores with __atomic_store_n; the library loads it atomically
     * between the chunks of every file in flight and between records, and the call ends with
     * ECANCELED. It must stay valid until the call returns; the library never writes it. A token
     * already set when the call starts ends it before any record. */
    const volatile int* stop;
} NMovraStreamCallbacks;

/* root: NUL-terminated path as the system names it (opened following links); HashID: 50256
 * (SHA-256) or 50512 (SHA-512); options may be null (all defaults); callbacks is required.
 * Returns NMOVRA_STREAM_OK, NMOVRA_STREAM_INCOMPLETE or an errno (the table above). */
typedef int (*NMovraStreamListFn)(const char* root, int32_t HashID, const NMovraStreamOptions* options,
                                  const NMovraStreamCallbacks* callbacks);

#ifdef __cplusplus
} /* extern "C" */
#endif
