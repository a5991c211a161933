// The walk-and-digest engine behind both listings. Tasks (a directory to read, a run of a
// directory's files to select and hash) are ordered by their place in the walk; workers take
// the earliest ones themselves, and the calling thread hands the results over in walk order,
// running the task at the head itself whenever nobody has taken it (with no workers, every
// task). The table operations run it without workers, the streaming entry with them.
#pragma once

#include <string>

#include "EngineConfig.h"
#include "EntryJob.h"

namespace movra {

struct EngineHooks {
    // Calling thread, once the entry is selected and before it is hashed; only without workers.
    void (*accept)(EntryJob& job, void* user) = nullptr;
    // Calling thread, in walk order, for every listed entry and warning. A non-zero return
    // stops the walk.
    int (*complete)(EntryJob& job, void* user) = nullptr;
    void* user = nullptr;
};

// 0 when the whole walk ran (whatever single files did), the errno of a root that cannot be
// opened, ECANCELED when complete or the stop token asked to stop, or ENOMEM when a worker ran
// out of memory.
int RunListing(const std::string& root, const EngineConfig& config, const EngineHooks& hooks);

}  // namespace movra
