#include "EntryJob.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "DescriptorWait.h"
#include "PathJoin.h"
#include "ToolsCapi.h"
#include "UniqueFd.h"
#include "WalkedFile.h"

namespace movra {

namespace {

using Kind = EntryJob::Kind;

Kind Selected(const struct stat& st, bool allRegular) {
    return allRegular || (st.st_mode & kAnyExec) != 0 ? Kind::kFile : Kind::kUnlisted;
}

void ReadLink(EntryJob& job, int dirfd) {
    job.target.resize(static_cast<size_t>(job.st.st_size > 0 ? job.st.st_size : 255) + 1);
    for (;;) {
        const ssize_t n = readlinkat(dirfd, job.name.c_str(), &job.target[0], job.target.size());
        if (n < 0) {
            job.err = errno;
            job.target.clear();
            return;
        }
        if (static_cast<size_t>(n) < job.target.size()) {
            job.target.resize(static_cast<size_t>(n));
            return;
        }
        job.target.resize(job.target.size() * 2);  // grew since the status was taken
    }
}

// The score from which a file the directory calls regular is opened before it is selected.
// Opening a file that is not listed costs about 1.5 us more than its status by name; opening
// a selected one saves about 0.9 us (one core, page-cached): open first pays while fewer than
// a third of the files are not selected. So a directory of few executables (a home,
// /usr/share) opens next to nothing it does not list, and one where they alternate nothing;
// one of executables (/usr/bin) loses its status queries by name but for the first few; and
// after a long run of executables at most two files that are not listed are opened in a row.
constexpr int kOpenFirstFrom = 4;
constexpr int kScoreMost = kOpenFirstFrom + 2;
constexpr int kNotSelectedCost = 2;

void Score(SelectedScore& s, bool selected) {
    s.score = selected ? std::min(s.score + 1, kScoreMost) : std::max(s.score - kNotSelectedCost, 0);
}

// Whether the file the directory calls regular is opened before it is selected.
bool WantsOpenFirst(const EntryJob& job, const EngineConfig& config, SelectedScore& s) {
    switch (config.openFirst) {
        case EngineConfig::OpenFirst::kNever:
            return false;
        case EngineConfig::OpenFirst::kAlways:
            return true;
        case EngineConfig::OpenFirst::kWhileSelected:
            break;
    }
    if (s.dirDev != job.dirDev || s.dirIno != job.dirIno) s = SelectedScore{job.dirDev, job.dirIno, 0};
    return s.score >= kOpenFirstFrom;
}

// A file the directory calls regular, opened at once and selected from the descriptor's
// status: one status query where Select and the file hash take two. False where the entry
// must go the usual way (the file cannot be opened, or is no regular file now).
bool OpenFirst(EntryJob& job, const EngineConfig& config, int dirfd, UniqueFd& fd) {
    fd.reset(::openat(dirfd, job.name.c_str(), kOpenFileFlags));
    struct stat st;
    if (fd.get() < 0 || StatusOf(fd.get(), st) != 0 || !S_ISREG(st.st_mode)) {
        fd.reset();
        return false;
    }
    job.st = st;
    job.statted = true;
    job.kind = Selected(st, config.allRegular);
    return true;
}

}  // namespace

AtRead SelectAtRead(const EngineConfig& config, int dirfd, const char* name, bool statted, SelectedScore& score,
                    struct stat& st, int& err) {
    if (!statted) {
        if (config.allRegular || config.openFirst == EngineConfig::OpenFirst::kAlways) return AtRead::kLater;
        if (config.openFirst == EngineConfig::OpenFirst::kWhileSelected && score.score >= kOpenFirstFrom)
            return AtRead::kLater;
        if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            err = errno;
            return err == ENOENT ? AtRead::kNotListed : AtRead::kFailed;  // removed since the read
        }
        // A link in the file's place since the read is listed as the link it now is.
        if (S_ISLNK(st.st_mode) && config.walk.wantLinks) return AtRead::kSelected;
    }
    if (!S_ISREG(st.st_mode)) return AtRead::kNotListed;
    const bool selected = Selected(st, config.allRegular) == Kind::kFile;
    if (!statted) Score(score, selected);
    return selected ? AtRead::kSelected : AtRead::kNotListed;
}

void EntryJob::Clear() {
    // Assigned from a new job, the strings keep their room.
    static const EntryJob kNew;
    *this = kNew;
    Trim();
}

void EntryJob::Trim() {
    constexpr size_t kKeptRoom = 4096;
    for (std::string* s : {&relDir, &name, &target, &capability, &syslogLines})
        if (s->capacity() > kKeptRoom) std::string().swap(*s);
}

HashScratch::HashScratch(size_t bufferBytes) : buffer(bufferBytes) {}

