// The walk-and-digest engine behind both listings: the table operations run it on the calling
// thread, the streaming entry with worker threads. Either way results reach the caller in
// walk order, on the calling thread.
#pragma once

#include <string>

#include "EngineConfig.h"
#include "EntryJob.h"
#include "FdBudget.h"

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
// opened, or ECANCELED when complete asked to stop.
int RunListing(const std::string& root, const EngineConfig& config, const EngineHooks& hooks);

}  // namespace movra
