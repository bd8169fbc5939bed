// The region iterator: the records of a coordinate-sorted BAM file that lie
// on one reference and overlap a 0-based half-open interval, in file order,
// read by seeking to the file stretches the index names for the region.
#pragma once

#include <cstdint>
#include <memory>

#include "bam/bam.h"
#include "index/bam_index.h"

struct bam_iter_s {
    int from_first;  // read on from the current position, unfiltered
    int tid, beg, end, n_off, i, finished;
    uint64_t curr_off;
    pair64_t *off;  // malloc'ed, owned; null when the region holds nothing
};
using bam_iter_t = bam_iter_s *;

// bam_iter_read's code when a record runs past the end of a chunk instead
// of ending on it: the index does not belong to the file.
constexpr int BAM_ITER_EINDEX = -6;
// bam_iter_read's code when the stream cannot seek to a chunk.
constexpr int BAM_ITER_ESEEK = -7;

bam_iter_t bam_iter_query(const bam_index_t *idx, int tid, int beg, int end);
int bam_iter_read(bamFile fp, bam_iter_t iter, bam1_t *b);
void bam_iter_destroy(bam_iter_t iter);

using bam_fetch_f = int (*)(const bam1_t *b, void *data);
int bam_fetch(bamFile fp, const bam_index_t *idx, int tid, int beg, int end, void *data, bam_fetch_f func);

struct bamIterDeleter {
    void operator()(bam_iter_t iter) const { bam_iter_destroy(iter); }
};
using bamIterPtr = std::unique_ptr<bam_iter_s, bamIterDeleter>;
