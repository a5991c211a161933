// Entries of the tree swapped while it is listed: a listed executable becomes a FIFO, a link to
// /dev/zero or a link to a readable file outside the tree; a subdirectory becomes a link to a
// directory outside it. Each swap is made once at the moment the walk opens the entry (an
// interposed openat), and over and over by a second thread. No walk may hang, and no record or
// line may carry anything from outside the tree: every record is right or has no digest. A
// file changed between its first read and the status after the last (an interposed read) has
// no digest, and the warning says so.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Interpose.h"
#include "ListingRuns.h"
#include "NFL.h"
#include "TestSupport.h"

using namespace movratest;

namespace {

const char* BaseName(const char* path) {
    const char* base = std::strrchr(path, '/');
    return base != nullptr ? base + 1 : path;
}

// An exchange of two entries that the interposed openat makes once, just before the library
// opens the entry by this name: whatever the walk read or queried of it, the open meets what
// took its place.
struct OpenSwap {
    std::string name;      // the base name the library opens
    std::string from, to;  // the two paths exchanged
    std::atomic<bool> done{false};
};
std::atomic<std::vector<OpenSwap>*> g_openSwaps{nullptr};

enum class Change { Truncate, Grow, RewriteInPlace };

// A change the interposed read makes once, right after the first read of the file that
// returned bytes: the status before and the start of the content are taken, the rest and the
// status after are not.
struct ReadChange {
    std::string path;
    Change change;
    std::string other;  // the bytes written
    std::atomic<bool> done{false};
};
std::atomic<ReadChange*> g_readChange{nullptr};

std::string PathOf(int fd) {
    // This thread's own table: a worker may have one.
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/thread-self/fd/%d", fd);
    const ssize_t len = readlink(link, target, sizeof target);
    return len > 0 ? std::string(target, static_cast<size_t>(len)) : std::string();
}

void Apply(const ReadChange& c) {
    if (c.change == Change::Truncate) {
        if (truncate(c.path.c_str(), 0) != 0) std::abort();
        return;
    }
    const int fd = open(c.path.c_str(), O_WRONLY | O_CLOEXEC | (c.change == Change::Grow ? O_APPEND : 0));
    if (fd < 0 || pwrite(fd, c.other.data(), c.other.size(), 0) != static_cast<ssize_t>(c.other.size())) std::abort();
    close(fd);
}

}  // namespace

extern "C" {
int openat(int dirfd, const char* path, int flags, ...) {
    static auto real = NextSymbol<int (*)(int, const char*, int, ...)>("openat");
    MOVRA_OPENAT_MODE(flags)
    if (std::vector<OpenSwap>* swaps = g_openSwaps.load()) {
        const int err = errno;
        for (OpenSwap& s : *swaps)
            if (s.name == BaseName(path) && !s.done.exchange(true) &&
                renameat2(AT_FDCWD, s.from.c_str(), AT_FDCWD, s.to.c_str(), RENAME_EXCHANGE) != 0)
                std::abort();
        errno = err;
    }
    return real(dirfd, path, flags, mode);
}
ssize_t read(int fd, void* buf, size_t n) {
    static auto real = NextSymbol<ssize_t (*)(int, void*, size_t)>("read");
    const ssize_t got = real(fd, buf, n);
    ReadChange* c = g_readChange.load();
    if (c != nullptr && got > 0 && !c->done.load() && PathOf(fd) == c->path && !c->done.exchange(true)) {
        const int err = errno;
        Apply(*c);
        errno = err;
    }
    return got;
}
}

namespace {

enum class Swap { Fifo, DevZero, OutsideFile, OtherFile, FileToDir, DirToOutside, DirToUsrBin, DirToFifo };

struct RaceCase {
    const char* what;
    Swap swap;
};

// Seconds a single walk of the small tree may take before it counts as hung (generous for
// qemu and the sanitizers).
constexpr unsigned kSecondsPerWalk = 20;
// Files swapped at once: more chances per walk to meet a swap between selection and open.
constexpr int kVictims = 4;

int WalksPerCase() { return UnderEmulator() ? 20 : 100; }

struct RaceTree {
    TempDir base;
    std::string root, outside;
    // Pairs of entries exchanged with each other, over and over.
    std::vector<std::pair<std::string, std::string>> swaps;
    std::map<std::string, std::string> truth;  // relative path -> digest of its real content
    std::map<std::string, uint64_t> sizes;
    // Entries that are in the tree only while swapped in: they may or may not be listed.
    std::set<std::string> optional;
    // An executable that takes a victim's place, by the victim's path: its digest and size.
    std::map<std::string, std::pair<std::string, uint64_t>> other;
    bool dirSwap = false;

