#include "io/batch_pipeline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>
#include <vector>

namespace {

struct Job {
    int seq = -1;
    int result = 0;
    std::vector<int> scratch;  // kept from one use to the next
};

// Work of uneven length, so that later batches often finish first.
void work(Job &j) {
    std::mt19937 rng(static_cast<unsigned>(j.seq));
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
    j.scratch.assign(static_cast<size_t>(j.seq % 17), j.seq);
    j.result = j.seq * 3 + 1;
}

TEST(BatchPipeline, HandsBatchesBackInTheOrderTheyWereFilled) {
    for (int workers : {1, 3, 8}) {
        SCOPED_TRACE(workers);
        batch_pipeline<Job> pipe;
        ASSERT_TRUE(pipe.start(workers, work));
        std::vector<int> seen;
        const auto take_one = [&] {
            Job *j = pipe.take();
            if (!j) return false;
            EXPECT_EQ(j->result, j->seq * 3 + 1);
            EXPECT_EQ(j->scratch.size(), static_cast<size_t>(j->seq % 17));
            seen.push_back(j->seq);
            pipe.release(j);
            return true;
        };
        for (int seq = 0; seq < 400; ++seq) {
            Job *j;
            while (!(j = pipe.acquire())) ASSERT_TRUE(take_one());
            j->seq = seq;
            pipe.submit(j);
        }
        while (take_one()) {
        }
        ASSERT_EQ(seen.size(), 400u);
        for (int k = 0; k < 400; ++k) ASSERT_EQ(seen[static_cast<size_t>(k)], k);
    }
}

// The ring is the memory bound: a fixed number of batches per thread, and
// no more until the oldest is taken back.
TEST(BatchPipeline, HoldsAFixedNumberOfBatches) {
    batch_pipeline<Job> pipe;
    ASSERT_TRUE(pipe.start(2, work));
    const int capacity = batch_pipeline<Job>::BATCHES_PER_THREAD * 3;
    std::vector<Job *> held;
    for (Job *j; (j = pipe.acquire());) {
        j->seq = static_cast<int>(held.size());
        pipe.submit(j);
        held.push_back(j);
    }
    EXPECT_EQ(static_cast<int>(held.size()), capacity);
    Job *oldest = pipe.take();
    ASSERT_EQ(oldest, held[0]);
    EXPECT_EQ(pipe.acquire(), nullptr);  // not before it is released
    pipe.release(oldest);
    Job *again = pipe.acquire();
    EXPECT_EQ(again, held[0]);  // its slot, with its buffers, comes back
    again->seq = capacity;
    pipe.submit(again);
    for (int k = 1; k <= capacity; ++k) {
        Job *j = pipe.take();
        ASSERT_NE(j, nullptr);
        EXPECT_EQ(j->seq, k);
        pipe.release(j);
    }
    EXPECT_EQ(pipe.take(), nullptr);
}

// A pipeline dropped with work in flight stops its threads cleanly.
TEST(BatchPipeline, StopsWithBatchesInFlight) {
    batch_pipeline<Job> pipe;
    ASSERT_TRUE(pipe.start(4, work));
    for (Job *j; (j = pipe.acquire());) {
        j->seq = 5;
        pipe.submit(j);
    }
}

}  // namespace
