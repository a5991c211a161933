// The descriptor digest entry, found by name as a host finds it: from the current offset to the
// end of any readable kind (regular file, pipe, non-blocking pipe, FIFO, socket, character
// device), interrupted reads retried, failures as errno with nothing consumed.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ListingRuns.h"
#include "MovraFdDigest.h"
#include "ReadRing.h"
#include "TestSupport.h"

using namespace movratest;

namespace {

NMovraDigestFdFn Entry() {
    static const NMovraDigestFdFn fn = LibraryEntry<NMovraDigestFdFn>(NMOVRA_DIGEST_FD_ENTRY_NAME);
    return fn;
}

struct Digest {
    int rc = -1;
    std::string text;
};

Digest Of(int fd, int hashId = HASH_ID_SHA256, size_t capacity = 128) {
    char buf[256];
    std::memset(buf, '#', sizeof buf);
    size_t cb = capacity;
    Digest d;
    d.rc = Entry()(fd, hashId, buf, &cb);
    if (d.rc == 0) {
        d.text.assign(buf, cb);
        EXPECT_EQ(buf[cb], '#') << "nothing written behind the digest";
    } else {
        EXPECT_EQ(cb, capacity) << "the count is left alone on failure";
    }
    return d;
}

// Not a multiple of the pipe's or the read chunk's size, more than either holds.
std::string Content(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
    return s;
}

// Writes data into fd on a thread of its own, then lets closeFn end the stream.
class Writer {
public:
    Writer(int fd, std::string data, std::function<void(int)> closeFn)
        : thread_([fd, data = std::move(data), closeFn] {
              for (size_t done = 0; done < data.size();) {
                  const ssize_t n = write(fd, data.data() + done, data.size() - done);
                  if (n <= 0) break;
                  done += static_cast<size_t>(n);
              }
              closeFn(fd);
          }) {}
    ~Writer() { thread_.join(); }

private:
    std::thread thread_;
};

TEST(FdDigest, ARegularFileFromItsCurrentOffset) {
    TempDir dir;
    const std::string data = Content(100000);
    const std::string path = dir.File("f", data);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(lseek(fd, 1000, SEEK_SET), 1000);
    EXPECT_EQ(Of(fd).text, ReferenceDigestOf(data.substr(1000)));
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), static_cast<off_t>(data.size())) << "read to the end";
    EXPECT_EQ(Of(fd).text, kEmptySha256) << "nothing is left";
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    const Digest sha512 = Of(fd, HASH_ID_SHA512, 128);
    EXPECT_EQ(sha512.rc, 0);
    EXPECT_EQ(sha512.text, ReferenceDigest("sha512sum", path));
    close(fd);
}

// Large enough to be read ahead on a thread of its own: the same digest, from the same offset.
TEST(FdDigest, ALargeFileReadAheadFromItsCurrentOffset) {
    TempDir dir;
    const std::string data = Content((9u << 20) + 3 * (256u << 10) + 12345);
    const std::string path = dir.File("f", data);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(lseek(fd, 1000, SEEK_SET), 1000);
    EXPECT_EQ(Of(fd).text, ReferenceDigestOf(data.substr(1000)));
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), static_cast<off_t>(data.size())) << "read to the end";
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    EXPECT_EQ(Of(fd, HASH_ID_SHA512, 128).text, ReferenceDigest("sha512sum", path));
    close(fd);
}

