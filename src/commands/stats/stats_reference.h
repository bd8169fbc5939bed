// The FASTA file of -f: checked against the alignment header when opened
// (every reference of the header must be in it, with the same length), then
// read one whole reference at a time as records on it come along. A
// sequence is shared by the batches whose records need it and goes when the
// last of them is done.
#pragma once

#include <memory>
#include <string>

#include "bam/bam.h"
#include "index/faidx.h"

using ref_bases = std::shared_ptr<const std::string>;

class stats_reference {
public:
    // Null after a message when the FASTA cannot be opened or does not
    // match the header.
    static std::unique_ptr<stats_reference> open(const char *fn, const bam_header_t *h);
    // The bases of reference tid in upper case; null after a message when
    // they cannot be read.
    ref_bases fetch(int tid);

private:
    stats_reference(faidx_ptr fai, const bam_header_t *h, const char *fn) : fai_(std::move(fai)), h_(h), fn_(fn) {}

    faidx_ptr fai_;
    const bam_header_t *h_;
    std::string fn_;
    int last_tid_ = -1;
    ref_bases last_;
};
