// Which sample each read belongs to. Samples are named by the SM values of
// the @RG header lines; a read is found through its RG tag qualified by the
// file it came from, so equal read-group ids in different files stay apart
// while equal sample names merge. A file without usable @RG lines is one
// sample named after the file.
#pragma once

#include <memory>

#include "base/khash.h"
#include "base/kstring.h"
#include "bam/bam.h"

using kh_sm_t = khash_map<kh_cstr_t, int>;

struct bam_sample_t {
    int n, m;      // samples, capacity of smpl
    char **smpl;   // names in order of first registration; the index is the id
    // "file/read-group" or a bare file name -> sample id; the keys are the
    // registry's own copies.
    kh_sm_t *rg2smid;
    kh_sm_t *sm2id;  // sample name -> id; its keys are the strings of smpl
};

bam_sample_t *bam_smpl_init();
// Registers the samples of the file named fn whose header text is txt; a
// null txt (read groups ignored) registers fn itself. Always 0.
int bam_smpl_add(bam_sample_t *sm, const char *fn, const char *txt);
// The sample id of read group rg of file fn, or of the file itself for a
// null rg; -1 when unknown. str is the caller's scratch for the key.
int bam_smpl_rg2smid(const bam_sample_t *sm, const char *fn, const char *rg, kstring_t *str);
void bam_smpl_destroy(bam_sample_t *sm);

// The read group a record names: the value of its RG tag when that is a
// string ending inside the record, else null.
const char *bam_smpl_read_group(const bam1_t *b);

struct bamSampleDeleter {
    void operator()(bam_sample_t *sm) const { bam_smpl_destroy(sm); }
};
using bamSamplePtr = std::unique_ptr<bam_sample_t, bamSampleDeleter>;