// The reader sleeps when the ring is full and is woken by the hashing thread. Woken at every
// chunk handed back, both threads would switch once a chunk: it must be far less often.
TEST(FdDigest, TheReaderThreadSleepsOncePerSeveralChunks) {
    TempDir dir;
    const size_t chunk = movra::ReadRing::kSlotBytes;
    const size_t chunks = (size_t{32} << 20) / chunk;
    const std::string data = Content(chunks * chunk);
    const std::string path = dir.File("f", data);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct rusage before, after;
    ASSERT_EQ(getrusage(RUSAGE_SELF, &before), 0);
    const Digest d = Of(fd);
    ASSERT_EQ(getrusage(RUSAGE_SELF, &after), 0);  // the reader has been joined: its counts are in
    close(fd);
    EXPECT_EQ(d.text, ReferenceDigest("sha256sum", path));
    // Counted where the reader is the faster side, as reads are natively. An emulator's own
    // threads switch too, and ThreadSanitizer makes every read mark what it wrote.
#if defined(__SANITIZE_THREAD__)
    const bool readerAhead = false;
#else
    const bool readerAhead = !UnderEmulator();
#endif
    if (readerAhead) {
        EXPECT_LE(after.ru_nvcsw - before.ru_nvcsw, static_cast<long>(chunks / 2));
    }
}

TEST(FdDigest, PipesFifosSocketsAndCharacterDevices) {
    const std::string data = Content(300001);
    const std::string want = ReferenceDigestOf(data);
    const auto closeFd = [](int fd) { close(fd); };
    for (const bool nonBlocking : {false, true}) {
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        // A host may hand over a non-blocking descriptor: the entry waits for data, never fails.
        if (nonBlocking) {
            ASSERT_EQ(fcntl(p[0], F_SETFL, O_NONBLOCK), 0);
        }
        {
            const Writer w(p[1], data, closeFd);
            EXPECT_EQ(Of(p[0]).text, want) << (nonBlocking ? "non-blocking pipe" : "pipe");
        }
        close(p[0]);
    }
    {
        TempDir dir;
        const std::string fifo = dir / "fifo";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        std::thread writer([&] {
            const int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0) return;
            const Writer w(fd, data, closeFd);
        });
        const int fd = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);  // waits for the writer
        ASSERT_GE(fd, 0);
        EXPECT_EQ(Of(fd).text, want) << "FIFO";
        writer.join();
        close(fd);
    }
    {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        {
            const Writer w(sv[1], data, [](int fd) { shutdown(fd, SHUT_WR); });
            EXPECT_EQ(Of(sv[0]).text, want) << "socket";
        }
        close(sv[0]);
        close(sv[1]);
    }
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(null, 0);
    EXPECT_EQ(Of(null).text, kEmptySha256) << "/dev/null";
    close(null);
}

std::atomic<int> g_signals{0};
void CountSignal(int) { g_signals.fetch_add(1); }

TEST(FdDigest, ReadsInterruptedBySignalsAreRetried) {
    struct sigaction sa {};
    sa.sa_handler = CountSignal;  // no SA_RESTART: a blocked read returns EINTR
    sigemptyset(&sa.sa_mask);
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    const std::string data = Content(70000);
    const pthread_t reader = pthread_self();
    g_signals = 0;
    std::thread signaller([&] {
        // The reader blocks on the empty pipe meanwhile; every signal interrupts that read.
        for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            pthread_kill(reader, SIGUSR1);
        }
        const Writer w(p[1], data, [](int fd) { close(fd); });
    });
    const Digest d = Of(p[0]);
    signaller.join();
    sigaction(SIGUSR1, &old, nullptr);
    close(p[0]);
    EXPECT_EQ(d.rc, 0) << std::strerror(d.rc);
    EXPECT_EQ(d.text, ReferenceDigestOf(data));
    EXPECT_EQ(g_signals.load(), 5);
}

