// How many descriptors a listing may plan with: what RLIMIT_NOFILE leaves free beside what the
// process holds already, shared out between the walk's directories, workers and files in flight.
#pragma once

#include <cstddef>

namespace movra {

struct FdBudget {
    size_t walkDirs;   // directories the walk may hold
    unsigned workers;  // workers that fit beside them
    size_t window;     // files in flight
};
FdBudget PlanDescriptors(unsigned wantWorkers);

}  // namespace movra
