// Which reads the likelihood code may look at base by base, and the
// 2-bit code of a base.
#pragma once

#include "bam/bam.h"
#include "pileup/bam_pileup.h"

// A read whose query offsets index its bases and qualities: the pileup's
// rule.
inline bool b2b_read_scorable(const bam1_t *b) { return pileup_read_has_bases(b); }
// The same for the read of a column's entry, which the pileup worked out
// once when the read came in.
inline bool b2b_read_scorable(const bam_pileup1_t &p) { return !p.no_bases; }

// The 2-bit code (0-3 A, C, G, T) of a 4-bit base, 4 for anything else.
inline int b2b_nt4(int nt16) { return nt16 >= 0 && nt16 < 16 ? bam_nt16_nt4_table[nt16] : 4; }
