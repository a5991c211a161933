// The host-side loader in every place the library can be, each in a child process with a
// private mount namespace, so that /opt/dorvantis/lib is the test's own and nothing is left
// on the machine.
#include <dlfcn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "InterfaceMovra.h"
#include "NFL.h"
#include "TestSupport.h"

using namespace movratest;
namespace fs = std::filesystem;

namespace {

enum Where : unsigned {
    kNowhere = 0,
    kOpt = 1,
    kLocalLib = 2,
    kCwd = 4,
    kNoEntryInLib = 8,
    kWrongTableInLib = 16,
    kFifoInLib = 32,         // a FIFO where ./lib/libmovra.so is expected
    kDirInLib = 64,          // a directory there
    kLinkToFifoInLib = 128,  // a symbolic link to a FIFO there
    kLinkToLibInLib = 256,   // a symbolic link to the real library there
};

// A child that would block for good ends here instead.
constexpr unsigned kChildSeconds = 20;

std::string Lines(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& l : v) s += l + "\n";
    return s;
}

void Record(NLogLevel level, const wchar_t* module, const wchar_t* text, void* user) {
    static_cast<std::vector<std::string>*>(user)->push_back(std::to_string(static_cast<int>(level)) + "|" +
                                                            w2utf8(module) + "|" + w2utf8(text));
}

std::string State(const NMovraTools& t) {
    return std::string(t.hLib ? "lib" : "nolib") + "," + (t.FnTable ? "table" : "notable");
}

// Puts the libraries where the scenario wants them, inside a namespace where /opt is empty.
ChildOutcome InScenario(unsigned where, const std::function<std::string()>& body) {
    TempDir work;
    return WithSyslog(
        [&] {
            if (chdir(work.path().c_str()) != 0) return std::string("chdir failed");
            return body();
        },
        [&]() -> std::string {
            if (!fs::is_directory("/opt")) return "no /opt to mount over";
            if (mount("movratest", "/opt", "tmpfs", 0, "mode=0755") != 0)
                return std::string("cannot mount /opt: ") + std::strerror(errno);
            if (where & kOpt) {
                fs::create_directories("/opt/dorvantis/lib");
                fs::copy_file(MOVRA_LIB_PATH, "/opt/dorvantis/lib/libmovra.so");
            }
            const std::string inLib = work / "lib/libmovra.so";
            fs::create_directories(work / "lib");
            if (where & kLocalLib) fs::copy_file(MOVRA_LIB_PATH, inLib);
            if (where & kNoEntryInLib) fs::copy_file(MOVRA_NOENTRY_LIB_PATH, inLib);
            if (where & kWrongTableInLib) fs::copy_file(MOVRA_WRONGTABLE_LIB_PATH, inLib);
            if (where & kFifoInLib && mkfifo(inLib.c_str(), 0644) != 0) return "mkfifo failed";
            if (where & kDirInLib) fs::create_directory(inLib);
            if (where & kLinkToFifoInLib) {
                if (mkfifo((work / "fifo").c_str(), 0644) != 0) return "mkfifo failed";
                fs::create_symlink(work / "fifo", inLib);
            }
            if (where & kLinkToLibInLib) fs::create_symlink(MOVRA_LIB_PATH, inLib);
            if (where & kCwd) fs::copy_file(MOVRA_LIB_PATH, work / "libmovra.so");
            return "";
        });
}

ChildOutcome LoadIn(unsigned where, const char* table = nullptr) {
    return InScenario(where, [table] {
        alarm(kChildSeconds);
        if (table != nullptr) setenv("MOVRA_TEST_TABLE", table, 1);
        std::vector<std::string> msgs;
        NUnvLog log(Record, NUnvLog::FlagsNoInsertPidTid, &msgs);
        std::string state;
        {
            NMovraTools tools(&log);
            state = State(tools);
        }
        return state + "\n" + Lines(msgs);
    });
}

std::vector<std::string> Split(const std::string& s) {
    std::vector<std::string> v;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
}

