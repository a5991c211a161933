// A second thread swaps entries of the tree while it is listed: a listed executable becomes a
// FIFO, a link to /dev/zero or a link to a readable file outside the tree; a subdirectory
// becomes a link to a directory outside it. No walk may hang, and no record or line may carry
// anything from outside the tree: every record is right or has no digest. A writer changes a
// file while it is read: its record has the digest of what it held, or none.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ListingRuns.h"
#include "NFL.h"
#include "TestSupport.h"

using namespace movratest;

namespace {

enum class Swap { Fifo, DevZero, OutsideFile, FileToDir, DirToOutside, DirToUsrBin, DirToFifo };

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
    bool dirSwap = false;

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
        if (!digest.empty() && digest != it->second) Fault("wrong digest for " + rel + ": " + digest);
        if (!digest.empty() && hasSize && size != t_.sizes.at(rel)) Fault("wrong size for " + rel);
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

void CheckTable(const RaceTree& t, bool withLog, Checker& c, Seen& seen) {
    const TableRun run = RunTable(W(t.root), withLog);
    if (!run.decoded) c.faults += "listing does not decode: " + run.decodeError + "\n";
    for (const NMovraRecord& r : run.records) {
        const std::string dir = w2utf8(r.dir);
        c.Record((dir == "." ? "" : dir.substr(2) + "/") + w2utf8(r.name), r.digest, false, 0);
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
            if (t.truth.count(rel) != 0 && (digest != t.truth.at(rel) || size != t.sizes.at(rel)))
                c.faults += "progress line does not describe the file: " + text + "\n";
        } else {
            ++seen.warnings;
            const size_t colon = text.rfind(": ");
            c.Named(text.substr(8, colon == std::string::npos ? std::string::npos : colon - 8), "a warning");
        }
    }
    c.Done(run.rc, 1);
}

void CheckStream(const RaceTree& t, Checker& c, Seen& seen) {
    NMovraStreamOptions o = DefaultOptions();
    o.threads = 2;
    const StreamRun run = RunStream(t.root, o);
    for (const std::string& f : run.faults) c.faults += f + "\n";
    for (const StreamRecord& r : run.records) c.Record(r.path, r.digest, true, r.size);
    for (const StreamWarning& w : run.warnings) {
        ++seen.warnings;
        c.Named(w.path, "a warning");
    }
    c.Done(run.rc, NMOVRA_STREAM_INCOMPLETE);
}

// Exchanges the two entries over and over until stopped, on a thread of its own.
class Racer {
public:
    explicit Racer(const RaceTree& t)
        : thread_([this, &t] {
              while (!stop_.load(std::memory_order_relaxed))
                  for (const auto& p : t.swaps)
                      if (renameat2(AT_FDCWD, p.first.c_str(), AT_FDCWD, p.second.c_str(), RENAME_EXCHANGE) == 0)
                          ++swaps_;
          }) {}
    ~Racer() { Stop(); }
    long Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return swaps_;
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<long> swaps_{0};
    std::thread thread_;
};

class Races : public ::testing::TestWithParam<RaceCase> {};

