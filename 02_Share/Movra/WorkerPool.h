// Worker threads that take published jobs by sequence number, each in a descriptor table of
// its own where the system allows. Threads only block, and only wake each other, when one of
// them has nothing to do: the hand-over itself is lock-free.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "HostCancel.h"

namespace movra {

class WorkerTable;

class WorkerPool {
public:
    // What one worker does with the jobs it takes, made on its thread once its table is set up.
    class Hands {
    public:
        virtual ~Hands() = default;
        // Does (or, abandoned, skips) the job of seq and marks it finished.
        virtual void Take(size_t seq, bool abandoned) = 0;
    };
    // Null when the worker cannot go on (std::bad_alloc may pass too): the pool then fails.
    using MakeHands = std::unique_ptr<Hands> (*)(WorkerTable& table, void* user);

    // Starts up to workers threads: the system may refuse some (RLIMIT_NPROC), and the pool goes
    // on with those that started. rootFd: the descriptor each worker's table keeps.
    WorkerPool(unsigned workers, int rootFd, MakeHands make, void* user);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    size_t Workers() const { return threads_.size(); }
    // Publishing thread: jobs below published may be taken.
    void Publish(size_t published);
    // Publishing thread: waits until done() holds or a worker failed; false when one failed.
    template <typename Done>
    bool WaitFor(Done done, const HostCancel& cancel);
    // A worker, after it marked a job finished.
    void Finished();
    // A worker that cannot go on ends the call: the publishing thread stops waiting for it.
    void Fail(int err);
    // The errno that ended the call, or 0.
    int Failed() const { return failed_.load(); }
    // Workers leave what they hold between two chunks.
    bool Abandoned() const { return abandon_.load(std::memory_order_relaxed); }
    // Ends and joins every worker.
    void Shutdown();

private:
    void Work();
    void WakeOne();
    template <typename Ready>
    static bool Spin(Ready ready);

    const int rootFd_;
    const MakeHands make_;
    void* const user_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable finished_;
    bool closing_ = false;              // under mutex_
    std::atomic<size_t> published_{0};  // jobs below this are filled
    std::atomic<size_t> taken_{0};      // next job for a worker
    std::atomic<int> sleepers_{0};
    std::atomic<bool> waiting_{false};  // the publishing thread sleeps
    std::atomic<bool> abandon_{false};
    std::atomic<int> failed_{0};
};

// One step of a busy wait: lets the core know, without giving it up.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("isb" ::: "memory");
#endif
}

// How long a thread that waits for another spins before it sleeps: about as long as a small
// file takes. A spin never gives up the core (sched_yield does, to another worker that has
// nothing to do either).
constexpr int kSpinPauses = 2000;

template <typename Ready>
bool WorkerPool::Spin(Ready ready) {
    for (int spin = 0; spin < kSpinPauses; ++spin) {
        if (ready()) return true;
        CpuRelax();
    }
    return ready();
}

template <typename Done>
bool WorkerPool::WaitFor(Done done, const HostCancel& cancel) {
    auto ready = [&] { return done() || failed_.load() != 0; };
    if (!ready() && !Spin(ready)) {
        if (sleepers_.load() > 0) WakeOne();  // jobs may be waiting below the backlog
        std::unique_lock<std::mutex> lock(mutex_);
        waiting_.store(true);
        {
            const HostCancel::Open open(cancel);  // the host may cancel a long wait
            finished_.wait(lock, ready);
        }
        waiting_.store(false);
    }
    return failed_.load() == 0;
}

}  // namespace movra
