// The job for one walked entry: what the walk met, its selection, its link text or digest, and
// what became of it. Done on whichever thread takes it; the calling thread hands it over.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "EngineConfig.h"
#include "NAnyPlatforms.h"

namespace movra {

struct EntryJob {
    enum class Kind {
        kFile,       // a regular file: its digest
        kLink,       // a symbolic link: its text
        kWarning,    // a walk warning, or an entry that could not be looked at: relDir holds the path
        kUnlisted,   // not selected after all (no execute bit, gone, no regular file now)
        kDirectory,  // a directory entered: its status in fst
    };
    // From the walk.
    Kind kind = Kind::kFile;
    bool statted = false;  // st is known
    dev_t dirDev = 0;      // the directory as the walk read it
    ino_t dirIno = 0;
    std::string relDir;
    std::string name;
    struct stat st {};  // status at selection, not following links
    // Set before hashing on the calling thread: no digest is wanted (the reason in err).
    bool skipDigest = false;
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
    bool Listed() const { return kind != Kind::kUnlisted; }
    // As new, but the strings keep their room: for a job used again.
    void Clear();
    // Lets go of what its strings hold past a page: a deep tree's path, that a job used again
    // would hold on to for good.
    void Trim();
};

// How this thread's files of one directory were selected of late, for
// OpenFirst::kWhileSelected: up for each selected file, further down for each that was not.
struct SelectedScore {
    dev_t dirDev = 0;
    ino_t dirIno = 0;
    int score = 0;
};

// Called once an entry is selected and before it is hashed (the table's check of the name).
struct AcceptHook {
    void (*accept)(EntryJob& job, void* user) = nullptr;
    void* user = nullptr;
};

// What one thread needs to hash files: its read buffer, a path for the system log, whether its
// lines are kept for the calling thread, and what it has seen selected.
struct HashScratch {
    std::vector<BYTE> buffer;
    std::string logName;
    bool (*goOn)(void* user) = nullptr;  // asked between chunks
    void* goOnUser = nullptr;
    bool keepLines = false;  // system-log lines go into the job, for the calling thread to write
    SelectedScore selected;
    explicit HashScratch(size_t bufferBytes);
};

// What the read of a directory makes of a file it calls regular, before any run takes it.
enum class AtRead {
    kLater,      // left to the run: opened first there, selected from the descriptor's status
    kSelected,   // its status (st) taken and selected
    kNotListed,  // not selected, or gone: no record
    kFailed,     // its status cannot be taken: err
};
// Where most files of the directory so far were not selected (score), the status is taken at
// the read: a file that is not listed then costs its run nothing. Where most were, the run
// opens them first. statted: st holds the status already (the directory did not tell the type).
AtRead SelectAtRead(const EngineConfig& config, int dirfd, const char* name, bool statted, SelectedScore& score,
                    struct stat& st, int& err);

// Selection and digest (or link text) of a walked file or link through its directory's
// descriptor in this thread's table; accept, where given, between the two. Out of
// descriptors, the caller makes room and asks HashAgain.
void SelectAndHash(EntryJob& job, const std::string& root, const EngineConfig& config, HashScratch& scratch, int dirfd,
                   const AcceptHook& accept);
// A file whose open found no descriptor free.
bool WantsDescriptor(const EntryJob& job);
// Hashes such a file a second time, waiting a little for descriptors to come free; a second
// failure is the record's.
void HashAgain(EntryJob& job, const std::string& root, const EngineConfig& config, HashScratch& scratch, int dirfd);

// The text of a warning: the walk's own reason, else NMovraResultText of the errno or, when
// there is none, of the engine's code. Static, English whatever the locale.
const char* ReasonText(const EntryJob& job);
const char* ReasonText(int err, const char* reason);

}  // namespace movra
