// Read-ahead with worker threads for BGZF read handles.
//
// Each handle has a ring of slots for the blocks that follow the one its
// reading thread has; a pool of workers serves the rings of every handle
// attached to it, beside the reading threads. For each handle one thread at
// a time (a worker, or the handle's reading thread when it would otherwise
// sleep) reads the next compressed block from the input into the slot at
// the tail; workers inflate read slots in ring order; the reading thread
// takes slots from the head, strictly in file order. Each slot keeps
// exactly what reading that block single-threaded would have produced: the
// input position before and after it, its length, the end of the file or
// the error bits it sets. So the stream delivers the same bytes, offsets
// and failures as without workers, only sooner. One mutex, the pool's,
// guards every ring of the pool: a block costs a few locked steps against
// tens of microseconds of inflating, so the lock is never the bottleneck,
// and a worker can look over all rings at once.
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "base/thread_census.h"
#include "io/bgzf.h"
#include "io/bgzf_cache.h"
#include "io/bgzf_internal.h"

namespace {

constexpr int MAX_THREADS = 64;
// Blocks held ahead per thread: enough that no worker waits for the input
// or for a free slot, little enough to stay a few MiB.
constexpr int SLOTS_PER_THREAD = 4;
// Blocks delivered one after another since a seek before reading ahead starts.
constexpr int SEQUENTIAL_BLOCKS = 16;

enum class SlotState { Free, Reading, Pending, Running, Done };

struct ra_slot {
    uint8_t *cdata = nullptr;  // the compressed block
    uint8_t *udata = nullptr;  // its inflated data
    int64_t address = 0;       // input position where reading it started
    int64_t end = 0;           // input position after reading it
    int total = 0;             // block length; 0 with no error: the end of the file
    int length = 0;            // inflated length
    unsigned err = 0;          // error bits that reading or inflating it sets
    SlotState state = SlotState::Free;
};

struct ra_worker {
    bgzf_read_pool *pool = nullptr;
    bgzf_codec *codec = nullptr;  // each worker owns its decompressor
    pthread_t tid{};
};

}  // namespace

struct bgzf_read_pool {
    std::mutex lock;                   // guards the pool and every attached ring
    std::condition_variable work_cv;   // workers: input or inflating to do, or shutdown
    std::vector<bgzf_readahead *> readers;
    size_t cursor = 0;    // where the next look over the rings starts
    int slots = 0;        // ring size of every handle attached
    int idle = 0;         // workers asleep on work_cv
    int refs = 1;         // the creator's, and one per attached handle
    bool done = false;    // the pool is stopping
    std::unique_ptr<ra_worker[]> w;
    int n_workers = 0;
};

struct bgzf_readahead {
    bgzf_read_pool *pool = nullptr;
    knetFile *input = nullptr;
    int n_slots = 0;
    std::unique_ptr<ra_slot[]> ring;
    // Sequence numbers: [head, tail) are in use, the last one possibly still
    // being read; no slot below `scan` waits to be inflated.
    uint64_t head = 0, scan = 0, tail = 0;
    // Reading thread only: the address of the block it needs next.
    int64_t next = 0;
    // Blocks that may be read ahead of the head. 0 after a seek: the reading
    // thread reads and inflates the blocks it needs itself, as random access
    // (an index query reads a block or two per seek) wants no reading ahead
    // that the next seek would wait for and throw away. Once SEQUENTIAL_BLOCKS
    // blocks came one after another it opens, and doubles with every block
    // delivered up to n_slots.
    int window = SLOTS_PER_THREAD;
    int since_seek = 0;  // blocks delivered since the last seek
    bool reading = false;     // a thread is reading the input
    bool paused = false;      // the reading thread has borrowed the input
    bool discarding = false;  // a seek is about to drop every slot
    bool at_end = false;      // the end of the input was read; nothing more until a seek
    int running = 0;          // inflates in progress
    bool waiting = false;     // the reading thread sleeps on ready_cv
    std::condition_variable ready_cv;  // reading thread: a slot finished, or the workers stood still

    ra_slot &slot(uint64_t seq) { return ring[seq % static_cast<uint64_t>(n_slots)]; }
    bool input_free() const { return !paused && !at_end && !reading; }
    bool can_read() const { return input_free() && tail - head < static_cast<uint64_t>(window); }
    // The oldest slot that waits to be inflated, or null.
    ra_slot *next_pending() {
        if (discarding) return nullptr;
        for (; scan < tail; ++scan) {
            SlotState s = slot(scan).state;
            if (s == SlotState::Pending) return &slot(scan);
            if (s == SlotState::Reading) return nullptr;
        }
        return nullptr;
    }
    // The reading thread sleeps for the head slot, or, while it has the
    // workers stand still, for the input and the slots to be let go: a
    // finished slot wakes it only when it is one of these.
    void wake_reader(const ra_slot &s) {
        if (waiting && (paused || &s == &slot(head))) ready_cv.notify_one();
    }