    // Whether digest (and size, if known) are those of a file that was at rel.
    bool Describes(const std::string& rel, const std::string& digest, bool hasSize, uint64_t size) const {
        const auto o = other.find(rel);
        return (digest == truth.at(rel) && (!hasSize || size == sizes.at(rel))) ||
               (o != other.end() && digest == o->second.first && (!hasSize || size == o->second.second));
    }

    explicit RaceTree(Swap swap) {
        root = base.Dir("tree");
        for (int i = 0; i < kVictims; ++i)
            base.File("tree/victim_" + std::to_string(i), Repeat("victim" + std::to_string(i), 5000), 0755);
        for (int i = 0; i < 4; ++i) {
            base.File("tree/stable_" + std::to_string(i), Repeat("stable" + std::to_string(i), 100 + 900 * i), 0755);
            base.File("tree/sub/inner_" + std::to_string(i), Repeat("inner" + std::to_string(i), 300 * i), 0755);
        }
        outside = base.Dir("outside");
        base.File("outside/secret", "the outside file's secret content", 0755);
        for (int i = 0; i < 4; ++i) base.File("outside/outdir/alien_" + std::to_string(i), "alien", 0755);
        truth = ReferenceDigests(root);
        for (const auto& t : truth) {
            struct stat st;
            stat((root + "/" + t.first).c_str(), &st);
            sizes[t.first] = static_cast<uint64_t>(st.st_size);
        }
        // Replacements wait in a directory beside the tree, on the same file system.
        const std::string stage = base.Dir("stage");
        dirSwap = swap == Swap::DirToOutside || swap == Swap::DirToUsrBin || swap == Swap::DirToFifo;
        for (int i = 0; i < (dirSwap ? 1 : kVictims); ++i) {
            const std::string x = stage + "/x" + std::to_string(i);
            switch (swap) {
                case Swap::Fifo:
                    mkfifo(x.c_str(), 0755);
                    break;
                case Swap::DevZero:
                    symlink("/dev/zero", x.c_str());
                    break;
                case Swap::OutsideFile:
                    symlink((outside + "/secret").c_str(), x.c_str());
                    break;
                case Swap::OtherFile: {
                    // Opened in its place, it is the tree's file by that name: listed as itself.
                    const std::string content = Repeat("other" + std::to_string(i), 7000);
                    base.File("stage/x" + std::to_string(i), content, 0755);
                    other["victim_" + std::to_string(i)] = {ReferenceDigestOf(content), content.size()};
                    break;
                }
                case Swap::FileToDir:
                    // A directory that takes a file's place is not walked: the walk has moved on.
                    mkdir(x.c_str(), 0755);
                    base.File("stage/x" + std::to_string(i) + "/alien", "alien", 0755);
                    // Met as a directory, it is one of the tree's, and walked.
                    optional.insert("victim_" + std::to_string(i) + "/alien");
                    truth["victim_" + std::to_string(i) + "/alien"] = ReferenceDigestOf("alien");
                    sizes["victim_" + std::to_string(i) + "/alien"] = 5;
                    break;
                case Swap::DirToOutside:
                    symlink((outside + "/outdir").c_str(), x.c_str());
                    break;
                case Swap::DirToFifo:
                    mkfifo(x.c_str(), 0755);
                    break;
                case Swap::DirToUsrBin:
                    symlink("/usr/bin", x.c_str());
                    break;
            }
            swaps.emplace_back(x, root + (dirSwap ? "/sub" : "/victim_" + std::to_string(i)));
        }
    }
};

// What the walks saw, to show that the race was met (not asserted: the timing is the host's).
struct Seen {
    int walks = 0, victimRight = 0, victimWithoutDigest = 0, victimAbsent = 0, subAbsent = 0, warnings = 0;
};

class Checker {
public:
    Checker(const RaceTree& t, Seen& seen) : t_(t), seen_(seen) {}
    std::string faults;

