// A large file read on a thread of its own into a ring of chunks, for a thread that only
// hashes: the copy out of the page cache and the digest run on two cores at once.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "NAnyPlatforms.h"
#include "StopToken.h"

namespace movra {

// One read of up to n bytes: interrupted reads are retried, a non-blocking descriptor with
// nothing to read yet is waited on; a regular file that keeps saying EAGAIN fails with it
// after pauses of 0, 1, 2, ... kRegularAgainLastPauseMs ms. The byte count, 0 at the end, or -1
// with errno.
constexpr unsigned kRegularAgainLastPauseMs = 16;
ssize_t ReadSome(int fd, BYTE* buffer, size_t n);
// The same for a descriptor that may have nothing to read for ever (a pipe whose writer stays):
// waited on kStopLookMs at a time, between looks at the stop token; once the token reads
// non-zero, -1 with errno ECANCELED.
ssize_t ReadSomeUnlessStopped(int fd, BYTE* buffer, size_t n, const volatile int* stop);
constexpr int kStopLookMs = 50;

class ReadRing {
public:
    // A quarter of a MiB: as fast on a 1 GiB file as 2 MiB was, and a listing hashes up to
    // kMaxReaders large files at once, each with a ring.
    static constexpr size_t kSlots = 8;
    static constexpr size_t kSlotBytes = 32 << 10;
    // A full ring puts the reader to sleep until this many chunks are free: each wake is a
    // system call of the hashing thread (and an interrupt of an idle core), so it comes once
    // per 192 KiB hashed rather than once a chunk, while two chunks queued still cover the
    // reader's wake-up many times over.
    static constexpr size_t kRefill = 6;

    // Starts the reader, which reads limit bytes at most; throws std::system_error where no
    // thread can start.
    ReadRing(int fd, uint64_t limit);
    // Stops the reader after the read it is in, and joins it.
    ~ReadRing();
    ReadRing(const ReadRing&) = delete;
    ReadRing& operator=(const ReadRing&) = delete;

    // The next chunk, in the order of the file: its byte count (data set), 0 at the end, or -1
    // with errno of the failed read. Done hands the chunk back once it is hashed.
    ssize_t Next(const BYTE*& data);
    void Done();

private:
    struct Slot {
        ssize_t got = 0;
        int err = 0;
    };
    void Read();

    // The ring's memory, mapped for the file and unmapped after it: from the heap, it would
    // stay with every worker thread that ever read a large file.
    class Mapped {
    public:
        explicit Mapped(size_t n);  // std::bad_alloc when it cannot be mapped
        ~Mapped();
        Mapped(const Mapped&) = delete;
        Mapped& operator=(const Mapped&) = delete;
        BYTE* get() const { return p_; }

    private:
        BYTE* p_;
        size_t n_;
    };

    const int fd_;
    uint64_t left_;  // reader thread only
    Mapped bytes_;
    Slot slots_[kSlots];
    std::mutex mutex_;
    std::condition_variable filled_;
    std::condition_variable freed_;
    size_t produced_ = 0;       // under mutex_
    size_t consumed_ = 0;       // under mutex_
    bool stop_ = false;         // under mutex_
    bool readerWaits_ = false;  // under mutex_: asleep until kRefill chunks are free
    std::thread reader_;
};

}  // namespace movra