TEST(FdDigest, FailuresAreErrnoAndConsumeNothing) {
    TempDir dir;
    const std::string path = dir.File("f", "content");
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char buf[128];
    size_t cb = sizeof buf;
    EXPECT_EQ(Entry()(fd, HASH_ID_SHA256, nullptr, &cb), EINVAL);
    EXPECT_EQ(Entry()(fd, HASH_ID_SHA256, buf, nullptr), EINVAL);
    struct Case {
        const char* what;
        int hashId;
        size_t capacity;
        int err;
    };
    for (const Case& c :
         {Case{"HashID 12256", HASH_ID_G122, 128, EINVAL}, Case{"HashID 0", 0, 128, EINVAL},
          Case{"SHA-256 in 63", HASH_ID_SHA256, 63, ERANGE}, Case{"SHA-512 in 127", HASH_ID_SHA512, 127, ERANGE}}) {
        EXPECT_EQ(Of(fd, c.hashId, c.capacity).rc, c.err) << c.what;
        EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0) << c.what << ": nothing read";
    }
    EXPECT_EQ(Of(fd, HASH_ID_SHA256, 64).text, ReferenceDigest("sha256sum", path)) << "64 is enough";
    close(fd);

    const int wronly = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    const int directory = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(wronly, 0);
    ASSERT_GE(directory, 0);
    for (const auto& c : {std::make_pair(-1, EBADF), std::make_pair(wronly, EBADF), std::make_pair(directory, EISDIR)})
        EXPECT_EQ(Of(c.first).rc, c.second) << "descriptor " << c.first;
    close(wronly);
    close(directory);
}

// The reading thread of the cancellation test: a C start routine, so that nothing of the test
// stands between pthread_cancel and the entry.
struct Endless {
    int fd;
    int rc = -1;
};
void* DigestEndless(void* arg) {
    auto* e = static_cast<Endless*>(arg);
    char buf[64];
    size_t cb = sizeof buf;
    e->rc = Entry()(e->fd, HASH_ID_SHA256, buf, &cb);
    return nullptr;
}

// A descriptor that never ends can only be left by cancelling the thread: that must unwind
// out of the entry (not abort the host) and leave the host's descriptor open.
TEST(FdDigest, CancellingTheThreadEndsADescriptorThatNeverEnds) {
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer's runtime fails its own stack check when a thread cancelled in a
    // blocking read unwinds (google/sanitizers#1399); the other builds run this.
    GTEST_SKIP() << "AddressSanitizer cannot unwind a cancelled blocking read";
#endif
    struct Case {
        const char* what;
        std::function<int(int& keep)> open;  // the descriptor to read; keep: one to close after
    };
    const Case cases[] = {
        {"pipe whose writer stays",
         [](int& keep) {
             int p[2];
             if (pipe2(p, O_CLOEXEC) != 0) return -1;
             keep = p[1];
             return p[0];
         }},
        {"/dev/zero", [](int&) { return open("/dev/zero", O_RDONLY | O_CLOEXEC); }},
    };
    for (const Case& c : cases) {
        const ChildOutcome run = InChild([&c] {
            int keep = -1;
            Endless e{c.open(keep)};
            if (e.fd < 0) return std::string("cannot open: ") + std::strerror(errno);
            if (keep >= 0 && write(keep, "begin", 5) != 5) return std::string("cannot write");
            pthread_t t;
            if (pthread_create(&t, nullptr, DigestEndless, &e) != 0) return std::string("no thread");
            // For the pipe: once the entry has drained it, the thread is inside its read.
            for (int avail = 1; keep >= 0 && avail != 0;)
                if (ioctl(e.fd, FIONREAD, &avail) != 0) return std::string("FIONREAD failed");
            pthread_cancel(t);
            void* res = nullptr;
            pthread_join(t, &res);
            if (res != PTHREAD_CANCELED) return "returned " + std::to_string(e.rc);
            const bool open = fcntl(e.fd, F_GETFD) >= 0;
            close(e.fd);
            if (keep >= 0) close(keep);
            return std::string(open ? "cancelled, fd open" : "cancelled, fd closed");
        });
        EXPECT_EQ(run.result, "cancelled, fd open") << c.what;
    }
}

NMovraDigestFdExFn EntryEx() {
    static const NMovraDigestFdExFn fn = LibraryEntry<NMovraDigestFdExFn>(NMOVRA_DIGEST_FD_EX_ENTRY_NAME);
    return fn;
}

int WithStop(int fd, const int* stop, std::string* text = nullptr) {
    NMovraDigestFdOptions o{};
    o.cbSize = sizeof o;
    o.stop = stop;
    char buf[128];
    size_t cb = sizeof buf;
    const int rc = EntryEx()(fd, HASH_ID_SHA256, buf, &cb, &o);
    if (rc == 0 && text != nullptr) text->assign(buf, cb);
    return rc;
}

