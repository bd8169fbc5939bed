// A fixed ring of batches that worker threads process while one thread,
// the driver, fills them and takes them back strictly in the order it
// filled them. Conversions use it to spread per-record work (formatting,
// parsing) over threads while reading and writing stay sequential, so the
// output is the same as without threads.
//
// The driver acquires a free batch, fills it, submits it, and takes
// finished batches from the oldest on; a taken batch is released once the
// driver is done with it, and its buffers are reused for a later batch. The
// ring never grows: when every batch is in flight, acquire() gives nothing
// and the driver takes the oldest first. A driver that waits for the oldest
// batch works on a pending one meanwhile instead of sleeping.
#pragma once

#include <cassert>
#include <functional>
#include <memory>

// The ring and its threads, over batch numbers 0 to n_slots - 1.
class batch_ring {
public:
    using work_fn = std::function<void(int slot)>;

    batch_ring();
    batch_ring(const batch_ring &) = delete;
    batch_ring &operator=(const batch_ring &) = delete;
    ~batch_ring();

    // Starts up to n_workers threads running `work`; returns how many run
    // (0: none, and the ring is unusable).
    int start(int n_workers, int n_slots, work_fn work);
    // A free slot for the driver to fill, or -1 when every slot is in flight.
    int acquire();
    // Hands the slot filled last to the workers.
    void submit(int slot);
    // The oldest submitted slot once its work is done, or -1 when nothing
    // is in flight. The caller works on pending slots while it waits.
    int take();
    // Frees the slot that take() returned last.
    void release(int slot);

    struct state;  // defined with the threads' code

private:
    std::unique_ptr<state> s_;
};

// Batches come from the ring's slots; Batch is default-constructible and
// keeps its buffers from one use to the next.
template <class Batch>
class batch_pipeline {
public:
    // Batches in flight per thread (workers and driver): enough that no
    // worker waits for the driver, few enough to stay a few MiB.
    static constexpr int BATCHES_PER_THREAD = 4;

    // Workers run `work` on submitted batches; false when no worker could
    // be started (the caller then does the work itself).
    bool start(int n_workers, std::function<void(Batch &)> work) {
        const int n_slots = BATCHES_PER_THREAD * (n_workers + 1);
        batches_ = std::make_unique<Batch[]>(static_cast<size_t>(n_slots));
        work_ = std::move(work);
        return ring_.start(n_workers, n_slots, [this](int slot) { work_(batches_[slot]); }) > 0;
    }
    Batch *acquire() { return at(ring_.acquire()); }
    void submit(Batch *b) { ring_.submit(index(b)); }
    Batch *take() { return at(ring_.take()); }
    void release(Batch *b) { ring_.release(index(b)); }

private:
    Batch *at(int slot) { return slot < 0 ? nullptr : &batches_[slot]; }
    int index(const Batch *b) const {
        assert(b != nullptr);
        return static_cast<int>(b - batches_.get());
    }

    std::unique_ptr<Batch[]> batches_;
    std::function<void(Batch &)> work_;
    batch_ring ring_;  // last: its threads stop before the batches go
};
