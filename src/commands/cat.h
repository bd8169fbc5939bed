// cat: BAM files joined under one header, their blocks copied unchanged.
#pragma once

#include "bam/bam.h"

// Concatenates the nfn BAM files named in fn into outbam ("-" = standard
// output), under `header` when it is not null, else under the first
// input's header. 0 on success; 1 when the output cannot be opened or
// written, would overwrite an input, or an input's header cannot be read;
// -1 when an input cannot be opened, read or is truncated.
int bam_cat(int nfn, char *const *fn, const bam_header_t *header, const char *outbam);
