// The window hands results over in the order they were published, whatever order they finish in.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <thread>
#include <vector>

#include "OrderedWindow.h"

namespace {

struct Job {
    size_t seq = 0;
    size_t result = 0;
};

// Hands over every finished slot at the head; returns the sequence numbers handed over.
std::vector<size_t> HandOver(movra::OrderedWindow<Job>& w) {
    std::vector<size_t> got;
    while (w.HeadDone()) {
        got.push_back(w.HeadSlot().seq);
        w.Advance();
    }
    return got;
}

// Every order in which five jobs can finish: each is handed over once it and all before it are
// finished, never earlier, and always in publishing order.
TEST(OrderedWindow, EveryFinishingOrderHandsOverInPublishingOrder) {
    std::vector<size_t> order(5);
    std::iota(order.begin(), order.end(), 0);
    do {
        movra::OrderedWindow<Job> w(5);
        for (size_t i = 0; i < 5; ++i) {
            ASSERT_FALSE(w.Full());
            w.Next().seq = i;
            w.Publish();
        }
        EXPECT_TRUE(w.Full());
        std::vector<bool> finished(5, false);
        std::vector<size_t> handed;
        for (const size_t seq : order) {
            w.Finish(seq);
            finished[seq] = true;
            size_t ready = handed.size();
            while (ready < 5 && finished[ready]) ++ready;
            const std::vector<size_t> now = HandOver(w);
            handed.insert(handed.end(), now.begin(), now.end());
            ASSERT_EQ(handed.size(), ready) << "after finishing " << seq;
        }
        std::vector<size_t> expected(5);
        std::iota(expected.begin(), expected.end(), 0);
        EXPECT_EQ(handed, expected);
        EXPECT_TRUE(w.Empty());
    } while (std::next_permutation(order.begin(), order.end()));
}

// A slot is filled again only once handed over, and a shrunk window holds fewer in flight.
TEST(OrderedWindow, SlotsAreReusedOnlyAfterHandOverAndShrinkLowersTheLimit) {
    movra::OrderedWindow<Job> w(4);
    for (size_t i = 0; i < 4; ++i) {
        w.Next().seq = i;
        w.Publish();
    }
    ASSERT_TRUE(w.Full());
    w.Finish(3);
    EXPECT_FALSE(w.HeadDone());
    EXPECT_TRUE(w.Full());  // the finished slot is not the head: nothing is free yet
    w.Finish(0);
    ASSERT_TRUE(w.HeadDone());
    w.Advance();
    EXPECT_FALSE(w.Full());
    w.Shrink();  // three in flight: one from now on
    EXPECT_TRUE(w.Full());
    w.Finish(1);
    w.Finish(2);
    EXPECT_EQ(HandOver(w), (std::vector<size_t>{1, 2, 3}));
    EXPECT_FALSE(w.Full());
    Job& again = w.Next();
    EXPECT_EQ(again.seq, 0u);  // slot 4 is slot 0 again
    EXPECT_FALSE(w.Done(w.Tail()));
}

// Real threads finishing jobs of uneven length: the publisher sees every result, in order,
// complete (ThreadSanitizer checks the hand-over of the slots' contents).
TEST(OrderedWindow, ThreadsFinishingOutOfOrderHandOverCompleteResultsInOrder) {
    constexpr size_t kJobs = 20000;
    movra::OrderedWindow<Job> w(8);
    std::atomic<size_t> published{0};
    std::atomic<size_t> taken{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&] {
            while (!stop.load()) {
                size_t seq = taken.load();
                if (seq >= published.load() || !taken.compare_exchange_weak(seq, seq + 1)) {
                    std::this_thread::yield();
                    continue;
                }
                Job& job = w.At(seq);
                volatile size_t spin = (seq * 7919) % 4096;  // uneven work: later jobs often finish first
                while (spin > 0) spin = spin - 1;
                job.result = job.seq * 3 + 1;
                w.Finish(seq);
            }
        });
    }
    size_t next = 0;
    size_t handed = 0;
    bool inOrder = true;
    while (handed < kJobs) {
        while (next < kJobs && !w.Full()) {
            Job& job = w.Next();
            job.seq = next++;
            job.result = 0;
            published.store(w.Publish());
        }
        while (w.HeadDone()) {
            const Job& job = w.HeadSlot();
            inOrder = inOrder && job.seq == handed && job.result == handed * 3 + 1;
            w.Advance();
            ++handed;
        }
    }
    stop.store(true);
    for (std::thread& t : workers) t.join();
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(handed, kJobs);
}

}  // namespace
