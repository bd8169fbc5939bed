// The record filter of `view`: which alignments are kept, by flag bits,
// mapping quality, query length, BED regions, a per-template subsample,
// read group and library. The settings are process-wide for one run of the
// command; view_filter_reset restores the defaults (nothing filtered).
#pragma once

#include <cstdint>

#include "bam/bam.h"
#include "base/khash.h"

namespace samview {

// Read-group names to keep; the strings belong to whoever fills the set.
using kh_rg_t = khash_set<kh_cstr_t>;

extern int g_flag_on;        // bits that must all be set
extern int g_flag_off;       // bits that must all be clear
extern int g_min_mapQ;
extern int g_min_qlen;       // query length counting hard clips
extern int g_qual_scale;     // > 1: multiply every quality, capped at 93
extern double g_subsam_frac; // > 0: fraction of templates kept
extern uint32_t g_subsam_seed;
extern const char *g_rg;     // one read group to keep
extern kh_rg_t *g_rghash;    // read groups to keep
extern const char *g_library;
extern void *g_bed;          // BED region set

void view_filter_reset();

// 0 to keep the record, 1 to drop it. With -Q the qualities are rescaled in
// place whether or not the record is kept. The header is not const because
// the library lookup builds its read-group table on first use. The caller
// has checked that the record's reference ids lie within the header.
int process_aln(bam_header_t *h, bam1_t *b);
// Builds what process_aln would build on first use, after which threads
// may filter records of the header at the same time.
void process_aln_prepare(bam_header_t *h);

// Parses the argument of -s: integer part = seed, fraction = share of
// templates. A non-zero seed seeds rand() and takes its first value.
void view_set_subsample(const char *arg);

// True when tid and mtid are -1 or name a reference of the header.
bool view_refs_in_header(const bam_header_t *h, const bam1_t *b);

}  // namespace samview
