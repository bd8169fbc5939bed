// The read groups whose platform takes part in indel candidates: a set of
// read-group ids whose keys the set owns.
#pragma once

#include "base/khash.h"

using kh_rg_t = khash_set<kh_cstr_t>;

// Whether read group rg is in the table (a null table holds nothing).
bool bcf_call_rg_has(const void *rghash, const char *rg);