    ~bgzf_readahead() {
        if (!ring) return;
        for (int k = 0; k < n_slots; ++k) {
            std::free(ring[k].cdata);
            std::free(ring[k].udata);
        }
    }
};

namespace {

using Lock = std::unique_lock<std::mutex>;

// Reads the block at the input's position into the tail slot. Called with
// the lock held and can_read() true; the lock is dropped while reading. A
// worker that reads wakes another to inflate; the reading thread inflates
// what it read itself.
void read_next(bgzf_readahead *ra, Lock &lk, bool wake_worker) {
    ra_slot &s = ra->slot(ra->tail++);
    s.state = SlotState::Reading;
    ra->reading = true;
    lk.unlock();
    s.address = knet_tell(ra->input);
    int total = bgzf_read_raw_block(ra->input, s.cdata);
    s.end = knet_tell(ra->input);
    lk.lock();
    ra->reading = false;
    s.total = std::max(total, 0);
    s.err = total < 0 ? static_cast<unsigned>(-total) : 0;
    s.length = 0;
    bgzf_read_pool *pool = ra->pool;
    const bool wake = total > 0 && wake_worker && pool->idle > 0;
    if (total > 0) {
        s.state = SlotState::Pending;
    } else {
        // Failed reads go on from where the input stopped, as a
        // single-threaded reader's next read would.
        s.state = SlotState::Done;
        if (total == 0) ra->at_end = true;
    }
    ra->wake_reader(s);
    // Waking is a system call: made with the lock held, it would keep the
    // reading thread waiting for the lock that long, for every block. Once
    // the lock is let go the handle may be closed and its ring freed, so
    // only the pool, which outlives its workers, is touched.
    if (wake) {
        lk.unlock();
        pool->work_cv.notify_one();
        lk.lock();
    }
}

// Inflates the oldest pending slot with `codec`. Called with the lock held
// and next_pending() non-null; the lock is dropped while inflating.
void inflate_next(bgzf_readahead *ra, Lock &lk, bgzf_codec *codec) {
    ra_slot &s = *ra->next_pending();
    s.state = SlotState::Running;
    ++ra->scan;
    ++ra->running;
    lk.unlock();
    int n = bgzf_inflate_block(codec, s.cdata, s.total, s.udata);
    lk.lock();
    --ra->running;
    s.length = std::max(n, 0);
    if (n < 0) s.err = BGZF_ERR_ZLIB;
    s.state = SlotState::Done;
    ra->wake_reader(s);
}

// The next attached ring, from the cursor round, for which `has_work`
// holds; null when there is none. Taking turns keeps every input of a
// shared pool moving.
template <class Pred>
bgzf_readahead *find_ring(bgzf_read_pool *pool, Pred has_work) {
    const size_t n = pool->readers.size();
    for (size_t k = 0; k < n; ++k) {
        const size_t at = (pool->cursor + k) % n;
        bgzf_readahead *ra = pool->readers[at];
        if (has_work(ra)) {
            pool->cursor = at + 1;
            return ra;
        }
    }
    return nullptr;
}

void *ra_main(void *arg) {
    auto *w = static_cast<ra_worker *>(arg);
    bgzf_read_pool *pool = w->pool;
    Lock lk(pool->lock);
    while (!pool->done) {
        // Reading first keeps the rings full; it is cheap next to inflating.
        if (bgzf_readahead *ra = find_ring(pool, [](bgzf_readahead *r) { return r->can_read(); })) {
            read_next(ra, lk, true);
        } else if ((ra = find_ring(pool, [](bgzf_readahead *r) { return r->next_pending() != nullptr; }))) {
            inflate_next(ra, lk, w->codec);
        } else {
            ++pool->idle;
            pool->work_cv.wait(lk);
            --pool->idle;
        }
    }
    return nullptr;
}

// The head slot once it is finished. The reading thread works instead of
// sleeping whenever there is something to do.
ra_slot &take_head(BGZF *fp, bgzf_readahead *ra, Lock &lk) {
    for (;;) {
        if (ra->head < ra->tail && ra->slot(ra->head).state == SlotState::Done) return ra->slot(ra->head);
        if (ra->head == ra->tail && ra->input_free()) {
            read_next(ra, lk, false);
        } else if (ra->next_pending() != nullptr) {
            inflate_next(ra, lk, fp->codec);
        } else {
            ra->waiting = true;
            ra->ready_cv.wait(lk);
            ra->waiting = false;
        }
    }
}

int free_slots(const bgzf_readahead *ra) { return ra->window - static_cast<int>(ra->tail - ra->head); }

// True when a worker should be woken to read (after the lock is let go).
[[nodiscard]] bool release_head(bgzf_readahead *ra) {
    ra->slot(ra->head).state = SlotState::Free;
    ++ra->head;
    if (++ra->since_seek >= SEQUENTIAL_BLOCKS)
        ra->window = std::clamp(ra->window * 2, std::min(SLOTS_PER_THREAD, ra->n_slots), ra->n_slots);
    ra->scan = std::max(ra->scan, ra->head);
    // A worker is woken to read only once a quarter of the window is free,
    // and then reads until it is full again: waking a thread costs the
    // reading thread, whose work is the one that cannot be shared, about as
    // much as handing out a block, so it must not pay it for every block.
    return ra->pool->idle > 0 && ra->can_read() && free_slots(ra) >= std::max(1, ra->window / 4);
}

// Stops the workers touching the input (and, when discarding, the slots);
// returns with the lock held and every worker standing still.
void stand_still(bgzf_readahead *ra, Lock &lk, bool discard) {
    ra->paused = true;
    ra->discarding = discard;
    while (ra->reading || (discard && ra->running > 0)) {
        ra->waiting = true;
        ra->ready_cv.wait(lk);
        ra->waiting = false;
    }
}

void resume(bgzf_readahead *ra, bool wake_workers) {
    ra->paused = false;
    ra->discarding = false;
    if (wake_workers) ra->pool->work_cv.notify_all();
}

uint8_t *new_block() { return static_cast<uint8_t *>(std::malloc(BGZF_MAX_BLOCK_SIZE)); }

bool alloc_ring(bgzf_readahead *ra, int n) {
    ra->ring.reset(new (std::nothrow) ra_slot[static_cast<size_t>(n)]);
    if (!ra->ring) return false;
    ra->n_slots = n;  // the destructor frees whatever was allocated
    for (int k = 0; k < n; ++k) {
        ra->ring[k].cdata = new_block();
        ra->ring[k].udata = new_block();
        if (ra->ring[k].cdata == nullptr || ra->ring[k].udata == nullptr) return false;
    }
    return true;
}

// Starts up to n workers; returns how many run.
int start_workers(bgzf_read_pool *pool, int n) {
    pool->w.reset(new (std::nothrow) ra_worker[static_cast<size_t>(n)]);
    if (!pool->w) return 0;
    int started = 0;
    for (; started < n; ++started) {
        ra_worker &w = pool->w[started];
        w.pool = pool;
        w.codec = bgzf_codec_decompressor();
        if (w.codec == nullptr) break;
        if (pthread_create(&w.tid, nullptr, ra_main, &w) != 0) {
            bgzf_codec_free(w.codec);
            w.codec = nullptr;
            break;
        }
        thread_census_note();
    }
    return started;
}

// Stops and frees the pool once nothing refers to it any more; called with
// one reference given up under the lock.
void drop_ref(bgzf_read_pool *pool, Lock &lk) {
    if (--pool->refs > 0) return;
    pool->done = true;
    lk.unlock();
    pool->work_cv.notify_all();
    for (int k = 0; k < pool->n_workers; ++k) {
        pthread_join(pool->w[k].tid, nullptr);
        bgzf_codec_free(pool->w[k].codec);
    }
    delete pool;
}

}  // namespace

