// A second thread swaps entries of the tree while it is listed: a listed executable becomes a
// FIFO, a link to /dev/zero or a link to a readable file outside the tree; a subdirectory
// becomes a link to a directory outside it. No walk may hang, and no record or line may carry
// anything from outside the tree: every record is right or has no digest.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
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

}  // namespace
