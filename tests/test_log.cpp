// The universal log: prefixes, truncation, module tags, locking and the system-log fallback.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "InterfaceMovra.h"
#include "NDynArray.h"
#include "NUnvLog.h"
#include "TestSupport.h"
#include "Tools.h"

using namespace movratest;

namespace {

// Checks what a log message looks like when it reaches the host's callback or the system log, and
// which locks and threads are involved on the way. Most tests pass a Recorder's address as the
// user pointer, send messages through an NUnvLog or nlog on the test's own thread, and then
// compare the collected entries. Recorder does no locking, so the tests that use several threads
// bring their own callbacks built on atomics. The system-log and cancellation tests run their body
// through WithSyslog or InChild and judge the string it brings back.
struct Received {
    NLogLevel level;
    std::wstring module;
    std::wstring text;
    // Kept so that a test can check that the pointer given to the log arrives unchanged.
    void* user;
};

struct Recorder {
    std::vector<Received> got;
    // Static, so that it converts to a plain function pointer; the Recorder is found again through
    // user and must therefore outlive every log call made with it.
    static void Callback(NLogLevel level, const wchar_t* module, const wchar_t* text, void* user) {
        auto* self = static_cast<Recorder*>(user);
        // Module and text are copied into strings here, so an entry stays valid whatever becomes
        // of the log's buffers after the callback returns. Both pointers must be non-null, as a
        // wstring cannot be built from null.
        self->got.push_back({level, module, text, user});
    }
};

// Builds the expected prefix from the calling thread's identifier, so it has to run on the thread
// that logs. The cast keeps the low 32 bits: 0x1234 gives two spaces, "1234" and a space, while
// eight digits simply widen the field.
std::wstring HexPrefix() {
    wchar_t buf[32];
    std::swprintf(buf, 32, L"%6x ", static_cast<unsigned>(pthread_self()));
    return buf;
}

// The decimal counterpart that nlog is expected to write. The same identifier 0x1234 reads 4660
// here, again padded to six places and followed by one space.
std::wstring DecPrefix() {
    wchar_t buf[32];
    std::swprintf(buf, 32, L"%6u ", static_cast<unsigned>(pthread_self()));
    return buf;
}

// Fails the build if the numeric value of either level changes.
static_assert(static_cast<int>(NLogLevel::v0) == 40 && static_cast<int>(NLogLevel::wrng) == 60, "levels");

struct FlagCase {
    int flags;
    bool prefixed;
};

class Prefix : public ::testing::TestWithParam<FlagCase> {};

// One message goes through the wide-module overload and one through the narrow-module overload, so
// both must honour the flag. The expected text is put together on the logging thread, as the
// prefix depends on it.
TEST_P(Prefix, OnlyBitZeroSuppressesTheThreadPrefix) {
    Recorder r;
    NUnvLog log(Recorder::Callback, GetParam().flags, &r);
    // Covers the argument kinds a wide format can take: a number, a wide string, a wide character
    // and a narrow string. The character is cast to wint_t because that is the type %C reads from
    // the variable arguments.
    log.add(NLogLevel::wrng, L"mod", L"n=%d s=%ls c=%C h=%hs", 42, L"wide", wint_t(L'x'), "narrow");
    log.add(NLogLevel::v0, "Mod", ".pt", L"n=%d", 7);
    // Asserted rather than expected, since the lines below index both entries.
    ASSERT_EQ(r.got.size(), 2u);
    const std::wstring prefix = GetParam().prefixed ? HexPrefix() : L"";
    EXPECT_EQ(r.got[0].text, prefix + L"n=42 s=wide c=x h=narrow");
    EXPECT_EQ(r.got[0].module, L"mod");
    EXPECT_EQ(r.got[0].level, NLogLevel::wrng);
    EXPECT_EQ(r.got[0].user, &r);
    EXPECT_EQ(r.got[1].text, prefix + L"n=7");
    EXPECT_EQ(r.got[1].module, L"Mod.pt");
    EXPECT_EQ(r.got[1].level, NLogLevel::v0);
}

// Bit zero is clear in 0, 2 and -2 and set in 1 and 3. The value -2 has every other bit set, so a
// test of the whole number instead of the one bit would fail here.
INSTANTIATE_TEST_SUITE_P(Flags, Prefix,
                         ::testing::Values(FlagCase{0, true}, FlagCase{1, false}, FlagCase{2, true}, FlagCase{3, false},
                                           FlagCase{-2, true}));

TEST(NUnvLog, HexPrefixIsPaddedToSixAndGrowsWithTheIdentifier) {
    const std::wstring p = HexPrefix();
    const unsigned id = static_cast<unsigned>(pthread_self());
    wchar_t digits[16];
    std::swprintf(digits, 16, L"%x", id);
    const size_t n = std::wcslen(digits);
    // Three digits give a size of 7, eight digits a size of 9: the padding sets a minimum and cuts
    // nothing off.
    EXPECT_EQ(p.size(), std::max<size_t>(n, 6) + 1);
    EXPECT_EQ(p.back(), L' ');
    // Steps back over the trailing space and then over n digits, so any padding has to stand in
    // front of them.
    EXPECT_EQ(p.substr(p.size() - 1 - n, n), digits);
}

TEST(NUnvLog, NarrowModuleWithoutPoint) {
    Recorder r;
    NUnvLog log(Recorder::Callback, 1, &r);
    // A null second part leaves the module name as it is; the next call shows a non-null one
    // appended to it.
    log.add(NLogLevel::inf, "GetFileHash02", nullptr, L"x");
    log.add(NLogLevel::inf, "GetFileHash02", ".sct", L"x");
    ASSERT_EQ(r.got.size(), 2u);
    EXPECT_EQ(r.got[0].module, L"GetFileHash02");
    EXPECT_EQ(r.got[1].module, L"GetFileHash02.sct");
}

TEST(NUnvLog, NarrowModuleBytesAreWidenedOneForOne) {
    Recorder r;
    NUnvLog log(Recorder::Callback, 1, &r);
    log.add(NLogLevel::inf, "m\xC3\xA9", nullptr, L"x");
    ASSERT_EQ(r.got.size(), 1u);
    // The two bytes after "m" are one letter in UTF-8, but two characters are expected. The values
    // also show that each byte is widened as unsigned: sign extension would turn 0xC3 into a
    // negative number.
    EXPECT_EQ(r.got[0].module, (std::wstring{L'm', wchar_t(0xC3), wchar_t(0xA9)}));
}

// Every entry, every way a message can be too long or fail to format: the callback gets a
// terminated text of at most 2047 characters that is a prefix of what was asked for.
enum class Entry { Wide, Narrow, Nlog };

class Bounded : public ::testing::TestWithParam<Entry> {};

// Sends the same format and argument through the entry under test. The nlog branch leaves log
// aside and passes the Recorder directly, so in each case the message ends up in r.
void Send(Entry e, NUnvLog& log, Recorder& r, const wchar_t* fmt, const char* arg) {
    if (e == Entry::Wide) log.add(NLogLevel::inf, L"m", fmt, arg);
    if (e == Entry::Narrow) log.add(NLogLevel::inf, "m", nullptr, fmt, arg);
    if (e == Entry::Nlog) nlog(Recorder::Callback, &r, NLogLevel::inf, const_cast<pwchar_t>(L"m"), fmt, arg);
}

TEST_P(Bounded, LongAndFailedMessagesAreCutAndTerminated) {
    // Fixes the character conversion for the whole process, so that the bytes above 0x7F in the
    // arguments below cannot be converted by %s and %hs.
    std::setlocale(LC_CTYPE, "C");
    Recorder r;
    NUnvLog log(Recorder::Callback, 0, &r);
    const std::wstring prefix = GetParam() == Entry::Nlog ? DecPrefix() : HexPrefix();
    const std::string longArg(3000, 'a');
    const std::string badArg = std::string(100, 'b') + "\xC3\xA9" + "tail";  // not convertible in "C"
    // Too long and not convertible at once: the bad bytes come after 2500 good ones, beyond the
    // 2047 characters a message may have.
    const std::string longBad = std::string(2500, 'c') + "\xC3\xA9";
    Send(GetParam(), log, r, L"%hs", longArg.c_str());
    Send(GetParam(), log, r, L"start %s end", badArg.c_str());
    Send(GetParam(), log, r, L"%hs", longBad.c_str());
    ASSERT_EQ(r.got.size(), 3u);

    EXPECT_EQ(r.got[0].text.size(), 2047u);
    // The prefix counts towards the limit: with a prefix of 9 characters, 2038 letters remain.
    EXPECT_EQ(r.got[0].text, prefix + std::wstring(2047 - prefix.size(), L'a'));

    const std::wstring full = prefix + L"start " + std::wstring(100, L'b');
    // An upper bound instead of an exact size, because how much text exists when the conversion
    // fails is left open. Whatever does arrive must match the wanted text from its start.
    EXPECT_LE(r.got[1].text.size(), full.size());
    EXPECT_EQ(r.got[1].text, full.substr(0, r.got[1].text.size())) << "no garbage behind the text";
    EXPECT_GE(r.got[1].text.size(), prefix.size());

    EXPECT_LE(r.got[2].text.size(), 2047u);
    // The reference is longer than any permitted message, so cutting it to the received size
    // compares each character that arrived.
    EXPECT_EQ(r.got[2].text, (prefix + std::wstring(3000, L'c')).substr(0, r.got[2].text.size()));
}

INSTANTIATE_TEST_SUITE_P(Entries, Bounded, ::testing::Values(Entry::Wide, Entry::Narrow, Entry::Nlog));

TEST(Nlog, DecimalPrefixAlways) {
    Recorder r;
    nlog(Recorder::Callback, &r, NLogLevel::err, const_cast<pwchar_t>(L"tag"), L"v=%d", 5);
    ASSERT_EQ(r.got.size(), 1u);
    EXPECT_EQ(r.got[0].text, DecPrefix() + L"v=5");
    EXPECT_EQ(r.got[0].module, L"tag");
    EXPECT_EQ(r.got[0].level, NLogLevel::err);
}

TEST(Nlog, NullCallbackWritesOneSystemLogLine) {
    // The expected prefix is made inside the same lambda, on the thread that called nlog, because
    // the parent could not work out that identifier. It returns through run.result as a narrow
    // string.
    const ChildOutcome run = WithSyslog([] {
        nlog(nullptr, nullptr, NLogLevel::err, const_cast<pwchar_t>(L"tag"), L"v=%d %ls", 5, L"wide");
        wchar_t buf[32];
        std::swprintf(buf, 32, L"%6u ", static_cast<unsigned>(pthread_self()));
        char nb[1024];
        std::snprintf(nb, sizeof nb, "%ls", buf);
        return std::string(nb);
    });
    if (run.skipped) GTEST_SKIP() << run.skipReason;
    ASSERT_EQ(run.syslog.size(), 1u);
    const SyslogLine l = ParseSyslog(run.syslog[0]);
    // A syslog priority is facility times 8 plus severity: 14 is 1 * 8 + 6, user-level and
    // informational, although the message was logged as err.
    EXPECT_EQ(l.pri, 14);
    EXPECT_EQ(l.ident, "QelMvra");
    EXPECT_EQ(l.message, run.result + "v=5 wide") << "the prefixed text alone, no level or tag";
}

TEST(NUnvLog, NullCallbackGoesToTheSystemLogInsteadOfCrashing) {
    const ChildOutcome run = WithSyslog([] {
        NUnvLog log(nullptr, 1, nullptr);
        log.add(NLogLevel::wrng, L"m", L"wide %d", 1);
        log.add(NLogLevel::wrng, "m", ".p", L"narrow %d", 2);
        // Reaches the parent only if both log calls returned.
        return std::string("survived");
    });
    if (run.skipped) GTEST_SKIP() << run.skipReason;
    EXPECT_EQ(run.result, "survived");
    ASSERT_EQ(run.syslog.size(), 2u);
    EXPECT_EQ(ParseSyslog(run.syslog[0]).message, "wide 1");
    EXPECT_EQ(ParseSyslog(run.syslog[1]).message, "narrow 2");
}

TEST(NUnvLog, ArgsAreFormattedFromACopy) {
    Recorder r;
    NUnvLog log(Recorder::Callback, 1, &r);
    // A va_list can only be started inside a variadic function, hence this small caller. It uses
    // one list twice without restarting it, so the second text comes out right only if add_args
    // leaves the caller's list as it was.
    struct Caller {
        static void Twice(const NUnvLog& l, const wchar_t* fmt, ...) {
            va_list args;
            va_start(args, fmt);
            l.add_args(NLogLevel::inf, L"m", fmt, args);
            l.add_args(NLogLevel::inf, L"m", fmt, args);
            va_end(args);
        }
    };
    Caller::Twice(log, L"%d-%ls", 9, L"z");
    ASSERT_EQ(r.got.size(), 2u);
    EXPECT_EQ(r.got[0].text, L"9-z");
    EXPECT_EQ(r.got[1].text, L"9-z");
}

// The wide-module entry holds mtxBuff while the host's callback runs.
TEST(Locking, WideEntryHoldsTheMutexDuringTheCallback) {
    struct Probe {
        static void Callback(NLogLevel, const wchar_t*, const wchar_t*, void* user) {
            bool otherThreadGotIt = true;
            // The attempt has to come from another thread, as try_lock says nothing useful on a
            // thread that may already own the mutex. Joining at once makes the answer visible and
            // keeps the captured variable alive.
            std::thread([&] {
                otherThreadGotIt = mtxBuff.try_lock();
                if (otherThreadGotIt) mtxBuff.unlock();
            }).join();
            *static_cast<int*>(user) = otherThreadGotIt ? 1 : 2;
        }
    };
    // Stays 0 if the callback does not run, becomes 1 if the mutex was free and 2 if it was held.
    int outcome = 0;
    NUnvLog log(Probe::Callback, 0, &outcome);
    log.add(NLogLevel::inf, L"m", L"x");
    EXPECT_EQ(outcome, 2) << "mtxBuff was free while the callback ran";
    log.add(NLogLevel::inf, "m", nullptr, L"x");
    EXPECT_EQ(outcome, 1) << "the narrow-module entry takes no lock";
}

// Two threads, two log objects: thread B logs while thread A is inside its callback. Without
// the lock B's callback would run while A waits for it; with it, B enters only after A left.
struct Overlap {
    int waitMs = 0;
    std::atomic<int> inside{0};
    std::atomic<int> maxInside{0};
    std::atomic<bool> aInside{false};
    std::atomic<bool> bEntered{false};
};

void OverlapCallback(NLogLevel, const wchar_t* module, const wchar_t*, void* user) {
    auto* o = static_cast<Overlap*>(user);
    const int now = ++o->inside;
    int prev = o->maxInside.load();
    // Raises maxInside to now without losing a higher value from the other thread. A failed
    // exchange reloads prev, so the loop ends once the stored maximum is at least now.
    while (now > prev && !o->maxInside.compare_exchange_weak(prev, now)) {
    }
    if (module[0] == L'A') {
        o->aInside = true;
        // Wait for B to enter: it will, at once, if nothing serialises the callbacks.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(o->waitMs);
        while (!o->bEntered && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    } else {
        // Set after maxInside has been raised, so when A sees the flag and leaves, an overlap of 2
        // is already on record.
        o->bEntered = true;
    }
    --o->inside;
}

// waitMs bounds how long A waits for B: with the lock B can only enter after A gave up.
template <typename AddFn>
int MaxOverlap(int waitMs, AddFn add) {
    Overlap o;
    o.waitMs = waitMs;
    NUnvLog logA(OverlapCallback, 1, &o);
    NUnvLog logB(OverlapCallback, 1, &o);
    // A starts alone and B follows only once A is inside its callback; otherwise B might be
    // finished before A began and no overlap could show.
    std::thread a([&] { add(logA, "A"); });
    while (!o.aInside) std::this_thread::yield();
    std::thread b([&] { add(logB, "B"); });
    a.join();
    b.join();
    // Guards the result: a maximum of 1 means something only if B's callback did run.
    EXPECT_TRUE(o.bEntered);
    return o.maxInside;
}

// B may enter as soon as A gives up after 300 ms. If the callbacks were not serialised, B would
// come in during that wait and the maximum would be 2.
TEST(Locking, WideEntrySerialisesCallbacksAcrossObjectsAndThreads) {
    const int m =
        MaxOverlap(300, [](NUnvLog& l, const char* who) { l.add(NLogLevel::inf, who[0] == 'A' ? L"A" : L"B", L"x"); });
    EXPECT_EQ(m, 1);
}

TEST(Locking, NarrowEntryLetsCallbacksOverlap) {
    // Generous, since nothing stops B here: A leaves as soon as B is in.
    const int m = MaxOverlap(20000, [](NUnvLog& l, const char* who) { l.add(NLogLevel::inf, who, nullptr, L"x"); });
    EXPECT_EQ(m, 2) << "the same probe does see overlap when nothing locks";
}

// A host thread cancelled while its log callback prints, inside a table operation: the
// cancellation waits until the log call has returned (acted on in it, it would unwind through
// a noexcept entry and end the process), and the thread ends cancelled or done.
struct CancelledHost {
    std::wstring root;
    FILE* sink = nullptr;
    std::atomic<bool> logged{false};
};

void PrintingCallback(NLogLevel, const wchar_t* module, const wchar_t* text, void* user) {
    auto* h = static_cast<CancelledHost*>(user);
    std::fprintf(h->sink, "%ls %ls\n", module, text);
    // Flushing on each call forces a write while the callback runs, which gives a pending
    // cancellation a place to be noticed there.
    std::fflush(h->sink);
    h->logged = true;
}

// The log and the output array live on this thread's stack, while the CancelledHost belongs to the
// creating thread, which joins before using it again.
void* TableThread(void* arg) {
    auto* h = static_cast<CancelledHost*>(arg);
    NUnvLog log(PrintingCallback, 0, h);
    NDynArray out{NDynArray__WriteDataImpl, NDynArray__ReadDataImpl, NDynArray__size, NDynArray__data, {}};
    GetDirFilesEncodeHash02(&out, h->root.c_str(), HASH_ID_SHA256, HASH_TOOL_ID_CAPI, &log);
    return nullptr;
}

TEST(Cancellation, ACancelInsideTheHostsLogCallbackNeverAborts) {
    TempDir d;
    for (int i = 0; i < 300; ++i) d.File("tree/f" + std::to_string(i), "#!/bin/sh\n" + std::to_string(i), 0755);
    // Runs in a child because the failure looked for is an abort, which would take the test
    // program with it. The alarm ends a child that hangs.
    const ChildOutcome out = InChild([&]() -> std::string {
        alarm(120);
        CancelledHost h;
        h.root = W(d / "tree");
        h.sink = std::fopen("/dev/null", "w");
        if (h.sink == nullptr) return "cannot open /dev/null";
        unsigned seed = 12345;
        int cancelled = 0;
        for (int run = 0; run < 60; ++run) {
            h.logged = false;
            pthread_t t;
            if (pthread_create(&t, nullptr, TableThread, &h) != 0) return "pthread_create failed";
            while (!h.logged) usleep(100);
            // Waits 0 to 2999 microseconds after the first log call, so that the cancellations
            // land at different points of the operation. The fixed seed repeats the same delays in
            // each test run.
            usleep(rand_r(&seed) % 3000);
            pthread_cancel(t);
            void* ret = nullptr;
            pthread_join(t, &ret);
            // Adds 1 for a cancelled thread and 0 for one that finished first. Both are valid
            // ends, but at least one cancellation is required, or the test would have shown
            // nothing.
            cancelled += ret == PTHREAD_CANCELED;
        }
        std::fclose(h.sink);
        alarm(0);
        return cancelled > 0 ? std::string("ok") : std::string("no run was cancelled");
    });
    if (out.skipped) GTEST_SKIP() << out.skipReason;
    EXPECT_EQ(out.result, "ok") << "(a child that aborted returns nothing)";
}

}  // namespace
