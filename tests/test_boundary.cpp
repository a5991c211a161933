// The library as a host sees it: dlopen, the masked table hand-over, load and unload work.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "InterfaceMovra.h"
#include "MovraFdDigest.h"
#include "MovraLibraryInfo.h"
#include "MovraListing.h"
#include "MovraVersion.h"
#include "TestSupport.h"

using namespace movratest;

namespace {

// Holds the library open for one scope. What Sym returns points into the library, so it must not
// be used after this object is gone unless something else keeps the library loaded.
struct Lib {
    void* h = dlopen(MOVRA_LIB_PATH, RTLD_LAZY);
    ~Lib() {
        if (h) dlclose(h);
    }
    template <typename T>
    T Sym(const char* name) const {
        return reinterpret_cast<T>(dlsym(h, name));
    }
};

// The child reports "PID PID unloaded": its own getpid, the value the library exports and whether
// dlclose really removed it. Running under WithSyslog makes the log lines of load and unload
// arrive as datagrams the test can count.
TEST(Boundary, LoadingWritesLoadedAndUnloadingNothing) {
    const ChildOutcome run = WithSyslog([] {
        void* h = dlopen(MOVRA_LIB_PATH, RTLD_LAZY);
        if (h == nullptr) return std::string("dlopen failed: ") + dlerror();
        const auto* pid = static_cast<const DWORD*>(dlsym(h, "CurrentProcessId"));
        std::string r = std::to_string(getpid()) + " " + (pid ? std::to_string(*pid) : "none");
        dlclose(h);
        // RTLD_NOLOAD loads nothing; it gives a handle just when the library is still resident.
        // Such a handle is a new reference and has to be closed again.
        void* still = dlopen(MOVRA_LIB_PATH, RTLD_LAZY | RTLD_NOLOAD);
        r += still ? " still-loaded" : " unloaded";
        if (still) dlclose(still);
        return r;
    });
    if (run.skipped) GTEST_SKIP() << run.skipReason;
    // The child's pid is not known here beforehand, so it is taken from the first word and then
    // required as the second word and in the log line.
    const std::string pid = run.result.substr(0, run.result.find(' '));
    EXPECT_EQ(run.result, pid + " " + pid + " unloaded") << "CurrentProcessId is set at load";
    ASSERT_EQ(run.syslog.size(), 1u) << "one line at load, none at unload";
    const SyslogLine l = ParseSyslog(run.syslog[0]);
    // The number is facility times 8 plus severity: 1 * 8 + 6 = 14, user-level and informational.
    EXPECT_EQ(run.syslog[0].substr(0, 4), "<14>");
    EXPECT_EQ(l.ident, "QelMvra");
    EXPECT_EQ(std::to_string(l.pid), pid);
    EXPECT_EQ(l.message, "loaded ");
}

// The value itself is exported, 4 bytes, not a reference to it.
TEST(Boundary, CurrentProcessIdIsAnExported32BitValue) {
    const std::string symbols = Shell(std::string(MOVRA_NM) + " -D -S " + ShellQuote(MOVRA_LIB_PATH));
    std::istringstream in(symbols);
    std::string found;
    for (std::string line; std::getline(in, line);)
        if (line.size() > 26 && line.compare(line.size() - 26, 26, " CurrentProcessId@@MOVRA_1") == 0) found = line;
    ASSERT_FALSE(found.empty()) << symbols;
    std::istringstream fields(found);
    std::string address, size, type;
    fields >> address >> size >> type;
    EXPECT_EQ(std::stoul(size, nullptr, 16), 4u) << found;
    // This host's own copy, from the host archive, was set when the process started.
    EXPECT_EQ(CurrentProcessId, static_cast<DWORD>(getpid()));
}

// Exactly the documented names, demangled and without their parameter lists: nothing the
// compiler makes public on its own (std:: instantiations, vtables, typeinfos).
TEST(Boundary, ExportsExactlyTheDocumentedNames) {
    std::set<std::string> expected = {
        // Entry points found by name, and the table.
        "GetVersion", "NJR5s54fgU0sGF77F1", "NMovraShareLogLock", "NMovraStreamList", "FnList",
        // Table operations, FindExt, the digest engine and its file guard.
        "GetFileHash", "GetFileHash02", "GetDirFilesEncodeHash", "GetDirFilesEncodeHash02", "FindExt", "NCapiGenHash",
        "NCapiGenFileHash", "FileHashForDel::~FileHashForDel",
        // Loader, log, buffer slots.
        "NMovraTools::NMovraTools", "NMovraTools::~NMovraTools", "NUnvLog::add", "NUnvLog::add_args", "nlog", "mtxBuff",
        "CurrentProcessId", "NDynArray__WriteDataImpl", "NDynArray__ReadDataImpl", "NDynArray__size", "NDynArray__data",
        // Utilities.
        "s2w", "w2s", "w2utf8", "utf82w", "w2utf8Name", "utf82wName", "MemToHexA", "MemToHexW", "HexToMemA", "n2To4",
        "n4To2", "n_strlen", "strlcat", "wstrlcpy", "ReplaceString", "IsBeginStr", "UrlCheckMask", "NHalfByte",
        "NStrToGuid", "NGuidToStrA", "NGuidToStrW", "NGetTickCount64", "NGetTickCount64_XpAndOther",
        "NGetTickCount64_Temp", "GetMSec", "timestamp", "GetExeName", "SetCurrentThreadName", "PrintHexDump", "dbg",
        "logg", "MemToFile", "NMovraResultText",
        // The descriptor digest entry.
        "NMovraDigestFd", "NMovraDigestFdEx", "NMovraGetLibraryInfo", "NMovraDecodeListing"};
    const std::string listing = Shell(std::string(MOVRA_NM) + " -D --defined-only -C " + ShellQuote(MOVRA_LIB_PATH));
    std::set<std::string> exported;
    std::string unexpected;
    std::istringstream in(listing);
    std::string unversioned;
    for (std::string line; std::getline(in, line);) {
        // "address type name@@MOVRA_1", the name possibly with spaces.
        const size_t type = line.find(' ');
        if (type == std::string::npos || line.size() < type + 3) continue;
        const std::string full = line.substr(type + 3);
        if (line[type + 1] == 'A' && full == "MOVRA_1") continue;  // the version node itself
        const size_t at = full.rfind("@@");
        if (at == std::string::npos || full.substr(at) != "@@MOVRA_1") unversioned += "\n  " + line;
        const std::string name = full.substr(0, std::min(full.find('('), at));
        exported.insert(name);
        if (expected.count(name) == 0) unexpected += "\n  " + line;
    }
    EXPECT_TRUE(unversioned.empty()) << "exported without the default version MOVRA_1:" << unversioned;
    EXPECT_TRUE(unexpected.empty()) << "exported, but not part of the library's interface:" << unexpected;
    std::string missing;
    for (const std::string& name : expected)
        if (exported.count(name) == 0) missing += " " + name;
    EXPECT_TRUE(missing.empty()) << "not exported:" << missing << "\n" << listing;
}

// Hosts find every entry by its plain name; the versioned lookup gives the same address.
TEST(Boundary, PlainNamesFindTheVersionedEntries) {
    Lib lib;
    ASSERT_NE(lib.h, nullptr) << dlerror();
    for (const char* name : {"GetVersion", "NJR5s54fgU0sGF77F1", "NMovraShareLogLock", "NMovraStreamList",
                             "NMovraDigestFd", "NMovraResultText", "FnList", "mtxBuff"}) {
        void* const plain = dlsym(lib.h, name);
        EXPECT_NE(plain, nullptr) << name;
        EXPECT_EQ(dlvsym(lib.h, name, "MOVRA_1"), plain) << name;
    }
}

// The version and the record sizes, for hosts in C; a host's shorter record gets its whole fields only.
TEST(Boundary, LibraryInfoTellsTheVersionAndWhichFieldsAreRead) {
    Lib lib;
    auto info = lib.Sym<NMovraLibraryInfoFn>(NMOVRA_LIBRARY_INFO_NAME);
    ASSERT_NE(info, nullptr);
    NMovraLibraryInfo i{};
    i.cbSize = sizeof i;
    ASSERT_EQ(info(&i), 0);
    EXPECT_EQ(i.cbSize, sizeof i);
    EXPECT_EQ(std::to_string(i.major) + "." + std::to_string(i.minor) + "." + std::to_string(i.yearMonth) + "." +
                  std::to_string(i.dayNo),
              MOVRA_VERSION_STRING);
    EXPECT_EQ(i.streamOptionsSize, sizeof(NMovraStreamOptions));
    EXPECT_EQ(i.streamCallbacksSize, sizeof(NMovraStreamCallbacks));
    EXPECT_EQ(i.streamRecordSize, sizeof(NMovraStreamRecord));
    EXPECT_EQ(i.streamProgressSize, sizeof(NMovraStreamProgress));
    EXPECT_EQ(i.digestFdOptionsSize, sizeof(NMovraDigestFdOptions));
    EXPECT_TRUE(NMOVRA_STREAM_OPTION_READ(&i, skipCapability));
    EXPECT_TRUE(NMOVRA_STREAM_OPTION_READ(&i, statusOnly));
    EXPECT_TRUE(NMOVRA_STREAM_OPTION_READ(&i, recordDirectories));
    NMovraLibraryInfo older{};
    std::memset(&older, 0x55, sizeof older);
    older.cbSize = offsetof(NMovraLibraryInfo, streamOptionsSize) + 2;  // ends inside a field
    ASSERT_EQ(info(&older), 0);
    EXPECT_EQ(older.dayNo, i.dayNo);
    EXPECT_EQ(older.streamOptionsSize, 0x55555555u) << "beyond the host's record";
    EXPECT_EQ(info(nullptr), EINVAL);
    older.cbSize = 3;
    EXPECT_EQ(info(&older), EINVAL);
}

// Looks at FnList straight after loading, before any call of the entry. The child keeps this load
// out of the test process.
TEST(Boundary, TableIsZeroUntilTheEntryFillsIt) {
    const ChildOutcome run = InChild([] {
        Lib lib;
        const auto* t = lib.Sym<const NMovraIntf*>("FnList");
        if (t == nullptr) return std::string("no FnList");
        const bool zero = t->ver == 0 && t->count == 0 && t->reserv == 0 && !t->GetFileHash &&
                          !t->GetDirFilesEncodeHash && !t->GetFileHash02 && !t->GetDirFilesEncodeHash02;
        return std::string(zero ? "zero" : "not zero");
    });
    EXPECT_EQ(run.result, "zero");
}

// The entry returns three values whose XOR is the table's address. Two of them stay below 2^32, so
// the upper half of the first is the address's own upper half.
TEST(Boundary, EntryHandsOverTheTableMasked) {
    Lib lib;
    ASSERT_NE(lib.h, nullptr) << dlerror();
    const auto entry = lib.Sym<NGetTableFn>(NMOVRA_ENTRY_NAME);
    ASSERT_NE(entry, nullptr);
    const auto* FnList = lib.Sym<const NMovraIntf*>("FnList");
    void* p[3] = {};
    entry(&p[0], &p[1], &p[2]);
    const auto a = reinterpret_cast<uintptr_t>(p[0]), b = reinterpret_cast<uintptr_t>(p[1]),
               c = reinterpret_cast<uintptr_t>(p[2]);
    EXPECT_EQ(a ^ b ^ c, reinterpret_cast<uintptr_t>(FnList));
    EXPECT_LT(b, uintptr_t{1} << 32);
    EXPECT_LT(c, uintptr_t{1} << 32);
    EXPECT_EQ(a >> 32, reinterpret_cast<uintptr_t>(FnList) >> 32) << "only the low 32 bits are masked";
    const NMovraIntf* t = reinterpret_cast<const NMovraIntf*>(a ^ b ^ c);
    EXPECT_EQ(t->ver, 1);
    EXPECT_EQ(t->count, 4);
    EXPECT_EQ(t->reserv, 0);
    // dlsym needs the mangled name, which spells out the signature: 11 is the length of
    // GetFileHash, and PcRjPKwii stands for char*, unsigned int&, const wchar_t*, int, int.
    // Changing a parameter changes the name and fails here.
    EXPECT_EQ(reinterpret_cast<void*>(t->GetFileHash), lib.Sym<void*>("_Z11GetFileHashPcRjPKwii"));
    EXPECT_EQ(reinterpret_cast<void*>(t->GetFileHash02), lib.Sym<void*>("_Z13GetFileHash02PcRjPKwiiP7NUnvLog"));
    EXPECT_EQ(reinterpret_cast<void*>(t->GetDirFilesEncodeHash),
              lib.Sym<void*>("_Z21GetDirFilesEncodeHashP9NDynArrayPKwii"));
    EXPECT_EQ(reinterpret_cast<void*>(t->GetDirFilesEncodeHash02),
              lib.Sym<void*>("_Z23GetDirFilesEncodeHash02P9NDynArrayPKwiiP7NUnvLog"));

    // A copy by value, because t points at the live table that the second call writes to.
    const NMovraIntf before = *t;
    void* q[3] = {};
    entry(&q[0], &q[1], &q[2]);
    EXPECT_EQ(std::memcmp(&before, t, sizeof before), 0) << "a second call stores the same values";
    // The three masked values repeat too, not just the table behind them.
    EXPECT_EQ(std::memcmp(p, q, sizeof p), 0);
}

TEST(Boundary, EveryCallOfTheEntryMakesTheTableWholeAgain) {
    Lib lib;
    const auto entry = lib.Sym<NGetTableFn>(NMOVRA_ENTRY_NAME);
    ASSERT_NE(entry, nullptr);
    void* p[3] = {};
    entry(&p[0], &p[1], &p[2]);
    // Not const here: the test writes through this pointer into the library's own table.
    auto* t = reinterpret_cast<NMovraIntf*>(reinterpret_cast<uintptr_t>(p[0]) ^ reinterpret_cast<uintptr_t>(p[1]) ^
                                            reinterpret_cast<uintptr_t>(p[2]));
    const NMovraIntf whole = *t;
    // A host that cleared the table (or part of it) asks again.
    t->count = 0;
    // The damage is partial first, with some fields still filled, and total afterwards; one call
    // of the entry has to repair either.
    t->ver = 0;
    t->GetFileHash02 = nullptr;
    t->GetDirFilesEncodeHash = nullptr;
    entry(&p[0], &p[1], &p[2]);
    EXPECT_EQ(std::memcmp(&whole, t, sizeof whole), 0);
    std::memset(static_cast<void*>(t), 0, sizeof *t);
    entry(&p[0], &p[1], &p[2]);
    EXPECT_EQ(std::memcmp(&whole, t, sizeof whole), 0);
}

// Threads that call the entry while others call through the table: each sees a whole table
// (ThreadSanitizer checks that the later calls write nothing the readers see).
TEST(Concurrency, EntryCalledWhileTheTableIsInUse) {
    Lib lib;
    const auto entry = lib.Sym<NGetTableFn>(NMOVRA_ENTRY_NAME);
    ASSERT_NE(entry, nullptr);
    void* p[3] = {};
    // The table is filled once before any thread starts, so the readers have a complete one from
    // their first round.
    entry(&p[0], &p[1], &p[2]);
    const auto* t = reinterpret_cast<const NMovraIntf*>(
        reinterpret_cast<uintptr_t>(p[0]) ^ reinterpret_cast<uintptr_t>(p[1]) ^ reinterpret_cast<uintptr_t>(p[2]));
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            for (int n = 0; n < 200; ++n) {
                // Threads 0 and 2 call the entry, 1 and 3 read the table and call through it, 200
                // rounds each.
                if (i % 2 == 0) {
                    void* q[3];
                    entry(&q[0], &q[1], &q[2]);
                } else {
                    char hex[130];
                    // Set anew in each round because the call takes it by reference. The missing
                    // file makes 1 the expected return value.
                    DWORD cb = sizeof hex;
                    if (t->count != 4 || t->GetFileHash == nullptr ||
                        t->GetFileHash(hex, cb, L"/nonexistent/x", HASH_ID_SHA256, HASH_TOOL_ID_CAPI) != 1)
                        ++bad;
                }
            }
        });
    // The join has to come before bad is read, and before lib goes out of scope and closes the
    // library the threads run in.
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST(Boundary, GetVersion) {
    Lib lib;
    const auto getVersion = lib.Sym<NGetVersionFn>("GetVersion");
    ASSERT_NE(getVersion, nullptr);
    NQelVersion v{-1, -1, -1, -1};
    getVersion(&v);
    EXPECT_EQ(v.major, 4);
    EXPECT_EQ(v.minor, 9);
    EXPECT_EQ(v.year_month, 2701);
    EXPECT_EQ(v.day_no, 302);
}

