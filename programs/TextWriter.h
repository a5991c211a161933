// movra's text format, for people: PATH<TAB>SHA256<TAB>DIGEST, or PATH<TAB>link<TAB>TARGET, names
// escaped C-style (as they are with -z). It is never read back.
#pragma once

#include "FileRecord.h"

namespace movra {

class Output;

// The record's line; a failed record has none. False once output has failed.
bool WriteTextLine(const FileRecord& record, bool zero, Output& out);

}  // namespace movra
