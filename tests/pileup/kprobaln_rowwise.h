// The pair HMM one alignment at a time, row by row: the implementation the
// batched one replaced, kept to check it against.
#pragma once

#include <cstdint>

#include "pileup/kprobaln.h"

// What kpa_glocal_checked does, computed the old way.
bool kpa_glocal_rowwise(const uint8_t *ref, int l_ref, const uint8_t *query, int l_query, const uint8_t *iqual,
                        const kpa_par_t *c, int *state, uint8_t *q, int *likelihood);