TEST(Boundary, AllFourOperationsThroughTheTable) {
    Lib lib;
    void* p[3];
    lib.Sym<NGetTableFn>(NMOVRA_ENTRY_NAME)(&p[0], &p[1], &p[2]);
    const NMovraIntf* t = reinterpret_cast<const NMovraIntf*>(
        reinterpret_cast<uintptr_t>(p[0]) ^ reinterpret_cast<uintptr_t>(p[1]) ^ reinterpret_cast<uintptr_t>(p[2]));
    TempDir dir;
    const std::string f = dir.File("tree/tool", "abc", 0755);
    const std::string abc256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

    char digest[256];
    // cb goes in as the room available and comes back as the digest's length, 64 for SHA-256,
    // which is why it is set to 255 again before the next call.
    DWORD cb = 255;
    ASSERT_EQ(t->GetFileHash(digest, cb, W(f).c_str(), HASH_ID_SHA256, HASH_TOOL_ID_CAPI), 0);
    EXPECT_EQ(std::string(digest, cb), abc256);
    cb = 255;
    int msgs = 0;
    // The lambda captures nothing and reaches the counter through the user pointer. msgs goes from
    // 0 to 1 with the refused hash id, stays at 1 for the listing without a log and ends at 2
    // after the one with it.
    NUnvLog log([](NLogLevel, const wchar_t*, const wchar_t*, void* u) { ++*static_cast<int*>(u); }, 0, &msgs);
    EXPECT_EQ(t->GetFileHash02(digest, cb, W(f).c_str(), HASH_ID_G122, HASH_TOOL_ID_CAPI, &log), 1);
    EXPECT_EQ(msgs, 1);

    // The host's own buffer slots, compiled into this test, receive the listing.
    for (bool withLog : {false, true}) {
        // A fresh buffer per round, so the second listing is not mixed with the first.
        NDynArray buf{NDynArray__WriteDataImpl, NDynArray__ReadDataImpl, NDynArray__size, NDynArray__data, {}};
        const int rc =
            withLog ? t->GetDirFilesEncodeHash02(&buf, W(dir / "tree").c_str(), HASH_ID_SHA256, HASH_TOOL_ID_CAPI, &log)
                    : t->GetDirFilesEncodeHash(&buf, W(dir / "tree").c_str(), HASH_ID_SHA256, HASH_TOOL_ID_CAPI);
        EXPECT_EQ(rc, 0);
        std::vector<NMovraRecord> recs;
        std::string error;
        // Asserted, because the records are indexed right after.
        ASSERT_TRUE(NDecodeListing(buf.arr.data(), buf.arr.size(), recs, error)) << error;
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].digest, abc256);
    }
    EXPECT_EQ(msgs, 2) << "one progress line for the listed file";
}

}  // namespace
