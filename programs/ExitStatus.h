// Exit statuses of movra. check ORs its bits together; the others use 0, 1 and kExitUsage.
#pragma once

namespace movra {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // hash, list: something failed (named on stderr)
constexpr int kExitUsage = 64;  // EX_USAGE: 2 is check's "removed" bit

constexpr int kCheckAdded = 1;
constexpr int kCheckRemoved = 2;
constexpr int kCheckChanged = 4;
constexpr int kCheckUnreadable = 8;
constexpr int kCheckIncomplete = 16;

}  // namespace movra
