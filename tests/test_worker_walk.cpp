// Workers that read the directories themselves: every record and every warning of a hostile
// tree comes out exactly as the calling thread's own walk gives it (one worker), in the same
// places; the host's descriptor table never holds a directory the workers walk; and a
// directory exchanged with another while it is listed never mixes the files of the two.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <grp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ListingRuns.h"
#include "TestSupport.h"

using namespace movratest;

namespace {

// Everything the callbacks said, in the order they said it.
struct Log {
    // Records and warnings share one list, so a warning that moves past a record counts as a
    // difference.
    std::vector<std::string> lines;
    int rc = -1;
};

// Turns a record into one tab-separated line that starts with R and the path; Has and
// LongestRecordPath rely on that layout. Strings are built from pointer and length, so odd bytes
// in a name go in unchanged.
int LogRecord(const NMovraStreamRecord* r, void* user) {
    std::string l = "R";
    for (const auto& s :
         {std::string(r->path, r->pathLen), std::string(r->dir, r->dirLen), std::string(r->name, r->nameLen),
          std::string(r->digest, r->digestLen),
          r->isLink ? std::string(r->linkTarget, r->linkTargetLen) : std::string("-"),
          r->capability == nullptr ? std::string()
                                   : std::string(reinterpret_cast<const char*>(r->capability), r->capabilityLen)})
        l += "\t" + s;
    for (const unsigned long long v :
         {static_cast<unsigned long long>(r->error), static_cast<unsigned long long>(r->engineCode),
          static_cast<unsigned long long>(r->size), static_cast<unsigned long long>(r->mode),
          static_cast<unsigned long long>(r->uid), static_cast<unsigned long long>(r->dev),
          static_cast<unsigned long long>(r->ino), static_cast<unsigned long long>(r->nlink),
          static_cast<unsigned long long>(r->mtimeNs), static_cast<unsigned long long>(r->ctimeNs)})
        l += "\t" + std::to_string(v);
    static_cast<Log*>(user)->lines.push_back(l);
    return 0;
}

void LogWarning(const char* path, size_t pathLen, int err, const char* text, void* user) {
    static_cast<Log*>(user)->lines.push_back("W\t" + std::string(path, pathLen) + "\t" + std::to_string(err) + "\t" +
                                             text);
}

// One listing with the given number of workers; 1 gives the reference the others are compared
// with. The options come by value, so setting threads leaves the caller's copy alone.
Log Walk(const std::string& root, NMovraStreamOptions o, uint32_t threads) {
    Log log;
    o.threads = threads;
    NMovraStreamCallbacks cb{};
    cb.cbSize = sizeof cb;
    cb.record = &LogRecord;
    cb.warning = &LogWarning;
    cb.user = &log;
    log.rc = StreamEntry()(root.c_str(), HASH_ID_SHA256, &o, &cb);
    return log;
}

// Bytes a reader can take in: what is not printable as \xNN.
std::string Shown(const std::string& s) {
    std::string out;
    for (const unsigned char c : s) {
        char buf[8];
        // The backslash is escaped as well, so a name with a real newline and one with the four
        // characters \x0a come out different.
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out;
}

// "" when both logs agree, else where they part.
std::string Difference(const Log& want, const Log& got) {
    if (want.rc != got.rc) return "result " + std::to_string(got.rc) + ", not " + std::to_string(want.rc);
    for (size_t i = 0; i < std::max(want.lines.size(), got.lines.size()); ++i) {
        const std::string w = i < want.lines.size() ? want.lines[i] : "(end)";
        const std::string g = i < got.lines.size() ? got.lines[i] : "(end)";
        if (w != g) return "line " + std::to_string(i) + ": " + Shown(g) + "\n  instead of " + Shown(w);
    }
    return "";
}

// Creates dir/name/name/... levels deep below dir, through descriptors (the paths pass
// PATH_MAX), with an executable at every third level.
void BuildDeep(const std::string& dir, const std::string& name, int levels) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int depth = 0; depth < levels; ++depth) {
        ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0) << depth;
        // The child is opened before its parent is closed, and no more than these two stay open,
        // so the depth is not bounded by the descriptor limit.
        const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(next, 0);
        close(fd);
        fd = next;
        if (depth % 3 == 0) {
            const int f = openat(fd, ("x" + std::to_string(depth)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0755);
            ASSERT_GE(f, 0);
            ASSERT_EQ(write(f, name.data(), static_cast<size_t>(depth) % name.size()),
                      static_cast<ssize_t>(static_cast<size_t>(depth) % name.size()));
            close(f);
        }
    }
    close(fd);
}

