// movra check: walks a tree again with a baseline's options, and gives every path of the walk
// and of the baseline a verdict.
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "Arguments.h"
#include "Baseline.h"
#include "BaselineLoad.h"
#include "CheckReport.h"
#include "Commands.h"
#include "Crypto.h"
#include "Escape.h"
#include "Excludes.h"
#include "ExitStatus.h"
#include "FileCapability.h"
#include "Findings.h"
#include "Library.h"
#include "ListingOutput.h"
#include "ListingWriter.h"
#include "Messages.h"
#include "MovraResult.h"
#include "NFL.h"
#include "PathProbe.h"
#include "Progress.h"
#include "Rules.h"
#include "StatusTime.h"
#include "UniqueFd.h"
#include "Walk.h"
#include "WalkFlags.h"

namespace movra {

namespace {

// The walk's result when some record failed or part of the tree could not be walked; any other
// non-zero result (EPERM, 1, included) means the root itself could not be walked.
bool IsIncomplete(int rc) { return rc == NMOVRA_STREAM_INCOMPLETE; }

// True only where Differences(was, now, !now.isLink) finds nothing: the common case, told
// without making a record of was. False sends the path to Differences.
bool Unchanged(const BaselineEntry& was, const FileRecord& now) {
    if (!was.digest.EqualsHex(now.digest) || was.isLink != now.isLink || was.target() != now.target) return false;
    if (was.hasCapability && now.hasCapability && was.capability() != now.capability) return false;
    if (!was.hasStatus) return !now.isLink;  // a link shows its mode to a baseline without
    // A directory's size is the file system's business: its entries are compared on their own.
    return was.mode == now.mode && was.uid == now.uid && was.gid == now.gid &&
           (was.size == now.size || S_ISDIR(now.mode)) &&
           (was.nlink == now.nlink || was.nlink == 0 || now.nlink == 0 || now.isLink);
}

// What the walk yielded while the baseline was still being read, in walk order: records and
// warnings, copied into one buffer. Cleared, it keeps its room for the next batch.
class HeldWalk {
    // What --quick compares beside the facts: kept with each held record, both ways.
    template <typename From, typename To>
    static void CopyInodeAndTimes(const From& from, To& to) {
        to.dev = from.dev;
        to.mtimeNs = from.mtimeNs;
        to.ctimeNs = from.ctimeNs;
        to.hasInode = from.hasInode;
    }

public:
    void Record(const FileRecord& r) {
        Held h;
        static_cast<FileFacts&>(h) = r;
        CopyInodeAndTimes(r, h);
        h.pathLen = Length(r.path);
        h.digestLen = Length(r.digest);
        h.targetLen = Length(r.target);
        h.capabilityLen = Length(r.capability);
        for (const std::string_view part : {r.path, r.digest, r.target, r.capability}) bytes_.append(part);
        held_.push_back(h);
    }
    void Warning(const std::string& path, const std::string& reason) {
        Held h;
        h.warning = true;
        h.pathLen = Length(path);
        h.digestLen = Length(reason);  // the reason's
        bytes_ += path;
        bytes_ += reason;
        held_.push_back(h);
    }
    size_t size() const { return held_.size(); }
    void Reserve(size_t records, size_t bytes) {
        held_.reserve(records);
        bytes_.reserve(bytes);
    }
    // onRecord(FileRecord) and onWarning(path, reason) in the order they came; false as soon as one is.
    // onAhead(path) is told of each record's path a few records before it is replayed.
    template <typename OnRecord, typename OnWarning, typename OnAhead>
    bool Replay(const OnRecord& onRecord, const OnWarning& onWarning, const OnAhead& onAhead) {
        // The index is asked at random: its slot for a path a few records on is fetched meanwhile.
        constexpr size_t kAhead = 8;
        const char* p = bytes_.data();
        const char* ahead = p;
        for (size_t i = 0; i < held_.size() && i < kAhead; ++i) ahead += held_[i].Bytes();
        for (size_t i = 0; i < held_.size(); ++i) {
            if (i + kAhead < held_.size()) {
                const Held& a = held_[i + kAhead];
                if (!a.warning) onAhead(std::string_view(ahead, a.pathLen));
                ahead += a.Bytes();
            }
            const Held& h = held_[i];
            const auto take = [&](size_t n) {
                const std::string_view v(p, n);
                p += n;
                return v;
            };
            if (h.warning) {
                const std::string path(take(h.pathLen));
                onWarning(path, std::string(take(h.digestLen)));
                continue;
            }
            FileRecord r;
            static_cast<FileFacts&>(r) = h;
            CopyInodeAndTimes(h, r);
            r.path = take(h.pathLen);
            r.digest = take(h.digestLen);
            r.target = take(h.targetLen);
            r.capability = take(h.capabilityLen);
            // A path is dir "/" name, or name: neither is held apart.
            const size_t slash = r.path.rfind('/');
            r.dir = slash == std::string_view::npos ? std::string_view() : r.path.substr(0, slash);
            r.name = slash == std::string_view::npos ? r.path : r.path.substr(slash + 1);
            if (!onRecord(r)) return false;
        }
        held_.clear();
        bytes_.clear();
        return true;
    }

private:
    // A record's facts; its bytes are at the held ones' end in bytes_, in order.
    struct Held : FileFacts {
        uint32_t pathLen = 0, digestLen = 0, targetLen = 0, capabilityLen = 0;
        uint64_t dev = 0;  // with the times, known where hasInode: what --quick compares
        int64_t mtimeNs = 0, ctimeNs = 0;
        bool hasInode = false;
        bool warning = false;  // pathLen and digestLen: the path's and the reason's
        size_t Bytes() const { return size_t{pathLen} + digestLen + targetLen + capabilityLen; }
    };
    // A whole tree's records may be held: no more room than their facts, lengths and times take.
    static_assert(sizeof(Held) <= sizeof(FileFacts) + 48, "Held grew");
    // No path, target, reason or capability comes near 4 GiB: a record is far shorter than that.
    static uint32_t Length(std::string_view v) { return static_cast<uint32_t>(v.size()); }
    std::string bytes_;
    std::vector<Held> held_;
};

FileRecordCopy FromProbe(const std::string& path, const Probe& p) {
    FileRecordCopy s;
    s.path = path;
    s.isLink = S_ISLNK(p.st.st_mode);
    s.target = p.target;
    SetStatus(s, p.st);
    return s;
}

// Moves pair a removed path with an added one of the same content.
std::string MoveKey(const FileRecord& r, bool withStatus) {
    if (r.digest.empty()) return "";
    std::string key(r.digest);
    return withStatus ? key + "/" + std::to_string(r.size) + "/" + std::to_string(r.mode) : key;
}

class Verdict {
public:
    // quick: a file whose status is as recorded is taken to hold the recorded content, unread.
    Verdict(const Baseline& baseline, const WalkRequest& request, const Library& library, CheckReport& report,
            int rootFd, bool quick)
        : b_(baseline),
          options_(request.walk),
          root_(request.root),
          library_(library),
          hashId_(request.hashId),
          report_(report),
          rootFd_(rootFd),
          seen_(baseline.entries.size(), false),
          compareInode_(report.comparesInode()),
          quick_(quick),
          directories_(baseline.index.Find(kRootPath) != baseline.index.kNone) {}