bgzf_read_pool *bgzf_read_pool_init(int n_threads, int n_readers) {
    if (n_threads < 1) return nullptr;
    n_threads = std::min(n_threads, MAX_THREADS);
    std::unique_ptr<bgzf_read_pool> pool(new (std::nothrow) bgzf_read_pool);
    if (!pool) return nullptr;
    // Blocks held ahead in all: as many as a single handle read by every
    // worker holds, spread over the handles, yet a couple for each so that
    // none of many inputs ever has nothing in flight.
    const int total = (n_threads + 1) * SLOTS_PER_THREAD;
    pool->slots = std::max(2, total / std::max(1, n_readers));
    pool->n_workers = start_workers(pool.get(), n_threads);
    if (pool->n_workers == 0) return nullptr;
    return pool.release();
}

void bgzf_read_pool_release(bgzf_read_pool *pool) {
    if (pool == nullptr) return;
    Lock lk(pool->lock);
    drop_ref(pool, lk);
}

int bgzf_mt_read_shared(BGZF *fp, bgzf_read_pool *pool) {
    if (fp == nullptr || pool == nullptr || fp->is_write || fp->ra != nullptr) return -1;
    std::unique_ptr<bgzf_readahead> ra(new (std::nothrow) bgzf_readahead);
    if (!ra) return -1;
    ra->pool = pool;
    ra->input = static_cast<knetFile *>(fp->fp);
    ra->next = knet_tell(ra->input);
    if (!alloc_ring(ra.get(), pool->slots)) return -1;
    ra->window = std::min(ra->window, ra->n_slots);
    Lock lk(pool->lock);
    ++pool->refs;
    pool->readers.push_back(ra.get());
    fp->ra = ra.release();
    pool->work_cv.notify_all();
    return 0;
}

