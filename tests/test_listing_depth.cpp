// A tree far deeper than PATH_MAX, listed completely with a bounded number of descriptors,
// also under a limit of 64 open files.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ListingRuns.h"
#include "NFL.h"
#include "TestSupport.h"
#include "Tools.h"

using namespace movratest;

namespace {

// Levels of the tree: past PATH_MAX (4096 bytes of path) by far natively, still past it under
// qemu, where every reopened directory costs an emulated system call per level.
int Levels() { return UnderEmulator() ? 2500 : 10000; }

bool HasFileAt(int depth, int levels) {
    return depth == 0 || depth == 1 || depth == levels || depth % 500 == 0 || depth == 2047 || depth == 2049 ||
           depth == levels - 1;
}

std::string Content(int depth) { return "depth " + std::to_string(depth) + "\n"; }

// Builds root/d/d/.../d (levels deep), a file "f<depth>" beside the directory at several
// depths.
void BuildDeep(const std::string& root, int levels) {
    BuildDeepTree(root, "d", levels, [levels](int depth) {
        std::vector<std::pair<std::string, std::string>> files;
        if (HasFileAt(depth, levels)) files.emplace_back("f" + std::to_string(depth), Content(depth));
        return files;
    });
}

// Reference digests of every file's content, by depth, from one sha256sum run.
std::map<int, std::string> DigestsByDepth(int levels) {
    TempDir dir;
    std::vector<int> depths;
    std::string args;
    for (int d = 0; d <= levels; ++d) {
        if (!HasFileAt(d, levels)) continue;
        depths.push_back(d);
        args += " " + ShellQuote(dir.File(std::to_string(d), Content(d)));
    }
    std::istringstream out(Shell("sha256sum" + args));
    std::map<int, std::string> byDepth;
    std::string line;
    for (int d : depths) {
        std::getline(out, line);
        byDepth[d] = line.substr(0, 64);
    }
    return byDepth;
}

std::string RelDir(int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += i == 0 ? "d" : "/d";
    return s;
}

struct DepthCase {
    const char* what;
    rlim_t fileLimit;  // 0: as inherited
    bool stream;
};

size_t g_peak = 0;
void CountDescriptors(void*) { g_peak = std::max(g_peak, OpenDescriptors()); }
void CountInLog(NLogLevel, const wchar_t*, const wchar_t*, void*) { CountDescriptors(nullptr); }

// Runs one face of the listing over the tree in a child and checks every record.
void ListCompletely(const DepthCase& c, const std::string& root, int levels,
                    const std::map<int, std::string>& digests) {
    ASSERT_GT(root.size() + RelDir(levels).size(), 4096u) << "the deepest path must exceed PATH_MAX";

    // In a child: the limit applies to it alone; the result is "<rc> <peak fds over baseline>"
    // and then one "<dir>\t<name>\t<digest>" line per record.
    const ChildOutcome run = InChild([&] {
        if (c.fileLimit != 0) {
            const rlimit rl{c.fileLimit, c.fileLimit};
            if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return std::string("setrlimit failed");
        }
        const size_t baseline = OpenDescriptors();
        g_peak = baseline;
        std::ostringstream out;
        if (c.stream) {
            NMovraStreamOptions o = DefaultOptions();
            o.threads = 2;
            StreamRun s;
            s.onRecord = CountDescriptors;
            RunStream(root, &o, s);
            out << s.rc << " " << g_peak - baseline << "\n";
            for (const std::string& f : s.faults) out << "fault " << f << "\n";
            for (const StreamWarning& w : s.warnings) out << "warning " << w.err << " " << w.text << "\n";
            for (const StreamRecord& r : s.records) out << r.dir << "\t" << r.name << "\t" << r.digest << "\n";
        } else {
            NDynArray buf{NDynArray__WriteDataImpl, NDynArray__ReadDataImpl, NDynArray__size, NDynArray__data, {}};
            NUnvLog log(CountInLog, NUnvLog::FlagsNoInsertPidTid, nullptr);
            const int rc = GetDirFilesEncodeHash02(&buf, W(root).c_str(), HASH_ID_SHA256, HASH_TOOL_ID_CAPI, &log);
            std::vector<NMovraRecord> recs;
            std::string error;
            if (!NDecodeListing(buf.arr.data(), buf.arr.size(), recs, error)) return "does not decode: " + error;
            out << rc << " " << g_peak - baseline << "\n";
            for (const NMovraRecord& r : recs) {
                // "." and the directory below the root with a leading "/"
                const std::string dir = w2utf8(r.dir);
                out << (dir == "." ? "" : dir.substr(2)) << "\t" << w2utf8(r.name) << "\t" << r.digest << "\n";
            }
        }
        return out.str();
    });
    std::istringstream in(run.result);
    int rc = -1;
    size_t peak = 0;
    in >> rc >> peak;
    in.ignore();
    std::printf("[ %s ] result %d, descriptors over the baseline at most %zu\n", c.what, rc, peak);
    EXPECT_EQ(rc, 0) << run.result.substr(0, 2000);
    // The walk's own bound (a few dozen directories) and the file in hand: nowhere near one per
    // level. Under the limit, completeness shows that the walk stayed within it.
    if (c.fileLimit == 0) {
        EXPECT_LE(peak, 40u) << "descriptors held at once during the walk";
    }

    std::map<int, std::string> want = digests;
    std::string line;
    size_t records = 0;
    while (std::getline(in, line)) {
        ++records;
        const size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
        ASSERT_NE(t2, std::string::npos) << line.substr(0, 200);
        const std::string dir = line.substr(0, t1), name = line.substr(t1 + 1, t2 - t1 - 1);
        const int depth = std::atoi(name.c_str() + 1);
        ASSERT_EQ(name, "f" + std::to_string(depth));
        EXPECT_EQ(dir, RelDir(depth)) << "directory of " << name;
        ASSERT_EQ(want.count(depth), 1u) << name << " listed twice or never made";
        EXPECT_EQ(line.substr(t2 + 1), want[depth]) << name;
        want.erase(depth);
    }
    EXPECT_EQ(records, digests.size());
    EXPECT_TRUE(want.empty()) << want.size() << " files not listed, the first at depth " << want.begin()->first;
}

// One tree for every case: building and removing it costs far more than listing it.
TEST(Depth, EveryFileListedWithItsDirectoryAndBoundedDescriptors) {
    const int levels = Levels();
    TempDir base;
    const std::string root = base.Dir("deep");
    BuildDeep(root, levels);
    ASSERT_FALSE(HasFatalFailure());
    const std::map<int, std::string> digests = DigestsByDepth(levels);
    for (const DepthCase& c : {DepthCase{"table", 0, false}, DepthCase{"table, ulimit -n 64", 64, false},
                               DepthCase{"stream, ulimit -n 64", 64, true}}) {
        SCOPED_TRACE(c.what);
        ListCompletely(c, root, levels, digests);
    }
}

}  // namespace
