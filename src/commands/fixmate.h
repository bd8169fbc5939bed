// fixmate: mate fields, template lengths and the template CIGAR of the read
// pairs of a file sorted by read name.
#pragma once

#include "bam/bam.h"
#include "base/kstring.h"

// Copies the header, then rewrites every pair of consecutive records with
// the same name from each other's fields; a record without such a partner
// is marked as having no mate. Secondary and supplementary alignments pass
// through and are never taken as mates. With `remove_reads`, records
// without a reference and secondary alignments are dropped. An MC tag on a
// record whose mate fields are set is replaced by the mate's CIGAR (added
// to every paired record with `add_mate_cigar`), or removed when the mate
// is unmapped or absent. 0, or -1 after a message (the output is then
// incomplete).
int bam_mating_core(bamFile in, bamFile out, int remove_reads, int add_mate_cigar = 0);
// Spells the template of a pair on one reference into str and stores it on
// the leftmost record (b1 when both start together) as its CT tag,
// replacing any earlier one; a pair across references gets nothing and
// str is emptied. 0, or -1 when the record cannot grow.
int bam_template_cigar(bam1_t *b1, bam1_t *b2, kstring_t *str);
