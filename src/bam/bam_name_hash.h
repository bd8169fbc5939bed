// Reference name -> id lookup, built lazily in the header's `hash` field.
#pragma once

#include <cstdint>

#include "bam/bam.h"

// Builds the hash unless the header already has one. The hash points at the
// header's own names, so it lives exactly as long as they do.
void bam_init_header_hash(bam_header_t *header);
// The reference id of `seq_name`, or -1 (also when the hash is not built).
int32_t bam_get_tid(const bam_header_t *header, const char *seq_name);
// Frees the hash, not the names; the header may be null.
void bam_destroy_header_hash(bam_header_t *header);
