// FASTA index: for each sequence its length, where its first base lies in
// the (uncompressed) file and how its lines are laid out, so that any base's
// file position follows by arithmetic. Kept as text in <fasta>.fai.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

#include "base/khash.h"
#include "io/razf.h"

struct faidx1_t {
    int32_t line_len;   // bytes per full line, terminator included
    int32_t line_blen;  // bases per full line
    int64_t len;        // bases in the sequence
    uint64_t offset;    // uncompressed file position of the first base
};

// The index's own string-keyed instantiation; named apart from the header's
// name-to-id table (string -> int), which code using both also sees.
using kh_fai_s_t = khash_map<kh_cstr_t, faidx1_t>;

struct faidx_t {
    RAZF *rz;     // the FASTA file; null while building
    int n, m;     // names held, capacity of name
    char **name;  // names in file order (owned); a repeated name is listed twice
    kh_fai_s_t *hash; // name -> entry, keys point into name[]; the later duplicate wins
};

// Builds fn.fai from the FASTA file fn. 0, or -1 after a message.
int fai_build(const char *fn);
// Indexes the FASTA data from the handle's current position; null after a message.
faidx_t *fai_build_core(RAZF *rz);
// Writes .fai text; 0, or -1 when the stream reports a write error.
int fai_save(const faidx_t *fai, FILE *fp);
// Reads .fai text; null after a message naming the first malformed line.
faidx_t *fai_read(FILE *fp);
// The index of fn with fn open for fetching (built first if absent); null after a message.
faidx_t *fai_load(const char *fn);
// Bases of a region "name", "name:beg" or "name:beg-end" (1-based, commas
// allowed), malloc'ed and NUL-terminated, count in *len; null (and *len 0)
// when the name is unknown or the bases cannot be read.
char *fai_fetch(const faidx_t *fai, const char *str, int *len);
// Bases p_beg_i..p_end_i (0-based, inclusive, clamped into the sequence).
char *faidx_fetch_seq(const faidx_t *fai, const char *c_name, int p_beg_i, int p_end_i, int *len);
int faidx_fetch_nseq(const faidx_t *fai);
void fai_destroy(faidx_t *fai);

struct FaiDestroyer {
    void operator()(faidx_t *fai) const { fai_destroy(fai); }
};
using faidx_ptr = std::unique_ptr<faidx_t, FaiDestroyer>;
