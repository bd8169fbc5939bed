// What the record writer and reader share beyond the public interface.
#pragma once

#include "bcf/bcf.h"

// The parsing half of bcf_sync: field pointers, n_alleles and each FORMAT
// slot's key and per-sample length, leaving the slots' data untouched; -1
// (with bcf_sync's message) on a malformed text block or a slot whose values
// for n_smpl samples would not fit an int. The reader fills the data itself
// as the bytes arrive, so that a corrupt size costs no more memory than the
// file holds.
int bcf_sync_layout(bcf1_t *b);
