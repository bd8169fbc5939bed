// The alignment index of a coordinate-sorted BAM file (".bai"): per
// reference a binning index (bin -> file stretches holding its records) and
// a linear index (16 KiB window -> first record overlapping it), plus record
// counts. Built in one pass, saved, loaded locally or fetched for a URL.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

#include "bam/bam.h"
#include "base/khash.h"

// A stretch of the file as two virtual offsets [u, v); the pseudo-bin also
// stores counts in the same shape.
struct pair64_t {
    uint64_t u, v;
};

// Orders chunks by their start only.
struct pair64_lt {
    bool operator()(const pair64_t &a, const pair64_t &b) const { return a.u < b.u; }
};

struct bam_binlist_t {
    uint32_t m, n;
    pair64_t *list;  // malloc'ed
};

struct bam_lidx_t {
    int32_t n, m;
    uint64_t *offset;  // malloc'ed; 0 = no record seen for the window
};

// Bin number -> the bin's chunks.
using kh_i_t = khash_map<khint32_t, bam_binlist_t>;

struct bam_index_t {
    int32_t n;
    uint64_t n_no_coor;
    kh_i_t **index;
    bam_lidx_t *index2;
};

// Bins of the scheme are 0..BAM_MAX_BIN-1; BAM_MAX_BIN itself is the
// per-reference pseudo-bin holding (first, past-last offset) and
// (mapped, unmapped) counts.
constexpr uint32_t BAM_MAX_BIN = 37450;
constexpr int BAM_LIDX_SHIFT = 14;

bam_index_t *bam_index_core(bamFile fp);
// 0, or -1 when writing or flushing fails.
int bam_index_save(const bam_index_t *idx, FILE *fp);
bam_index_t *bam_index_load_local(const char *fn);
bam_index_t *bam_index_load(const char *fn);
void bam_index_destroy(bam_index_t *idx);
// An index for n references with empty bin-table and linear-index slots
// (the tables themselves not yet made); null when memory runs out.
bam_index_t *bam_index_alloc(int32_t n);
int bam_index_build2(const char *fn, const char *fnidx);
// bam_index_build2 with n_threads inflating the input (1: none).
int bam_index_build_mt(const char *fn, const char *fnidx, int n_threads);
int bam_index_build(const char *fn);

// The pseudo-bin of reference tid, or null when the reference has none (or
// the index holds fewer references).
const bam_binlist_t *bam_index_pseudo_bin(const bam_index_t *idx, int tid);

struct bamIndexDeleter {
    void operator()(bam_index_t *idx) const { bam_index_destroy(idx); }
};
using bamIndexPtr = std::unique_ptr<bam_index_t, bamIndexDeleter>;
