// Genotype likelihoods at one reference position: each sample's pileup
// entries become phred-scaled likelihoods and summary counts
// (bcf_call_glfgen), the samples are combined into one call with its allele
// list, per-sample PL rows and site annotations (bcf_call_combine), and the
// call becomes a BCF record (bcf_call2bcf). SNPs are called with the
// reference base as a 4-bit code; indels with -1, after bcf_call_gap_prep
// has stored each read's verdict in its entry's aux bits.
#pragma once

#include <cstdint>
#include <memory>

#include "bcf/bcf.h"
#include "pileup/bam_pileup.h"
#include "pileup/errmod.h"

// Bits of the fmt_flag of bcf_call2bcf: the per-sample fields beside PL.
constexpr int B2B_FMT_DP = 1;
constexpr int B2B_FMT_SP = 2;
constexpr int B2B_FMT_DV = 4;

// Slots of indel_types left unused.
constexpr int B2B_INDEL_NULL = 10000;

// The calling context, shared by the SNP and the indel steps.
struct bcf_callaux_t {
    int capQ;       // cap on mapping quality
    int min_baseQ;  // smallest base (or indel) quality used
    int openQ, extQ, tandemQ;  // indel scoring
    int min_support;           // reads that must carry an indel candidate
    int max_support;           // largest per-sample count of reads with an indel (set per position)
    double min_frac;           // fraction of reads that must carry one
    double max_frac;           // that sample's fraction
    int per_sample_flt;        // min_support/min_frac per sample instead of over all
    int *ref_pos, *alt_pos;    // read-position bins of reference-like and other observations
    int npos;                  // number of bins
    int max_bases;             // capacity of bases
    int indel_types[4];        // lengths of the retained indel types, the reference first
    int maxins;                // stride of inscns
    int indelreg;              // reference bases after the position that the indel alleles carry
    int read_len;              // not used
    char *inscns;              // consensus insertions, 2-bit codes, one row of maxins per type
    uint16_t *bases;           // observations for the error model
    errmod_t *e;
    void *rghash;              // read groups whose platform takes part in indel candidates
    ks_rand48 rng;             // picks the bases of a sample deeper than the error model takes
};

// One sample's result at one position.
struct bcf_callret1_t {
    int depth;      // observations passed to the error model
    int n_supp;     // observations differing from the reference (or supporting an indel)
    int ori_depth;  // entries that are not deletions, not skips, mapped
    int qsum[4];    // capped qualities per base A, C, G, T (or per indel slot)
    // 0-3: ref-fwd, ref-rev, alt-fwd, alt-rev counts; then sum and sum of
    // squares, ref then alt, of base quality (4-7), mapping quality (8-11)
    // and distance to the nearer read end (12-15).
    unsigned anno[16];
    float p[25];  // error-model output, p[a * 5 + b] for genotype a/b
};

// The combined call at one position.
struct bcf_call_t {
    int a[5];         // allele codes, a[0] the reference; -1 unused
    float qsum[4];    // each allele's share of the quality total, in a order
    int n;            // samples PL has room for
    int n_alleles;
    int shift;        // sum over samples of the smallest likelihood, rounded
    int ori_ref;      // 2-bit reference code, 4 for N; -1 for an indel call
    int unseen;       // index in a of the unobserved allele added, -1 if none
    int n_supp;       // not used
    unsigned anno[16];  // the samples' anno summed
    unsigned depth, ori_depth;
    uint8_t *PL;      // per sample one phred value per genotype; malloc'ed, the caller frees it
    float vdb;            // variant distance bias, -1 when not computed
    float read_pos_bias;  // read position bias, -1 when not computed
    struct {
        float avg, var;
        int dp;
    } read_pos;  // not used
};

// theta <= 0 means 0.83; the error model's dependency correction is
// 1 - theta. Null when the error model cannot be built.
bcf_callaux_t *bcf_call_init(double theta, int min_baseQ);
void bcf_call_destroy(bcf_callaux_t *bca);

// One sample's n entries. ref_base: the reference base as a 4-bit code, or
// -1 for indel mode (the entries' aux then holds the indel verdicts). The
// number of observations used, or -1 (with r zeroed) when n is 0.
int bcf_call_glfgen(int n, const bam_pileup1_t *pl, int ref_base, bcf_callaux_t *bca, bcf_callret1_t *r);

// Combines n samples' results into call. 0; -1 in indel mode when no
// alternative allele is supported. The read-position bins are cleared
// whatever the result.
int bcf_call_combine(int n, const bcf_callret1_t *calls, bcf_callaux_t *bca, int ref_base, bcf_call_t *call);

// Fills b with the call at tid:pos. bcr (may be null) gives the per-sample
// fields that fmt_flag asks for; bca and the reference (ref_len bases) are
// read only for indel calls. 0, or -1 when the record cannot be synced.
int bcf_call2bcf(int tid, int pos, const bcf_call_t *bc, bcf1_t *b, const bcf_callret1_t *bcr, int fmt_flag,
                 const bcf_callaux_t *bca, const char *ref, int ref_len);

// P of exactly U for the Mann-Whitney statistic of groups of n and m.
double mann_whitney_1947(int n, int m, int U);
// The density of a mean distance mdiff of dp observations from the ends of
// reads of L bins.
float mean_diff_to_prob(float mdiff, int dp, int readlen);
// Sets call->vdb from the alternative observations' bins.
void calc_vdb(bcf_callaux_t *bca, bcf_call_t *call);
// Sets call->read_pos_bias from both sets of bins and clears them.
void calc_ReadPosBias(bcf_callaux_t *bca, bcf_call_t *call);

// Read groups whose @RG line in header text hdtext has a PL value found in
// list (a substring of it) are added to rghash (created when null). With a
// null list or hdtext, rghash is returned as it is.
void *bcf_call_add_rg(void *rghash, const char *hdtext, const char *list);
void bcf_call_del_rghash(void *rghash);

// Decides whether an indel call is worth making at pos of a reference of
// ref_len bases, for n samples with n_plp[i] entries plp[i]. 0 when it is:
// each entry's aux then holds slot << 16 | seqQ << 8 | indelQ and bca the
// retained types, their consensus insertions, indelreg, max_support and
// max_frac. -1 otherwise. rghash (may be null) limits which reads count as
// support.
int bcf_call_gap_prep(int n, const int *n_plp, bam_pileup1_t **plp, int pos, bcf_callaux_t *bca, const char *ref,
                      int ref_len, const void *rghash);

// Query offset of reference position tpos in read c/cigar; *tpos2 receives
// the reference position actually reached (a deletion's start when
// is_left, else its end).
int tpos2qpos(const bam1_core_t *c, const uint32_t *cigar, int32_t tpos, int is_left, int32_t *tpos2);

struct bcfCallauxDeleter {
    void operator()(bcf_callaux_t *bca) const { bcf_call_destroy(bca); }
};
using bcfCallauxPtr = std::unique_ptr<bcf_callaux_t, bcfCallauxDeleter>;
