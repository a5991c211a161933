// A parallel run in which the workers walk: each reads directories and hashes runs of their
// files in a descriptor table of its own, always taking the earliest task in walk order, and
// the calling thread only hands the finished records over, in the order DirWalk gives.
#pragma once

#include <string>

#include "DirWalk.h"
#include "EngineConfig.h"
#include "HostCancel.h"
#include "ListingEngine.h"

namespace movra {

// Whether such a run can be had here for that many workers: workers with descriptor tables of
// their own (under ThreadSanitizer, which cannot tell tables apart: a shared table with ample
// room, so that the run's synchronisation is checked there too).
bool WorkersCanWalk(unsigned workers);

// walk: opened; the run starts from the root as it read it. Returns as RunListing does, or
// kNoWorkers when not one worker could be started (nothing was handed over then).
constexpr int kNoWorkers = -1;
int RunWorkerWalk(const DirWalk& walk, const std::string& root, const EngineConfig& config, const EngineHooks& hooks,
                  const HostCancel& cancel);

}  // namespace movra