    // A record of the walk, in walk order.
    bool Record(const FileRecord& walked) {
        if (IsDirectoryRecord(walked)) return Directory(walked);
        const size_t at = b_.index.Find(walked.path);
        if (!quick_ || walked.isLink || walked.error != 0) return Judge(walked, at);
        FileRecord now = walked;
        Settle(now, at);
        return Judge(now, at);
    }

    // A record of the walk, with its digest, and its entry in the baseline (at, or kNone).
    bool Judge(const FileRecord& now, size_t at) {
        // The library's own words for a record that failed come with its warning, just before it.
        std::string reason;
        if (!pendingWarnings_.empty()) {
            const auto it = pendingWarnings_.find(std::string(now.path));
            if (it != pendingWarnings_.end()) {
                reason = std::move(it->second);
                pendingWarnings_.erase(it);
            }
        }
        if (now.error != 0 && reason.empty()) reason = ReadFailureText(now.error);
        if (at == b_.index.kNone) {
            const std::string path(now.path);
            if (now.error != 0) return report_.Added(path) && report_.Unreadable(path, reason);
            // Held back while it may turn out to be a move, or a directory that became a link.
            if (now.isLink || IsBaselineDigest(now.digest)) {
                added_.emplace_back(now);
                return true;
            }
            return report_.Added(path);
        }
        seen_[at] = true;
        ++verified_;
        const BaselineEntry& was = b_.entries[at];
        if (was.dirStatus() != nullptr && !CompareDirectory(was)) return false;
        if (now.error != 0) return UnreadableNow(was, now, reason);
        if (Unchanged(was, now) && (!compareInode_ || was.ino == now.ino || was.ino == 0 || now.ino == 0))
            return report_.Unchanged(was.path);
        std::string hex;
        const std::vector<Change> changes = Differences(was.Record(hex), now, !now.isLink && !IsDirectoryRecord(now));
        return changes.empty() ? report_.Unchanged(was.path) : report_.Changed(was.path, changes);
    }

    // A path a record is about to ask for.
    void Ahead(std::string_view path) const { b_.index.Prefetch(path); }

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
        for (const FileRecordCopy& a : added_) {
            const auto link = becameLinks_.find(a.path);
            if (!(link != becameLinks_.end() ? BecameLink(a, link->second) : report_.Added(a.path))) return false;
        }
        for (const auto& [path, reason] : pendingWarnings_)
            if (b_.index.Find(path) == b_.index.kNone && !report_.Unreadable(path, reason)) return false;
        return true;
    }

    // --listed-only: each baseline path looked up and hashed, no walk.
    bool Listed() {
        for (size_t i = 0; i < b_.entries.size(); ++i) {
            const BaselineEntry& e = b_.entries[i];
            const Probe p = Look(e, true);
            if (p.kind == Probe::Absent) {
                if (!GoneFrom(e, p)) return false;
                gone_.push_back(i);
                continue;
            }
            if (p.kind != Probe::Present) {
                if (!NotThere(e, p)) return false;
                continue;
            }
            ++verified_;
            if (p.via.empty() && e.dirStatus() != nullptr && !CompareDirectory(e)) return false;
            if (!ComparePresent(e, p, nullptr, quick_)) return false;
        }
        return true;
    }
    const std::vector<size_t>& listedGone() const { return gone_; }