int bgzf_mt_read(BGZF *fp, int n_threads) {
    if (fp == nullptr || fp->is_write || n_threads < 2 || fp->ra != nullptr) return -1;
    // n_threads workers beside the reading thread: it still inflates when
    // the next block is not ready, but its own work on the records (parsing,
    // formatting, counting) is then never the only thing standing between
    // the workers and a free slot.
    bgzf_read_pool *pool = bgzf_read_pool_init(n_threads, 1);
    if (pool == nullptr) return -1;
    const int r = bgzf_mt_read_shared(fp, pool);
    bgzf_read_pool_release(pool);  // the handle keeps it alive
    return r;
}

int bgzf_mt_read_block(BGZF *fp) {
    bgzf_readahead *ra = fp->ra;
    for (;;) {
        if (fp->cache_size != 0) {
            if (const cache_t *e = bgzf_cache_find(fp, ra->next)) {
                bgzf_cache_deliver(fp, ra->next, *e);
                ra->next = e->end_offset;
                if (fp->block_length != 0) return 0;
                continue;
            }
        }
        Lock lk(ra->pool->lock);
        ra_slot &s = take_head(fp, ra, lk);
        const auto release = [ra, &lk] {
            if (release_head(ra)) {
                lk.unlock();
                ra->pool->work_cv.notify_one();
            }
        };
        const bool at_end = s.total == 0 && s.err == 0;
        if (s.address != ra->next) {
            // The cache delivered blocks the ring had read as well: drop
            // them. Anything else means the ring went its own way (the file
            // changed under the cache): read again from where the stream is.
            if (s.address < ra->next && !at_end) {
                release();
                continue;
            }
            lk.unlock();
            if (bgzf_mt_read_seek(fp, ra->next) != 0) {
                fp->errcode |= BGZF_ERR_IO;
                return -1;
            }
            continue;
        }
        if (at_end) {  // the slot stays: every later read meets the end again
            fp->block_length = 0;
            return 0;
        }
        ra->next = s.end;
        if (s.err != 0) {
            fp->errcode |= s.err;
            release();
            return -1;
        }
        std::swap(s.udata, fp->uncompressed_block);
        bgzf_install_block(fp, s.address, s.length);
        const int total = s.total;
        release();
        if (lk.owns_lock()) lk.unlock();
        bgzf_cache_store(fp, fp->block_address, total);
        if (fp->block_length != 0) return 0;
    }
}

int64_t bgzf_mt_read_tell(const BGZF *fp) { return fp->ra->next; }

int bgzf_mt_read_seek(BGZF *fp, int64_t address) {
    bgzf_readahead *ra = fp->ra;
    Lock lk(ra->pool->lock);
    stand_still(ra, lk, true);
    int r = knet_seek(ra->input, address, SEEK_SET);
    if (r == 0) {
        for (uint64_t seq = ra->head; seq < ra->tail; ++seq) ra->slot(seq).state = SlotState::Free;
        ra->head = ra->scan = ra->tail;
        ra->at_end = false;
        ra->next = address;
        ra->window = 0;
        ra->since_seek = 0;
    }
    // After a seek the first block is the reading thread's own work.
    resume(ra, r != 0);
    return r;
}

int bgzf_mt_read_check_EOF(BGZF *fp) {
    bgzf_readahead *ra = fp->ra;
    Lock lk(ra->pool->lock);
    stand_still(ra, lk, false);
    lk.unlock();
    // The check moves the input and puts it back where the workers left it.
    int r = bgzf_check_EOF_input(fp);
    int saved_errno = errno;
    lk.lock();
    resume(ra, true);
    errno = saved_errno;
    return r;
}

// The ring leaves the pool once no worker touches it; the workers stop with
// the last handle of a pool whose creator has let go of it.
void bgzf_mt_read_destroy(BGZF *fp) {
    bgzf_readahead *ra = fp->ra;
    if (ra == nullptr) return;
    bgzf_read_pool *pool = ra->pool;
    {
        Lock lk(pool->lock);
        stand_still(ra, lk, true);
        std::erase(pool->readers, ra);
        drop_ref(pool, lk);
    }
    delete ra;
    fp->ra = nullptr;
}
