/*
 * Passes numbered jobs from a publishing thread to workers through two counters: jobs below
 * published_ may be taken, and taken_ is advanced by compare-and-swap. Idle workers spin, then
 * sleep on work_; the publisher sleeps on finished_. Shutdown abandons, drains and joins.
 */
#include "WorkerPool.h"

#include <cerrno>
#include <new>
#include <system_error>

#include "WorkerTable.h"

namespace movra {

namespace {

// Jobs waiting before a sleeping worker is woken: waking one costs more than a small file does.
constexpr size_t kWakeBacklog = 4;

}  // namespace

WorkerPool::WorkerPool(unsigned workers, int rootFd, MakeHands make, void* user)
    : rootFd_(rootFd), make_(make), user_(user) {
    threads_.reserve(workers);
    // Out of memory the call fails, but only once the started threads are joined.
    try {
        for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
    } catch (...) {
        // Destroying a vector of joinable threads would terminate the process.
        Shutdown();
        throw;
    }
}

WorkerPool::~WorkerPool() { Shutdown(); }

void WorkerPool::Publish(size_t published) {
    published_.store(published);
    // A worker raises sleepers_ before its last look at published_, so one side sees the other.
    // With 10 published and 7 taken, 3 is below the backlog and nobody is woken here.
    if (sleepers_.load() > 0 && published - taken_.load() >= kWakeBacklog) WakeOne();
}

void WorkerPool::Finished() {
    if (!waiting_.load()) return;
    // Without the mutex the notice could fall between the publisher's check and its sleep.
    std::lock_guard<std::mutex> lock(mutex_);
    finished_.notify_one();
}

void WorkerPool::Fail(int err) {
    int none = 0;
    // Succeeds only from 0, so the first error stays.
    failed_.compare_exchange_strong(none, err);
    abandon_.store(true);
    std::lock_guard<std::mutex> lock(mutex_);
    finished_.notify_all();
}

void WorkerPool::Work() {
    WorkerTable table(rootFd_);
    std::unique_ptr<Hands> hands;
    try {
        hands = make_(table, user_);
    } catch (const std::bad_alloc&) {
    }
    if (!hands) return Fail(ENOMEM);
    auto found = [this] { return taken_.load() < published_.load(); };
    for (;;) {
        size_t seq = taken_.load();
        if (seq < published_.load()) {
            if (!taken_.compare_exchange_weak(seq, seq + 1)) continue;
            hands->Take(seq, Abandoned());
            Finished();
            continue;
        }
        if (Spin(found)) continue;
        std::unique_lock<std::mutex> lock(mutex_);
        sleepers_.fetch_add(1);
        work_.wait(lock, [&] { return closing_ || found(); });
        sleepers_.fetch_sub(1);
        // Jobs left at closing are still taken, as abandoned ones.
        if (closing_ && !found()) return;
    }
}

void WorkerPool::WakeOne() {
    std::lock_guard<std::mutex> lock(mutex_);
    work_.notify_one();
}

void WorkerPool::Shutdown() {
    abandon_.store(true);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
    }
    work_.notify_all();
    for (std::thread& t : threads_) t.join();
    // Lets the destructor follow an explicit Shutdown without joining twice.
    threads_.clear();
}

}  // namespace movra
