// The reasons of the engine's own that a warning gives instead of the text of its errno
// (hosts and stored listings see them verbatim).
#pragma once

namespace movra {

// A file or directory that is no longer what the walk selected or entered.
constexpr const char* kChangedDuringWalk = "changed during walk";
// With EAGAIN: a file whose size, times or length changed while it was read.
constexpr const char* kChangedWhileRead = "changed while read";
// A directory that turned into a link or a file since its parent was read.
constexpr const char* kReplacedDuringWalk = "replaced during walk";
// A directory met again below itself (a bind mount).
constexpr const char* kDirectoryLoop = "directory loop";
// With EPERM: a kernel file that may hand its bytes to one reader only (/proc/kmsg).
constexpr const char* kTakesFromOthers = "not read: a kernel file whose reads may take data from others";
// A name its directory returned twice.
constexpr const char* kNamedTwice = "named twice by its directory";
// The table's records: a name whose wide form would forge fields.
constexpr const char* kControlInName = "name holds a listing control character";

}  // namespace movra
