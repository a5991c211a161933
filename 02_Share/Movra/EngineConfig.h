// What a listing run is asked for: the digest, the selection, the walk, the threads.
#pragma once

#include <cstddef>

#include "DirWalk.h"

class NUnvLog;

namespace movra {

struct EngineConfig {
    int HashID = 0;
    int HashToolID = 0;
    NUnvLog* log = nullptr;       // for the identifier warnings of the file hash
    bool allRegular = false;      // every regular file, not only those with an execute bit
    bool readCapability = false;  // fetch security.capability of every hashed file
    // Files the directory calls regular are opened at once and selected from the descriptor's
    // status. Only where every regular file is selected: nothing is opened that is not listed
    // (an open is visible to inotify, fanotify, audit and FUSE). Never with an accept hook: the
    // table keeps its order of checks.
    bool openFirst = false;
    // The streaming entry's reads: a large file on a thread of its own while this one hashes,
    // and no read of the byte past the size (never for the table operations, which keep their
    // reads, all on the calling thread).
    bool streamReads = false;
    WalkOptions walk;
    unsigned workers = 0;  // 0: hash on the calling thread
    size_t window = 0;     // files in flight at most (workers only)
};

}  // namespace movra
