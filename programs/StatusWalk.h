// check --quick's walk: the status of every path the library's walk would yield, read with no
// file's content. It selects as the streaming entry does (the same options, the same order:
// depth first, entries as reading the directory returns them, no link followed) and yields
// records shaped as the entry's, each file's without a digest and without a failure.
#pragma once

#include "Walk.h"

namespace movra {

// As Walk: warnings to messages and onWarning, progress to the display; the result's rc is 0,
// NMOVRA_STREAM_INCOMPLETE, ECANCELED when handler stopped it, or the root's errno. A file's
// record has digestLen 0 and error 0 where it was opened and its capability read (its content
// never is), else the errno; a capability that could not be read is left out of the record
// (its cbSize ends before capability).
WalkResult StatusWalk(const WalkRequest& request, const RecordHandler& handler, const Messages& messages,
                      Progress& progress, const WarningHandler& onWarning);

}  // namespace movra