    size_t verified() const { return verified_; }

private:
    // A directory the walk entered, where the baseline records directories (else the first
    // record of each carries its directory's status).
    bool Directory(const FileRecord& walked) {
        if (!directories_) return true;
        if (!walked.path.empty()) return Judge(walked, b_.index.Find(walked.path));
        FileRecord root = walked;
        root.path = kRootPath;
        return Judge(root, b_.index.Find(kRootPath));
    }

    // An entry of the baseline looked up below the root.
    Probe Look(const BaselineEntry& e, bool openRegular) const {
        return ProbePath(rootFd_, root_, e.path == kRootPath ? std::string() : e.path, openRegular);
    }

    // --quick: the record's digest and capability, the recorded ones where the status (device,
    // inode, size, mtime, ctime) is as recorded (setting a capability moves the ctime as a write
    // does), else read from the file opened again below the root.
    void Settle(FileRecord& w, size_t at) {
        // A library that hashes every file despite statusOnly read its content, not its capability.
        const bool hashed = !w.digest.empty();
        if (!hashed && at != b_.index.kNone && w.hasInode &&
            SameStatus(b_.entries[at], w.dev, w.ino, w.size, w.mtimeNs, w.ctimeNs)) {
            const BaselineEntry& was = b_.entries[at];
            settled_ = was.digest.Hex();
            w.digest = settled_;
            w.capability = was.capability();
            w.hasCapability = was.hasCapability;
            report_.TrustedByStatus();
            return;
        }
        w.error = ReadAgain(w, hashed);
    }

    // The digest (unless hashed) and the capability of the walk's record w, from one descriptor
    // of the file opened below the root: 0, or the errno. A file that is no longer the one whose
    // status the walk took, or changes while read, fails with EAGAIN.
    int ReadAgain(FileRecord& w, bool hashed) {
        const Probe p = ProbePath(rootFd_, root_, std::string(w.path), true);
        if (p.kind == Probe::Unreadable) return p.err;
        const auto same = [&](const struct stat& st) {
            return !w.hasInode ||
                   (st.st_dev == w.dev && st.st_ino == w.ino && static_cast<uint64_t>(st.st_size) == w.size &&
                    TimeNs(st.st_mtim) == w.mtimeNs && TimeNs(st.st_ctim) == w.ctimeNs);
        };
        if (p.kind != Probe::Present || p.fd.get() < 0 || !same(p.st)) return EAGAIN;
        int err = 0;
        if (!hashed && !Hash(p.fd.get(), settled_, err)) return err;
        if ((err = ReadFileCapability(p.fd.get(), settledCapability_)) != 0) return err;
        struct stat after {};
        if (fstat(p.fd.get(), &after) != 0 || !same(after)) return EAGAIN;
        if (!hashed) w.digest = settled_;
        w.capability = settledCapability_;
        w.hasCapability = true;
        return 0;
    }

    // Whether was records this status, and a digest to trust for it.
    static bool SameStatus(const BaselineEntry& was, uint64_t dev, uint64_t ino, uint64_t size, int64_t mtimeNs,
                           int64_t ctimeNs) {
        return !was.digest.empty() && was.hasInode && was.ino != 0 && was.dev == dev && was.ino == ino &&
               was.size == size && was.mtimeNs == mtimeNs && was.ctimeNs == ctimeNs;
    }

    // A file whose content could not be read: what its status shows is still compared.
    bool UnreadableNow(const BaselineEntry& was, const FileRecord& now, const std::string& reason) {
        if (!report_.Unreadable(was.path, reason)) return false;
        if (!was.hasStatus || now.isLink) return true;  // no status to compare with; no target read
        std::string hex;
        const std::vector<Change> changes = Differences(was.Record(hex), now, false);
        return changes.empty() || report_.AlsoChanged(was.path, changes);
    }

    // The mode and owner of the directory of the entry that carries them.
    bool CompareDirectory(const BaselineEntry& e) {
        const size_t slash = e.path.rfind('/');
        const std::string dir = slash == std::string::npos ? "" : e.path.substr(0, slash);
        struct stat st {};
        if (!StatBelow(rootFd_, root_, dir, st)) return true;  // the walk tells what it could not enter
        FileRecord was, now;
        was.hasStatus = now.hasStatus = true;
        was.mode = e.dirStatus()->mode;
        was.uid = e.dirStatus()->uid;
        was.gid = e.dirStatus()->gid;
        now.mode = st.st_mode;
        now.uid = st.st_uid;
        now.gid = st.st_gid;
        const std::vector<Change> changes = Differences(was, now, false);
        return changes.empty() || report_.AlsoChanged(dir.empty() ? "." : dir, changes);
    }

    // A link where the baseline had a directory (its paths below were looked up through it).
    bool BecameLink(const FileRecordCopy& now, const DirStatus* dir) {
        FileRecord was;  // what the baseline recorded of the directory, where it did
        if (dir != nullptr) {
            was.hasStatus = true;
            was.mode = dir->mode;
            was.uid = dir->uid;
            was.gid = dir->gid;
        }
        return report_.AlsoChanged(now.path, Differences(was, now.View(), false));
    }

