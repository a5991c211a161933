// The process id that the log unit records at load. Hosts see it as a constant (NUnvLog.h);
// it is defined here, apart from that declaration, so that the log unit's load-time turn can
// set it.
#include <unistd.h>

#include "NAnyPlatforms.h"
#include "NInitOrder.h"

NEXPORT DWORD CurrentProcessId = 0;
static_assert(sizeof CurrentProcessId == 4, "exported as the 32-bit value itself");

namespace {
__attribute__((constructor(NINIT_PRIORITY_UNVLOG))) void RecordProcessId() {
    CurrentProcessId = static_cast<DWORD>(getpid());
}
}  // namespace