TEST_P(Races, NoHangNoOutsideContentEveryRecordRightOrWithoutDigest) {
    const RaceTree tree(GetParam().swap);
    const int walks = WalksPerCase();
    const ChildOutcome run = InChild([&] {
        Seen seen;
        Checker check(tree, seen);
        Racer racer(tree);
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

INSTANTIATE_TEST_SUITE_P(Swaps, Races,
                         ::testing::Values(RaceCase{"executable becomes a FIFO", Swap::Fifo},
                                           RaceCase{"executable becomes a link to /dev/zero", Swap::DevZero},
                                           RaceCase{"executable becomes a link outside", Swap::OutsideFile},
                                           RaceCase{"executable becomes a directory", Swap::FileToDir},
                                           RaceCase{"directory becomes a link outside", Swap::DirToOutside},
                                           RaceCase{"directory becomes a link to /usr/bin", Swap::DirToUsrBin},
                                           RaceCase{"directory becomes a FIFO", Swap::DirToFifo}),
                         [](const ::testing::TestParamInfo<RaceCase>& i) { return std::to_string(i.index); });

// ---- A file that changes while it is read ----------------------------------------

enum class Change { Truncate, Grow, RewriteInPlace };

// The position of the descriptor some other thread of this process has open on path, or -1.
long long ReaderPosition(const std::string& path, int own) {
    long long pos = -1;
    DIR* d = opendir("/proc/self/fd");
    while (const struct dirent* e = d != nullptr ? readdir(d) : nullptr) {
        if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
        char target[4096];
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof target);
        if (n <= 0 || std::string(target, static_cast<size_t>(n)) != path) continue;
        std::ifstream info(std::string("/proc/self/fdinfo/") + e->d_name);
        std::string key;
        long long value = 0;
        while (info >> key >> value)
            if (key == "pos:") pos = value;
    }
    if (d != nullptr) closedir(d);
    return pos;
}

// Changes the file once, as soon as a reader of it is a little way in (or gives up when the
// listing ends first).
class Writer {
public:
    Writer(const std::string& path, Change change, const std::string& other)
        : thread_([this, path, change, &other] {
              const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
              while (!stop_) {
                  const long long pos = ReaderPosition(path, fd);
                  if (pos >= (1 << 20)) {
                      switch (change) {
                          case Change::Truncate:
                              changed_ = ftruncate(fd, 0) == 0;
                              break;
                          case Change::Grow:
                              changed_ = pwrite(fd, other.data(), other.size(), lseek(fd, 0, SEEK_END)) > 0;
                              break;
                          case Change::RewriteInPlace:
                              changed_ = pwrite(fd, other.data(), other.size(), 0) > 0;
                              break;
                      }
                      break;
                  }
                  usleep(100);
              }
              close(fd);
          }) {}
    ~Writer() { Stop(); }
    bool Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return changed_;
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<bool> changed_{false};
    std::thread thread_;
};

struct ChangeCase {
    const char* what;
    Change change;
};
class ChangedWhileRead : public ::testing::TestWithParam<ChangeCase> {};

// The record of the changed file has the digest of its content before the change, from a read
// that ended before it, or no digest with the warning "changed while read"; never a digest of
// content the file never held (an old size with part of the new bytes).
TEST_P(ChangedWhileRead, TheRecordHasTheDigestOfAStateTheFileHadOrNone) {
    const size_t size = UnderEmulator() ? (16u << 20) : (32u << 20);
    const std::string before = Repeat("before-", size);
    const std::string after = Repeat("AFTER!!", GetParam().change == Change::Grow ? (1u << 20) : size);
    const std::string digestBefore = ReferenceDigestOf(before);
    int changedSeen = 0, writes = 0;
    for (int run = 0; run < 2; ++run) {
        TempDir base;
        const std::string root = base.Dir("r");
        const std::string file = base.File("r/big", before, 0755);
        // An mtime well in the past: any write is seen in it, however coarse the clock.
        const struct timespec old[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), old, 0), 0);
        const bool stream = run % 2 == 1;
        Writer writer(file, GetParam().change, after);
        std::string digest, warning;
        int rc = 0;
        uint64_t recordSize = 0;
        if (stream) {
            NMovraStreamOptions o = DefaultOptions();
            o.threads = 2;
            const StreamRun s = RunStream(root, o);
            EXPECT_TRUE(s.faults.empty()) << s.faults[0];
            ASSERT_EQ(s.records.size(), 1u);
            digest = s.records[0].digest;
            recordSize = s.records[0].size;
            if (!s.warnings.empty()) warning = s.warnings[0].text;
            rc = s.rc;
        } else {
            const TableRun t = RunTable(W(root), true);
            ASSERT_EQ(t.records.size(), 1u);
            digest = t.records[0].digest;
            recordSize = size;
            for (const std::wstring& w : t.Texts(NLogLevel::wrng)) warning = w2utf8(w);
            rc = t.rc;
        }
        writes += writer.Stop();
        const std::string where = std::string(stream ? "stream" : "table") + ", run " + std::to_string(run);
        if (digest.empty()) {
            ++changedSeen;
            EXPECT_NE(warning.find("changed while read"), std::string::npos) << where << ": " << warning;
            EXPECT_NE(rc, 0) << where;
        } else {
            EXPECT_EQ(digest, digestBefore) << where << ": a digest of content the file never held";
            EXPECT_EQ(recordSize, before.size()) << where;
            EXPECT_EQ(rc, 0) << where;
        }
    }
    std::printf("[ %s ] changed during %d of 2 reads, seen as changed in %d\n", GetParam().what, writes, changedSeen);
}

INSTANTIATE_TEST_SUITE_P(Changes, ChangedWhileRead,
                         ::testing::Values(ChangeCase{"truncated to 0", Change::Truncate},
                                           ChangeCase{"grown", Change::Grow},
                                           ChangeCase{"rewritten in place", Change::RewriteInPlace}),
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
