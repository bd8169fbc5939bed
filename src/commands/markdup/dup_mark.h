// The second pass of duplicate marking: the records again, in input order,
// with the duplicate flag set or cleared, to the output.
#pragma once

#include <cstdint>

#include "bam/bam.h"
#include "commands/markdup/dup_decide.h"

// Reads the n_records records of `in` (just after the header; the first
// pass has checked them) and writes each with flag 0x400 set when it
// belongs to a duplicate template and cleared otherwise; with `remove`,
// duplicates are left out instead. 0, or -1 after a message.
int dup_mark_records(BGZF *in, const dup_marks &marks, uint64_t n_records, bool remove, BGZF *out);
