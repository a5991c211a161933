// A sink's stop request and the host thread's cancellation end a listing within a chunk of
// every file in flight, whatever the tree's shape: a 16 TiB sparse executable (hours to read)
// first in a directory, behind 31 small files of its own directory, or in a subdirectory; 1,
// 2, 4 and all threads; workers with a descriptor table of their own and workers the system
// refuses one (seccomp refusing unshare). The first record never waits for a huge file that
// comes after it in walk order. Each run is a child with a watchdog: a call that waits for the
// huge file is killed, and the test says how far it got.
#include <dirent.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BoundedChild.h"
#include "ListingRuns.h"
#include "TestSupport.h"
#include "test_cli_support.h"

using namespace movratest;

namespace {

constexpr double kFirstRecordSeconds = 2;  // a small file's record, whatever follows it
constexpr double kStopSeconds = 3;         // from the start of the call to its return
constexpr double kCancelSeconds = 2;       // from pthread_cancel to the end of the host thread

enum class Shape { kHugeFirstInADirectory, kHugeBehindSmallFilesOfItsDirectory, kHugeInASubdirectory };
enum class Ending { kStop, kCancel };

struct ShapeCase {
    const char* name;
    Shape shape;
    Ending ending;
    bool sharedTable;  // workers refused a descriptor table of their own
    std::vector<uint32_t> threads;
};

void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

std::vector<std::string> ReadOrder(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    while (const struct dirent* e = d != nullptr ? readdir(d) : nullptr)
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    if (d != nullptr) closedir(d);
    return names;
}

// Renames each entry away and back, in order: a file system that reads a directory in the order
// entries were made (tmpfs since Linux 6.6) then reads them in that order, one that reads the
// newest first (older tmpfs) in the reverse one, which a second pass the other way turns round.
bool Arrange(const std::string& dir, const std::vector<std::string>& wanted) {
    for (int pass = 0; pass < 2; ++pass) {
        std::vector<std::string> order = wanted;
        if (pass == 1) std::reverse(order.begin(), order.end());
        for (const std::string& name : order) {
            const std::string from = dir + "/" + name, away = dir + "/.arranging";
            if (rename(from.c_str(), away.c_str()) != 0 || rename(away.c_str(), from.c_str()) != 0) return false;
        }
        if (ReadOrder(dir) == wanted) return true;
    }
    return false;
}

// Builds the shape under root (a private tmpfs: it takes a 16 TiB file). Returns "" or why not.
std::string BuildShape(const TempDir& base, const std::string& root, Shape shape, std::string& firstPath) {
    auto huge = [&](const std::string& rel) -> std::string {
        const std::string path = base.File(rel, "", 0755);
        if (truncate(path.c_str(), off_t{16} << 40) != 0) return std::string("no 16 TiB file: ") + std::strerror(errno);
        return "";
    };
    std::string why;
    switch (shape) {
        case Shape::kHugeFirstInADirectory: {
            base.File("r/a", "a", 0755);
            why = huge("r/d/huge");
            for (int i = 0; i < 3; ++i) base.File("r/d/t" + std::to_string(i), "t" + std::to_string(i), 0755);
            if (why.empty() && (!Arrange(root, {"a", "d"}) || !Arrange(root + "/d", {"huge", "t0", "t1", "t2"})))
                why = "cannot order the directories";
            firstPath = "a";
            break;
        }
        case Shape::kHugeBehindSmallFilesOfItsDirectory: {
            std::vector<std::string> order;
            for (int i = 0; i < 31; ++i) {
                char name[8];
                std::snprintf(name, sizeof name, "s%02d", i);
                base.File(std::string("r/") + name, name, 0755);
                order.push_back(name);
            }
            why = huge("r/huge");
            order.push_back("huge");
            if (why.empty() && !Arrange(root, order)) why = "cannot order the directory";
            firstPath = "s00";
            break;
        }
        case Shape::kHugeInASubdirectory: {
            base.File("r/a", "a", 0755);
            why = huge("r/sub/huge");
            if (why.empty() && !Arrange(root, {"a", "sub"})) why = "cannot order the directory";
            firstPath = "a";
            break;
        }
    }
    return why;
}

using Note = std::function<void(const std::string&)>;

std::string Seconds(double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", s);
    return text;
}

struct Host {
    std::string root;
    NMovraStreamOptions options{};
    const Note* note = nullptr;
    double started = 0;
    double firstRecordAfter = -1;
    std::atomic<bool> sawRecord{false};
    StreamRun run;
};

void NoteFirstRecord(void* user) {
    auto* h = static_cast<Host*>(user);
    if (h->sawRecord.load()) return;
    h->firstRecordAfter = MonotonicSeconds() - h->started;
    // The note's write is a cancellation point: it goes out before the cancel can come.
    int state;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
    (*h->note)("first record after " + Seconds(h->firstRecordAfter));
    pthread_setcancelstate(state, nullptr);
    h->sawRecord = true;
}

void* HostMain(void* arg) {
    auto* h = static_cast<Host*>(arg);
    h->started = MonotonicSeconds();
    RunStream(h->root, &h->options, h->run);
    return nullptr;
}

// One run in this (child) process. Returns "ok" or what went wrong.
std::string RunOnce(const ShapeCase& c, const std::string& root, const std::string& firstPath, uint32_t threads,
                    const Note& note) {
    Host h;
    h.root = root;
    h.options = DefaultOptions();
    h.options.threads = threads;
    h.note = &note;
    h.run.onRecord = NoteFirstRecord;
    h.run.onRecordUser = &h;
    std::string faults;
    if (c.ending == Ending::kStop) {
        h.run.stopAt = 1;
        HostMain(&h);
        const double took = MonotonicSeconds() - h.started;
        if (took > kStopSeconds) faults += "returned after " + Seconds(took) + "; ";
        if (h.run.rc != ECANCELED) faults += "result " + std::to_string(h.run.rc) + ", not ECANCELED; ";
        if (h.run.records.size() != 1) faults += std::to_string(h.run.records.size()) + " records, not 1; ";
    } else {
        pthread_t t;
        if (pthread_create(&t, nullptr, HostMain, &h) != 0) return "pthread_create failed";
        const double waitFrom = MonotonicSeconds();
        while (!h.sawRecord && MonotonicSeconds() - waitFrom < kFirstRecordSeconds) usleep(1000);
        if (!h.sawRecord) note("no record after " + Seconds(kFirstRecordSeconds) + ": cancelled without one");
        const double cancelled = MonotonicSeconds();
        pthread_cancel(t);
        timespec deadline;
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += static_cast<time_t>(kCancelSeconds) + 1;
        void* ret = nullptr;
        if (pthread_timedjoin_np(t, &ret, &deadline) != 0)
            return "the call did not end within " + Seconds(kCancelSeconds + 1) + " of pthread_cancel";
        const double took = MonotonicSeconds() - cancelled;
        if (took > kCancelSeconds) faults += "ended " + Seconds(took) + " after pthread_cancel; ";
        if (ret != PTHREAD_CANCELED)
            faults += "the host thread was not cancelled (result " + std::to_string(h.run.rc) + "); ";
    }
    if (!h.sawRecord) {
        faults += "the first record never came; ";
    } else if (h.firstRecordAfter > kFirstRecordSeconds) {
        faults += "the first record came after " + Seconds(h.firstRecordAfter) + "; ";
    } else if (c.ending == Ending::kStop && (h.run.records.empty() || h.run.records[0].path != firstPath)) {
        // (A cancellation may come inside the sink, before the record is kept.)
        faults += "the first record is not " + firstPath + "; ";
    }
    return faults.empty() ? "ok" : faults;
}

class HostStopShapes : public testing::TestWithParam<ShapeCase> {};

TEST_P(HostStopShapes, EndsTheCallWithinAChunkOfTheHugeFile) {
    const ShapeCase& c = GetParam();
    for (uint32_t threads : c.threads) {
        if (c.ending == Ending::kCancel && kBuiltWithAddressSanitizer && threads != 1) continue;
        TempDir base;
        const std::string root = base.Dir("r");
        const double bound = (c.ending == Ending::kStop ? kStopSeconds : kFirstRecordSeconds + kCancelSeconds) + 1.5;
        const BoundedOutcome out = InBoundedChild(bound, [&](const Note& note) -> std::string {
            std::string why = MountTmpfsPrivately(root);
            std::string firstPath;
            if (why.empty()) why = BuildShape(base, root, c.shape, firstPath);
            if (why.empty() && c.sharedTable) why = clitest::RefuseUnshare();
            if (!why.empty()) return "skip: " + why;
            return RunOnce(c, root, firstPath, threads, note);
        });
        if (out.result.rfind("skip: ", 0) == 0) GTEST_SKIP() << out.result;
        std::string notes;
        for (const std::string& n : out.notes) notes += n + "; ";
        if (notes.empty()) notes = "no record reached the sink";
        const std::string how = !out.finished           ? "the call did not return: " + out.Ending()
                                : !out.Ending().empty() ? out.Ending() + ": " + out.result
                                                        : out.result;
        EXPECT_TRUE(out.finished && out.Ending().empty() && out.result == "ok")
            << c.name << ", " << (threads == 0 ? std::string("all") : std::to_string(threads)) << " threads: " << how
            << " | " << notes;
    }
}

const std::vector<uint32_t> kAllThreads = {1, 2, 4, 0};

INSTANTIATE_TEST_SUITE_P(
    Shapes, HostStopShapes,
    testing::Values(
        ShapeCase{"StopHugeFirstInADirectory", Shape::kHugeFirstInADirectory, Ending::kStop, false, kAllThreads},
        ShapeCase{"StopHugeBehindSmallFilesOfItsDirectory", Shape::kHugeBehindSmallFilesOfItsDirectory, Ending::kStop,
                  false, kAllThreads},
        ShapeCase{"StopHugeInASubdirectory", Shape::kHugeInASubdirectory, Ending::kStop, false, kAllThreads},
        ShapeCase{"StopHugeFirstInADirectorySharedTable", Shape::kHugeFirstInADirectory, Ending::kStop, true,
                  kAllThreads},
        ShapeCase{"StopHugeBehindSmallFilesOfItsDirectorySharedTable", Shape::kHugeBehindSmallFilesOfItsDirectory,
                  Ending::kStop, true, kAllThreads},
        ShapeCase{"StopHugeInASubdirectorySharedTable", Shape::kHugeInASubdirectory, Ending::kStop, true, kAllThreads},
        ShapeCase{"CancelHugeFirstInADirectory", Shape::kHugeFirstInADirectory, Ending::kCancel, false, kAllThreads},
        ShapeCase{"CancelHugeBehindSmallFilesOfItsDirectory", Shape::kHugeBehindSmallFilesOfItsDirectory,
                  Ending::kCancel, false, kAllThreads},
        // 1 and 2 threads of this shape are test_stream's.
        ShapeCase{"CancelHugeInASubdirectory", Shape::kHugeInASubdirectory, Ending::kCancel, false, {4, 0}},
        ShapeCase{"CancelHugeFirstInADirectorySharedTable", Shape::kHugeFirstInADirectory, Ending::kCancel, true,
                  kAllThreads},
        ShapeCase{"CancelHugeBehindSmallFilesOfItsDirectorySharedTable", Shape::kHugeBehindSmallFilesOfItsDirectory,
                  Ending::kCancel, true, kAllThreads},
        ShapeCase{"CancelHugeInASubdirectorySharedTable", Shape::kHugeInASubdirectory, Ending::kCancel, true,
                  kAllThreads}),
    [](const testing::TestParamInfo<ShapeCase>& p) { return std::string(p.param.name); });

}  // namespace
