// Walk and digest faults made on purpose: this binary interposes openat, readdir, lstat and
// fopen, and fails the n-th call with a chosen errno. No fault may leave a table operation as
// an exception, and every record that could be made must still be there.
#include <dlfcn.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "MovraListing.h"
#include "TestSupport.h"
#include "Tools.h"

using namespace movratest;

namespace {

struct Injection {
    const char* call = nullptr;  // which function fails; null: none
    int at = 0;                  // fail the at-th call (1-based) after arming, 0: every call
    int err = 0;
    int seen = 0;
    bool Hit(const char* name) {
        if (call == nullptr || std::strcmp(call, name) != 0) return false;
        ++seen;
        return at == 0 || seen == at;
    }
};
Injection g_inject;

template <typename Fn>
Fn Next(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {
int openat(int dirfd, const char* path, int flags, ...) {
    static auto real = Next<int (*)(int, const char*, int, ...)>("openat");
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    if ((flags & O_DIRECTORY) && g_inject.Hit("openat")) {
        errno = g_inject.err;
        return -1;
    }
    return real(dirfd, path, flags, mode);
}
struct dirent* readdir(DIR* d) {
    static auto real = Next<struct dirent* (*)(DIR*)>("readdir");
    if (g_inject.Hit("readdir")) {
        errno = g_inject.err;
        return nullptr;
    }
    return real(d);
}
int lstat(const char* path, struct stat* st) {
    static auto real = Next<int (*)(const char*, struct stat*)>("lstat");
    if (g_inject.Hit("lstat")) {
        errno = g_inject.err;
        return -1;
    }
    return real(path, st);
}
int stat(const char* path, struct stat* st) {
    static auto real = Next<int (*)(const char*, struct stat*)>("stat");
    if (g_inject.Hit("stat")) {
        errno = g_inject.err;
        return -1;
    }
    return real(path, st);
}
FILE* fopen(const char* path, const char* mode) {
    static auto real = Next<FILE* (*)(const char*, const char*)>("fopen");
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
        EXPECT_EQ(o.rc, 1) << std::strerror(err);
        EXPECT_TRUE(o.records.empty());
    }
}

TEST(FaultInjection, SubdirectoryCannotBeOpened) {
    Tree t;
    for (int err : kErrnos) {
        for (int at = 2; at <= 4; ++at) {  // a, b and b/c, in whatever order the walk meets them
            const Outcome o = List(t.root, Injection{"openat", at, err});
            EXPECT_FALSE(o.threw);
            // A directory that vanished has nothing left to miss.
            EXPECT_EQ(o.rc, err == ENOENT ? 0 : 1) << std::strerror(err) << " at " << at;
            EXPECT_GE(o.withDigest(), 2u) << "files of the other directories stay";
            EXPECT_EQ(o.withDigest(), o.records.size()) << "nothing half-done";
        }
    }
}

TEST(FaultInjection, ReadingADirectoryFails) {
    Tree t;
    for (int err : kErrnos) {
        for (int at = 1; at <= 8; ++at) {
            const Outcome o = List(t.root, Injection{"readdir", at, err});
            EXPECT_FALSE(o.threw);
            // A directory removed while it is read reports ENOENT: nothing is left in it to miss.
            // (The first read is the root's own, and a root that is gone is a failure.)
            EXPECT_EQ(o.rc, err == ENOENT && at > 1 ? 0 : 1) << std::strerror(err) << " at " << at;
            EXPECT_EQ(o.withDigest(), o.records.size());
        }
    }
}

TEST(FaultInjection, StatusOfAnEntryFails) {
    Tree t;
    for (int err : kErrnos) {
        const Outcome o = List(t.root, Injection{"lstat", 3, err});
        EXPECT_FALSE(o.threw);
        // ENOENT and ENOTDIR: the entry, or a directory on its path, is gone.
        EXPECT_EQ(o.rc, err == ENOENT || err == ENOTDIR ? 0 : 1) << std::strerror(err);
        EXPECT_GE(o.records.size(), 5u) << "one entry at most is lost";
    }
}

TEST(FaultInjection, OpeningAFileFails) {
    Tree t;
    for (int err : kErrnos) {
        const Outcome o = List(t.root, Injection{"fopen", 2, err});
        EXPECT_FALSE(o.threw);
        EXPECT_EQ(o.rc, 1);
        ASSERT_EQ(o.records.size(), 6u) << "the record stays, without its digest";
        EXPECT_EQ(o.withDigest(), 5u);
    }
}

TEST(FaultInjection, FailedSizeQueryStillWritesTheProgressLine) {
    TempDir dir;
    const std::string root = dir.Dir("r");
    dir.File("r/only", std::string(777, 'o'), 0755);
    NDynArray buf{NDynArray__WriteDataImpl, NDynArray__ReadDataImpl, NDynArray__size, NDynArray__data, {}};
    std::vector<LoggedMsg> msgs;
    NUnvLog log(RecordLog, NUnvLog::FlagsNoInsertPidTid, &msgs);
    const std::wstring wroot = W(root);
    g_inject = Injection{"stat", 0, EIO};
    const int rc = GetDirFilesEncodeHash02(&buf, wroot.c_str(), HASH_ID_SHA256, HASH_TOOL_ID_CAPI, &log);
    const int statCalls = g_inject.seen;
    g_inject = Injection{};
    EXPECT_EQ(rc, 0) << "the digest was produced";
    EXPECT_GE(statCalls, 1) << "the size query went through stat";
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_NE(msgs[0].text.find(L"            0 rwxr-xr-x  "), std::wstring::npos) << "size 0 when unknown";
    std::vector<NMovraRecord> recs;
    std::string error;
    ASSERT_TRUE(NDecodeListing(buf.arr.data(), buf.arr.size(), recs, error));
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].digest.size(), 64u);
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

}  // namespace
