// One walk of a tree through the library's streaming entry, for list and check.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "FileRecord.h"
#include "MovraStream.h"
#include "Options.h"
#include "UniqueFd.h"

namespace movra {

class Library;
class Messages;
class Progress;

struct WalkRequest {
    std::string root;  // resolved, absolute
    int hashId = 0;
    unsigned threads = 0;
    WalkOptions walk;          // excludes anchored at the root
    bool capability = true;    // read each file's capability (a format that shows none need not)
    bool statusOnly = false;   // no file read: records without digests (where the library knows it)
    bool directories = false;  // each directory walked has a record too (where the library knows it)
};

// Called in walk order on the calling thread; returning false stops the walk.
using RecordHandler = std::function<bool(const NMovraStreamRecord&)>;

// Called for each warning: the path relative to the root ("" for the root) and the reason.
using WarningHandler = std::function<void(const std::string& path, const std::string& reason)>;

struct WalkResult {
    int rc = 0;  // the entry's result: NMOVRA_STREAM_OK or _INCOMPLETE, or an errno (root, ECANCELED, ENOMEM)
    std::vector<std::string> warned;  // paths the library warned about, relative to the root
};

// Warnings go to messages (one line each: path and reason), progress to the display.
// An exception thrown by handler stops the walk and is rethrown here, never through the library.
WalkResult Walk(NMovraStreamListFn entry, const WalkRequest& request, const RecordHandler& handler,
                const Messages& messages, Progress& progress, const WarningHandler& onWarning = nullptr);

// What names a record's failure for ErrorText: its errno, else the engine's code; 0 when it
// has its digest (or, for a link, its target).
inline int RecordFailure(const NMovraStreamRecord& r) {
    return r.error != 0 ? r.error : static_cast<int>(r.engineCode);
}

// The walk's record as movra's one record type, its digest of algorithm ("SHA256", "SHA512"):
// views into r.
FileRecord RecordOf(const NMovraStreamRecord& r, const char* algorithm = "");

// The path of a walked record relative to the root, from a path the library gives in full.
std::string RelativeToRoot(const std::string& root, const std::string& fullPath);

// The root as the system resolves it (realpath(3): "link/.." is the parent of the link's
// target). Returns 0 or the errno; a root that is not a directory gives ENOTDIR.
int ResolveRoot(const std::string& arg, std::string& root);

// The resolved root, opened to look paths up below it (-1, errno set, when it cannot be).
UniqueFd OpenRoot(const std::string& root);

// The absolute forms of DIR that users write: as the system resolves it, and the operand made
// absolute without resolving links (an exclude pattern or a sum file may name either).
std::vector<std::string> RootForms(const std::string& arg, const std::string& resolved);

// The library's streaming entry, or a message saying the library lacks it.
bool HasStreamEntry(const Library& library, const Messages& messages);

}  // namespace movra
