// The pair HMM one alignment at a time, row by row: faster than the vector
// lanes for an alignment without company, and what they must equal.
#pragma once

#include <cstdint>

#include "pileup/kprobaln.h"

// What kpa_glocal_checked does, one row after the other.
bool kpa_glocal_rowwise(const uint8_t *ref, int l_ref, const uint8_t *query, int l_query, const uint8_t *iqual,
                        const kpa_par_t *c, int *state, uint8_t *q, int *likelihood);
