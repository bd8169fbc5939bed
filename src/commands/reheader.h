// reheader: a BAM file under a new header, its blocks copied unchanged.
#pragma once

#include "bam/bam.h"

// Reads and drops the header of `in`, then writes `header` and the rest of
// `in` to the descriptor fd as a BGZF stream. 0, or -1 when `in` is open
// for writing, its header cannot be read, or the output cannot be written.
int bam_reheader(BGZF *in, const bam_header_t *header, int fd);