namespace {

// Settles what the entry is, where the directory did not say it already.
void Select(EntryJob& job, const EngineConfig& config, int dirfd) {
    if (!job.statted) {
        if (fstatat(dirfd, job.name.c_str(), &job.st, AT_SYMLINK_NOFOLLOW) != 0) {
            const int err = errno;
            if (err == ENOENT) {
                job.kind = Kind::kUnlisted;  // removed since the directory was read
                return;
            }
            job.kind = Kind::kWarning;
            job.relDir = JoinPath(job.relDir, job.name.c_str());
            job.err = err;
            return;
        }
        job.statted = true;
        job.kind = S_ISLNK(job.st.st_mode) && config.walk.wantLinks ? Kind::kLink : Kind::kFile;
    }
    // A directory that appeared in a file's place is not walked: the walk has moved on.
    if (job.kind == Kind::kLink) return;
    job.kind = S_ISREG(job.st.st_mode) ? Selected(job.st, config.allRegular) : Kind::kUnlisted;
}

// The link's text or the file's digest, once selected. openFd: the file opened already, else -1.
void Hash(EntryJob& job, const std::string& root, const EngineConfig& config, HashScratch& scratch, int dirfd,
          int openFd = -1) {
    job.fst = job.st;
    if (job.kind == Kind::kLink) {
        ReadLink(job, dirfd);
        return;
    }
    if (job.skipDigest) return;
    std::string& logName = scratch.logName;
    logName.assign(root);
    AppendBelowRoot(logName, job.relDir);
    AppendPath(logName, job.name);
    WalkedFile file{dirfd,           job.name.c_str(), job.st.st_dev,   job.st.st_ino, !config.allRegular,
                    logName.c_str(), scratch.goOn,     scratch.goOnUser};
    file.openFd = openFd;
    file.sizeThenStatus = config.sizeThenStatus;
    file.readerThread = config.readerThreads;
    file.statusOnly = config.statusOnly;
    file.keptLines = scratch.keepLines ? &job.syslogLines : nullptr;
    DWORD cb = sizeof job.digest - 1;
    const int code =
        GetFileHashAt(file, config.HashID, config.HashToolID, config.log, scratch.buffer.data(), scratch.buffer.size(),
                      job.digest, cb, job.fst, job.reason, config.readCapability ? &job.capability : nullptr);
    if (code != 0) {
        if (static_cast<DWORD>(code) < MOVRA_ERRNO_LIMIT)
            job.err = code;
        else
            job.engineCode = static_cast<DWORD>(code);
        return;
    }
    job.digestLen = cb;
    job.digest[cb] = '\0';
}

}  // namespace

void SelectAndHash(EntryJob& job, const std::string& root, const EngineConfig& config, HashScratch& scratch, int dirfd,
                   const AcceptHook& accept) {
    // Only a file the directory calls regular: a link, or an entry the walk took the status of,
    // is neither opened first nor counted.
    const bool regular = !job.statted && job.kind == Kind::kFile;
    UniqueFd opened;
    if (regular && WantsOpenFirst(job, config, scratch.selected)) {
        if (OpenFirst(job, config, dirfd, opened)) {
            Score(scratch.selected, job.Listed());
            if (!job.Listed()) return;  // closed unread
            if (accept.accept != nullptr) accept.accept(job, accept.user);
            Hash(job, root, config, scratch, dirfd, opened.get());
            return;
        }
        Score(scratch.selected, false);  // the open was of no use
    }
    Select(job, config, dirfd);
    if (regular) Score(scratch.selected, job.kind == Kind::kFile);
    if (job.kind != Kind::kFile && job.kind != Kind::kLink) return;
    if (accept.accept != nullptr) accept.accept(job, accept.user);
    Hash(job, root, config, scratch, dirfd);
}

bool WantsDescriptor(const EntryJob& job) { return job.kind == Kind::kFile && OutOfDescriptors(job.err); }

void HashAgain(EntryJob& job, const std::string& root, const EngineConfig& config, HashScratch& scratch, int dirfd) {
    RetryWhileShort([&] {
        job.err = 0;
        job.reason = nullptr;
        Hash(job, root, config, scratch, dirfd);
        return WantsDescriptor(job) ? job.err : 0;
    });
    if (WantsDescriptor(job))
        NCapiReportOpenFailed(static_cast<DWORD>(job.err), scratch.logName.c_str(),
                              scratch.keepLines ? &job.syslogLines : nullptr);
}

const char* ReasonText(int err, const char* reason) {
    return reason != nullptr ? reason : NMovraResultText(static_cast<DWORD>(err));
}

const char* ReasonText(const EntryJob& job) {
    return ReasonText(job.err != 0 ? job.err : static_cast<int>(job.engineCode), job.reason);
}

}  // namespace movra
