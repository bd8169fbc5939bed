// Worker-thread compression for a BGZF write handle.
//
// Full blocks go into a bounded ring of jobs in the order they were cut.
// Worker threads take pending jobs in that order and compress them into the
// job's own output buffer; the writing thread keeps filling blocks, writes
// finished jobs strictly in ring order, and when the ring is full it either
// compresses a pending job itself or sleeps until the oldest job is done.
// Because blocks are cut exactly where the single-threaded writer cuts them
// and every block is compressed independently at the same level, the output
// is byte for byte the same.
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>

#include "base/thread_census.h"
#include "io/bgzf.h"
#include "io/bgzf_internal.h"

namespace {

// More threads than this only add memory and contention.
constexpr int MAX_THREADS = 64;
// Jobs in flight per thread: enough to keep every worker busy while the
// writing thread writes, without the memory of large batches.
constexpr int MAX_DEPTH = 8;

enum class JobState { Free, Pending, Running, Done };

struct mt_job {
    uint8_t *in = nullptr;   // uncompressed data
    uint8_t *out = nullptr;  // the compressed block
    int in_len = 0;
    int out_len = 0;  // -1: compression failed
    uint64_t seq = 0;
    JobState state = JobState::Free;
};

}  // namespace

struct worker_t {
    bgzf_mtaux *mt = nullptr;
    bgzf_codec *codec = nullptr;  // each worker owns its compressor
    pthread_t tid{};
    int i = 0;
};

struct bgzf_mtaux {
    int n_threads = 0;  // compressing threads, the writing thread included
    int n_blks = 0;     // ring capacity
    std::unique_ptr<mt_job[]> ring;
    // Sequence numbers: [head, taken) are running or done, [taken, tail)
    // pending; head is the next block to write.
    uint64_t head = 0, taken = 0, tail = 0;
    bool done = false;
    std::mutex lock;
    std::condition_variable work_cv;  // workers: a job is pending, or shutdown
    std::condition_variable head_cv;  // writing thread: the oldest job finished
    std::unique_ptr<worker_t[]> w;
    int n_workers = 0;  // threads actually running

    mt_job &slot(uint64_t seq) { return ring[seq % static_cast<uint64_t>(n_blks)]; }
    bool head_finished() { return head < taken && slot(head).state == JobState::Done; }

    ~bgzf_mtaux() {
        if (ring) {
            for (int k = 0; k < n_blks; ++k) {
                std::free(ring[k].in);
                std::free(ring[k].out);
            }
        }
    }
};

