// Which reads the likelihood code may look at base by base, and the
// 2-bit code of a base.
#pragma once

#include "bam/bam.h"

// A read whose sequence is present and as long as its CIGAR says: only
// then do its query offsets index its bases and qualities.
inline bool b2b_read_scorable(const bam1_t *b) {
    return b->core.l_qseq > 0 && b->core.l_qseq == bam_cigar2qlen(&b->core, bam1_cigar(b));
}

// The 2-bit code (0-3 A, C, G, T) of a 4-bit base, 4 for anything else.
inline int b2b_nt4(int nt16) { return nt16 >= 0 && nt16 < 16 ? bam_nt16_nt4_table[nt16] : 4; }
