// movra check: walks a tree again with a baseline's options, and gives every path of the walk
// and of the baseline a verdict.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <new>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "Arguments.h"
#include "Baseline.h"
#include "CheckReport.h"
#include "Commands.h"
#include "Crypto.h"
#include "Escape.h"
#include "Excludes.h"
#include "ExitStatus.h"
#include "Findings.h"
#include "Library.h"
#include "Messages.h"
#include "MovraResult.h"
#include "NFL.h"
#include "PathProbe.h"
#include "Progress.h"
#include "UniqueFd.h"
#include "Walk.h"

namespace movra {

namespace {

constexpr uint32_t kExecuteBits = S_IXUSR | S_IXGRP | S_IXOTH;

// The walk's result when some record failed or part of the tree could not be walked; any other
// non-zero result (EPERM, 1, included) means the root itself could not be walked.
bool IsIncomplete(int rc) { return rc == NMOVRA_STREAM_INCOMPLETE; }

FileState FromRecord(const NMovraStreamRecord& r) {
    FileState s;
    s.path.assign(r.path, r.pathLen);
    s.digest.assign(r.digest, r.digestLen);
    s.isLink = r.isLink != 0;
    if (s.isLink && r.linkTarget != nullptr) s.target.assign(r.linkTarget, r.linkTargetLen);
    Entry e;
    e.isLink = s.isLink;
    FillStatus(r, e);
    s.hasStatus = true;
    s.size = e.size;
    s.mode = e.mode;
    s.uid = e.uid;
    s.gid = e.gid;
    s.hasCapability = e.hasCapability;
    s.capability.assign(e.capability);
    return s;
}

FileState FromProbe(const std::string& path, const Probe& p) {
    FileState s;
    s.path = path;
    s.isLink = S_ISLNK(p.st.st_mode);
    s.target = p.target;
    s.hasStatus = true;
    s.size = static_cast<uint64_t>(p.st.st_size);
    s.mode = p.st.st_mode;
    s.uid = p.st.st_uid;
    s.gid = p.st.st_gid;
    return s;
}

// Moves pair a removed path with an added one of the same content.
std::string MoveKey(const FileState& s, bool withStatus) {
    if (s.digest.empty()) return "";
    return withStatus ? s.digest + "/" + std::to_string(s.size) + "/" + std::to_string(s.mode) : s.digest;
}

class Verdict {
public:
    Verdict(const Baseline& baseline, const WalkOptions& options, CheckReport& report, int rootFd)
        : b_(baseline), options_(options), report_(report), rootFd_(rootFd), seen_(baseline.entries.size(), false) {
        for (const BaselineEntry& e : b_.entries)
            if (!e.digest.empty()) digests_.insert(e.digest);
    }

    // A record of the walk, in walk order.
    bool Record(const NMovraStreamRecord& r) {
        const FileState now = FromRecord(r);
        pendingWarnings_.erase(now.path);
        const auto it = b_.index.find(now.path);
        if (it == b_.index.end()) {
            if (const int failure = RecordFailure(r))
                return report_.Added(now.path) && report_.Unreadable(now.path, ErrorText(failure));
            // Held back while it may turn out to be a move.
            if (digests_.count(now.digest) != 0) {
                added_.push_back(now);
                return true;
            }
            return report_.Added(now.path);
        }
        seen_[it->second] = true;
        ++verified_;
        if (const int failure = RecordFailure(r)) return report_.Unreadable(now.path, ErrorText(failure));
        const std::vector<Change> changes = Differences(b_.entries[it->second], now, !now.isLink);
        return changes.empty() || report_.Changed(now.path, changes);
    }

    // A path the walk could not read or enter, with its reason.
    void Warned(const std::string& path, const std::string& reason) { pendingWarnings_[path] = reason; }

    // After the walk: every baseline path it did not yield, looked up; moves; what could not be walked.
    bool Finish(bool ignoreMissing) {
        std::vector<size_t> gone;
        for (size_t i = 0; i < b_.entries.size(); ++i) {
            if (seen_[i]) continue;
            if (!Unyielded(i, gone)) return false;
        }
        if (!Pair(gone)) return false;
        for (size_t i : gone)
            if (!ignoreMissing && !report_.Removed(b_.entries[i].path)) return false;
        for (const FileState& a : added_)
            if (!report_.Added(a.path)) return false;
        for (const auto& [path, reason] : pendingWarnings_)
            if (b_.index.count(path) == 0 && !report_.Unreadable(path, reason)) return false;
        return true;
    }

