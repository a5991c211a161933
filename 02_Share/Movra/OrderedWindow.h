// Results handed over in the order their jobs were published, whatever order they finish in:
// a ring of slots that one thread fills and empties, and any thread finishes. Filling and
// emptying are the publishing thread's alone; a finished slot is seen through its flag.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

namespace movra {

template <typename Slot>
class OrderedWindow {
public:
    // size: slots at most in flight, at least 2.
    explicit OrderedWindow(size_t size)
        : size_(std::max<size_t>(size, 2)), limit_(size_), slots_(size_), done_(new std::atomic<bool>[size_]) {
        for (size_t i = 0; i < size_; ++i) done_[i].store(false);
    }
    OrderedWindow(const OrderedWindow&) = delete;
    OrderedWindow& operator=(const OrderedWindow&) = delete;

    // Publishing thread.
    bool Full() const { return tail_ - head_ >= limit_; }
    bool Empty() const { return head_ == tail_; }
    Slot& Next() { return slots_[tail_ % size_]; }  // the slot to fill, while not Full
    size_t Publish() { return ++tail_; }            // the slots published so far
    size_t Head() const { return head_; }           // sequence number of the next to hand over
    size_t Tail() const { return tail_; }
    bool HeadDone() const { return !Empty() && Done(head_); }
    Slot& HeadSlot() { return slots_[head_ % size_]; }
    // The head slot is handed over: its slot may be filled again.
    void Advance() {
        done_[head_ % size_].store(false, std::memory_order_relaxed);
        ++head_;
    }
    // Fewer slots in flight from now on: half of those in flight now, at least one.
    void Shrink() { limit_ = std::max<size_t>(1, (tail_ - head_) / 2); }

    // Any thread.
    Slot& At(size_t seq) { return slots_[seq % size_]; }
    void Finish(size_t seq) { done_[seq % size_].store(true); }
    bool Done(size_t seq) const { return done_[seq % size_].load(std::memory_order_acquire); }

private:
    const size_t size_;
    size_t limit_;  // slots in flight at most (publishing thread only)
    std::vector<Slot> slots_;
    std::unique_ptr<std::atomic<bool>[]> done_;
    size_t head_ = 0;  // next slot to hand over
    size_t tail_ = 0;  // next slot to fill
};

}  // namespace movra
