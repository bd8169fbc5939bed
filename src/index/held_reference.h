// The whole sequence of one reference at a time, fetched from a FASTA index
// when a record on another reference comes along: what BAQ and the MD/NM
// code read bases from while records arrive in coordinate order.
#pragma once

#include <cstdlib>
#include <memory>

#include "index/faidx.h"

class held_reference {
public:
    explicit held_reference(const faidx_t *fai) : fai_(fai) {}

    // The bases of reference tid, named name (its length in *len), fetched
    // unless tid is the one held; null, with *len 0, when the FASTA does not
    // have it. Valid until the next fetch of another reference.
    const char *fetch(int tid, const char *name, int *len);

private:
    struct free_deleter {
        void operator()(char *p) const { std::free(p); }
    };
    const faidx_t *fai_;
    int tid_ = -1;
    int len_ = 0;
    std::unique_ptr<char, free_deleter> seq_;
};
