// The descriptor table a thread of a listing opens its directories in. Threads that share the
// process's one table take its one lock for every open and close, which on many cores costs
// more than the files do: a worker takes a table of its own where the system allows, holding
// only its copy of the root. Nothing of the host's stays open in it (a host that closes a pipe
// end is not held up by a copy), and nothing of the worker's reaches the host's. The calling
// thread, and workers where the system refuses, use the process's table through the same code.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "DirFd.h"
#include "UniqueFd.h"

namespace movra {

class WorkerTable {
public:
    // On the thread, before it opens anything. own: a table of its own that holds rootFd alone
    // (under the same number) where the system allows; else, and always for !own, the shared one.
    WorkerTable(int rootFd, bool own);
    // Leaves a private table empty: the thread's exit, which may come after a join has
    // returned, has nothing left to close.
    ~WorkerTable();
    WorkerTable(const WorkerTable&) = delete;
    WorkerTable& operator=(const WorkerTable&) = delete;

    // Whether worker threads get tables of their own here.
    static bool Possible();

    // The directory at rel below the root ("" for the root), opened without following links
    // and checked to be dev/ino, into fd: kept while the last few directories asked for. 0, the
    // errno, or ESTALE when another directory stands there now. Out of descriptors, it closes
    // what it keeps and tries again.
    int Dir(const std::string& rel, dev_t dev, ino_t ino, int& fd);
    // A directory this thread opened and read itself (checked by its caller), kept for Dir.
    void Keep(std::unique_ptr<DirFd> dir, const std::string& rel, dev_t dev, ino_t ino);
    // Closes every kept directory but the one of descriptor inUse: room for an open that found
    // no descriptor free.
    void Shed(int inUse);

private:
    struct Kept {
        std::unique_ptr<DirFd> dir;
        std::string rel;
        dev_t dev = 0;
        ino_t ino = 0;
    };
    static constexpr size_t kKeptDirs = 4;

    int Open(const std::string& rel, dev_t dev, ino_t ino, int& fd);

    int root_;
    bool private_ = false;
    Kept kept_[kKeptDirs];
    size_t nextKept_ = 0;  // the slot to fill next, round the ring
};

}  // namespace movra