// One expected message: an exact line, or a failure message of a tag and a path whose error
// text comes from dlerror.
struct Expected {
    std::string line;
    std::string failPath;  // non-empty: a failure message for this path, with line as its tag
};
Expected Line(const std::string& l) { return {l, ""}; }
Expected Failure(const std::string& tag, const std::string& path) { return {tag, path}; }

const std::string kOptPath = "/opt/dorvantis/lib/libmovra.so";
const Expected kFailOpt = Failure("EH+flmvra", kOptPath);
const Expected kTryLib = Line("40|H+flmvra2|Try load local ./lib/libmovra.so");
const Expected kFailLib = Failure("EH+flmvra2", "./lib/libmovra.so");
const Expected kTryCwd = Line("40|H+flmvra3|Try load local ./libmovra.so");
const Expected kFailCwd = Failure("EH+flmvra3", "./libmovra.so");
const Expected kLoaded = Line("60|EH+flmvra2|Movra loaded");
const Expected kNotRegularLib =
    Line("60|EH+flmvra2|Unable to load the library ./lib/libmovra.so, error=not a regular file");
Expected Unexpected(const std::string& verCount) { return Line("60|EH+flmvra|Unexpected function table " + verCount); }

struct LoadCase {
    const char* name;
    unsigned where;
    const char* state;
    std::vector<Expected> messages;
    const char* table = nullptr;  // what the wrong-table library hands out
};

// lines[0] is the end state, the messages follow.
void ExpectMessages(const std::vector<std::string>& lines, const std::vector<Expected>& messages) {
    for (size_t i = 0; i < messages.size() && i + 1 < lines.size(); ++i) {
        const Expected& e = messages[i];
        const std::string& got = lines[i + 1];
        if (e.failPath.empty()) {
            EXPECT_EQ(got, e.line);
            continue;
        }
        EXPECT_EQ(got.rfind("60|" + e.line + "|Unable to load the library " + e.failPath + ", error=", 0), 0u) << got;
        EXPECT_NE(got.find(e.failPath + ": cannot open shared object file"), std::string::npos) << "dlerror: " << got;
    }
}

class Locations : public ::testing::TestWithParam<LoadCase> {};