    bool Selected(const struct stat& st) const {
        if (S_ISLNK(st.st_mode)) return options_.links;
        return S_ISREG(st.st_mode) && (options_.all || (st.st_mode & kAnyExec) != 0);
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
        // A file the walk did not select is hashed here: a listed file is checked by its digest
        // whatever the selection.
        const Probe p = Look(e, library_.digestFd() != nullptr);
        // The walk enters no link; a directory of a json baseline (which lists nothing through a
        // link) that became one is told once, as changed. A sum file names paths as they were given.
        if (!p.via.empty() && b_.info.json) {
            const DirStatus*& was = becameLinks_[p.via];
            if (e.dirStatus() != nullptr && e.path.compare(0, p.via.size() + 1, p.via + "/") == 0 &&
                e.path.find('/', p.via.size() + 1) == std::string::npos)
                was = e.dirStatus();
        }
        if (p.kind == Probe::Absent) {
            gone.push_back(i);
            return GoneFrom(e, p);
        }
        if (p.kind != Probe::Present) return NotThere(e, p);
        ++verified_;
        if (!p.via.empty()) return ComparePresent(e, p, nullptr);
        if (e.dirStatus() != nullptr && !CompareDirectory(e)) return false;
        if (e.directory()) {
            const auto it = pendingWarnings_.find(e.path == kRootPath ? std::string() : e.path);
            if (it != pendingWarnings_.end()) return NotEntered(e, p, it->second);
        }
        const std::string* blocked = BlockedBy(e.path);
        if (Selected(p.st) || blocked != nullptr)  // there, but the walk did not reach it
            return report_.Unreadable(e.path, blocked != nullptr ? *blocked : kNotReached);
        return ComparePresent(e, p, kNotReached);
    }

    // A directory the walk could not enter: what its status shows is compared all the same.
    bool NotEntered(const BaselineEntry& e, const Probe& p, const std::string& reason) {
        if (!report_.Unreadable(e.path, reason)) return false;
        const FileRecordCopy now = FromProbe(e.path, p);
        std::string hex;
        const std::vector<Change> changes = Differences(e.Record(hex), now.View(), false);
        return changes.empty() || report_.AlsoChanged(e.path, changes);
    }

    // The directory of an absent entry that carried its status is compared all the same, where
    // it is still there (and not through a link).
    bool GoneFrom(const BaselineEntry& e, const Probe& p) {
        return !p.via.empty() || e.dirStatus() == nullptr || CompareDirectory(e);
    }

    // A baseline path that could not be looked up, or leads out of the root.
    bool NotThere(const BaselineEntry& e, const Probe& p) {
        if (p.kind == Probe::Outside) return report_.Unreadable(e.path, EscapeC(p.blocked) + " is a link out of DIR");
        return report_.Unreadable(e.path, ErrorText(p.err));
    }

    // What a look-up found, hashed where it was opened, against the baseline's entry.
    // unchanged: the verdict when nothing differs and nothing was hashed, or null for none.
    // trust: --quick, where the status is as recorded the content is taken to be too.
    bool ComparePresent(const BaselineEntry& e, const Probe& p, const char* unchanged, bool trust = false) {
        FileRecordCopy now = FromProbe(e.path, p);
        const bool hashed = p.fd.get() >= 0;
        if (hashed) {
            int err = 0;
            if (trust && S_ISREG(p.st.st_mode) &&
                SameStatus(e, p.st.st_dev, p.st.st_ino, now.size, TimeNs(p.st.st_mtim), TimeNs(p.st.st_ctim))) {
                now.digest = e.digest.Hex();
                report_.TrustedByStatus();
            } else if (!Hash(p.fd.get(), now.digest, err)) {
                // The descriptor digest reads to the end: its EAGAIN is the file system's, no change.
                return report_.Unreadable(e.path, ErrorText(err));
            }
            ReadCapability(p.fd.get(), now);
        }
        std::string hex;
        const std::vector<Change> changes = Differences(e.Record(hex), now.View(), hashed);
        if (!changes.empty()) return report_.Changed(e.path, changes);
        if (!hashed && unchanged != nullptr) return report_.Unreadable(e.path, unchanged);
        return report_.Unchanged(e.path);
    }

    bool Pair(std::vector<size_t>& gone) {
        if (added_.empty()) return true;
        const bool withStatus = b_.info.json;
        std::unordered_map<std::string, std::vector<size_t>> byKey;  // added, in walk order
        for (size_t i = 0; i < added_.size(); ++i) byKey[MoveKey(added_[i].View(), withStatus)].push_back(i);
        std::vector<bool> moved(added_.size(), false);
        std::vector<size_t> stillGone;
        std::string hex;
        for (size_t i : gone) {
            auto it = byKey.find(MoveKey(b_.entries[i].Record(hex), withStatus));
            if (it == byKey.end() || it->second.empty() || it->first.empty()) {
                stillGone.push_back(i);
                continue;
            }
            const size_t a = it->second.front();
            it->second.erase(it->second.begin());
            moved[a] = true;
            const BaselineEntry& was = b_.entries[i];
            if (!report_.Moved(was.path, added_[a].path, Differences(was.Record(hex), added_[a].View(), true)))
                return false;
        }
        gone.swap(stillGone);
        std::vector<FileRecordCopy> rest;
        for (size_t i = 0; i < added_.size(); ++i)
            if (!moved[i]) rest.push_back(std::move(added_[i]));
        added_.swap(rest);
        return true;
    }

