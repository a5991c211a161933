// What a listing run is asked for: the digest, the selection, the walk, the threads.
#pragma once

#include <cstddef>

#include "DirEntries.h"

class NUnvLog;

namespace movra {

// Every record taken ahead of the calling thread holds its directory's path: the bytes of those
// paths at most, so that the records of a tree far deeper than PATH_MAX are as few as their
// paths' length allows.
constexpr size_t kPathBytesAhead = size_t{16} << 20;

struct EngineConfig {
    int HashID = 0;
    int HashToolID = 0;
    NUnvLog* log = nullptr;       // for the identifier warnings of the file hash
    bool allRegular = false;      // every regular file, not only those with an execute bit
    bool readCapability = false;  // fetch security.capability of every hashed file
    bool statusOnly = false;      // read no file: no digest; without readCapability, open none
    bool directories = false;     // each directory entered handed over too, before its contents
    // Files the directory calls regular opened at once and selected from the descriptor's
    // status: one status query a file instead of two. An open is visible to inotify, fanotify,
    // audit and FUSE, so a file that is not listed is opened only where the files before it in
    // its directory were mostly selected, and closed unread.
    enum class OpenFirst : unsigned char {
        kNever,          // status by name, then the open
        kAlways,         // only where every regular file is selected: nothing unlisted is opened
        kWhileSelected,  // while this thread's files of the directory were mostly selected (HashScratch)
    };
    OpenFirst openFirst = OpenFirst::kNever;
    // No read of the byte past the size: the status after the read shows a file that grew.
    bool sizeThenStatus = false;
    // A large file read on a thread of its own while this one hashes.
    bool readerThreads = false;
    WalkOptions walk;
    unsigned workers = 0;  // 0: everything on the calling thread
    // The host's stop token (NMovraStreamCallbacks.stop), or null: once any thread or a signal
    // handler sets it, the run ends with ECANCELED within a chunk of every file in flight.
    const volatile int* stopToken = nullptr;
};

}  // namespace movra
