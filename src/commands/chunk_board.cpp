/*
 * Runs the workers beside a single writing loop on the calling thread; a failed write or a failed
 * job ends that loop early, and both ways out pass through the same stop and join.
 */
#include "commands/chunk_board.h"

#include <cstdio>
#include <thread>

#include "base/thread_census.h"

int run_in_order(chunk_board &board, size_t n_jobs, size_t n, const std::function<void(size_t)> &work,
                 ordered_writer *writer) {
    std::vector<std::thread> threads;
    for (size_t i = 0; i < n; ++i) {
        threads.emplace_back(work, i);
        thread_census_note();
    }
    // Every job's output and then its messages, in order.
    int status = 0;
    std::deque<output_piece> pieces;
    for (size_t k = 0; k < n_jobs; ++k) {
        chunk_result summary;
        bool done;
        do {
            done = board.take_output(k, &pieces, &summary);
            for (const output_piece &p : pieces)
                if (!writer->write(p.bytes.data(), p.bytes.size(), p.ends)) status = 1;
            pieces.clear();
        } while (!done && status == 0);
        if (status) break;  // the output failed: the writer says so
        if (!summary.messages.empty()) {
            writer->before_messages();
            std::fputs(summary.messages.c_str(), stderr);
        }
        if (summary.failed) {
            status = 1;
            break;
        }
        writer->job_written(k, summary.units);
    }
    // Wakes workers still waiting in take, put or wait_turn, so it has to come before the joins:
    // after an early break, a worker held at the output cap would otherwise never return.
    board.stop();
    for (std::thread &t : threads) t.join();
    return status;
}
