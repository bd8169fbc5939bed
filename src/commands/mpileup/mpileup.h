// mpileup: the settings, the per-input read filter and the outputs of the
// command (text pileup in mpileup_text.cpp, BCF and VCF in their own files).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "bam/bam.h"
#include "base/kstring.h"
#include "bcf/bcf.h"
#include "commands/pileup_input.h"
#include "index/faidx.h"
#include "index/held_reference.h"
#include "pileup/bam_pileup.h"
#include "pileup/bam_sample.h"

// Mode bits of mplp_conf_t::flag.
constexpr int MPLP_GLF = 0x10;            // BCF output
constexpr int MPLP_NO_COMP = 0x20;        // ... in uncompressed blocks
constexpr int MPLP_NO_ORPHAN = 0x40;      // skip paired reads that are not properly paired
constexpr int MPLP_REALN = 0x80;          // base alignment quality
constexpr int MPLP_NO_INDEL = 0x400;      // no indel calls
constexpr int MPLP_REDO_BAQ = 0x800;      // recompute BAQ, ignoring stored BQ
constexpr int MPLP_ILLUMINA13 = 0x1000;   // qualities in the Illumina-1.3+ encoding
constexpr int MPLP_IGNORE_RG = 0x2000;    // one sample per input file
constexpr int MPLP_PRINT_POS = 0x4000;    // text: read positions
constexpr int MPLP_PRINT_MAPQ = 0x8000;   // text: mapping qualities
constexpr int MPLP_PER_SAMPLE = 0x10000;  // -m and -F per sample
constexpr int MPLP_VCF = 0x20000;         // VCF text of the BCF records

struct mplp_conf_t {
    int max_mq = 60;  // shown in the usage only
    int min_mq = 0;
    int flag = MPLP_NO_ORPHAN | MPLP_REALN;
    int min_baseQ = 13;
    int capQ_thres = 0;  // capping runs only above 10
    int max_depth = 250;
    int max_indel_depth = 250;
    int fmt_flag = 0;
    int rflag_require = 0, rflag_filter = 0;
    int openQ = 40, extQ = 20, tandemQ = 100;
    int min_support = 1;
    double min_frac = 0.002;
    const char *reg = nullptr;
    const char *pl_list = nullptr;
    const char *fai_fname = nullptr;
    faidx_t *fai = nullptr;
    void *bed = nullptr;
    bcf_str2id_t *rghash = nullptr;  // read groups to exclude
};

// One input as the read filter sees it.
struct mplp_aux_t {
    pileup_input *in;
    const bam_header_t *h;  // the first input's header: every input has its references
    held_reference *ref;    // with -f, shared by all inputs; else null
    const mplp_conf_t *conf;
};

// The read callback of the pileup: the next record of one input that passes
// the filters, with its qualities re-encoded (-6), BAQ applied and its
// mapping quality capped (-C) against the record's own reference. >= 0 for
// a record, -1 at the end, below -1 when the input failed (it has said so).
int mplp_func(void *data, bam1_t *b);

// Standard output in large pieces; remembers a failed write.
struct mplp_text_out {
    KString buf;
    bool failed = false;
    void flush();
    void flush_if_full() {
        if (buf.ks.l >= 1 << 16) flush();
    }
    // Everything out; false (after a message) when anything failed.
    bool close();
};

// The reference at a column: its bases (null without one) and how many.
struct mplp_ref_t {
    const char *seq = nullptr;
    int len = 0;
    char base(int pos) const { return seq && pos >= 0 && pos < len ? seq[pos] : 'N'; }
};

// Appends the text pileup line of column tid:pos, with the n inputs'
// entries n_plp[i] and plp[i]; quals is scratch space kept between calls.
// False when memory runs out.
bool mplp_text_column(kstring_t *s, std::vector<char> *quals, const mplp_conf_t *conf, const char *ref_name, int pos,
                      const mplp_ref_t &ref, int n, const int *n_plp, const bam_pileup1_t *const *plp);

// Genotype likelihoods of every column (-g, -u, --vcf): the entries grouped
// by sample, SNP and indel calls, written as BCF records on standard output
// or, with --vcf, as VCF 4.2 text.
class mplp_calls {
public:
    mplp_calls();
    ~mplp_calls();
    mplp_calls(const mplp_calls &) = delete;
    mplp_calls &operator=(const mplp_calls &) = delete;
    // Writes the header; false after a message when the output cannot be
    // opened or written.
    bool open(const mplp_conf_t *conf, const pileup_inputs &in, const bam_sample_t *sm);
    // The records of one column: 0; -1 when the output failed (close says
    // so); -2 after a message when a read belongs to no sample.
    int column(int tid, int pos, const int *n_plp, const bam_pileup1_t *const *plp, const mplp_ref_t &ref);
    // Ends the output; false after a message when anything was not written.
    bool close();

private:
    struct impl;
    std::unique_ptr<impl> p_;
};

// VCF text of the records (mpileup_vcf.cpp).
//
// A header value (a URL, a checksum) as a VCF contig line can hold it: the
// characters that separate the line's entries, percent-encoded, since
// readers split on them even inside quotes.
std::string mplp_vcf_value(const char *v);
// The header: file format, the meta lines given, the definitions of every
// key a record can hold, and the column line with the samples in registry
// order.
void mplp_vcf_header(kstring_t *s, const std::string &meta, const bam_sample_t *sm);
// Appends the line of a record (synced) with n_smpl samples.
void mplp_vcf_record(kstring_t *s, const bam_header_t *h, const bcf1_t *b, int n_smpl);