    // The library's digest of an open descriptor; err: the reason on failure.
    bool Hash(int fd, std::string& digest, int& err) const {
        char buf[128];
        size_t cb = sizeof buf;
        err = library_.digestFd()(fd, hashId_, buf, &cb);
        if (err != 0) return false;
        digest.assign(buf, cb);
        return true;
    }

    // The file's capability, as the walk reads it: on the descriptor that was hashed.
    static void ReadCapability(int fd, FileRecordCopy& s) {
        s.hasCapability = ReadFileCapability(fd, s.capability) == 0;
    }

    // Whether some baseline entry has this digest (hex); the set of their digests is made when
    // the walk first finds a path the baseline lacks.
    bool IsBaselineDigest(std::string_view hex) {
        if (!digestsMade_) {
            for (size_t i = 0; i < b_.entries.size(); ++i)
                if (!b_.entries[i].digest.empty()) digests_.insert(b_.entries[i].digest.bytes());
            digestsMade_ = true;
        }
        RawDigest d;
        return d.SetHex(hex) && digests_.count(d.bytes()) != 0;
    }

    static constexpr const char* kNotReached = "not reached by the walk";

    const Baseline& b_;
    const WalkOptions& options_;
    const std::string& root_;
    const Library& library_;
    int hashId_;
    CheckReport& report_;
    int rootFd_;
    std::vector<bool> seen_;
    bool compareInode_;  // a rule compares inodes, which the common case's comparison leaves out
    bool quick_;
    bool directories_;               // the baseline has a record of each directory, the root's first
    std::string settled_;            // the digest Settle gave the record being judged
    std::string settledCapability_;  // and the capability it read
    bool digestsMade_ = false;
    std::unordered_set<std::string_view> digests_;  // views into b_.entries' digests
    std::vector<FileRecordCopy> added_;             // and links, which may be directories that became one
    // Links a look-up followed where a directory was, with the directory's status where recorded.
    std::unordered_map<std::string, const DirStatus*> becameLinks_;
    std::map<std::string, std::string> pendingWarnings_;  // relative path -> reason, not yet a finding
    std::vector<size_t> gone_;
    size_t verified_ = 0;
};

// The walk the baseline asks for, below DIR (given, the json baseline's root, or "."); the exit
// status when there is none, else -1. The sum names are anchored at DIR from now on.
// say: false to fail silently (and be asked again once the baseline is known to be genuine).
int PrepareWalk(const Options& opts, BaselineReader& reader, const Messages& messages, WalkRequest& request,
                std::string& dir, bool say) {
    const BaselineInfo& info = reader.info();
    const auto usage = [&](const std::string& text) { return say ? UsageError(Command::Check, text) : kExitUsage; };
    if (info.hasOptions && opts.walkOptionsGiven)
        return usage(
            "the json baseline records its own walk options; -x, --all, --links and --exclude are for sum baselines");
    request.threads = opts.threads;
    request.walk = info.hasOptions ? info.walk : opts.walk;
    // A sum baseline has no capability to compare with; --quick takes each file's capability
    // where it takes its content: from the baseline, or from the file it hashes itself.
    request.capability = info.json && !opts.quick;
    request.statusOnly = opts.quick;
    request.directories = true;  // compared where the baseline records them; --update writes them
    dir = opts.dirGiven ? opts.dir : info.hasRoot ? info.root : ".";
    if (const int err = ResolveRoot(dir, request.root); err != 0) {
        if (say)
            messages.Error((err == ENOTDIR ? "cannot check " : "cannot open ") + Quoted(dir) + ": " + ErrorText(err));
        return kCheckIncomplete;
    }
    const std::vector<std::string> roots = RootForms(dir, request.root);
    reader.SetRoots(roots);
    std::string error;
    if (!info.hasOptions && !AnchorExcludes(opts.walk.excludes, roots, request.walk.excludes, error))
        return usage(error);
    return -1;
}

// The library's entry this check needs; false after saying it lacks it.
bool HasCheckEntry(const Options& opts, const Library& library, const Messages& messages) {
    if (!opts.listedOnly && !HasStreamEntry(library, messages)) return false;
    // --quick hashes what changed itself; --listed-only all it looks up.
    if ((!opts.listedOnly && !opts.quick) || library.digestFd() != nullptr) return true;
    messages.Error(Quoted(library.path()) + " has no descriptor digest entry " NMOVRA_DIGEST_FD_ENTRY_NAME
                                            " (a library older than this movra)");
    return false;
}

// --listed-only: the baseline's paths hashed where they are. False once output has failed.
bool CheckListed(const Options& opts, const Baseline& baseline, Verdict& verdict, CheckReport& report) {
    bool written = verdict.Listed();
    for (size_t i : verdict.listedGone())
        if (written && !opts.ignoreMissing) written = report.Removed(baseline.entries[i].path);
    return written;
}

// --update NEW: the walk's records written as list would write them, on the calling thread as
// they come; NEW is put in place only once the check has completed.
struct Update {
    Update(const Options& opts, Format format, const WalkRequest& request)
        : output(opts.update, opts.sign, true), writer(format, opts.zero, request) {}
    ListingOutput output;
    ListingWriter writer;
    bool Write(const NMovraStreamRecord& r) { return writer.Write(r, output.out()); }
};

// Whether path names the baseline being read (followed or not): NEW never replaces it.
bool IsTheBaseline(const std::string& path, const std::string& baseline) {
    struct stat b {
    }, followed{}, own{};
    if (baseline == "-" ? fstat(STDIN_FILENO, &b) != 0 : stat(baseline.c_str(), &b) != 0) return false;
    const auto same = [&](const struct stat& s) { return s.st_dev == b.st_dev && s.st_ino == b.st_ino; };
    return (stat(path.c_str(), &followed) == 0 && same(followed)) || (lstat(path.c_str(), &own) == 0 && same(own));
}

// Records and warnings of the walk handed from the calling thread to the verdicts' thread in
// batches, in walk order; the batches taken come back to be filled again.
class Handoff {
public:
    Handoff() { Fresh(); }
    // The calling thread: copies, and now and then hands over.
    void Record(const NMovraStreamRecord& r) {
        filling_.Record(RecordOf(r));
        if (filling_.size() >= kBatch) Hand(false);
    }
    void Warning(const std::string& path, const std::string& reason) { filling_.Warning(path, reason); }
    // The walk has ended (from a destructor: it never throws). What could not be handed over
    // for want of memory is lost(), and the run fails rather than call it removed.
    void End() noexcept {
        try {
            Hand(true);
            return;
        } catch (...) {
        }
        {
            const std::lock_guard<std::mutex> hold(lock_);
            ended_ = lost_ = true;
        }
        ready_.notify_one();
    }
    bool lost() const { return lost_; }