// Names a file system allows and a careless lister trips over.
const char* const kOddNames[] = {"new\nline", "back\\slash", "bad\xff\xfe-utf8", "sp ace", "*star?", "-dash", "tab\t"};

// Built before any privilege is dropped, so the modes set here take effect once the child has
// become nobody. base stands before root because root's initialiser uses it.
struct HostileTree {
    TempDir base;
    std::string root = base.Dir("tree");
    HostileTree() {
        for (const char* n : kOddNames) {
            base.File(std::string("tree/") + n, n, 0755);
            base.File(std::string("tree/dir ") + n + "/inner", n, 0755);
        }
        base.File("tree/empty", "", 0755);
        base.File("tree/large", Repeat("large", 5 << 20), 0755);
        base.File("tree/plain.txt", "not executable", 0644);
        // Execute without read for others: the mode selects it, but nobody cannot open it, so the
        // failure itself must come out the same for any number of workers.
        base.File("tree/sealed", "executable, unreadable for nobody", 0711);
        base.File("tree/keep.skip", "excluded by pattern", 0755);
        base.Symlink("tree/ln-file", "empty");
        base.Symlink("tree/ln-dir", "many");
        base.Symlink("tree/ln-none", "nowhere");
        // Its execute bits would select it if the type were not checked, and a blocking open for
        // reading would wait for a writer. EXPECT, since ASSERT cannot be used in a constructor.
        EXPECT_EQ(mkfifo((root + "/fifo").c_str(), 0755), 0);
        // Runs of files with subdirectories among them, in the file system's own order.
        for (int i = 0; i < 300; ++i) base.File("tree/many/f" + std::to_string(i), std::to_string(i), 0755);
        for (int i = 0; i < 5; ++i) base.File("tree/many/s" + std::to_string(i) + "/g", std::to_string(i), 0755);
        // Filled before the mode is set. As nobody the directory cannot be opened at all, so the
        // listing has a warning with EACCES for it and nothing of hidden.
        base.File("tree/locked/hidden", "h", 0755);
        chmod((root + "/locked").c_str(), 0700);
        // Names readable, entries not: every file and directory in it fails on its own.
        base.File("tree/noentry/f", "f", 0755);
        base.File("tree/noentry/sub/g", "g", 0755);
        chmod((root + "/noentry").c_str(), 0644);
        base.File("tree/loop/a/f", "in the loop", 0755);
        base.Dir("tree/loop/a/b/again");
        base.Dir("tree/mnt");
        // 30 levels of 201 bytes are 6,030, past the 4,096 of PATH_MAX; the last executable, x27,
        // stands 28 levels down.
        BuildDeep(base.Dir("tree/deep"), std::string(200, 'd'), 30);
    }
};

struct OptionCase {
    const char* what;
    int32_t select, recordLinks, oneFileSystem;
    std::vector<const char*> excludes;
};

const OptionCase kOptionCases[] = {
    {"executables", NMOVRA_SELECT_EXECUTABLES, 0, 0, {}},
    {"every regular file, links, excludes", NMOVRA_SELECT_REGULAR, 1, 0, {"*.skip", "many/s3", "deep/*/x1?"}},
    {"one file system", NMOVRA_SELECT_EXECUTABLES, 1, 1, {}},
};

// A plain substring search, so callers close a path with its tab: mnt/m1 and a tab does not match
// mnt/m10.
bool Has(const Log& log, const std::string& part) {
    for (const std::string& l : log.lines)
        if (l.find(part) != std::string::npos) return true;
    return false;
}

// The path starts at offset 2, after R and a tab, and ends at the next tab. A path that holds a
// tab itself counts short, which does not matter to the deep ones.
size_t LongestRecordPath(const Log& log) {
    size_t most = 0;
    for (const std::string& l : log.lines)
        if (l[0] == 'R') most = std::max(most, l.find('\t', 2) - 2);
    return most;
}

