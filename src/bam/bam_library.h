// Read group -> library lookup over a header's "@RG" lines.
#pragma once

#include "bam/bam.h"

// The library (LB) of the record's read group (its RG:Z tag), or null when
// the record has no read group or the group has no library. Builds the
// header's dictionary and read-group table on first use.
const char *bam_get_library(bam_header_t *header, const bam1_t *b);
// Builds the dictionary and the read-group table now, so that threads may
// then look libraries up at the same time.
void bam_init_library_table(bam_header_t *header);