    // The verdicts' thread: the batches handed over so far, waiting for one; false once the
    // walk has ended and all were taken.
    bool Take(std::vector<HeldWalk>& batches) {
        batches.clear();
        std::unique_lock<std::mutex> hold(lock_);
        ready_.wait(hold, [&] { return !handed_.empty() || ended_; });
        batches.swap(handed_);
        return !batches.empty();
    }
    // A batch replayed, emptied, for the calling thread to fill again.
    void Recycle(HeldWalk&& batch) {
        const std::lock_guard<std::mutex> hold(lock_);
        if (spare_.size() < kSpare) spare_.push_back(std::move(batch));
    }

private:
    static constexpr size_t kBatch = 256, kSpare = 64;
    void Hand(bool end) {
        {
            const std::lock_guard<std::mutex> hold(lock_);
            handed_.push_back(std::move(filling_));
            ended_ = ended_ || end;
            if (!spare_.empty()) {
                filling_ = std::move(spare_.back());
                spare_.pop_back();
            } else {
                filling_ = HeldWalk();
            }
        }
        ready_.notify_one();
        if (!end) Fresh();  // a batch taken back has its room already
    }
    // Room for a batch of short paths without growing.
    void Fresh() { filling_.Reserve(kBatch + 1, kBatch * 96); }

