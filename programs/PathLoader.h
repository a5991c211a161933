// Opens libmovra.so from one explicit path, with the loader's states: loaded (hLib and FnTable
// set), not loaded (both null), loaded without a table (hLib set, FnTable null).
//
// Stands in for the host side's explicit-path NMovraTools constructor until that exists;
// the two take the same arguments and leave the same fields.
#pragma once

#include "InterfaceMovra.h"

namespace movra {

class PathLoader {
public:
    // path must name a regular file; log may be null.
    PathLoader(const char* path, NUnvLog* log);
    ~PathLoader();
    PathLoader(const PathLoader&) = delete;
    PathLoader& operator=(const PathLoader&) = delete;

    NMovraIntf* FnTable = nullptr;  // null unless the entry gave a table with ver 1 and 4 slots
    HMODULE hLib = nullptr;
};

}  // namespace movra