// The mounts and the change of user cannot be undone, so they happen in a child, which hands back
// "same", a reason to skip, or the differences as text. For each option set a walk with one worker
// is the reference; it is first checked for the hard cases, then compared with the walks of 2, 3
// and 8 workers.
TEST(WorkerWalk, EveryRecordAndWarningAsTheCallingThreadsOwnWalkGivesThem) {
    const HostileTree t;
    const ChildOutcome run = InChild([&]() -> std::string {
        // A tmpfs below the root (another device), and a directory mounted below itself.
        const std::string why = MountTmpfsPrivately(t.root + "/mnt");
        if (!why.empty()) return "skip: " + why;
        for (int i = 0; i < 70; ++i) t.base.File("tree/mnt/m" + std::to_string(i), std::to_string(i), 0755);
        if (mount((t.root + "/loop/a").c_str(), (t.root + "/loop/a/b/again").c_str(), nullptr, MS_BIND, nullptr) != 0)
            return std::string("skip: cannot bind-mount: ") + std::strerror(errno);
        // Groups and group id go first: after setuid the process no longer has the right to change
        // them. The mounts above need privilege too, so they come before all three.
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            return std::string("skip: cannot drop to nobody: ") + std::strerror(errno);
        std::string out;
        for (const OptionCase& c : kOptionCases) {
            NMovraStreamOptions o = DefaultOptions();
            o.select = c.select;
            o.recordLinks = c.recordLinks;
            o.oneFileSystem = c.oneFileSystem;
            o.excludeCount = static_cast<uint32_t>(c.excludes.size());
            o.excludes = c.excludes.data();
            const Log want = Walk(t.root, o, 1);
            // The reference shows what the workers must get right.
            std::string missing;
            // Without this check, walks that all lost the same things would agree and pass. The
            // tab and the error number tie a match to the end of a path and to its own failure.
            for (const std::string& part :
                 {std::string("\tdirectory loop"), "/locked\t" + std::to_string(EACCES), std::string("noentry/f\t"),
                  "noentry/sub\t" + std::to_string(EACCES), std::string("new\nline\t"), std::string("many/s4/g\t")})
                if (!Has(want, part)) missing += " [" + Shown(part) + "]";
            if (LongestRecordPath(want) <= PATH_MAX) missing += " [a path past PATH_MAX]";
            // True when the option and the listing disagree: the tmpfs file is there though one
            // file system was asked for, or it is absent though it was not.
            if (Has(want, "mnt/m1\t") == (c.oneFileSystem != 0)) missing += " [the tmpfs as the option says]";
            if (!missing.empty()) out += std::string(c.what) + ": the walk lacks" + missing + "\n";
            for (const uint32_t threads : {2u, 3u, 8u}) {
                const std::string diff = Difference(want, Walk(t.root, o, threads));
                if (!diff.empty())
                    out += std::string(c.what) + ", " + std::to_string(threads) + " workers: " + diff + "\n";
            }
        }
        return out.empty() ? "same" : out;
    });
    if (run.result.compare(0, 6, "skip: ") == 0) GTEST_SKIP() << run.result;
    EXPECT_EQ(run.result, "same");
}

// Paths of the host's descriptors that lie below root.
std::string HostDescriptorsBelow(const std::string& root) {
    std::string out;
    DIR* d = opendir("/proc/self/fd");
    while (const struct dirent* e = d != nullptr ? readdir(d) : nullptr) {
        char buf[PATH_MAX];
        const ssize_t n = readlinkat(dirfd(d), e->d_name, buf, sizeof buf);
        if (n <= 0) continue;
        const std::string target(buf, static_cast<size_t>(n));
        // Compared with the slash, so the root itself does not count, nor does a sibling whose
        // name merely begins the same, such as r2 beside r.
        if (target.compare(0, root.size() + 1, root + "/") == 0) out += target + "\n";
    }
    if (d != nullptr) closedir(d);
    return out;
}

struct BelowRoot {
    std::string root;
    std::string seen;
};

// Called as records arrive, while the listing is under way. The first sighting is kept, and after
// it the table is not read again.
void CheckHostTable(void* user) {
    auto* b = static_cast<BelowRoot*>(user);
    if (b->seen.empty()) b->seen = HostDescriptorsBelow(b->root);
}

TEST(WorkerWalk, TheHostsTableHoldsNoDirectoryBelowTheRoot) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "under ThreadSanitizer the workers share the host's table";
#endif
    TempDir base;
    const std::string root = base.Dir("r");
    for (int i = 0; i < 40; ++i) {
        base.File("r/a/b/c/f" + std::to_string(i), std::to_string(i), 0755);
        base.File("r/a/f" + std::to_string(i), std::to_string(i), 0755);
        base.File("r/x/y/z/w/f" + std::to_string(i), std::to_string(i), 0755);
    }
    for (const uint32_t threads : {2u, 6u}) {
        BelowRoot below{root, std::string()};
        StreamRun run;
        run.onRecord = &CheckHostTable;
        run.onRecordUser = &below;
        NMovraStreamOptions o = DefaultOptions();
        o.threads = threads;
        RunStream(root, &o, run);
        EXPECT_EQ(run.rc, 0);
        EXPECT_EQ(run.records.size(), 120u);
        EXPECT_EQ(below.seen, "") << threads << " workers: the calling thread holds directories the workers read";
    }
}

