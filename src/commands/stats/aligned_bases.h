// Which query bases of a mapped record are aligned to a reference base, and
// which of those differ from it: read from the MD tag, or found by comparing
// with the reference sequence itself. Both give the same marks for a record
// whose MD tag was made from that reference.
#pragma once

#include <cstdint>
#include <vector>

#include "bam/bam.h"

enum : uint8_t { BASE_UNALIGNED = 0, BASE_MATCH = 1, BASE_MISMATCH = 2 };

// marks[i] for every query base i (resized to l_qseq). False when the MD tag
// does not describe the record's CIGAR.
bool mark_bases_from_md(const bam1_t *b, const char *md, std::vector<uint8_t> &marks);
// Bases past the end of the reference (len bases) stay unaligned. Returns
// the substitutions.
int64_t mark_bases_from_ref(const bam1_t *b, const char *ref, int64_t len, std::vector<uint8_t> &marks);
