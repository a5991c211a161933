// A worker thread's own descriptor table. Threads that share the process's one table take its
// one lock for every open and close, which on many cores costs more than the files do. A
// worker with a table of its own opens its directories itself, beneath its copy of the walk's
// root, and checks each against the directory the walk read. Nothing of the host's stays open
// in it (a host that closes a pipe end is not held up by a copy), and nothing of the worker's
// reaches the host's.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "DirFdSet.h"
#include "UniqueFd.h"

namespace movra {

class WorkerTable {
public:
    // On the worker thread, before it opens anything: a table of its own that holds rootFd
    // alone (under the same number), or the shared one where the system refuses (and under
    // ThreadSanitizer).
    explicit WorkerTable(int rootFd);
    // Leaves the private table empty: the thread's exit, which may come after a join has
    // returned, has nothing left to close.
    ~WorkerTable();
    WorkerTable(const WorkerTable&) = delete;
    WorkerTable& operator=(const WorkerTable&) = delete;

    // Whether worker threads get tables of their own here.
    static bool Possible();

    bool Private() const { return private_; }
    int Root() const { return root_; }
    // The directory at rel below the root ("" for the root), opened without following links
    // and checked to be dev/ino: the descriptor, kept while the last few directories asked
    // for; -1 with errno, ESTALE when another directory stands there now.
    int Dir(const std::string& rel, dev_t dev, ino_t ino);
    // A directory this thread opened and read itself (checked by its caller), kept for Dir.
    void Keep(std::unique_ptr<DirFd> dir, const std::string& rel, dev_t dev, ino_t ino);

private:
    struct Kept {
        std::unique_ptr<DirFd> dir;
        std::string rel;
        dev_t dev = 0;
        ino_t ino = 0;
    };
    static constexpr size_t kKeptDirs = 4;

    int root_;
    bool private_ = false;
    Kept kept_[kKeptDirs];
    size_t nextKept_ = 0;  // the slot to fill next, round the ring
};

}  // namespace movra
