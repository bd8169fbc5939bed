// rmdup: removal of likely PCR duplicates from a coordinate-sorted file.
#pragma once

#include "bam/sam.h"

// Paired reads: pairs whose leftmost reads start at the same position with
// the same template length are duplicates; the pair whose leftmost read
// has the highest base-quality sum is kept. 0, or -1 after a message (the
// output is then incomplete).
int bam_rmdup_core(samfile_t *in, samfile_t *out);
// Single reads: reads on the same strand with the same 5' end are
// duplicates; the one with the highest base-quality sum is kept. Paired
// reads pass unexamined unless `force_se`. 0, or -1 after a message.
int bam_rmdupse_core(samfile_t *in, samfile_t *out, int force_se);