    // One record of the walk, by its path relative to the root.
    void Record(const std::string& rel, const std::string& digest, bool hasSize, uint64_t size) {
        if (!listed_.insert(rel).second) Fault("listed twice: " + rel);
        const auto it = t_.truth.find(rel);
        if (it == t_.truth.end()) return Fault("a record of something not in the tree: " + rel);
        if (!digest.empty() && !t_.Describes(rel, digest, hasSize, size))
            Fault("a digest and size of no file that was " + rel + ": " + digest + " " + std::to_string(size));
        if (IsVictim(rel)) ++(digest.empty() ? seen_.victimWithoutDigest : seen_.victimRight);
        if (rel.compare(0, 6, "stable") == 0 && digest.empty()) Fault("an untouched file lost its digest: " + rel);
        if (rel.compare(0, 4, "sub/") == 0 && !t_.dirSwap && digest.empty())
            Fault("an untouched file lost its digest: " + rel);
    }
    // A progress or warning line names a path: it must lie in the tree.
    void Named(const std::string& full, const char* what) {
        const std::string head = t_.root + "/";
        if (full.compare(0, head.size(), head) != 0) return Fault(std::string(what) + " outside the tree: " + full);
        const std::string rel = full.substr(head.size());
        if (t_.truth.count(rel) == 0 && rel != "sub") Fault(std::string(what) + " names " + full);
    }
    // incomplete: the result that says some record failed (1 for the table, -1 for the stream).
    void Done(int rc, int incomplete) {
        ++seen_.walks;
        if (rc != 0 && rc != incomplete) Fault("result " + std::to_string(rc));
        size_t sub = 0;
        for (const auto& t : t_.truth) {
            if (t_.optional.count(t.first) != 0) continue;
            if (t.first.compare(0, 4, "sub/") == 0) {
                sub += listed_.count(t.first);
            } else if (listed_.count(t.first) == 0) {
                if (IsVictim(t.first) && !t_.dirSwap)
                    ++seen_.victimAbsent;  // it was the FIFO or a link when the walk met it
                else
                    Fault("an untouched file is missing: " + t.first);
            }
        }
        // Entered, the directory is read through its descriptor: all of it or none.
        if (sub != 0 && sub != 4) Fault("part of sub listed: " + std::to_string(sub));
        if (sub == 0) {
            if (!t_.dirSwap) Fault("sub missing");
            ++seen_.subAbsent;
        }
        listed_.clear();
    }

private:
    static bool IsVictim(const std::string& rel) {
        return rel.compare(0, 7, "victim_") == 0 && rel.find('/') == std::string::npos;
    }
    void Fault(const std::string& f) {
        if (faults.size() < 4000) faults += f + "\n";
    }
    const RaceTree& t_;
    Seen& seen_;
    std::set<std::string> listed_;
};

// What a listing said of the swapped entries: whether each record of one has a digest, and
// each warning as "<path below the root>: <reason>".
struct Verdict {
    std::map<std::string, std::string> digestOf;
    std::vector<std::string> warnings;
    void Record(const std::string& rel, const std::string& digest) {
        if (rel.compare(0, 7, "victim_") == 0 || rel.compare(0, 4, "sub/") == 0) digestOf[rel] = digest;
    }
    void Warning(const std::string& root, const std::string& prefix, const std::string& text) {
        const std::string head = prefix + root + "/";
        warnings.push_back(text.compare(0, head.size(), head) == 0 ? text.substr(head.size()) : "unexpected: " + text);
    }
};

// incomplete: the result that says some record failed. An executable swapped as it was opened
// has a record without digest and the warning that it changed, or (met as what took its place
// before it was selected) no record and no warning, or the record of the executable that took
// its place; a directory swapped as it was entered has none of its records and the warning
// that it was replaced. The rest is listed whole.
std::string Judge(const RaceTree& t, const Verdict& v, int rc, int incomplete) {
    std::string faults;
    std::vector<std::string> warnings = v.warnings;
    bool failed = false;
    const auto take = [&](const std::string& w) {
        const auto it = std::find(warnings.begin(), warnings.end(), w);
        if (it == warnings.end()) return false;
        warnings.erase(it);
        return true;
    };
    for (int i = 0; i < kVictims; ++i) {
        const std::string name = "victim_" + std::to_string(i);
        const auto it = v.digestOf.find(name);
        if (t.dirSwap) {
            if (it == v.digestOf.end() || it->second.empty()) faults += name + " untouched but not listed whole\n";
        } else if (it != v.digestOf.end() && it->second.empty()) {
            failed = true;
            if (!take(name + ": changed during walk")) faults += name + " has no warning that it changed\n";
        } else if (it != v.digestOf.end() && (t.other.count(name) == 0 || it->second != t.other.at(name).first)) {
            faults += name + " has a digest of no file that took its place\n";
        }
    }
    if (t.dirSwap) {
        failed = true;
        for (const auto& r : v.digestOf)
            if (r.first.compare(0, 4, "sub/") == 0) faults += "listed from the swapped directory: " + r.first + "\n";
        if (!take("sub: replaced during walk")) faults += "no warning that sub was replaced\n";
    }
    for (const std::string& w : warnings) faults += "warning " + w + "\n";
    if (rc != (failed ? incomplete : 0)) faults += "result " + std::to_string(rc) + "\n";
    return faults;
}

int CheckTable(const RaceTree& t, bool withLog, Checker& c, Seen& seen, Verdict* verdict = nullptr) {
    const TableRun run = RunTable(W(t.root), withLog);
    if (!run.decoded) c.faults += "listing does not decode: " + run.decodeError + "\n";
    for (const NMovraRecord& r : run.records) {
        const std::string dir = w2utf8(r.dir);
        c.Record((dir == "." ? "" : dir.substr(2) + "/") + w2utf8(r.name), r.digest, false, 0);
        if (verdict != nullptr) verdict->Record((dir == "." ? "" : dir.substr(2) + "/") + w2utf8(r.name), r.digest);
    }
    for (const LoggedMsg& m : run.msgs) {
        const std::string text = w2utf8(m.text);
        if (m.level == NLogLevel::v0) {
            // digest, size in 12 columns, permissions, two spaces, path
            const std::string digest = text.substr(0, 64);
            const uint64_t size = std::stoull(text.substr(65, 12));
            const std::string full = text.substr(65 + 12 + 1 + 9 + 2);
            c.Named(full, "a progress line");
            const std::string rel = full.substr(std::min(full.size(), t.root.size() + 1));
            if (t.truth.count(rel) != 0 && !t.Describes(rel, digest, true, size))
                c.faults += "progress line does not describe the file: " + text + "\n";
        } else {
            ++seen.warnings;
            if (verdict != nullptr) verdict->Warning(t.root, "Skipped ", text);
            const size_t colon = text.rfind(": ");
            c.Named(text.substr(8, colon == std::string::npos ? std::string::npos : colon - 8), "a warning");
        }
    }
    c.Done(run.rc, 1);
    return run.rc;
}

int CheckStream(const RaceTree& t, Checker& c, Seen& seen, Verdict* verdict = nullptr) {
    NMovraStreamOptions o = DefaultOptions();
    o.threads = 2;
    const StreamRun run = RunStream(t.root, o);
    for (const std::string& f : run.faults) c.faults += f + "\n";
    for (const StreamRecord& r : run.records) {
        c.Record(r.path, r.digest, true, r.size);
        if (verdict != nullptr) verdict->Record(r.path, r.digest);
    }
    for (const StreamWarning& w : run.warnings) {
        ++seen.warnings;
        if (verdict != nullptr) verdict->Warning(t.root, "", w.path + ": " + w.text);
        c.Named(w.path, "a warning");
    }
    c.Done(run.rc, NMOVRA_STREAM_INCOMPLETE);
    return run.rc;
}

// Exchanges the pairs of entries over and over, on a thread of its own.
long SwapAll(const RaceTree& t) {
    long swaps = 0;
    for (const auto& p : t.swaps)
        if (renameat2(AT_FDCWD, p.first.c_str(), AT_FDCWD, p.second.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    return swaps;
}

const auto kRaceCases = ::testing::Values(RaceCase{"executable becomes a FIFO", Swap::Fifo},
                                          RaceCase{"executable becomes a link to /dev/zero", Swap::DevZero},
                                          RaceCase{"executable becomes a link outside", Swap::OutsideFile},
                                          RaceCase{"executable becomes another executable", Swap::OtherFile},
                                          RaceCase{"executable becomes a directory", Swap::FileToDir},
                                          RaceCase{"directory becomes a link outside", Swap::DirToOutside},
                                          RaceCase{"directory becomes a link to /usr/bin", Swap::DirToUsrBin},
                                          RaceCase{"directory becomes a FIFO", Swap::DirToFifo});

class Races : public ::testing::TestWithParam<RaceCase> {};

TEST_P(Races, NoHangNoOutsideContentEveryRecordRightOrWithoutDigest) {
    const RaceTree tree(GetParam().swap);
    const int walks = WalksPerCase();
    const ChildOutcome run = InChild([&] {
        Seen seen;
        Checker check(tree, seen);
        BackgroundLoop racer([&tree] { return SwapAll(tree); });
        for (int i = 0; i < walks && check.faults.empty(); ++i) {
            alarm(kSecondsPerWalk);  // a walk that hangs ends the child with SIGALRM
            try {
                switch (i % 3) {
                    case 0:
                        CheckTable(tree, false, check, seen);
                        break;
                    case 1:
                        CheckTable(tree, true, check, seen);
                        break;
                    default:
                        CheckStream(tree, check, seen);
                }
            } catch (const std::exception& e) {
                check.faults += std::string("an exception left the listing: ") + e.what() + "\n";
            }
            alarm(0);
        }
        const long swaps = racer.Stop();
        std::ostringstream out;
        out << (check.faults.empty() ? "ok" : check.faults) << " | walks " << seen.walks << ", swaps " << swaps
            << ", victims right " << seen.victimRight << ", without digest " << seen.victimWithoutDigest << ", absent "
            << seen.victimAbsent << ", sub absent " << seen.subAbsent << ", warnings " << seen.warnings;
        return out.str();
    });
    EXPECT_EQ(run.result.substr(0, 5), "ok | ")
        << run.result << (run.result.find("status 14") != std::string::npos ? " (a walk hung: SIGALRM)" : "");
    std::printf("[ %s ] %s\n", GetParam().what, run.result.c_str());
}

INSTANTIATE_TEST_SUITE_P(Swaps, Races, kRaceCases,
                         [](const ::testing::TestParamInfo<RaceCase>& i) { return std::to_string(i.index); });

// ---- Each swap at the moment the walk opens the entry ------------------------------

// Arms the tree's exchanges for one listing, each made at the first open of its entry; Disarm
// puts the entries back and says how many were made.
class SwapAtOpen {
public:
    explicit SwapAtOpen(const RaceTree& t) : swaps_(t.swaps.size()) {
        for (size_t i = 0; i < t.swaps.size(); ++i) {
            swaps_[i].from = t.swaps[i].first;
            swaps_[i].to = t.swaps[i].second;
            swaps_[i].name = BaseName(swaps_[i].to.c_str());
        }
        g_openSwaps = &swaps_;
    }
    ~SwapAtOpen() { Disarm(); }
    size_t Disarm() {
        g_openSwaps = nullptr;
        size_t made = 0;
        for (OpenSwap& s : swaps_)
            if (s.done.exchange(false)) {
                ++made;
                EXPECT_EQ(renameat2(AT_FDCWD, s.from.c_str(), AT_FDCWD, s.to.c_str(), RENAME_EXCHANGE), 0);
            }
        return made;
    }

private:
    std::vector<OpenSwap> swaps_;
};

class RacesAtOpen : public ::testing::TestWithParam<RaceCase> {};

TEST_P(RacesAtOpen, TheRecordOfTheSwappedEntrySaysSoAndCarriesNothingOfWhatTookItsPlace) {
    const RaceTree tree(GetParam().swap);
    for (bool stream : {false, true}) {
        Seen seen;
        Checker check(tree, seen);
        Verdict verdict;
        SwapAtOpen armed(tree);
        const int rc =
            stream ? CheckStream(tree, check, seen, &verdict) : CheckTable(tree, true, check, seen, &verdict);
        const char* face = stream ? "stream" : "table";
        EXPECT_EQ(armed.Disarm(), tree.swaps.size()) << face << ": each entry swapped as it was opened";
        EXPECT_EQ(check.faults, "") << face;
        EXPECT_EQ(Judge(tree, verdict, rc, stream ? NMOVRA_STREAM_INCOMPLETE : 1), "") << face;
    }
}

INSTANTIATE_TEST_SUITE_P(Swaps, RacesAtOpen, kRaceCases,
                         [](const ::testing::TestParamInfo<RaceCase>& i) { return std::to_string(i.index); });

// ---- A file that changes while it is read ----------------------------------------

struct ChangeCase {
    const char* what;
    Change change;
    size_t size;  // of the file before the change
};
class ChangedWhileRead : public ::testing::TestWithParam<ChangeCase> {};

// Arms the change for one listing; Disarm says whether it was made.
class ChangeAtRead {
public:
    ChangeAtRead(const std::string& path, Change change, std::string other) {
        change_.path = path;
        change_.change = change;
        change_.other = std::move(other);
        g_readChange = &change_;
    }
    ~ChangeAtRead() { Disarm(); }
    bool Disarm() {
        g_readChange = nullptr;
        return change_.done;
    }

private:
    ReadChange change_;
};

// The file changes after its first read: the record has no digest (neither of the content
// before nor of a mix), the warning says "changed while read", and the result says a record
// failed. Both faces, a file read in a few chunks and one large enough to be read ahead.
TEST_P(ChangedWhileRead, TheRecordHasNoDigestAndTheWarningSaysSo) {
    const ChangeCase& c = GetParam();
    const std::string before = Repeat("before-", c.size);
    const std::string after = Repeat("AFTER!!", c.change == Change::Grow ? 4096 : c.size);
    for (bool stream : {false, true}) {
        const char* face = stream ? "stream" : "table";
        TempDir base;
        const std::string root = base.Dir("r");
        const std::string file = base.File("r/big", before, 0755);
        // An mtime well in the past: a write in place is seen in it, however coarse the clock.
        const struct timespec old[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), old, 0), 0);
        ChangeAtRead armed(file, c.change, after);
        if (stream) {
            NMovraStreamOptions o = DefaultOptions();
            o.threads = 2;
            const StreamRun s = RunStream(root, o);
            EXPECT_TRUE(armed.Disarm()) << face << ": changed after the first read";
            EXPECT_TRUE(s.faults.empty()) << s.faults[0];
            EXPECT_EQ(s.rc, NMOVRA_STREAM_INCOMPLETE);
            ASSERT_EQ(s.records.size(), 1u);
            EXPECT_EQ(s.records[0].digest, "");
            EXPECT_EQ(s.records[0].err, EAGAIN);
            ASSERT_EQ(s.warnings.size(), 1u);
            EXPECT_EQ(s.warnings[0].path, file);
            EXPECT_EQ(s.warnings[0].err, EAGAIN);
            EXPECT_EQ(s.warnings[0].text, "changed while read");
        } else {
            const TableRun t = RunTable(W(root), true);
            EXPECT_TRUE(armed.Disarm()) << face << ": changed after the first read";
            EXPECT_EQ(t.rc, 1);
            ASSERT_EQ(t.records.size(), 1u);
            EXPECT_EQ(t.records[0].digest, "");
            EXPECT_EQ(t.Texts(NLogLevel::v0).size(), 0u) << "no progress line for a file without digest";
            const std::vector<std::wstring> warnings = t.Texts(NLogLevel::wrng);
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_EQ(w2utf8(warnings[0]), "Skipped " + file + ": changed while read");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Changes, ChangedWhileRead,
                         ::testing::Values(ChangeCase{"truncated to 0", Change::Truncate, 100000},
                                           ChangeCase{"grown", Change::Grow, 100000},
                                           ChangeCase{"rewritten in place", Change::RewriteInPlace, 100000},
                                           ChangeCase{"large, truncated to 0", Change::Truncate, 9u << 20},
                                           ChangeCase{"large, grown", Change::Grow, 9u << 20},
                                           ChangeCase{"large, rewritten in place", Change::RewriteInPlace, 9u << 20}),
                         [](const ::testing::TestParamInfo<ChangeCase>& i) { return std::to_string(i.index); });

// A pseudo-file reports size 0 and has content: no digest, and the same warning.
TEST(ChangedWhileRead, APseudoFileThatReportsSizeZeroHasNoDigest) {
    NMovraStreamOptions o = DefaultOptions();
    o.threads = 2;
    o.select = NMOVRA_SELECT_REGULAR;
    const StreamRun run = RunStream("/proc/sys/kernel/random", o);
    EXPECT_NE(run.rc, 0);
    ASSERT_FALSE(run.records.empty());
    for (const StreamRecord& r : run.records) EXPECT_EQ(r.digest, "") << r.path;
    ASSERT_EQ(run.warnings.size(), run.records.size());
    for (const StreamWarning& w : run.warnings) EXPECT_EQ(w.text, "changed while read") << w.path;
}

}  // namespace
