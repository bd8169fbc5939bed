// The threaded side of the SAM reader (sam_set_threads): sam_read1_checked
// of a handle that parses on worker threads.
#pragma once

#include <cstddef>

#include "bam/sam_reader.h"

// sam_set_threads with chunks of about `chunk_bytes` of text (tests use
// small ones so that every line lies near a chunk boundary).
int sam_set_threads_chunked(tamFile fp, int n_threads, size_t chunk_bytes);

int sam_mt_read1(tamFile fp, const bam_header_t *header, bam1_t *b, sam_parse_error_t *error);
void sam_mt_destroy(sam_mt_reader *mt);
