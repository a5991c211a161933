// Walk and digest faults made on purpose: this binary interposes openat (directories and files
// apart), getdents64, fstatat, read and fopen, and fails the n-th call with a chosen errno. No fault may leave a table
// operation as an exception, and every record that could be made must still be there. It also
// replaces operator new, to fail the n-th allocation of a thread.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Interpose.h"
#include "MovraListing.h"
#include "MovraStream.h"
#include "TestSupport.h"
#include "Tools.h"

using namespace movratest;

namespace {

struct Injection {
    const char* call = nullptr;  // which function fails; null: none
    int at = 0;                  // fail the at-th call (1-based) after arming, 0: every call
    int err = 0;
    int seen = 0;
    // Workers read directories too: calls are counted on any thread.
    bool Hit(const char* name) {
        if (call == nullptr || std::strcmp(call, name) != 0) return false;
        const int n = __atomic_add_fetch(&seen, 1, __ATOMIC_SEQ_CST);
        return at == 0 || n == at;
    }
};
Injection g_inject;

// Allocation faults: while armed, the at-th allocation of each thread it applies to fails
// (counted per thread from arming; a thread started later counts from its start).
struct AllocFault {
    enum Whom { kNone, kCaller, kOthers };
    std::atomic<int> whom{kNone};
    std::atomic<long> at{0};
    std::atomic<long> generation{0};
    std::atomic<bool> hit{false};
    std::thread::id caller;
};
AllocFault g_alloc;
thread_local long t_allocs = 0;
thread_local long t_generation = 0;

bool FailThisAllocation() {
    const int whom = g_alloc.whom.load(std::memory_order_relaxed);
    if (whom == AllocFault::kNone) return false;
    if ((std::this_thread::get_id() == g_alloc.caller) != (whom == AllocFault::kCaller)) return false;
    const long gen = g_alloc.generation.load();
    if (t_generation != gen) {
        t_generation = gen;
        t_allocs = 0;
    }
    if (++t_allocs != g_alloc.at.load()) return false;
    g_alloc.hit.store(true);
    return true;
}

void* Allocate(size_t n) {
    if (FailThisAllocation()) return nullptr;
    return std::malloc(n != 0 ? n : 1);
}
// Out of line, so that the compiler does not pair an inlined free with operator new.
[[gnu::noinline]] void Release(void* p) noexcept { std::free(p); }

}  // namespace

