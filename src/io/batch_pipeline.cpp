/*
 * Passes numbered slots between one driver thread and a set of workers, with a single mutex
 * guarding the states and counters. The driver acquires a slot, submits it, and later takes and
 * releases slots in the same order; the work runs outside the lock, on a worker or on the driver
 * while it waits in take(). Sequence numbers only grow, with head <= scan <= tail, and map to
 * slots by remainder.
 */
#include "io/batch_pipeline.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

#include "base/thread_census.h"

namespace {

// A slot passes through these in order and returns to Free. The thread that runs the work sets
// Running and Done; the driver sets the others.
enum class SlotState { Free, Filling, Pending, Running, Done, Taken };

using Lock = std::unique_lock<std::mutex>;

}  // namespace

struct batch_ring::state {
    work_fn work;
    std::vector<SlotState> slots;
    // Sequence numbers: [head, tail) are in flight, head the oldest; no slot
    // below `scan` waits for a worker.
    uint64_t head = 0, scan = 0, tail = 0;
    bool done = false;
    int idle = 0;          // workers asleep on work_cv
    bool waiting = false;  // the driver sleeps on done_cv
    std::mutex lock;
    std::condition_variable work_cv;  // workers: a slot is pending, or shutdown
    std::condition_variable done_cv;  // driver: a slot finished
    std::vector<pthread_t> threads;

    int n() const { return static_cast<int>(slots.size()); }
    // With 8 slots, sequence number 10 lives in slot 2.
    int index(uint64_t seq) const { return static_cast<int>(seq % slots.size()); }
    SlotState &at(uint64_t seq) { return slots[static_cast<size_t>(index(seq))]; }

    // The oldest pending slot, or -1.
    int next_pending() {
        for (; scan < tail; ++scan) {
            const SlotState st = at(scan);
            if (st == SlotState::Pending) return index(scan);
            // A slot still being filled holds up every later one: slots are
            // submitted in order.
            if (st == SlotState::Filling) return -1;
        }
        return -1;
    }

    // Runs the work of pending slot `slot`, dropping the lock meanwhile.
    void run(int slot, Lock &lk) {
        slots[static_cast<size_t>(slot)] = SlotState::Running;
        // next_pending() left scan on this slot under the same lock, so stepping past it keeps
        // other threads from picking it again.
        ++scan;
        lk.unlock();
        work(slot);
        lk.lock();
        slots[static_cast<size_t>(slot)] = SlotState::Done;
        // The driver waits for the oldest slot only.
        if (waiting && slot == index(head)) done_cv.notify_one();
    }
};

namespace {

void *worker_main(void *arg) {
    auto *s = static_cast<batch_ring::state *>(arg);
    Lock lk(s->lock);
    // Shutdown is seen between two pieces of work, so slots still pending then are not run.
    while (!s->done) {
        const int slot = s->next_pending();
        if (slot >= 0) {
            s->run(slot, lk);
        } else {
            ++s->idle;
            s->work_cv.wait(lk);
            --s->idle;
        }
    }
    return nullptr;
}

}  // namespace

batch_ring::batch_ring() = default;

batch_ring::~batch_ring() {
    if (!s_) return;
    {
        // Set under the lock, so that a worker cannot test done, miss the notification and then
        // sleep for good.
        std::lock_guard<std::mutex> g(s_->lock);
        s_->done = true;
    }
    s_->work_cv.notify_all();
    for (pthread_t t : s_->threads) pthread_join(t, nullptr);
}

int batch_ring::start(int n_workers, int n_slots, work_fn work) {
    assert(!s_ && n_slots > 0);
    s_.reset(new (std::nothrow) state);
    if (!s_) return 0;
    s_->work = std::move(work);
    s_->slots.assign(static_cast<size_t>(n_slots), SlotState::Free);
    for (int k = 0; k < n_workers; ++k) {
        pthread_t t;
        // Threads already started are kept when a later one fails; the ring runs with fewer.
        if (pthread_create(&t, nullptr, worker_main, s_.get()) != 0) break;
        s_->threads.push_back(t);
        thread_census_note();
    }
    return static_cast<int>(s_->threads.size());
}

int batch_ring::acquire() {
    std::lock_guard<std::mutex> g(s_->lock);
    if (s_->tail - s_->head >= static_cast<uint64_t>(s_->n())) return -1;
    assert(s_->at(s_->tail) == SlotState::Free);
    s_->at(s_->tail) = SlotState::Filling;
    return s_->index(s_->tail++);
}

void batch_ring::submit(int slot) {
    std::lock_guard<std::mutex> g(s_->lock);
    SlotState &st = s_->slots[static_cast<size_t>(slot)];
    assert(st == SlotState::Filling);
    st = SlotState::Pending;
    // A worker that is not idle looks for pending slots again before it sleeps, so skipping the
    // notification loses nothing.
    if (s_->idle > 0) s_->work_cv.notify_one();
}

int batch_ring::take() {
    Lock lk(s_->lock);
    if (s_->head == s_->tail) return -1;
    for (;;) {
        SlotState &st = s_->at(s_->head);
        assert(st != SlotState::Filling && st != SlotState::Taken);
        if (st == SlotState::Done) {
            st = SlotState::Taken;
            return s_->index(s_->head);
        }
        // The slot found may be a later one than head, when a worker is already running head; the
        // loop then checks head again.
        const int slot = s_->next_pending();
        if (slot >= 0) {
            s_->run(slot, lk);
        } else {
            // run() signals only when this flag is set, and both sides touch it under the lock, so
            // no wake-up is lost.
            s_->waiting = true;
            s_->done_cv.wait(lk);
            s_->waiting = false;
        }
    }
}

void batch_ring::release([[maybe_unused]] int slot) {
    std::lock_guard<std::mutex> g(s_->lock);
    assert(slot == s_->index(s_->head) && s_->at(s_->head) == SlotState::Taken);
    s_->at(s_->head) = SlotState::Free;
    ++s_->head;
    if (s_->scan < s_->head) s_->scan = s_->head;
}