namespace {

using Lock = std::unique_lock<std::mutex>;

void compress_job(bgzf_codec *codec, mt_job &j) {
    j.out_len = bgzf_compress_block(codec, j.out, j.in, j.in_len);
}

// Marks a job finished; the writing thread only ever waits for the oldest.
void finish_job(bgzf_mtaux *mt, mt_job &j) {
    j.state = JobState::Done;
    if (j.seq == mt->head) mt->head_cv.notify_one();
}

void *mt_worker(void *arg) {
    auto *w = static_cast<worker_t *>(arg);
    bgzf_mtaux *mt = w->mt;
    Lock lk(mt->lock);
    for (;;) {
        mt->work_cv.wait(lk, [mt] { return mt->done || mt->taken < mt->tail; });
        if (mt->taken == mt->tail) return nullptr;  // shutdown, nothing left
        mt_job &j = mt->slot(mt->taken++);
        j.state = JobState::Running;
        lk.unlock();
        compress_job(w->codec, j);
        lk.lock();
        finish_job(mt, j);
    }
}

// Writing thread: compresses the oldest pending job itself rather than
// sleeping. False when nothing is pending.
bool help_one(BGZF *fp, bgzf_mtaux *mt, Lock &lk) {
    if (mt->taken == mt->tail) return false;
    mt_job &j = mt->slot(mt->taken++);
    j.state = JobState::Running;
    lk.unlock();
    compress_job(fp->codec, j);
    lk.lock();
    j.state = JobState::Done;
    return true;
}

// A stream that has lost a block writes nothing more: what follows could
// not be read back correctly, and close reports the failure.
void emit(BGZF *fp, const mt_job &j) {
    if (j.out_len < 0) {
        fp->errcode |= BGZF_ERR_ZLIB;
        return;
    }
    if ((fp->errcode & (BGZF_ERR_ZLIB | BGZF_ERR_IO)) != 0) return;
    auto len = static_cast<size_t>(j.out_len);
    if (std::fwrite(j.out, 1, len, static_cast<FILE *>(fp->fp)) != len) fp->errcode |= BGZF_ERR_IO;
}

// Writes every finished job at the head of the ring, in order.
void write_finished(BGZF *fp, bgzf_mtaux *mt, Lock &lk) {
    while (mt->head_finished()) {
        mt_job &j = mt->slot(mt->head);
        lk.unlock();  // the slot stays ours until head moves past it
        emit(fp, j);
        lk.lock();
        j.state = JobState::Free;
        ++mt->head;
    }
}

// Makes progress on the oldest unwritten job: helps compress, or sleeps
// until a worker finishes the head job, then writes what is finished.
void advance(BGZF *fp, bgzf_mtaux *mt, Lock &lk) {
    if (!help_one(fp, mt, lk)) mt->head_cv.wait(lk, [mt] { return mt->head_finished(); });
    write_finished(fp, mt, lk);
}

// Hands the waiting bytes to the ring as one job.
void mt_queue(BGZF *fp) {
    bgzf_mtaux *mt = fp->mt;
    Lock lk(mt->lock);
    write_finished(fp, mt, lk);
    while (mt->tail - mt->head == static_cast<uint64_t>(mt->n_blks)) advance(fp, mt, lk);
    mt_job &j = mt->slot(mt->tail);
    // The free slot's input buffer becomes the handle's next block buffer.
    std::swap(j.in, fp->uncompressed_block);
    j.in_len = fp->block_offset;
    j.seq = mt->tail;
    j.state = JobState::Pending;
    ++mt->tail;
    fp->block_offset = 0;
    lk.unlock();
    mt->work_cv.notify_one();
}

int stream_status(const BGZF *fp) { return (fp->errcode & (BGZF_ERR_ZLIB | BGZF_ERR_IO)) != 0 ? -1 : 0; }

uint8_t *new_block() { return static_cast<uint8_t *>(std::malloc(BGZF_MAX_BLOCK_SIZE)); }

// Allocates the ring; under memory pressure it settles for fewer slots, but
// never fewer than one per thread.
bool alloc_ring(bgzf_mtaux *mt, int want) {
    mt->ring.reset(new (std::nothrow) mt_job[static_cast<size_t>(want)]);
    if (!mt->ring) return false;
    int got = 0;
    for (; got < want; ++got) {
        mt_job &j = mt->ring[got];
        j.in = new_block();
        j.out = new_block();
        if (j.in == nullptr || j.out == nullptr) break;
    }
    mt->n_blks = got;  // the destructor frees slots [0, n_blks) and the partial one below
    if (got < want) {
        std::free(mt->ring[got].in);
        std::free(mt->ring[got].out);
        mt->ring[got].in = mt->ring[got].out = nullptr;
    }
    return got >= mt->n_threads;
}

// Starts up to n - 1 workers; returns how many run.
int start_workers(BGZF *fp, bgzf_mtaux *mt, int n) {
    mt->w.reset(new (std::nothrow) worker_t[static_cast<size_t>(n)]);
    if (!mt->w) return 0;
    int started = 0;
    for (int i = 1; i < n; ++i) {
        worker_t &w = mt->w[started];
        w.mt = mt;
        w.i = i;
        w.codec = bgzf_codec_compressor(fp->compress_level);
        if (w.codec == nullptr) break;
        if (pthread_create(&w.tid, nullptr, mt_worker, &w) != 0) {
            bgzf_codec_free(w.codec);
            w.codec = nullptr;
            break;
        }
        thread_census_note();
        ++started;
    }
    return started;
}

void stop_workers(bgzf_mtaux *mt) {
    {
        std::lock_guard<std::mutex> g(mt->lock);
        mt->done = true;
    }
    mt->work_cv.notify_all();
    for (int k = 0; k < mt->n_workers; ++k) {
        pthread_join(mt->w[k].tid, nullptr);
        bgzf_codec_free(mt->w[k].codec);
    }
    mt->n_workers = 0;
}

}  // namespace

int bgzf_mt(BGZF *fp, int n_threads, int n_sub_blks) {
    if (fp == nullptr || !fp->is_write || n_threads < 2 || fp->mt != nullptr) return -1;
    n_threads = std::min(n_threads, MAX_THREADS);
    int depth = std::clamp(n_sub_blks, 1, MAX_DEPTH);
    std::unique_ptr<bgzf_mtaux> mt(new (std::nothrow) bgzf_mtaux);
    if (!mt) return -1;
    mt->n_threads = n_threads;
    if (!alloc_ring(mt.get(), n_threads * depth)) return -1;
    mt->n_workers = start_workers(fp, mt.get(), n_threads);
    if (mt->n_workers == 0) return -1;
    mt->n_threads = mt->n_workers + 1;
    fp->mt = mt.release();
    return 0;
}

int bgzf_mt_lazy_flush(BGZF *fp) {
    if (fp->block_offset > 0) mt_queue(fp);
    return stream_status(fp);
}

int bgzf_mt_flush(BGZF *fp) {
    if (fp->block_offset > 0) mt_queue(fp);
    bgzf_mtaux *mt = fp->mt;
    Lock lk(mt->lock);
    write_finished(fp, mt, lk);
    while (mt->head < mt->tail) advance(fp, mt, lk);
    return stream_status(fp);
}

void bgzf_mt_destroy(BGZF *fp) {
    if (fp->mt == nullptr) return;
    stop_workers(fp->mt);
    delete fp->mt;
    fp->mt = nullptr;
}
