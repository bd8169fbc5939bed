// Walking one buffered read's CIGAR column by column.
#pragma once

#include "pileup/bam_pileup.h"

// False for a read that covers reference bases but whose CIGAR gives no
// place to stand at its first one: a lone D or N, or a first
// reference-consuming operation N (whose query offsets would be
// meaningless). Such reads are never linked.
bool pileup_has_column_state(const bam1_t *b, uint32_t beg, uint32_t end);

// Moves the read's state to reference position pos and fills the entry's
// qpos, indel and flag bits (b, level and aux are left alone). False when
// no operation of the CIGAR covers pos, which a read that passed
// pileup_has_column_state and covers pos never gives.
bool pileup_resolve(bam_pileup1_t *p, int32_t pos, lbnode_t *node);
