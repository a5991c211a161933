// The streaming entry's result vocabulary and texts: a root that cannot be opened is its errno
// (EPERM included), a failed record makes the walk incomplete (a value no errno takes), errno
// and the engine's code stay apart, and every text is English under a German host locale.
// This binary interposes openat (by path) and SHA256_Update.
#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdarg>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "Interpose.h"
#include "ListingRuns.h"
#include "MovraResult.h"
#include "TestSupport.h"
#include "Tools.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

using namespace movratest;

namespace {

// The path whose openat fails, and with which errno; empty: none.
std::string g_failPath;
int g_failErr = 0;
std::atomic<bool> g_failUpdate{false};

}  // namespace

extern "C" {
int openat(int dirfd, const char* path, int flags, ...) {
    static auto real = NextSymbol<int (*)(int, const char*, int, ...)>("openat");
    MOVRA_OPENAT_MODE(flags)
    if (!g_failPath.empty() && g_failPath == path) {
        errno = g_failErr;
        return -1;
    }
    return real(dirfd, path, flags, mode);
}
int SHA256_Update(SHA256_CTX* c, const void* d, size_t n) {
    static auto real = NextSymbol<int (*)(SHA256_CTX*, const void*, size_t)>("SHA256_Update");
    if (!g_failUpdate.load()) return real(c, d, n);
    ERR_put_error(ERR_LIB_EVP, 0, ERR_R_MALLOC_FAILURE, __FILE__, __LINE__);
    return 0;
}
}

namespace {

struct FailOpen {
    FailOpen(const std::string& path, int err) {
        g_failPath = path;
        g_failErr = err;
    }
    ~FailOpen() { g_failPath.clear(); }
};

NMovraStreamOptions Workers(uint32_t n) {
    NMovraStreamOptions o = DefaultOptions();
    o.threads = n;
    return o;
}

// Root errnos a host may meet, EPERM (1, once the "some record failed" value) first.
const int kRootErrnos[] = {EPERM, EACCES, ENOENT, ENOTDIR, ELOOP, ENAMETOOLONG, EMFILE, ENFILE, EIO, ENOMEM};
// Those that fail a file or a subdirectory without a reason of the walk's own (a vanished entry,
// a link in its place) or a retry (out of descriptors).
const int kEntryErrnos[] = {EPERM, EACCES, EIO, ENOMEM, ENAMETOOLONG, ENXIO};

TEST(StreamResults, IncompleteIsNoErrno) {
    EXPECT_LT(NMOVRA_STREAM_INCOMPLETE, 0);
    EXPECT_EQ(NMOVRA_STREAM_OK, 0);
    for (int err : kRootErrnos) EXPECT_NE(NMOVRA_STREAM_INCOMPLETE, err);
}

TEST(StreamResults, ARootThatCannotBeOpenedIsItsErrnoAFileThatCannotBeOpenedIsIncomplete) {
    TempDir base;
    const std::string root = base.Dir("r");
    base.File("r/a", "a", 0755);
    base.File("r/b", "b", 0755);
    for (int err : kRootErrnos) {
        for (uint32_t workers : {1u, 3u}) {
            const FailOpen fail(root, err);
            const StreamRun run = RunStream(root, Workers(workers));
            EXPECT_EQ(run.rc, err) << std::strerror(err) << ", " << workers << " workers";
            EXPECT_TRUE(run.records.empty());
            EXPECT_TRUE(run.warnings.empty()) << "the result says it: no warning";
        }
    }
    for (int err : kEntryErrnos) {
        for (uint32_t workers : {1u, 3u}) {
            StreamRun run;
            {
                const FailOpen fail("a", err);  // the file is opened relative to its directory
                run = RunStream(root, Workers(workers));
            }
            EXPECT_EQ(run.rc, NMOVRA_STREAM_INCOMPLETE) << std::strerror(err);
            EXPECT_TRUE(run.faults.empty()) << run.faults[0];
            ASSERT_EQ(run.records.size(), 2u);
            const StreamRecord* a = run.Find("a");
            ASSERT_NE(a, nullptr);
            EXPECT_EQ(a->err, err);
            EXPECT_EQ(a->engineCode, 0u);
            EXPECT_EQ(a->digest, "");
            EXPECT_EQ(run.Find("b")->digest, ReferenceDigestOf("b"));
        }
    }
}

TEST(StreamResults, AnEngineFailureHasItsCodeApartFromErrno) {
    TempDir base;
    const std::string root = base.Dir("r");
    base.File("r/a", "a", 0755);
    ERR_clear_error();
    g_failUpdate = true;
    const StreamRun run = RunStream(root, Workers(1));
    g_failUpdate = false;
    EXPECT_EQ(run.rc, NMOVRA_STREAM_INCOMPLETE);
    EXPECT_TRUE(run.faults.empty()) << run.faults[0];
    ASSERT_EQ(run.records.size(), 1u);
    const StreamRecord& r = run.records[0];
    EXPECT_EQ(r.err, 0) << "not an errno";
    EXPECT_EQ(r.engineCode & 0xFFFu, static_cast<uint32_t>(ERR_R_MALLOC_FAILURE) & 0xFFFu) << std::hex << r.engineCode;
    EXPECT_EQ(r.digest, "");
    ASSERT_EQ(run.warnings.size(), 1u);
    EXPECT_EQ(run.warnings[0].err, 0);
    EXPECT_EQ(run.warnings[0].text, NMovraResultText(r.engineCode));
    EXPECT_EQ(run.warnings[0].text, "libcrypto error");
}

// Switches this process to de_DE.UTF-8 as a host's setlocale(LC_ALL, "") would: the system's
// locale, else one made here with localedef. "" on success, else why not.
std::string GermanLocale(const TempDir& scratch) {
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) {
        const std::string dir = scratch / "locales";
        if (ShellStatus("mkdir -p " + ShellQuote(dir) + " && localedef -i de_DE -f UTF-8 " +
                        ShellQuote(dir + "/de_DE.UTF-8") + " >/dev/null 2>&1") != 0)
            return "de_DE.UTF-8 is not installed and localedef cannot make it (package locales)";
        setenv("LOCPATH", dir.c_str(), 1);
        if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) return "de_DE.UTF-8 made by localedef does not load";
    }
    if (std::string(std::strerror(EACCES)) == "Permission denied")
        return "the C library has no German messages (package libc-l10n)";
    return "";
}

