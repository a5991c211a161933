// The host-side loader in every place the library can be, each in a child process with a
// private mount namespace, so that /opt/dorvantis/lib is the test's own and nothing is left
// on the machine.
#include <dlfcn.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "InterfaceMovra.h"
#include "NFL.h"
#include "TestSupport.h"

using namespace movratest;
namespace fs = std::filesystem;

namespace {

enum Where : unsigned { kNowhere = 0, kOpt = 1, kLocalLib = 2, kCwd = 4, kNoEntryInLib = 8 };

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
            if (where & (kLocalLib | kNoEntryInLib)) {
                fs::create_directories(work / "lib");
                fs::copy_file(where & kNoEntryInLib ? MOVRA_NOENTRY_LIB_PATH : MOVRA_LIB_PATH,
                              work / "lib/libmovra.so");
            }
            if (where & kCwd) fs::copy_file(MOVRA_LIB_PATH, work / "libmovra.so");
            return "";
        });
}

ChildOutcome LoadIn(unsigned where) {
    return InScenario(where, [] {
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

struct LoadCase {
    const char* name;
    unsigned where;
    const char* state;
    std::vector<Expected> messages;
};

class Locations : public ::testing::TestWithParam<LoadCase> {};

TEST_P(Locations, MessagesInOrderAndEndState) {
    const LoadCase& c = GetParam();
    const ChildOutcome run = LoadIn(c.where);
    if (run.skipped) GTEST_SKIP() << run.skipReason;
    const auto lines = Split(run.result);
    ASSERT_EQ(lines.size(), c.messages.size() + 1) << run.result;
    EXPECT_EQ(lines[0], c.state);
    for (size_t i = 0; i < c.messages.size(); ++i) {
        const Expected& e = c.messages[i];
        const std::string& got = lines[i + 1];
        if (e.failPath.empty()) {
            EXPECT_EQ(got, e.line);
            continue;
        }
        EXPECT_EQ(got.rfind("60|" + e.line + "|Unable to load the library " + e.failPath + ", error=", 0), 0u) << got;
        EXPECT_NE(got.find(e.failPath + ": cannot open shared object file"), std::string::npos) << "dlerror: " << got;
    }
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
        LoadCase{"NoEntry", kNoEntryInLib | kCwd, "lib,notable", {kFailOpt, kTryLib, kLoaded}}),
    [](const ::testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });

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

static_assert(!std::is_copy_constructible<NMovraTools>::value && !std::is_copy_assignable<NMovraTools>::value &&
                  !std::is_move_constructible<NMovraTools>::value && !std::is_move_assignable<NMovraTools>::value,
              "the loader owns its handle");

}  // namespace
