// The walk-and-digest engine behind both listings: the table operations run it on the calling
// thread, the streaming entry with worker threads. Either way results reach the caller in
// walk order, on the calling thread.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "DirWalk.h"
#include "NAnyPlatforms.h"

class NUnvLog;

namespace movra {

struct EngineConfig {
    int HashID = 0;
    int HashToolID = 0;
    NUnvLog* log = nullptr;       // for the identifier warnings of the file hash
    bool allRegular = false;      // every regular file, not only those with an execute bit
    bool readCapability = false;  // fetch security.capability of every hashed file
    // Files the directory calls regular are opened at once and selected from the descriptor's
    // status. Only where every regular file is selected: nothing is opened that is not listed
    // (an open is visible to inotify, fanotify, audit and FUSE). Never with an accept hook: the
    // table keeps its order of checks.
    bool openFirst = false;
    // The streaming entry's reads: a large file on a thread of its own while this one hashes,
    // and no read of the byte past the size (never for the table operations, which keep their
    // reads, all on the calling thread).
    bool streamReads = false;
    WalkOptions walk;
    unsigned workers = 0;  // 0: hash on the calling thread
    size_t window = 0;     // files in flight at most (workers only)
};

// One slot of the window: a walked entry, then what became of it.
struct FileJob {
    // From the walk.
    bool isWarning = false;  // a walk warning: relDir holds the relative path
    bool isLink = false;
    bool listed = true;    // false: not selected after all (no execute bit, gone, ...)
    bool statted = false;  // st is known
    DirRef dir;
    dev_t dirDev = 0;  // the directory as the walk opened it
    ino_t dirIno = 0;
    std::string relDir;
    std::string name;
    struct stat st {};  // status at selection, not following links
    // Set before hashing on the calling thread: no digest is wanted (the reason in err).
    bool skipDigest = false;
    // Set by a worker that cannot reach the file's directory in its own descriptor table: the
    // calling thread takes the file, through the walk's descriptor.
    bool onCaller = false;
    // Outcome.
    char digest[129] = {};
    DWORD digestLen = 0;
    int err = 0;                   // errno of the failure, 0 when the digest (or link target) is there
    DWORD engineCode = 0;          // a MovraResult.h code when the digest engine failed, else 0
    const char* reason = nullptr;  // a reason of the walk's own instead of the code's text
    struct stat fst {};            // status of the file that was hashed
    std::string target;            // link text
    std::string capability;        // raw bytes of security.capability; empty when absent
    std::string syslogLines;       // lines for the system log kept by a worker (see SyslogLines.h)
    bool Failed() const { return err != 0 || engineCode != 0; }
};

struct EngineHooks {
    // Calling thread, once the entry is selected and before it is hashed; only without workers.
    void (*accept)(FileJob& job, void* user) = nullptr;
    // Calling thread, in walk order, for every listed entry and warning. A non-zero return
    // stops the walk.
    int (*complete)(FileJob& job, void* user) = nullptr;
    void* user = nullptr;
};

// 0 when the whole walk ran (whatever single files did), the errno of a root that cannot be
// opened, or ECANCELED when complete asked to stop.
int RunListing(const std::string& root, const EngineConfig& config, const EngineHooks& hooks);

// The text of a warning: the walk's own reason, else NMovraResultText of the errno or, when
// there is none, of the engine's code. Static, English whatever the locale.
const char* ReasonText(const FileJob& job);
const char* ReasonText(int err, const char* reason);

// Descriptor budget from RLIMIT_NOFILE: how many directories the walk may hold, how many
// workers and files in flight fit beside them.
struct FdBudget {
    size_t walkDirs;
    unsigned workers;
    size_t window;
};
FdBudget PlanDescriptors(unsigned wantWorkers);

}  // namespace movra