    // --listed-only: each baseline path looked up and hashed, no walk.
    bool Listed(const Library& library, int hashId) {
        for (size_t i = 0; i < b_.entries.size(); ++i) {
            const BaselineEntry& e = b_.entries[i];
            const Probe p = ProbePath(rootFd_, e.path, true);
            if (p.kind == Probe::Absent) {
                gone_.push_back(i);
                continue;
            }
            if (p.kind == Probe::Unreadable) {
                if (!report_.Unreadable(e.path, ErrorText(p.err))) return false;
                continue;
            }
            ++verified_;
            FileState now = FromProbe(e.path, p);
            const bool hashed = p.fd.get() >= 0;
            if (hashed) {
                int err = 0;
                if (!Hash(library, hashId, p.fd.get(), now.digest, err)) {
                    if (!report_.Unreadable(e.path, ErrorText(err))) return false;
                    continue;
                }
                ReadCapability(p.fd.get(), now);
            }
            const std::vector<Change> changes = Differences(e, now, hashed);
            if (!changes.empty() && !report_.Changed(e.path, changes)) return false;
        }
        return true;
    }
    const std::vector<size_t>& listedGone() const { return gone_; }

    size_t verified() const { return verified_; }

private:
    bool Selected(const struct stat& st) const {
        if (S_ISLNK(st.st_mode)) return options_.links;
        return S_ISREG(st.st_mode) && (options_.all || (st.st_mode & kExecuteBits) != 0);
    }

    // The reason of the nearest directory above path that the walk warned about.
    const std::string* BlockedBy(const std::string& path) const {
        for (size_t end = path.size(); end != std::string::npos;) {
            end = end == 0 ? std::string::npos : path.rfind('/', end - 1);
            const std::string dir = end == std::string::npos ? "" : path.substr(0, end);
            const auto it = pendingWarnings_.find(dir);
            if (it != pendingWarnings_.end()) return &it->second;
        }
        return nullptr;
    }

    bool Unyielded(size_t i, std::vector<size_t>& gone) {
        const BaselineEntry& e = b_.entries[i];
        const Probe p = ProbePath(rootFd_, e.path, false);
        if (p.kind == Probe::Absent) {
            gone.push_back(i);
            return true;
        }
        if (p.kind == Probe::Unreadable) return report_.Unreadable(e.path, ErrorText(p.err));
        ++verified_;
        const std::string* blocked = BlockedBy(e.path);
        if (Selected(p.st) || blocked != nullptr)  // there, but the walk did not reach it
            return report_.Unreadable(e.path, blocked != nullptr ? *blocked : "not reached by the walk");
        const std::vector<Change> changes = Differences(e, FromProbe(e.path, p), false);
        if (changes.empty()) return report_.Unreadable(e.path, "not reached by the walk");
        return report_.Changed(e.path, changes);
    }

    bool Pair(std::vector<size_t>& gone) {
        if (added_.empty()) return true;
        const bool withStatus = b_.info.json;
        std::unordered_map<std::string, std::vector<size_t>> byKey;  // added, in walk order
        for (size_t i = 0; i < added_.size(); ++i) byKey[MoveKey(added_[i], withStatus)].push_back(i);
        std::vector<bool> moved(added_.size(), false);
        std::vector<size_t> stillGone;
        for (size_t i : gone) {
            auto it = byKey.find(MoveKey(b_.entries[i], withStatus));
            if (it == byKey.end() || it->second.empty() || it->first.empty()) {
                stillGone.push_back(i);
                continue;
            }
            const size_t a = it->second.front();
            it->second.erase(it->second.begin());
            moved[a] = true;
            if (!report_.Moved(b_.entries[i].path, added_[a].path)) return false;
        }
        gone.swap(stillGone);
        std::vector<FileState> rest;
        for (size_t i = 0; i < added_.size(); ++i)
            if (!moved[i]) rest.push_back(std::move(added_[i]));
        added_.swap(rest);
        return true;
    }

