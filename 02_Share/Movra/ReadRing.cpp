// The reader thread and its ring of chunks.
#include "ReadRing.h"

#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "DescriptorWait.h"
#include "LibraryThreads.h"

namespace movra {

namespace {

bool IsRegularFile(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

ssize_t ReadSome(int fd, BYTE* buffer, size_t n) {
    unsigned pause = 0;  // of a regular file that said "again"
    for (;;) {
        const ssize_t got = ::read(fd, buffer, n);
        if (got >= 0) return got;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // A regular file is always readable to poll: a file system whose read keeps saying
            // "again" would be retried for ever. A few short pauses, then the failure.
            if (IsRegularFile(fd)) {
                if (pause > kRegularAgainLastPauseMs) {
                    errno = EAGAIN;
                    return -1;
                }
                SleepMilliseconds(pause);
                pause = pause == 0 ? 1 : pause * 2;
                continue;
            }
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
        }
        return -1;
    }
}

ReadRing::Mapped::Mapped(size_t n) : n_(n) {
    void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    p_ = static_cast<BYTE*>(p);
}

ReadRing::Mapped::~Mapped() { munmap(p_, n_); }

ssize_t ReadSomeUnlessStopped(int fd, BYTE* buffer, size_t n, const volatile int* stop) {
    for (;;) {
        if (StopSet(stop)) {
            errno = ECANCELED;
            return -1;
        }
        struct pollfd p = {fd, POLLIN, 0};
        const int ready = poll(&p, 1, kStopLookMs);
        if (ready > 0) return ReadSome(fd, buffer, n);  // data, the end, or an error the read reports
        if (ready < 0 && errno != EINTR) return ReadSome(fd, buffer, n);
    }
}

ReadRing::ReadRing(int fd, uint64_t limit)
    : fd_(fd), left_(limit), bytes_(kSlots * kSlotBytes), reader_(StartLibraryThread([this] { Read(); })) {}

ReadRing::~ReadRing() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex so that the reader cannot miss it between testing its condition and
        // falling asleep.
        stop_ = true;
    }
    freed_.notify_all();
    reader_.join();
}

void ReadRing::Read() {
    for (;;) {
        size_t at;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // Both counters only grow; their difference is the chunks not yet handed back. With 8
            // produced the reader sleeps until 6 are consumed.
            if (produced_ - consumed_ == kSlots) {
                readerWaits_ = true;
                freed_.wait(lock, [&] { return stop_ || kSlots - (produced_ - consumed_) >= kRefill; });
                readerWaits_ = false;
            }
            if (stop_) return;
            at = produced_ % kSlots;
        }
        // A limit of 600 KiB gives reads of up to 256, 256 and 88 KiB, then an end without a read.
        const size_t n = left_ < kSlotBytes ? static_cast<size_t>(left_) : kSlotBytes;
        const ssize_t got = n == 0 ? 0 : ReadSome(fd_, bytes_.get() + at * kSlotBytes, n);
        // errno belongs to this thread, so it travels in the slot and Next sets it again for the
        // caller.
        const int err = got < 0 ? errno : 0;
        if (got > 0) left_ -= static_cast<uint64_t>(got);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            slots_[at].got = got;
            slots_[at].err = err;
            ++produced_;
        }
        filled_.notify_one();
        if (got <= 0) return;  // the end, or a failure: nothing follows
    }
}

ssize_t ReadRing::Next(const BYTE*& data) {
    // The reads this thread no longer makes were cancellation points: so is each chunk. The
    // wait itself must not be one (a forced unwind cannot pass through it).
    pthread_testcancel();
    int cancel = PTHREAD_CANCEL_ENABLE;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel);
    size_t at;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // After an end or a failure nothing more is produced: calling Done on that slot would make
        // a further Next wait forever.
        filled_.wait(lock, [&] { return produced_ > consumed_; });
        at = consumed_ % kSlots;
    }
    pthread_setcancelstate(cancel, nullptr);
    data = bytes_.get() + at * kSlotBytes;
    if (slots_[at].got < 0) errno = slots_[at].err;
    return slots_[at].got;
}

void ReadRing::Done() {
    bool wake;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++consumed_;
        wake = readerWaits_ && kSlots - (produced_ - consumed_) >= kRefill;
    }
    if (wake) freed_.notify_one();
}

}  // namespace movra
