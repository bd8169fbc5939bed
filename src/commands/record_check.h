// Reading and writing the records of a command that rewrites a file. Every
// record read is checked against the header before the command looks at it
// (a reference id outside the header would index past its lists), and every
// failure is reported once on standard error under the caller's name, so
// that the command only has to stop.
#pragma once

#include "bam/bam.h"
#include "bam/sam.h"
#include "index/bam_iter.h"

// >= 0 for a record, -1 at the end of the input, -2 after a message when
// the input is truncated or corrupt or the record fails bam_validate1.
int samread_checked(samfile_t *in, bam1_t *b, const char *who);
int bam_read1_checked(BGZF *in, const bam_header_t *h, bam1_t *b, const char *who);
int bam_iter_read_checked(BGZF *in, bam_iter_t iter, const bam_header_t *h, bam1_t *b, const char *who);

// 0, or -1 after a message.
int samwrite_checked(samfile_t *out, const bam1_t *b, const char *who);
int bam_write1_checked(BGZF *out, const bam1_t *b, const char *who);
