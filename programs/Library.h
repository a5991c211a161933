// Which libmovra.so movra runs, and what it reaches in it.
//
// Never a library from the working directory: the one beside movra's own install
// (<prefix>/bin/movra -> <prefix>/bin/../lib/libmovra.so), then the system install, or only the one
// named by --library or MOVRA_LIBRARY.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "InterfaceMovra.h"
#include "MovraFdDigest.h"
#include "MovraStream.h"

namespace movra {

class Messages;

// The movra executable's own path: /proc/self/exe, else (no /proc) the name it was started by
// (AT_EXECFN) with links resolved; "" when neither is known.
std::string ExecutablePath();

// The paths to try, in order: explicit (--library, else MOVRA_LIBRARY when set and not empty)
// alone, or the library beside exePath and then the system install.
std::vector<std::string> LibraryCandidates(const std::string& option, const char* env, const std::string& exePath);

class Library {
public:
    Library();
    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    // Loads the first candidate that opens. On failure says why through messages.
    bool Load(const std::vector<std::string>& candidates, Messages& messages);

    const NMovraIntf& table() const { return *table_; }
    // Null when the library predates the streaming entry.
    NMovraStreamListFn stream() const { return stream_; }
    // Null when the library predates the descriptor digest entry.
    NMovraDigestFdFn digestFd() const { return digestFd_; }
    // The file the library was loaded from, links resolved.
    const std::string& path() const { return path_; }
    // False when the library has no version entry.
    bool Version(NQelVersion& version) const;

private:
    std::unique_ptr<NMovraTools> loader_;
    const NMovraIntf* table_ = nullptr;
    NMovraStreamListFn stream_ = nullptr;
    NMovraDigestFdFn digestFd_ = nullptr;
    std::string path_;
};

}  // namespace movra