TEST_P(Locations, MessagesInOrderAndEndState) {
    const LoadCase& c = GetParam();
    const ChildOutcome run = LoadIn(c.where, c.table);
    if (run.skipped) GTEST_SKIP() << run.skipReason;
    const auto lines = Split(run.result);
    ASSERT_EQ(lines.size(), c.messages.size() + 1) << run.result;
    EXPECT_EQ(lines[0], c.state);
    ExpectMessages(lines, c.messages);
    if (lines[0] == "nolib,notable") {
        EXPECT_TRUE(run.syslog.empty()) << "nothing was loaded";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, Locations,
    ::testing::Values(
        // The first location has no attempt message.
        LoadCase{"InstallationDirectory", kOpt | kLocalLib, "lib,table", {kLoaded}},
        LoadCase{"LocalLib", kLocalLib | kCwd, "lib,table", {kFailOpt, kTryLib, kLoaded}},
        LoadCase{"WorkingDirectory", kCwd, "lib,table", {kFailOpt, kTryLib, kFailLib, kTryCwd, kLoaded}},
        LoadCase{"Nowhere", kNowhere, "nolib,notable", {kFailOpt, kTryLib, kFailLib, kTryCwd, kFailCwd}},
        // Found, but without the entry: the library stays open, nothing follows "Movra loaded".
        LoadCase{"NoEntry", kNoEntryInLib | kCwd, "lib,notable", {kFailOpt, kTryLib, kLoaded}},
        // Something that is not a regular file is skipped without opening it (a FIFO would
        // block dlopen for good); the next location still counts.
        LoadCase{"FifoInLib", kFifoInLib | kCwd, "lib,table", {kFailOpt, kTryLib, kNotRegularLib, kTryCwd, kLoaded}},
        LoadCase{
            "DirectoryInLib", kDirInLib | kCwd, "lib,table", {kFailOpt, kTryLib, kNotRegularLib, kTryCwd, kLoaded}},
        LoadCase{"LinkToFifoInLib",
                 kLinkToFifoInLib,
                 "nolib,notable",
                 {kFailOpt, kTryLib, kNotRegularLib, kTryCwd, kFailCwd}},
        LoadCase{"LinkToLibraryInLib", kLinkToLibInLib, "lib,table", {kFailOpt, kTryLib, kLoaded}},
        // A table the host cannot use: refused, the library stays open as without an entry.
        LoadCase{"TableOfAnotherVersion",
                 kWrongTableInLib | kCwd,
                 "lib,notable",
                 {kFailOpt, kTryLib, kLoaded, Unexpected("ver=2 count=4")},
                 "2 4"},
        LoadCase{"TableTooShort",
                 kWrongTableInLib,
                 "lib,notable",
                 {kFailOpt, kTryLib, kLoaded, Unexpected("ver=1 count=1")},
                 "1 1"},
        LoadCase{"TableNegativeCount",
                 kWrongTableInLib,
                 "lib,notable",
                 {kFailOpt, kTryLib, kLoaded, Unexpected("ver=1 count=-3")},
                 "1 -3"},
        LoadCase{"NullTable",
                 kWrongTableInLib,
                 "lib,notable",
                 {kFailOpt, kTryLib, kLoaded, Unexpected("ver=0 count=0")},
                 "null"},
        // More slots than this host knows of: the four it knows are where it expects them.
        LoadCase{"LongerTable", kWrongTableInLib, "lib,table", {kFailOpt, kTryLib, kLoaded}, "1 5"}),
    [](const ::testing::TestParamInfo<LoadCase>& c) { return std::string(c.param.name); });

// The loader of one named path: no search, the first location's tags, the same checks.
struct PathCase {
    const char* name;
    const char* put;   // what stands at ./pick/libmovra.so: lib, noentry, wrongtable, fifo or nothing
    const char* path;  // what the host names
    const char* state;
    std::vector<Expected> messages;
    const char* table = nullptr;
};

class ExplicitPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(ExplicitPath, OpensThatPathOnly) {
    const PathCase& c = GetParam();
    TempDir work;
    const ChildOutcome run = InChild([&]() -> std::string {
        alarm(kChildSeconds);
        if (chdir(work.path().c_str()) != 0) return "chdir failed";
        fs::create_directories("pick");
        const std::string put = c.put;
        if (put == "lib") fs::copy_file(MOVRA_LIB_PATH, "pick/libmovra.so");
        if (put == "noentry") fs::copy_file(MOVRA_NOENTRY_LIB_PATH, "pick/libmovra.so");
        if (put == "wrongtable") fs::copy_file(MOVRA_WRONGTABLE_LIB_PATH, "pick/libmovra.so");
        if (put == "fifo" && mkfifo("pick/libmovra.so", 0644) != 0) return "mkfifo failed";
        // A library in the working directory itself, which a search would find.
        fs::copy_file(MOVRA_LIB_PATH, "libmovra.so");
        if (c.table != nullptr) setenv("MOVRA_TEST_TABLE", c.table, 1);
        std::vector<std::string> msgs;
        NUnvLog log(Record, NUnvLog::FlagsNoInsertPidTid, &msgs);
        std::string state;
        {
            NMovraTools tools(c.path, &log);
            state = State(tools);
        }
        NMovraTools silent(c.path, nullptr);
        return state + "\n" + Lines(msgs) + "silent " + State(silent);
    });
    const auto lines = Split(run.result);
    ASSERT_EQ(lines.size(), c.messages.size() + 2) << run.result;
    EXPECT_EQ(lines[0], c.state);
    ExpectMessages(lines, c.messages);
    EXPECT_EQ(lines.back(), std::string("silent ") + c.state) << "a null log loads the same, silently";
}

const Expected kNotRegularPick =
    Line("60|EH+flmvra|Unable to load the library ./pick/libmovra.so, error=not a regular file");

INSTANTIATE_TEST_SUITE_P(
    Cases, ExplicitPath,
    ::testing::Values(
        PathCase{"Library", "lib", "./pick/libmovra.so", "lib,table", {kLoaded}},
        PathCase{"Absolute", "nothing", MOVRA_LIB_PATH, "lib,table", {kLoaded}},
        // Missing: no other place is tried, although ./libmovra.so exists.
        PathCase{
            "Missing", "nothing", "./pick/libmovra.so", "nolib,notable", {Failure("EH+flmvra", "./pick/libmovra.so")}},
        PathCase{"Fifo", "fifo", "./pick/libmovra.so", "nolib,notable", {kNotRegularPick}},
        PathCase{"NoEntry", "noentry", "./pick/libmovra.so", "lib,notable", {kLoaded}},
        PathCase{"WrongTable",
                 "wrongtable",
                 "./pick/libmovra.so",
                 "lib,notable",
                 {kLoaded, Unexpected("ver=3 count=4")},
                 "3 4"},
        // A bare name is a file in the working directory, not a search.
        PathCase{"BareName", "nothing", "libmovra.so", "lib,table", {kLoaded}},
        PathCase{"Empty",
                 "nothing",
                 "",
                 "nolib,notable",
                 {Line("60|EH+flmvra|Unable to load the library , error=empty path")}},
        PathCase{"Null",
                 "nothing",
                 nullptr,
                 "nolib,notable",
                 {Line("60|EH+flmvra|Unable to load the library , error=empty path")}}));

// One lock for the whole process: the probe host links the host archive without exporting its
// symbols, so the library has an mtxBuff of its own and the loader hands it the host's. It
// fails (exit 1) when the library's callback runs inside the host's.
TEST(Loader, HostAndLibraryLogUnderOneLock) {
    TempDir tree;
    tree.File("tool", "abc", 0755);
    std::string out;
    const std::string emulator = MOVRA_EMULATOR;
    const int status = ShellStatus(
        (emulator.empty() ? "" : emulator + " ") + ShellQuote(MOVRA_LOGLOCKHOST_PATH) + " " + ShellQuote(tree.path()),
        &out);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "rc=0 library line=yes most callbacks at once=1\n");
}