// Exchanges two directories over and over, on a thread of its own.
class Exchanger {
public:
    // The lambda copies both paths: the arguments may be temporaries that are gone before the
    // thread first uses them.
    Exchanger(const std::string& a, const std::string& b)
        : thread_([this, a, b] {
              while (!stop_.load(std::memory_order_relaxed))
                  if (renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) ++swaps_;
          }) {}
    // Destroying a thread that is still joinable ends the program, so a scope left early has to
    // stop it here.
    ~Exchanger() { Stop(); }
    // May be called twice, by the test and then by the destructor; joinable guards the second
    // join. The count is read after the join, so it is final.
    long Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return swaps_;
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<long> swaps_{0};
    // Declared last: members are initialised in this order, and the thread uses stop_ and swaps_
    // as soon as it starts.
    std::thread thread_;
};

// One thread keeps exchanging r/sw/d with stage/d, which lies outside the root, while the tree is
// listed again and again. Both hold the same file names with different contents, so a digest tells
// which directory a record came from. Incomplete listings are accepted for the exchanged part; the
// stable part must be whole and right in each walk.
TEST(WorkerWalk, ADirectoryExchangedWhileListedNeverMixesTheFilesOfBoth) {
    TempDir base;
    const std::string root = base.Dir("r");
    constexpr int kFiles = 200;  // several runs of files, taken by different workers
    std::map<std::string, std::string> truth;
    std::map<std::string, char> version;  // digest -> which directory's file it is
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "f" + std::to_string(i);
        for (const char v : {'A', 'B'}) {
            const std::string content = std::string(1, v) + std::to_string(i);
            base.File(std::string(v == 'A' ? "r/sw/d/" : "stage/d/") + name, content, 0755);
            version[ReferenceDigestOf(content)] = v;
        }
        base.File("r/stable/" + name, "stable" + std::to_string(i), 0755);
        truth["stable/" + name] = ReferenceDigestOf("stable" + std::to_string(i));
    }
    // Names that one side has and the other lacks. Their digests must be known, but they are kept
    // out of the check for mixing below.
    base.File("r/sw/d/only-a/g", "A", 0755);
    base.File("stage/d/only-b/g", "B", 0755);
    version[ReferenceDigestOf("A")] = 'A';
    version[ReferenceDigestOf("B")] = 'B';
    const std::set<std::string> documented = {"changed during walk", "replaced during walk", "changed while read",
                                              "No such file or directory"};
    std::string faults;
    int walks = 0, lost = 0;
    std::map<char, int> seen;
    {
        Exchanger racer(root + "/sw/d", base / "stage/d");
        for (int i = 0; i < (UnderEmulator() ? 10 : 60) && faults.empty(); ++i, ++walks) {
            NMovraStreamOptions o = DefaultOptions();
            o.threads = 4;
            const StreamRun run = RunStream(root, o);
            if (run.rc != 0 && run.rc != NMOVRA_STREAM_INCOMPLETE) faults += "result " + std::to_string(run.rc) + "\n";
            std::set<char> versions;
            std::set<std::string> paths;
            for (const StreamRecord& r : run.records) {
                if (!paths.insert(r.path).second) faults += "listed twice: " + r.path + "\n";
                if (r.path.compare(0, 5, "sw/d/") == 0) {
                    // A record without a digest does not show which directory it came from, so it
                    // is passed over here.
                    if (r.digest.empty()) continue;
                    const auto v = version.find(r.digest);
                    if (v == version.end())
                        faults += "a digest of neither directory: " + r.path + "\n";
                    else if (r.path.find("/only-") == std::string::npos)
                        versions.insert(v->second);
                } else if (truth.count(r.path) == 0 || truth.at(r.path) != r.digest) {
                    faults += "wrong record " + r.path + " " + r.digest + "\n";
                }
            }
            if (versions.size() > 1) faults += "the files of both directories in one listing\n";
            for (const char v : versions) ++seen[v];
            for (const StreamWarning& w : run.warnings) {
                ++lost;
                if (documented.count(w.text) == 0) faults += "warning " + w.path + ": " + w.text + "\n";
                // The 5 is the length of /sw/d: the exchanged directory and what lies below it may
                // give warnings, the stable part may not.
                if (w.path.compare(0, root.size() + 5, root + "/sw/d") != 0) faults += "warning for " + w.path + "\n";
            }
            // The loop over the records judges those that came and would not notice one that did
            // not, so the stable names are looked up one by one.
            for (int k = 0; k < kFiles; ++k)
                if (paths.count("stable/f" + std::to_string(k)) == 0) faults += "stable file missing\n";
        }
        std::printf("[ walks %d, exchanges %ld, listings of A %d, of B %d, warnings %d ]\n", walks, racer.Stop(),
                    seen['A'], seen['B'], lost);
    }
    EXPECT_EQ(faults, "");
}

}  // namespace