// Without a token, or with one never set, the extended entry is the plain one.
TEST(FdDigest, TheExtendedEntryWithoutAStopIsThePlainOne) {
    TempDir dir;
    const std::string path = dir.File("f", Content(100000));
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const int unset = 0;
    std::string text;
    EXPECT_EQ(WithStop(fd, &unset, &text), 0);
    EXPECT_EQ(text, ReferenceDigest("sha256sum", path));
    char buf[128];
    size_t cb = sizeof buf;
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    EXPECT_EQ(EntryEx()(fd, HASH_ID_SHA256, buf, &cb, nullptr), 0);
    EXPECT_EQ(std::string(buf, cb), text);
    NMovraDigestFdOptions tooSmall{};
    tooSmall.cbSize = 2;
    EXPECT_EQ(EntryEx()(fd, HASH_ID_SHA256, buf, &cb, &tooSmall), EINVAL);
    close(fd);
}

// A token already set reads nothing.
TEST(FdDigest, AStopTokenSetBeforeTheCallReadsNothing) {
    TempDir dir;
    const int fd = open(dir.File("f", "content").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const int stop = 1;
    EXPECT_EQ(WithStop(fd, &stop), ECANCELED);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0);
    close(fd);
}

int* alarmStop = nullptr;
void StopOnAlarm(int) { __atomic_store_n(alarmStop, 1, __ATOMIC_RELEASE); }  // lock-free: async-signal-safe

// Set by another thread or by a signal handler while the call waits on a pipe whose writer
// stays, reads /dev/zero for ever or reads a large file ahead on a thread of its own: the call
// returns ECANCELED soon after, and the descriptor stays open.
TEST(FdDigest, AStopTokenEndsADescriptorThatNeverEnds) {
    TempDir dir;
    const std::string large = dir.File("large", "");
    ASSERT_EQ(truncate(large.c_str(), off_t{64} << 30), 0);  // sparse: read as fast as memory
    struct Case {
        const char* what;
        std::function<int(int& keep)> open;
    };
    const Case cases[] = {
        {"pipe whose writer stays",
         [](int& keep) {
             int p[2];
             if (pipe2(p, O_CLOEXEC) != 0) return -1;
             keep = p[1];
             return write(keep, "begin", 5) == 5 ? p[0] : -1;
         }},
        {"/dev/zero", [](int&) { return open("/dev/zero", O_RDONLY | O_CLOEXEC); }},
        {"64 GiB sparse file", [&large](int&) { return open(large.c_str(), O_RDONLY | O_CLOEXEC); }},
    };
    for (const bool bySignal : {false, true}) {
        for (const Case& c : cases) {
            int keep = -1;
            const int fd = c.open(keep);
            ASSERT_GE(fd, 0) << c.what;
            int stop = 0;
            std::thread setter;
            struct sigaction old {};
            if (bySignal) {
                alarmStop = &stop;
                struct sigaction sa {};
                sa.sa_handler = StopOnAlarm;
                sigaction(SIGALRM, &sa, &old);
                struct itimerval t {};
                t.it_value.tv_usec = 200000;
                setitimer(ITIMER_REAL, &t, nullptr);
            } else {
                setter = std::thread([&stop] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                    __atomic_store_n(&stop, 1, __ATOMIC_RELEASE);
                });
            }
            const auto start = std::chrono::steady_clock::now();
            const int rc = WithStop(fd, &stop);
            const auto took = std::chrono::steady_clock::now() - start;
            if (setter.joinable()) setter.join();
            if (bySignal) sigaction(SIGALRM, &old, nullptr);
            EXPECT_EQ(rc, ECANCELED) << c.what << (bySignal ? ", signal" : ", thread");
            EXPECT_LT(took, std::chrono::seconds(2)) << c.what;
            EXPECT_GE(fcntl(fd, F_GETFD), 0) << "the descriptor stays the host's";
            close(fd);
            if (keep >= 0) close(keep);
        }
    }
}

}  // namespace