void* operator new(size_t n) {
    if (void* p = Allocate(n)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t n) {
    if (void* p = Allocate(n)) return p;
    throw std::bad_alloc();
}
void* operator new(size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }

extern "C" {
int openat(int dirfd, const char* path, int flags, ...) {
    static auto real = NextSymbol<int (*)(int, const char*, int, ...)>("openat");
    MOVRA_OPENAT_MODE(flags)
    if (g_inject.Hit((flags & O_DIRECTORY) ? "openat" : "openfile")) {
        errno = g_inject.err;
        return -1;
    }
    return real(dirfd, path, flags, mode);
}
ssize_t getdents64(int fd, void* buffer, size_t n) {
    static auto real = NextSymbol<ssize_t (*)(int, void*, size_t)>("getdents64");
    if (g_inject.Hit("getdents")) {
        errno = g_inject.err;
        return -1;
    }
    ssize_t got = real(fd, buffer, n);
    // "getdents-twice": the at-th name (not "." or "..") comes again, after the others of its call.
    char* records = static_cast<char*>(buffer);
    for (ssize_t at = 0; at < got;) {
        const auto* de = reinterpret_cast<const struct dirent64*>(records + at);
        const size_t length = de->d_reclen;
        if (std::strcmp(de->d_name, ".") != 0 && std::strcmp(de->d_name, "..") != 0 && g_inject.Hit("getdents-twice") &&
            static_cast<size_t>(got) + length <= n) {
            std::memmove(records + got, de, length);
            got += static_cast<ssize_t>(length);
            break;
        }
        at += static_cast<ssize_t>(length);
    }
    return got;
}
int fstatat(int dirfd, const char* path, struct stat* st, int flags) {
    static auto real = NextSymbol<int (*)(int, const char*, struct stat*, int)>("fstatat");
    if (g_inject.Hit("fstatat")) {
        errno = g_inject.err;
        return -1;
    }
    return real(dirfd, path, st, flags);
}
ssize_t read(int fd, void* buf, size_t n) {
    static auto real = NextSymbol<ssize_t (*)(int, void*, size_t)>("read");
    if (g_inject.Hit("read")) {
        errno = g_inject.err;
        return -1;
    }
    return real(fd, buf, n);
}
FILE* fopen(const char* path, const char* mode) {
    static auto real = NextSymbol<FILE* (*)(const char*, const char*)>("fopen");
    if (g_inject.Hit("fopen")) {
        errno = g_inject.err;
        return nullptr;
    }
    return real(path, mode);
}
}

namespace {

struct Tree {
    TempDir dir;
    std::string root;
    Tree() {
        root = dir.Dir("r");
        for (const char* f : {"a/1", "a/2", "b/3", "b/c/4", "5", "6"}) dir.File(std::string("r/") + f, f, 0755);
    }
};

struct Outcome {
    int rc = -1;
    std::vector<NMovraRecord> records;
    bool threw = false;
    size_t withDigest() const {
        size_t n = 0;
        for (const auto& r : records) n += !r.digest.empty();
        return n;
    }
};

Outcome List(const std::string& root, Injection inj) {
    Outcome o;
    NDynArray buf{NDynArray__WriteDataImpl, NDynArray__ReadDataImpl, NDynArray__size, NDynArray__data, {}};
    int msgs = 0;
    NUnvLog log([](NLogLevel, const wchar_t*, const wchar_t*, void* u) { ++*static_cast<int*>(u); }, 0, &msgs);
    const std::wstring wroot = W(root);
    g_inject = inj;
    try {
        o.rc = GetDirFilesEncodeHash02(&buf, wroot.c_str(), HASH_ID_SHA256, HASH_TOOL_ID_CAPI, &log);
    } catch (...) {
        o.threw = true;
    }
    g_inject = Injection{};
    std::string error;
    EXPECT_TRUE(NDecodeListing(buf.arr.data(), buf.arr.size(), o.records, error)) << error;
    return o;
}

// The streaming entry's result for a tree that was not walked whole.
constexpr int kIncomplete = NMOVRA_STREAM_INCOMPLETE;

const int kErrnos[] = {EACCES, ENOENT, EMFILE, ENFILE, ENOMEM, EIO, ELOOP, ENAMETOOLONG, ENOTDIR, EINTR};

TEST(FaultInjection, NoInjectionListsEverything) {
    Tree t;
    const Outcome o = List(t.root, Injection{});
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(o.withDigest(), 6u);
}

TEST(FaultInjection, RootCannotBeOpened) {
    Tree t;
    for (int err : kErrnos) {
        const Outcome o = List(t.root, Injection{"openat", 1, err});
        EXPECT_FALSE(o.threw) << std::strerror(err);
        // A root open that found no descriptor free is tried again once others may have closed.
        const bool retried = err == EMFILE || err == ENFILE;
        EXPECT_EQ(o.rc, retried ? 0 : 1) << std::strerror(err);
        EXPECT_EQ(o.records.empty(), !retried) << std::strerror(err);
    }
    // Descriptors that never come back: the root is not opened, after a bounded wait.
    const Outcome o = List(t.root, Injection{"openat", 0, EMFILE});
    EXPECT_FALSE(o.threw);
    EXPECT_EQ(o.rc, 1);
    EXPECT_TRUE(o.records.empty());
}

TEST(FaultInjection, SubdirectoryCannotBeOpened) {
    Tree t;
    for (int err : kErrnos) {
        for (int at = 2; at <= 4; ++at) {  // a, b and b/c, in whatever order the walk meets them
            const Outcome o = List(t.root, Injection{"openat", at, err});
            EXPECT_FALSE(o.threw);
            // A directory that vanished has nothing left to miss; one open that found no
            // descriptor free is tried again.
            const bool whole = err == ENOENT || err == EMFILE || err == ENFILE;
            EXPECT_EQ(o.rc, whole ? 0 : 1) << std::strerror(err) << " at " << at;
            EXPECT_GE(o.withDigest(), err == ENOENT ? 2u : whole ? 6u : 2u) << "files of the other directories stay";
            EXPECT_EQ(o.withDigest(), o.records.size()) << "nothing half-done";
        }
    }
}

TEST(FaultInjection, ReadingADirectoryFails) {
    Tree t;
    for (int err : kErrnos) {
        // Two reads a directory (its entries, then the end), the root's first, then a, b and c:
        // the ninth read is past them all.
        for (int at = 1; at <= 9; ++at) {
            const Outcome o = List(t.root, Injection{"getdents", at, err});
            EXPECT_FALSE(o.threw);
            // A directory removed while it is read reports ENOENT: nothing is left in it to miss.
            // A root that is gone is a failure. An interrupted read is read again.
            const bool ok = at > 8 || err == EINTR || (err == ENOENT && at > 2);
            EXPECT_EQ(o.rc, ok ? 0 : 1) << std::strerror(err) << " at " << at;
            EXPECT_EQ(o.withDigest(), o.records.size());
        }
    }
}

TEST(FaultInjection, StatusOfAnEntryFails) {
    Tree t;
    for (int err : kErrnos) {
        const Outcome o = List(t.root, Injection{"fstatat", 3, err});
        EXPECT_FALSE(o.threw);
        // ENOENT: the entry is gone since its directory was read.
        EXPECT_EQ(o.rc, err == ENOENT ? 0 : 1) << std::strerror(err);
        EXPECT_GE(o.records.size(), 5u) << "one entry at most is lost";
    }
}

TEST(FaultInjection, OpeningAFileFails) {
    Tree t;
    for (int err : kErrnos) {
        const Outcome o = List(t.root, Injection{"openfile", 2, err});
        EXPECT_FALSE(o.threw);
        ASSERT_EQ(o.records.size(), 6u) << "the record stays, without its digest";
        if (err == EMFILE || err == ENFILE) {  // tried again once the walk closed what it could
            EXPECT_EQ(o.rc, 0) << std::strerror(err);
            EXPECT_EQ(o.withDigest(), 6u) << std::strerror(err);
            continue;
        }
        EXPECT_EQ(o.rc, 1);
        EXPECT_EQ(o.withDigest(), 5u);
    }
    // Still no descriptor when the engine holds nothing it could close: the file's failure.
    for (int err : {EMFILE, ENFILE}) {
        const Outcome o = List(t.root, Injection{"openfile", 0, err});
        EXPECT_EQ(o.rc, 1);
        ASSERT_EQ(o.records.size(), 6u);
        EXPECT_EQ(o.withDigest(), 0u);
    }
}

// A read error inside a file is a failure, not the end of the file.
TEST(FaultInjection, AFailedReadLeavesTheRecordWithoutDigest) {
    for (int at = 1; at <= 2; ++at) {  // the first read of a file, and the read that would see its end
        Tree t;
        const Outcome o = List(t.root, Injection{"read", at, EIO});
        EXPECT_FALSE(o.threw);
        EXPECT_EQ(o.rc, 1) << "at " << at;
        ASSERT_EQ(o.records.size(), 6u);
        EXPECT_EQ(o.withDigest(), 5u) << "at " << at;
    }
}

TEST(FaultInjection, FileHashReportsTheOpenErrno) {
    Tree t;
    for (int err : kErrnos) {
        char buf[128];
        DWORD cb = 127;
        g_inject = Injection{"fopen", 0, err};
        errno = 0;
        const BOOL r = GetFileHash(buf, cb, W(t.root + "/5").c_str(), HASH_ID_SHA256, HASH_TOOL_ID_CAPI);
        const int got = errno;
        g_inject = Injection{};
        EXPECT_EQ(r, 1);
        EXPECT_EQ(got, err);
    }
}

// Sinks that allocate nothing: only the library's allocations are counted.
int CountRecord(const NMovraStreamRecord* r, void* user) {
    static_cast<int*>(user)[r->digestLen != 0 ? 0 : 1]++;
    return 0;
}

struct AllocRun {
    int rc = -1;
    bool threw = false;
    bool hit = false;
    int records = 0;
};

AllocRun ListUnderAllocFault(const std::string& root, AllocFault::Whom whom, long at, bool stream) {
    static const auto entry = reinterpret_cast<NMovraStreamListFn>(dlsym(RTLD_DEFAULT, NMOVRA_STREAM_ENTRY_NAME));
    AllocRun r;
    int counts[2] = {0, 0};
    NMovraStreamOptions o{};
    o.cbSize = sizeof o;
    o.threads = 4;
    NMovraStreamCallbacks cb{};
    cb.cbSize = sizeof cb;
    cb.record = CountRecord;
    cb.user = counts;
    NDynArray buf{NDynArray__WriteDataImpl, NDynArray__ReadDataImpl, NDynArray__size, NDynArray__data, {}};
    const std::wstring wroot = W(root);
    buf.arr.reserve(1 << 16);
    g_alloc.caller = std::this_thread::get_id();
    g_alloc.at = at;
    g_alloc.hit = false;
    ++g_alloc.generation;
    g_alloc.whom = whom;
    try {
        r.rc = stream ? entry(root.c_str(), HASH_ID_SHA256, &o, &cb)
                      : GetDirFilesEncodeHash02(&buf, wroot.c_str(), HASH_ID_SHA256, HASH_TOOL_ID_CAPI, nullptr);
    } catch (const std::bad_alloc&) {
        r.threw = true;
    }
    g_alloc.whom = AllocFault::kNone;
    r.hit = g_alloc.hit;
    r.records = counts[0];
    if (!stream && !r.threw) {
        std::vector<NMovraRecord> records;
        std::string error;
        if (NDecodeListing(buf.arr.data(), buf.arr.size(), records, error))
            r.records = static_cast<int>(records.size());
    }
    return r;
}

// Each allocation of the call fails in turn, on the calling thread and on the workers: the
// call ends with ENOMEM (the table operations let std::bad_alloc pass), and no thread and no
// descriptor is left behind.
TEST(FaultInjection, EveryFailedAllocationEndsTheCallAndLeavesNothingBehind) {
    Tree t;
    // A sanitizer's runtime starts a thread of its own with the first: counted from a run on.
    ListUnderAllocFault(t.root, AllocFault::kNone, 0, true);
    // A joined worker may stay in /proc a moment while its exit completes (longer under an
    // emulator): the fewest seen over a short while.
    size_t threads = RunningThreads();
    for (int i = 0; i < 20; ++i) {
        usleep(10000);
        threads = std::min(threads, RunningThreads());
    }
    const size_t fds = OpenDescriptors();
    struct Case {
        const char* what;
        AllocFault::Whom whom;
        bool stream;
    };
    for (const Case& c :
         {Case{"stream, calling thread", AllocFault::kCaller, true}, Case{"stream, workers", AllocFault::kOthers, true},
          Case{"table", AllocFault::kCaller, false}}) {
        long at = 1;
        for (; at < 20000; ++at) {
            const AllocRun r = ListUnderAllocFault(t.root, c.whom, at, c.stream);
            // An emulator may take a moment to retire a thread that has been joined.
            size_t now = RunningThreads();
            for (int i = 0; i < 100 && now > threads; ++i) {
                usleep(10000);
                now = RunningThreads();
            }
            ASSERT_EQ(now, threads) << c.what << ", allocation " << at;
            ASSERT_EQ(OpenDescriptors(), fds) << c.what << ", allocation " << at;
            if (!r.hit) {
                EXPECT_EQ(r.rc, 0) << c.what;
                EXPECT_EQ(r.records, 6) << c.what;
                break;
            }
            if (c.stream) {
                EXPECT_FALSE(r.threw) << c.what << ", allocation " << at;
                ASSERT_EQ(r.rc, ENOMEM) << c.what << ", allocation " << at;
            } else {
                EXPECT_TRUE(r.threw || r.rc == 1) << c.what << ", allocation " << at;
            }
        }
        EXPECT_GT(at, 1) << c.what << ": no allocation was failed";
        std::printf("[ %s ] %ld allocations failed in turn\n", c.what, at - 1);
    }
}

// A directory that returns one name twice (a file system under someone else's control): the
// name is walked once, and the repeat is a warning.
TEST(FaultInjection, ANameADirectoryReturnsTwiceIsWalkedOnce) {
    static const auto entry = reinterpret_cast<NMovraStreamListFn>(dlsym(RTLD_DEFAULT, NMOVRA_STREAM_ENTRY_NAME));
    Tree t;
    // Nine names in the tree: r holds a, b, 5, 6; a holds 1, 2; b holds 3, c; c holds 4.
    for (int at = 1; at <= 9; ++at) {
        NDynArray buf{NDynArray__WriteDataImpl, NDynArray__ReadDataImpl, NDynArray__size, NDynArray__data, {}};
        std::vector<LoggedMsg> msgs;
        NUnvLog log(RecordLog, NUnvLog::FlagsNoInsertPidTid, &msgs);
        const std::wstring wroot = W(t.root);
        g_inject = Injection{"getdents-twice", at, 0};
        const int rc = GetDirFilesEncodeHash02(&buf, wroot.c_str(), HASH_ID_SHA256, HASH_TOOL_ID_CAPI, &log);
        g_inject = Injection{};
        std::vector<NMovraRecord> records;
        std::string error;
        ASSERT_TRUE(NDecodeListing(buf.arr.data(), buf.arr.size(), records, error)) << error;
        std::set<std::wstring> paths;
        for (const NMovraRecord& r : records) {
            EXPECT_FALSE(r.digest.empty());
            paths.insert(r.dir + L"/" + r.name);
        }
        EXPECT_EQ(records.size(), 6u) << "table, name " << at;
        EXPECT_EQ(paths.size(), 6u) << "table, name " << at;
        EXPECT_EQ(rc, 1) << "table, name " << at;
        size_t twice = 0;
        for (const LoggedMsg& m : msgs)
            twice += m.level == NLogLevel::wrng && m.text.find(L": named twice by its directory") != std::wstring::npos;
        EXPECT_EQ(twice, 1u) << "table, name " << at;

        struct Seen {
            std::set<std::string> paths;
            int records = 0;
            std::vector<std::string> warnings;
        } seen;
        NMovraStreamCallbacks cb{};
        cb.cbSize = sizeof cb;
        cb.record = [](const NMovraStreamRecord* r, void* u) {
            auto* s = static_cast<Seen*>(u);
            ++s->records;
            s->paths.insert(std::string(r->path, r->pathLen));
            return r->digestLen != 0 ? 0 : 1;
        };
        cb.warning = [](const char* path, size_t len, int, const char* text, void* u) {
            static_cast<Seen*>(u)->warnings.push_back(std::string(path, len) + ": " + text);
        };
        cb.user = &seen;
        NMovraStreamOptions o{};
        o.cbSize = sizeof o;
        o.threads = 2;
        g_inject = Injection{"getdents-twice", at, 0};
        const int src = entry(t.root.c_str(), HASH_ID_SHA256, &o, &cb);
        g_inject = Injection{};
        EXPECT_EQ(src, kIncomplete) << "stream, name " << at;
        EXPECT_EQ(seen.records, 6) << "stream, name " << at;
        EXPECT_EQ(seen.paths.size(), 6u) << "stream, name " << at;
        ASSERT_EQ(seen.warnings.size(), 1u) << "stream, name " << at;
        EXPECT_NE(seen.warnings[0].find(": named twice by its directory"), std::string::npos) << seen.warnings[0];
    }
}

}  // namespace