TEST(StreamResults, TextsAreEnglishUnderAGermanLocale) {
    TempDir base;
    const std::string root = base.Dir("r");
    base.File("r/a", "a", 0755);
    base.File("r/sub/b", "b", 0755);
    const ChildOutcome run = InChild([&]() -> std::string {
        const std::string why = GermanLocale(base);
        if (!why.empty()) return "skip: " + why;
        std::string out = std::string("strerror says: ") + std::strerror(EACCES) + "\n";
        for (int err : kEntryErrnos) {
            {
                const FailOpen fail("a", err);
                const StreamRun s = RunStream(root, Workers(2));
                for (const StreamWarning& w : s.warnings) out += std::to_string(w.err) + " " + w.text + "\n";
            }
            // The table's own warning for a subdirectory it cannot open.
            const FailOpen fail("sub", err);
            const TableRun t = RunTable(W(root), true);
            for (const std::wstring& text : t.Texts(NLogLevel::wrng)) {
                const std::string narrow(text.begin(), text.end());
                out += "table " + narrow.substr(narrow.rfind(": ") + 2) + "\n";
            }
        }
        // NMovraResultText itself, against texts written out here rather than against itself.
        for (int err : {EPERM, EACCES, ENOENT, EIO})
            out += std::string(NMovraResultText(static_cast<DWORD>(err))) + "|";
        return out;
    });
    if (run.result.rfind("skip: ", 0) == 0) GTEST_SKIP() << run.result;
    std::string want = "strerror says: Keine Berechtigung\n";
    for (int err : kEntryErrnos) {
        want += std::to_string(err) + " " + NMovraResultText(static_cast<DWORD>(err)) + "\n";
        want += std::string("table ") + NMovraResultText(static_cast<DWORD>(err)) + "\n";
    }
    want += "Operation not permitted|Permission denied|No such file or directory|Input/output error|";
    EXPECT_EQ(run.result, want);
}

// A host in C or another language has only dlsym: the texts are there under their plain name,
// English under a German locale, for errno values and the engine's codes alike.
TEST(StreamResults, HostsFindTheTextsByNameAsTheyFindTheEntries) {
    TempDir base;
    const ChildOutcome run = InChild([&]() -> std::string {
        void* h = dlopen(MOVRA_LIB_PATH, RTLD_NOW | RTLD_LOCAL);
        if (h == nullptr) return std::string("dlopen: ") + dlerror();
        const auto text = reinterpret_cast<NMovraResultTextFn>(dlsym(h, NMOVRA_RESULT_TEXT_NAME));
        if (text == nullptr) return "no " NMOVRA_RESULT_TEXT_NAME " by that name";
        const std::string why = GermanLocale(base);
        if (!why.empty()) return "skip: " + why;
        std::string out;
        for (uint32_t code : {static_cast<uint32_t>(EPERM), static_cast<uint32_t>(EISDIR), NTE_FAIL,
                              static_cast<uint32_t>(ERR_UNKNOWN_HASH_ID)})
            out += std::string(text(code)) + "|";
        return out;
    });
    if (run.result.rfind("skip: ", 0) == 0) GTEST_SKIP() << run.result;
    EXPECT_EQ(run.result, "Operation not permitted|Is a directory|digest step failed|hash identifier has no digest|");
}

}  // namespace
