// Jobs done by worker threads side by side and written strictly in order:
// the queue the workers take jobs from, the output each hands over in
// pieces, the messages it held back, and the turns of jobs that must wait
// for all before them. The calling thread writes every job's output and
// then its messages (write_in_order), and a job that failed ends the run
// after them. Workers take no job more than a window ahead of the one being
// written, and one job holds at most 8 MiB of output before it waits for
// its turn to be written, so what is in flight stays bounded.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// Output of whole units (columns, lines) on its way to the writer, and
// where each unit ends in it.
struct output_piece {
    std::string bytes;
    std::vector<uint32_t> ends;
};

// What a chunk hands to the writer.
struct chunk_result {
    std::deque<output_piece> pieces;
    size_t bytes = 0;  // in pieces
    bool done = false;
    bool failed = false;
    std::string messages;
    uint64_t units = 0;  // columns, lines
};

// The jobs, their results and the turns of the workers.
class chunk_board {
public:
    // A worker ahead of the writer holds at most this much output of its
    // job before it waits for its turn.
    static constexpr size_t kJobOutputCap = 8u << 20;

    chunk_board(size_t n_chunks, size_t window) : results_(n_chunks), window_(window) {}

    // The next chunk to pile up, or -1 when there is none or the run stops.
    // Waits while the writer is a window behind.
    long take() {
        std::unique_lock<std::mutex> lock(m_);
        cv_work_.wait(lock, [&] { return stop_ || next_ >= results_.size() || next_ < head_ + window_; });
        if (stop_ || next_ >= results_.size()) return -1;
        return static_cast<long>(next_++);
    }
    // False when the run stops: the chunk is abandoned.
    bool put(size_t k, output_piece piece) {
        std::unique_lock<std::mutex> lock(m_);
        chunk_result &r = results_[k];
        r.bytes += piece.bytes.size();
        r.pieces.push_back(std::move(piece));
        cv_write_.notify_one();
        cv_work_.wait(lock, [&] { return stop_ || r.bytes <= kJobOutputCap; });
        return !stop_;
    }
    void finish(size_t k, bool failed, std::string messages, uint64_t units) {
        std::lock_guard<std::mutex> lock(m_);
        chunk_result &r = results_[k];
        r.done = true;
        r.failed = failed;
        r.messages = std::move(messages);
        r.units = units;
        while (done_ < results_.size() && results_[done_].done) ++done_;
        cv_write_.notify_one();
        cv_work_.notify_all();
    }
    // Waits until every chunk before k is done (what they left behind them
    // is then seen). False when the run stops.
    bool wait_turn(size_t k) {
        std::unique_lock<std::mutex> lock(m_);
        cv_work_.wait(lock, [&] { return stop_ || done_ >= k; });
        return !stop_;
    }
    void stop() {
        std::lock_guard<std::mutex> lock(m_);
        stop_ = true;
        cv_work_.notify_all();
    }
    // The writer's side: the pieces of chunk k so far (waiting for some),
    // and whether the chunk is done. Moves the window on once it is.
    bool take_output(size_t k, std::deque<output_piece> *pieces, chunk_result *summary) {
        std::unique_lock<std::mutex> lock(m_);
        chunk_result &r = results_[k];
        cv_write_.wait(lock, [&] { return r.done || !r.pieces.empty(); });
        pieces->swap(r.pieces);
        r.bytes = 0;
        const bool done = r.done;  // its last pieces came before
        if (done) {
            summary->failed = r.failed;
            summary->messages = std::move(r.messages);
            summary->units = r.units;
            head_ = k + 1;
        }
        cv_work_.notify_all();
        return done;
    }

private:
    std::mutex m_;
    std::condition_variable cv_work_, cv_write_;
    std::vector<chunk_result> results_;
    size_t window_;
    size_t next_ = 0;  // next chunk to hand out
    size_t head_ = 0;  // chunk being written
    size_t done_ = 0;  // chunks [0, done_) are done
    bool stop_ = false;
};


// Where the jobs' output goes, on the calling thread, in order.
class ordered_writer {
public:
    virtual ~ordered_writer() = default;
    // Whole units: bytes p[0..n), the end of each unit in ends.
    virtual bool write(const char *p, size_t n, const std::vector<uint32_t> &ends) = 0;
    // A job's messages are about to go to standard error.
    virtual void before_messages() {}
    // Job k and all before it are written; it had this many units.
    virtual void job_written(size_t /*k*/, uint64_t /*units*/) {}
};

// Starts n workers running work(i) (each counted by the thread census),
// writes jobs [0, n_jobs) of the board in order, stops the board and joins
// the workers. 0, or 1 when a job failed (after its messages) or a write
// did (the writer's to report).
int run_in_order(chunk_board &board, size_t n_jobs, size_t n, const std::function<void(size_t)> &work,
                 ordered_writer *writer);
