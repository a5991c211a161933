// The streaming listing: an extension entry of libmovra.so beside the function table.
//
// A host reaches it with dlsym(hLib, NMOVRA_STREAM_ENTRY_NAME); it never links the library.
// Unlike the table operations, this entry may start worker threads of its own (they end
// before it returns). Every callback runs on the calling thread.
//
// Records arrive in walk order: depth first, each directory before its contents, entries in
// the order reading the directory returns them; the same order for any number of workers.
// Names are bytes, exactly as the system names them: nothing is decoded or replaced here.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" {

#define NMOVRA_STREAM_ENTRY_NAME "NMovraStreamList"

// Which regular files get a record.
enum {
    NMOVRA_SELECT_EXECUTABLES = 0,  // an execute bit set (owner, group or others): the table's rule
    NMOVRA_SELECT_REGULAR = 1,      // every regular file
};

// Begins with its own size so that it can grow: fields past cbSize take their zero value, and so
// does a field that cbSize ends inside (never half of it). The same holds for NMovraStreamCallbacks.
struct NMovraStreamOptions {
    uint32_t cbSize;              // sizeof(NMovraStreamOptions) as the host was built with
    uint32_t threads;             // worker threads; 0 = every core the process may run on; at most 256, fewer
                                  // where RLIMIT_NOFILE is low or the system refuses threads
    int32_t oneFileSystem;        // non-zero: do not enter directories on another device
    int32_t select;               // NMOVRA_SELECT_*
    int32_t recordLinks;          // non-zero: symbolic links get a record (target, no digest)
    uint32_t excludeCount;        // number of patterns in excludes
    const char* const* excludes;  // fnmatch(3) patterns without FNM_PATHNAME, matched against
                                  // the path relative to the root and against the base name;
                                  // a matching directory is not walked
};

// One file (or, with recordLinks, one symbolic link). Pointers live only during the call.
struct NMovraStreamRecord {
    const char* dir;  // relative directory, "" for the root itself ("bin", "bin/x")
    size_t dirLen;
    const char* name;  // the entry's name
    size_t nameLen;
    const char* path;  // the exact relative path: dir "/" name, or name
    size_t pathLen;
    const char* label;       // "S256", "XXXX" or "G122", NUL-terminated
    const char* digest;      // lowercase hex, NUL-terminated; "" when there is none
    size_t digestLen;        // 64, 128, or 0
    int32_t error;           // 0, or the errno of the failure (digestLen is then 0)
    int32_t isLink;          // non-zero: a symbolic link, target in linkTarget
    const char* linkTarget;  // the link's text; null for files
    size_t linkTargetLen;
    uint64_t size;  // from the fstat of the file that was hashed
    uint32_t mode;  // st_mode, type bits included
    uint32_t uid;
    uint32_t gid;
};

struct NMovraStreamProgress {
    uint64_t files;   // records delivered so far
    uint64_t bytes;   // bytes hashed in the delivered records
    const char* dir;  // relative directory of the last record ("" for the root)
    size_t dirLen;
};

// A non-zero return stops the walk; the entry then returns ECANCELED.
typedef int (*NMovraRecordSink)(const NMovraStreamRecord* record, void* user);
// Something that could not be walked or read: the full path (root included), errno, and a
// short English text (strerror, or a reason of the walk's own: "changed during walk",
// "replaced during walk", "directory loop", "named twice by its directory" for a name that one
// read of a directory returned again: it is walked once). Every record that carries an error is preceded
// by one warning about it; a directory that cannot be opened or read gets one of its own.
typedef void (*NMovraWarningSink)(const char* path, size_t pathLen, int err, const char* text, void* user);
// Called now and then (after a directory is entered and every few hundred records).
typedef void (*NMovraProgressSink)(const NMovraStreamProgress* progress, void* user);

struct NMovraStreamCallbacks {
    uint32_t cbSize;              // sizeof(NMovraStreamCallbacks) as the host was built with
    NMovraRecordSink record;      // required
    NMovraWarningSink warning;    // may be null
    NMovraProgressSink progress;  // may be null
    void* user;                   // handed to every callback
};

// root: NUL-terminated path as the system names it (opened following links); HashID: 50256
// (SHA-256) or 50512 (SHA-512); options may be null (all defaults).
// Returns 0 when every record has its digest and the whole tree was walked; 1 when some record
// failed or part of the tree could not be walked (each reported to the warning sink); the
// errno of a root that cannot be opened (ENOENT, ENOTDIR, EACCES, ...); EINVAL for a null root
// or record sink, an unsupported HashID or a record smaller than its first field; ECANCELED
// when the record sink asked to stop; ENOMEM when memory ran out.
typedef int (*NMovraStreamListFn)(const char* root, int32_t HashID, const NMovraStreamOptions* options,
                                  const NMovraStreamCallbacks* callbacks);

}  // extern "C"
