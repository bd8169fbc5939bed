// mpileup: the settings, the per-input read filter and the outputs of the
// command (text pileup in mpileup_text.cpp, BCF and VCF in their own files).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "bam/bam.h"
#include "base/ksort.h"
#include "base/kstring.h"
#include "bcf/bcf.h"
#include "commands/pileup_input.h"
#include "commands/progress_line.h"
#include "index/bam_index.h"
#include "index/faidx.h"
#include "index/held_reference.h"
#include "io/output_file.h"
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
    // A worker's reads all lie on one reference, which it holds itself
    // (with -f; ref is then null): its bases and its id.
    const char *chunk_seq = nullptr;
    int chunk_len = 0, chunk_tid = -1;
    // Reads that end at or before this position reach no column the caller
    // prints: BAQ is not worth computing for them.
    int64_t baq_from = -1;
    // Records read ahead (created on the first read; mplp_func_restart
    // empties it for a new iterator).
    std::unique_ptr<struct mplp_ahead_t> ahead;
};

// Records of one input read ahead of the pileup, so that BAQ realigns
// several at once: [next, n) of slots are filtered and ready, in file
// order; a record of another reference waits in slot n for the next batch.
struct mplp_ahead_t {
    std::vector<bam1Ptr> slots;
    std::vector<int> rets;    // the reader's value for each
    std::vector<char> keep;   // passed the filters that follow BAQ
    size_t next = 0, n = 0;
    bool carry = false;       // slot n holds a record read but not yet filtered
    int end = 0;              // once the reader has ended: its last value
};

// The read callback of the pileup: the next record of one input that passes
// the filters, with its qualities re-encoded (-6), BAQ applied and its
// mapping quality capped (-C) against the record's own reference. >= 0 for
// a record, -1 at the end, below -1 when the input failed (it has said so).
int mplp_func(void *data, bam1_t *b);
// Forgets the records read ahead, for an input whose iterator starts over.
void mplp_func_restart(mplp_aux_t *ma);

// The output as the pileup writes it, in output order: standard output or
// the -o file (written under a temporary name, given its own only when the
// run succeeds), text (BGZF for a name ending in .gz) or a BCF stream, its
// blocks compressed by worker threads with n_threads > 1. Remembers a
// failed write.
class mplp_output {
public:
    // False after a message when the output cannot be opened.
    bool open(const char *name, bool bcf, bool uncompressed, int n_threads);
    bcf_t *bcf() { return bcf_.fp ? &bcf_ : nullptr; }  // null for text
    bool write(const char *p, size_t n) { return n == 0 ? !file_.failed() : file_.write(p, n); }
    // Ends the current BGZF block of compressed text (a no-op otherwise),
    // so that a header ends its block and concat splices what follows.
    bool end_block() { return file_.end_block(); }
    // Writes the columns p[0..n) whose ends are `ends`: in BCF a column
    // that does not fit the rest of the current block starts a new one
    // (bgzf_write_units). The blocks are then the same however the columns
    // reach the writer (from the loop, or in pieces of chunks from the
    // workers), and every block after a short one starts with a record, so
    // that a reader (concat) finds a file's last records in its last blocks.
    bool write_columns(const char *p, size_t n, const std::vector<uint32_t> &ends);
    // Writes and empties s and its column ends when it holds a block's
    // worth (or more).
    bool write_if_full(kstring_t *s, std::vector<uint32_t> *ends) {
        if (s->l < 1 << 16) return !file_.failed();
        const bool ok = write_columns(s->s, s->l, *ends);
        s->l = 0;
        ends->clear();
        return ok;
    }
    // Everything out and the file named, when the run succeeded; false
    // (after a message) when anything failed. Without a success nothing is
    // left under the name.
    bool close(bool success);

private:
    OutputFile file_;
    bcf_t bcf_{};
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
// by sample, SNP and indel calls, appended as BCF records or, with --vcf,
// as VCF 4.2 text. One per thread: it keeps the likelihood state.
class mplp_calls {
public:
    mplp_calls();
    ~mplp_calls();
    mplp_calls(const mplp_calls &) = delete;
    mplp_calls &operator=(const mplp_calls &) = delete;
    // The likelihood state; false when memory runs out.
    bool open(const mplp_conf_t *conf, const pileup_inputs &in, const bam_sample_t *sm);
    // Writes the header; false after a message when it cannot be written.
    bool write_header(mplp_output *out);
    // Called before the first column of which a sample has more entries
    // than the error model takes: it then draws from the random generator,
    // whose state depends on every draw before. When the hook says false
    // the column is not computed.
    void set_deep_column_hook(bool (*hook)(void *), void *data);
    // Appends the records of one column to out: 0; -1 after a message when
    // memory runs out; -2 after a message when a read belongs to no sample;
    // -3 when the deep-column hook said no.
    int column(int tid, int pos, const int *n_plp, const bam_pileup1_t *const *plp, const mplp_ref_t &ref,
               kstring_t *out);
    // The generator of the deep columns' shuffles, which runs on from
    // column to column.
    ks_rand48 *random_generator();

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
// Appends the line of a record (synced) with n_smpl samples; false when
// memory runs out.
bool mplp_vcf_record(kstring_t *s, const bam_header_t *h, const bcf1_t *b, int n_smpl);

// How far a position is into the work: into the regions (run r is region
// r), or into all the references in their order.
class mplp_work {
public:
    mplp_work(const bam_header_t *h, const pileup_inputs &in);
    double done(size_t run, int tid, int64_t pos) const;

private:
    std::vector<int64_t> before_;  // per reference, or per region: the lengths of those before it
    std::vector<int64_t> beg_;     // per region, where it starts
    int64_t total_ = 1;
    bool by_region_ = false;
};

// The pileup on worker threads (mpileup_threads.cpp): the work is cut into
// chunks of reference positions, piled up each by one worker through the
// inputs' indexes, and written in order by the calling thread.
struct mplp_threads_t {
    const mplp_conf_t *conf;
    const pileup_inputs *inputs;
    const bam_sample_t *sm;
    std::vector<bamIndexPtr> indexes;  // one per input
    int maxcnt;                        // the per-input depth cap
    int n_threads;
    mplp_output *out;
    progress_line *progress;
    const mplp_work *work;
};
// Every column written, in order; 0, or 1 after a message (the output is
// still to be closed by the caller).
int mplp_run_threads(mplp_threads_t *run);
