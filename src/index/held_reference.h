// The whole sequence of one reference at a time (or of the last few),
// fetched from a FASTA index when a record on another reference comes
// along: what BAQ and the MD/NM code read bases from while records arrive
// in coordinate order.
#pragma once

#include <cstdlib>
#include <memory>
#include <vector>

#include "index/faidx.h"

class held_reference {
public:
    // Keeps the n_kept references fetched last: a reader running ahead of
    // its output (a pileup's read-ahead) needs the next one and the current.
    explicit held_reference(const faidx_t *fai, int n_kept = 1)
        : fai_(fai), n_kept_(n_kept > 1 ? static_cast<size_t>(n_kept) : 1) {}

    // The bases of reference tid, named name (its length in *len), fetched
    // unless tid is held; null, with *len 0, when the FASTA does not have
    // it. Valid until n_kept other references have been fetched.
    const char *fetch(int tid, const char *name, int *len);

private:
    struct free_deleter {
        void operator()(char *p) const { std::free(p); }
    };
    struct entry {
        int tid = -1;
        int len = 0;
        std::unique_ptr<char, free_deleter> seq;  // null: not in the FASTA
    };
    const faidx_t *fai_;
    size_t n_kept_;
    std::vector<entry> kept_;  // the most recently used first
};
