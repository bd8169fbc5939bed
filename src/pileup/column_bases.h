// The base observations of one pileup column in the form the error model
// takes: quality << 5 | reverse strand << 4 | base (A 0, C 1, G 2, T 3).
#pragma once

#include <cstdint>
#include <vector>

#include "pileup/bam_pileup.h"

// Fills bases from the entries that have a base (pileup_has_base), whose
// base is A, C, G or T with a base quality of at least min_baseQ; a
// quality is the smaller of base and mapping quality, within 4..63.
// Returns how many there are.
int column_bases(const bam_pileup1_t *plp, int n, int min_baseQ, std::vector<uint16_t> *bases);
