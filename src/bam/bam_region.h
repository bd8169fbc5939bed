// Region strings: "name", "name:begin" or "name:begin-end", 1-based and
// inclusive in the text, resolved to a reference id and a 0-based half-open
// interval [begin, end). Numbers may carry "," separators; whitespace
// anywhere is ignored.
#pragma once

#include "bam/bam.h"

// A whole reference: [0, 2^29).
inline constexpr int bam_region_whole_end = 1 << 29;

// 0 on success; -1 when the name is unknown or end < begin (the outputs are
// still set in the latter case). Builds the header's name hash if needed.
int bam_parse_region(bam_header_t *header, const char *str, int *ref_id, int *begin, int *end);