    HeldWalk filling_;
    std::mutex lock_;
    std::condition_variable ready_;
    std::vector<HeldWalk> handed_, spare_;
    bool ended_ = false;
    bool lost_ = false;  // the calling thread's
};

// The verdicts' thread, once the baseline is usable: the batches the walk hands over, replayed
// in walk order until the walk has ended; stop is set once a verdict could not be told.
void ReplayBatches(Handoff& handoff, Verdict& verdict, std::atomic<bool>& stop) {
    std::vector<HeldWalk> batches;
    while (handoff.Take(batches))
        for (HeldWalk& batch : batches) {
            if (!stop &&
                !batch.Replay([&](const FileRecord& r) { return verdict.Record(r); },
                              [&](const std::string& path, const std::string& reason) { verdict.Warned(path, reason); },
                              [&](std::string_view path) { verdict.Ahead(path); }))
                stop = true;
            handoff.Recycle(std::move(batch));
        }
}

// What the walk's result says of the check: the exit status when the walk or NEW's output
// failed, else -1.
int WalkOutcome(const Options& opts, const std::string& dir, const Messages& messages, const WalkResult& result,
                Update* update) {
    if (result.rc == ENOMEM) throw std::bad_alloc();
    if (update != nullptr && update->output.out().failed()) {
        messages.Error("cannot write to " + Quoted(opts.update) + ": " + ErrorText(update->output.out().error()));
        return kCheckIncomplete;
    }
    if (result.rc != 0 && !IsIncomplete(result.rc)) {
        messages.Error("cannot check " + Quoted(dir) + ": " + ErrorText(result.rc));
        return kCheckIncomplete;
    }
    return -1;
}

// The walk, while the rest of the baseline is read. The calling thread only copies what the walk
// yields; a thread of its own waits for the baseline to be read whole (and verified), says what
// the baseline has to say and then what the walk said meanwhile, and gives the verdicts in walk
// order. Returns the exit status when the baseline cannot be used or the root could not be
// walked, else -1 with written false once output has failed.
int CheckWalked(const Options& opts, const Library& library, const WalkRequest& request, const std::string& dir,
                Messages& messages, BaselineLoad& load, CheckReport& report, std::unique_ptr<Verdict>& verdict,
                int rootFd, Update* update, bool& written) {
    Handoff handoff;
    std::atomic<bool> stop{false};
    bool unusable = false;
    std::exception_ptr failure;
    Progress progress(!opts.quiet && !opts.status);
    progress.EraseBefore(report.out());
    messages.SetProgress(&progress);
    messages.Hold();
    load.Start();
    std::thread verdicts([&] {
        try {
            messages.HoldFrontFromThisThread();
            const bool usable = load.Finish();
            messages.Release(usable);
            if (!usable) {
                unusable = true;
                stop = true;
                return;
            }
            verdict.reset(new Verdict(load.baseline(), request, library, report, rootFd, opts.quick));
            ReplayBatches(handoff, *verdict, stop);
        } catch (...) {
            failure = std::current_exception();
            stop = true;
        }
    });
    // However the walk ends, the verdicts' thread is told so and joined.
    struct Ending {
        Handoff& handoff;
        std::thread& verdicts;
        ~Ending() {
            handoff.End();
            verdicts.join();
        }
    };
    WalkResult result;
    {
        const Ending ending{handoff, verdicts};
        const RecordHandler onRecord = [&](const NMovraStreamRecord& r) {
            if (stop.load(std::memory_order_relaxed)) return false;
            handoff.Record(r);
            return update == nullptr || update->Write(r);
        };
        const WarningHandler onWarning = [&](const std::string& path, const std::string& reason) {
            handoff.Warning(path, reason);
        };
        result = Walk(library.stream(), request, onRecord, messages, progress, onWarning);
    }
    messages.SetProgress(nullptr);
    if (failure) std::rethrow_exception(failure);
    if (handoff.lost()) throw std::bad_alloc();
    if (unusable) {
        messages.TakeHeld();  // nothing of a walk against no baseline
        return kCheckIncomplete;
    }
    if (report.out().failed()) return -1;
    if (const int status = WalkOutcome(opts, dir, messages, result, update); status >= 0) return status;
    written = verdict->Finish(opts.ignoreMissing);
    return -1;
}

// The entries of from, the sum file named file, added to into's. A path already there with the
// same digest is warned about, with another digest a failure (false, after saying so).
bool Merge(Baseline& from, const std::string& file, const Messages& messages, Baseline& into) {
    for (std::vector<BaselineEntry>& part : from.entries.TakeParts())
        for (BaselineEntry& e : part) {
            into.entries.push_back(std::move(e));
            const size_t earlier = into.index.Insert(into.entries.size() - 1);
            if (earlier == into.index.kNone) continue;
            const BaselineEntry& was = into.entries[earlier];
            if (!(was.digest == into.entries.back().digest)) {
                messages.Error("baseline " + Quoted(file) + ": " + Quoted(was.path) +
                               " is listed with other content in an earlier baseline");
                return false;
            }
            messages.Warning("baseline " + Quoted(file) + ": " + Quoted(was.path) +
                             " is listed in an earlier baseline too");
            into.entries.pop_back();
        }
    return true;
}

// check A.sum B.sum ...: the other sum files read whole, each as the first is (its signature,
// its names anchored at DIR), and their entries added to the first's. A path in two of them
// with the same digest is warned about, with another digest a failure. sha256s: each file's
// digest, in order. False after saying why.
bool AddBaselines(const Options& opts, const WalkRequest& request, const std::string& dir, Messages& messages,
                  BaselineLoad& first, std::vector<std::string>& sha256s, size_t& improper) {
    if (first.reader().info().json) {
        messages.Error("baseline " + Quoted(opts.baseline) + " is a json listing: several baselines are sum files");
        return false;
    }
    if (!first.Finish()) return false;
    Baseline& into = first.baseline();
    std::string unread;
    sha256s.push_back(first.Sha256(unread));
    improper = into.improper;
    for (const std::string& file : opts.moreBaselines) {
        Options one = opts;
        one.baseline = file;
        BaselineLoad load(one, messages);
        if (!load.Open()) return false;
        load.reader().SetRoots(RootForms(dir, request.root));
        if (!load.ReadFirst() || !load.Finish()) return false;
        if (load.reader().info().json ||
            (load.reader().info().hashId != 0 && load.reader().info().hashId != request.hashId)) {
            messages.Error("baseline " + Quoted(file) + ": not a sum file of the algorithm of " +
                           Quoted(opts.baseline));
            return false;
        }
        if (!Merge(load.baseline(), file, messages, into)) return false;
        sha256s.push_back(load.Sha256(unread));
        improper += load.baseline().improper;
        if (!unread.empty()) {
            messages.Error(unread);
            return false;
        }
    }
    return true;
}

// --update NEW naming a baseline this check reads: the usage error's status; else -1.
int UpdateOverABaseline(const Options& opts) {
    if (opts.update.empty()) return -1;
    for (const std::string& baseline : opts.moreBaselines)
        if (IsTheBaseline(opts.update, baseline))
            return UsageError(Command::Check, "--update " + Quoted(opts.update) +
                                                  " is a baseline this check reads: write the new one elsewhere");
    if (IsTheBaseline(opts.update, opts.baseline))
        return UsageError(Command::Check, "--update " + Quoted(opts.update) +
                                              " is the baseline this check reads: write the new one elsewhere");
    return -1;
}

// The baseline opened and read up to what the walk needs, and the walk it asks for: the exit
// status when it cannot be used, else -1.
int StartBaseline(const Options& opts, BaselineLoad& load, const Messages& messages, WalkRequest& request,
                  std::string& dir) {
    if (!load.Open()) return kCheckIncomplete;
    if (PrepareWalk(opts, load.reader(), messages, request, dir, false) >= 0) {
        if (!load.Trusted()) return kCheckIncomplete;
        const int status = PrepareWalk(opts, load.reader(), messages, request, dir, true);
        return status >= 0 ? status : kCheckIncomplete;
    }
    if (!load.ReadFirst()) return kCheckIncomplete;
    if (opts.quick && !load.reader().info().json)
        return UsageError(Command::Check, "--quick compares each file's status with a json baseline's: " +
                                              Quoted(opts.baseline) + " is a sum file, which records none");
    const int hashId = load.reader().info().hashId;
    request.hashId = hashId != 0 ? hashId : HASH_ID_SHA256;
    return -1;
}

// DIR opened into rootFd, and the library's entry this check needs; what fails here is told
// after what the baseline has to say. False after saying why.
bool OpenCheckRoot(const Options& opts, const Library& library, BaselineLoad& load, const Messages& messages,
                   const WalkRequest& request, const std::string& dir, UniqueFd& rootFd) {
    const bool hasEntry = (opts.listedOnly || library.stream() != nullptr) &&
                          ((!opts.listedOnly && !opts.quick) || library.digestFd() != nullptr);
    rootFd = hasEntry ? OpenRoot(request.root) : UniqueFd();
    const int openErr = errno;
    if (!opts.listedOnly && hasEntry && rootFd.get() >= 0) return true;  // the baseline is read meanwhile
    if (!load.Finish() || !HasCheckEntry(opts, library, messages)) return false;
    if (rootFd.get() < 0) {
        messages.Error("cannot open " + Quoted(dir) + ": " + ErrorText(openErr));
        return false;
    }
    return true;
}

// After the verdicts (written: all of them): the summary with each baseline's digest, and NEW
// put in place. sha256s: of several baselines, or empty for the one. The exit status.
int Conclude(const Options& opts, BaselineLoad& load, CheckReport& report, const Verdict& verdict,
             std::vector<std::string> sha256s, size_t improper, Update* update, bool written,
             const Messages& messages) {
    if (written && opts.ignoreMissing && verdict.verified() == 0) {
        messages.Error("baseline " + Quoted(opts.baseline) + ": no file was verified");
        return kCheckIncomplete;
    }
    std::string unread;
    if (sha256s.empty()) {
        sha256s.push_back(written ? load.Sha256(unread) : unread);
        improper = load.baseline().improper;
    }
    if (!unread.empty()) {
        // The findings stand on bytes that no digest can be given of.
        messages.Error(unread);
        return kCheckIncomplete;
    }
    if (written && update != nullptr && !update->output.Finish(messages)) return kCheckIncomplete;
    if (!written || !report.Summary(sha256s, improper, messages) || !report.out().Flush()) {
        messages.Error("cannot write to standard output: " + ErrorText(report.out().error()));
        return kCheckIncomplete;
    }
    return report.Status();
}

}  // namespace

