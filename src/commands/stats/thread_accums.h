// One accumulator per thread that works on batches (each worker, and the
// reading thread when it helps out), found by the thread's id; a thread
// only ever adds to its own, so the adding needs no lock.
#pragma once

#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "commands/stats/stats_accum.h"

class thread_accums {
public:
    stats_accum &mine() {
        const std::thread::id me = std::this_thread::get_id();
        std::lock_guard<std::mutex> g(lock_);
        for (auto &[id, acc] : all_)
            if (id == me) return *acc;
        all_.emplace_back(me, std::make_unique<stats_accum>());
        return *all_.back().second;
    }
    // Once no thread adds any more.
    void merge_into(stats_accum &total) {
        std::lock_guard<std::mutex> g(lock_);
        for (auto &entry : all_) stats_merge(total, *entry.second);
    }

private:
    std::mutex lock_;
    std::vector<std::pair<std::thread::id, std::unique_ptr<stats_accum>>> all_;
};
