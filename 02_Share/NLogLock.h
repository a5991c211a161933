// The lock of the wide-module log entry (internal to the log unit and the library's boundary).
#pragma once

#include <mutex>

namespace nloglock {

// This module's mtxBuff until a host hands over its own.
std::mutex& Current();
// Makes lock the one the wide-module entry takes. Only the first hand-over counts: switching
// again could let a callback under the old lock overlap one under the new.
void Adopt(std::mutex* lock);

}  // namespace nloglock