int RunCheck(const Options& opts, const Library& library, Messages& messages) {
    if (const int status = UpdateOverABaseline(opts); status >= 0) return status;
    Rules rules;
    if (std::string error; !opts.rules.empty() && !rules.Load(opts.rules, error)) {
        messages.Error("cannot read rules " + Quoted(opts.rules) + ": " + error);
        return kCheckIncomplete;
    }
    BaselineLoad load(opts, messages);
    WalkRequest request;
    std::string dir;
    if (const int status = StartBaseline(opts, load, messages, request, dir); status >= 0) return status;
    UniqueFd rootFd;
    if (!OpenCheckRoot(opts, library, load, messages, request, dir, rootFd)) return kCheckIncomplete;
    std::vector<std::string> sha256s;  // of several baselines, each
    size_t improper = 0;
    if (!opts.moreBaselines.empty() && !AddBaselines(opts, request, dir, messages, load, sha256s, improper))
        return kCheckIncomplete;
    std::unique_ptr<Update> update;
    if (!opts.update.empty()) {
        update.reset(new Update(opts, load.reader().info().json ? Format::Json : Format::Sum, request));
        if (!update->output.Open(messages)) return kCheckIncomplete;
    }
    CheckReport report(opts.format == Format::Json, opts.zero, opts.status, opts.verbose, opts.quick, rules);
    std::unique_ptr<Verdict> verdict;
    bool written = true;
    if (opts.listedOnly) {
        verdict.reset(new Verdict(load.baseline(), request, library, report, rootFd.get(), opts.quick));
        written = CheckListed(opts, load.baseline(), *verdict, report);
    } else if (const int status = CheckWalked(opts, library, request, dir, messages, load, report, verdict,
                                              rootFd.get(), update.get(), written);
               status >= 0) {
        return status;
    }
    return Conclude(opts, load, report, *verdict, std::move(sha256s), improper, update.get(), written, messages);
}

}  // namespace movra