    // The library's digest of an open descriptor; err: the reason on failure.
    static bool Hash(const Library& library, int hashId, int fd, std::string& digest, int& err) {
        char buf[128];
        size_t cb = sizeof buf;
        err = library.digestFd()(fd, hashId, buf, &cb);
        if (err != 0) return false;
        digest.assign(buf, cb);
        return true;
    }

    // The file's "security.capability", as the walk reads it: on the descriptor that was hashed.
    static void ReadCapability(int fd, FileState& s) {
        char buf[64];
        const ssize_t n = fgetxattr(fd, "security.capability", buf, sizeof buf);
        s.hasCapability = n >= 0 || errno == ENODATA || errno == ENOTSUP;
        if (n > 0) s.capability.assign(buf, static_cast<size_t>(n));
    }

    const Baseline& b_;
    const WalkOptions& options_;
    CheckReport& report_;
    int rootFd_;
    std::vector<bool> seen_;
    std::unordered_set<std::string_view> digests_;  // views into b_.entries
    std::vector<FileState> added_;
    std::map<std::string, std::string> pendingWarnings_;  // relative path -> reason, not yet a finding
    std::vector<size_t> gone_;
    size_t verified_ = 0;
};

// Reads and, with --key, verifies the baseline; false after saying why.
bool OpenBaseline(const Options& opts, BaselineReader& reader, const Messages& messages) {
    std::string error;
    if (opts.key.empty()) {
        if (reader.Open(opts.baseline, opts.zero, error)) return true;
        messages.Error("cannot read baseline " + Quoted(opts.baseline) + ": " + error);
        return false;
    }
    // Ed25519 signs the message whole: the baseline is verified, then read from memory.
    std::string bytes, signature;
    const std::string sigFile = opts.baseline + ".sig";
    if (const int err = ReadWholeFile(opts.baseline, bytes); err != 0) {
        messages.Error("cannot read baseline " + Quoted(opts.baseline) + ": " + ErrorText(err));
        return false;
    }
    if (const int err = ReadWholeFile(sigFile, signature); err != 0) {
        messages.Error("cannot read the signature " + Quoted(sigFile) + ": " + ErrorText(err));
        return false;
    }
    if (!VerifyEd25519(opts.key, bytes, signature, error)) {
        messages.Error(error.empty()
                           ? "baseline " + Quoted(opts.baseline) + " does not match its signature " + Quoted(sigFile)
                           : "cannot use the key " + Quoted(opts.key) + ": " + error);
        return false;
    }
    if (reader.OpenBytes(std::move(bytes), opts.zero, error)) return true;
    messages.Error("cannot read baseline " + Quoted(opts.baseline) + ": " + error);
    return false;
}

// The walk the baseline asks for, below DIR (given, the json baseline's root, or "."); the exit
// status when there is none, else -1. The sum names are anchored at DIR from now on.
int PrepareWalk(const Options& opts, BaselineReader& reader, const Messages& messages, WalkRequest& request,
                std::string& dir) {
    const BaselineInfo& info = reader.info();
    if (info.hasOptions && opts.walkOptionsGiven)
        return UsageError(
            Command::Check,
            "the json baseline records its own walk options; -x, --all, --links and --exclude are for sum baselines");
    request.threads = opts.threads;
    request.walk = info.hasOptions ? info.walk : opts.walk;
    dir = opts.dirGiven ? opts.dir : info.hasRoot ? info.root : ".";
    if (const int err = ResolveRoot(dir, request.root); err != 0) {
        messages.Error((err == ENOTDIR ? "cannot check " : "cannot open ") + Quoted(dir) + ": " + ErrorText(err));
        return kCheckIncomplete;
    }
    const std::vector<std::string> roots = RootForms(dir, request.root);
    reader.SetRoots(roots);
    std::string error;
    if (!info.hasOptions && !AnchorExcludes(opts.walk.excludes, roots, request.walk.excludes, error))
        return UsageError(Command::Check, error);
    return -1;
}

// The rest of the baseline, read whole; false after saying why.
bool LoadBaseline(const Options& opts, BaselineReader& reader, const Messages& messages, Baseline& baseline) {
    std::string error;
    if (!ReadBaseline(reader, baseline, error)) {
        messages.Error("cannot read baseline " + Quoted(opts.baseline) + ": " + error);
        return false;
    }
    if (opts.strict && baseline.improper != 0) {
        messages.Error("baseline " + Quoted(opts.baseline) + " has " + std::to_string(baseline.improper) +
                       " improperly formatted line(s) (--strict)");
        return false;
    }
    return true;
}

// The library's entry this check needs; false after saying it lacks it.
bool HasCheckEntry(const Options& opts, const Library& library, const Messages& messages) {
    if (!opts.listedOnly) return HasStreamEntry(library, messages);
    if (library.digestFd() != nullptr) return true;
    messages.Error(Quoted(library.path()) + " has no descriptor digest entry " NMOVRA_DIGEST_FD_ENTRY_NAME
                                            " (a library older than this movra)");
    return false;
}

// --listed-only: the baseline's paths hashed where they are. False once output has failed.
bool CheckListed(const Options& opts, const Library& library, const WalkRequest& request, const Baseline& baseline,
                 Verdict& verdict, CheckReport& report) {
    bool written = verdict.Listed(library, request.hashId);
    for (size_t i : verdict.listedGone())
        if (written && !opts.ignoreMissing) written = report.Removed(baseline.entries[i].path);
    return written;
}

// The walk and the verdicts after it. Returns the exit status when the root could not be
// walked, else -1 with written false once output has failed.
int CheckWalked(const Options& opts, const Library& library, const WalkRequest& request, const std::string& dir,
                Messages& messages, Verdict& verdict, CheckReport& report, bool& written) {
    Progress progress(!opts.quiet && !opts.status);
    progress.EraseBefore(report.out());
    messages.SetProgress(&progress);
    const WalkResult result = Walk(
        library.stream(), request, [&](const NMovraStreamRecord& r) { return verdict.Record(r); }, messages, progress,
        [&](const std::string& path, const std::string& reason) { verdict.Warned(path, reason); });
    messages.SetProgress(nullptr);
    if (report.out().failed()) return -1;
    if (result.rc == ENOMEM) throw std::bad_alloc();
    if (result.rc != 0 && !IsIncomplete(result.rc)) {
        messages.Error("cannot check " + Quoted(dir) + ": " + ErrorText(result.rc));
        return kCheckIncomplete;
    }
    written = verdict.Finish(opts.ignoreMissing);
    return -1;
}

}  // namespace

int RunCheck(const Options& opts, const Library& library, Messages& messages) {
    BaselineReader reader(
        [&](const std::string& text) { messages.Warning("baseline " + Quoted(opts.baseline) + ": " + text); });
    if (!OpenBaseline(opts, reader, messages)) return kCheckIncomplete;
    WalkRequest request;
    std::string dir;
    if (const int status = PrepareWalk(opts, reader, messages, request, dir); status >= 0) return status;
    Baseline baseline;
    if (!LoadBaseline(opts, reader, messages, baseline)) return kCheckIncomplete;
    request.hashId = baseline.info.hashId != 0 ? baseline.info.hashId : HASH_ID_SHA256;
    if (!HasCheckEntry(opts, library, messages)) return kCheckIncomplete;
    const UniqueFd rootFd(open(request.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY));
    if (rootFd.get() < 0) {
        messages.Error("cannot open " + Quoted(dir) + ": " + ErrorText(errno));
        return kCheckIncomplete;
    }

    CheckReport report(opts.format == Format::Json, opts.zero, opts.status);
    Verdict verdict(baseline, request.walk, report, rootFd.get());
    bool written = true;
    if (opts.listedOnly) {
        written = CheckListed(opts, library, request, baseline, verdict, report);
    } else if (const int status = CheckWalked(opts, library, request, dir, messages, verdict, report, written);
               status >= 0) {
        return status;
    }
    if (written && opts.ignoreMissing && verdict.verified() == 0) {
        messages.Error("baseline " + Quoted(opts.baseline) + ": no file was verified");
        return kCheckIncomplete;
    }
    if (!written || !report.Summary(baseline.sha256, baseline.improper, messages) || !report.out().Flush()) {
        messages.Error("cannot write to standard output: " + ErrorText(report.out().error()));
        return kCheckIncomplete;
    }
    return report.Status();
}

}  // namespace movra