TEST(Loader, NullLogLoadsSilently) {
    const ChildOutcome run = InScenario(kLocalLib, [] {
        NMovraTools tools(nullptr);
        return State(tools);
    });
    if (run.skipped) GTEST_SKIP() << run.skipReason;
    EXPECT_EQ(run.result, "lib,table");
    ASSERT_EQ(run.syslog.size(), 1u) << "the library's own load line only";
    EXPECT_EQ(ParseSyslog(run.syslog[0]).message, "loaded ");
}

TEST(Loader, TwoObjectsShareOneLoadedLibrary) {
    const ChildOutcome run = InScenario(kLocalLib, [] {
        std::string r;
        auto* first = new NMovraTools(nullptr);
        {
            NMovraTools second(nullptr);
            r += first->FnTable == second.FnTable && first->FnTable ? "same " : "different ";
        }
        void* probe = dlopen("./lib/libmovra.so", RTLD_LAZY | RTLD_NOLOAD);
        r += probe ? "loaded " : "unloaded ";
        if (probe) dlclose(probe);
        NQelVersion v{};
        reinterpret_cast<NGetVersionFn>(dlsym(first->hLib, "GetVersion"))(&v);
        r += std::to_string(v.major) + " ";
        delete first;
        probe = dlopen("./lib/libmovra.so", RTLD_LAZY | RTLD_NOLOAD);
        r += probe ? "loaded" : "unloaded";
        if (probe) dlclose(probe);
        return r;
    });
    if (run.skipped) GTEST_SKIP() << run.skipReason;
    EXPECT_EQ(run.result, "same loaded 4 unloaded");
    EXPECT_EQ(run.syslog.size(), 1u) << "load work happens once for the process";
}

}  // namespace
