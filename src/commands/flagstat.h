// Counts of alignment records by flag bits, split by the QC-fail bit.
#pragma once

#include "bam/bam.h"

// Element 0 counts records without flag 0x200 (QC-passed), element 1 those
// with it.
struct bam_flagstat_t {
    long long n_reads[2], n_mapped[2], n_pair_all[2], n_pair_map[2], n_pair_good[2];
    long long n_sgltn[2], n_read1[2], n_read2[2], n_dup[2], n_diffchr[2], n_diffhigh[2];
};
static_assert(sizeof(long long) == 8);

// Reads records from fp (positioned after the header) to the end of the
// stream. Returns a calloc'ed report that the caller releases with free(),
// or null when memory runs out.
bam_flagstat_t *bam_flagstat_core(bamFile fp);
