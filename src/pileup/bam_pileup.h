// The pileup engine: coordinate-sorted records in, one column per covered
// reference position out. Four faces over one core: push/pull
// (bam_plp_push/bam_plp_next), auto mode (bam_plp_auto with a read
// callback), several inputs aligned by position (bam_mplp_t) and the
// column-callback wrapper (bam_plbuf_t).
//
// Ownership: every record a column points at is the engine's own copy; it
// stays valid until the read leaves the buffer, so a caller may rely on it
// only until its next call into the same iterator. The column array itself
// is reused by the next call.
#pragma once

#include <cstdint>
#include <memory>

#include "bam/bam.h"

// One read's entry in a column.
struct bam_pileup1_t {
    bam1_t *b;     // the engine's copy of the read
    // A word kept with the read while it is buffered (-1 when it enters),
    // the same for all the read's entries: a consumer of the columns may
    // keep there what it works out once per read instead of once per
    // entry. One consumer per iterator; null in entries made elsewhere.
    int32_t *memo;
    int32_t qpos;  // query offset aligned here; for a deletion/skip, where it starts
    int indel;     // on the last base before an indel: +L insertion, -L deletion
    int level;     // display row; never written by the engine
    // no_bases: the read stores no base for qpos to index (see
    // pileup_read_has_bases); the entry still covers the column.
    uint32_t is_del : 1, is_head : 1, is_tail : 1, is_refskip : 1, no_bases : 1, aux : 27;
};

// The one rule for reads whose stored sequence does not match their CIGAR.
// Query offsets index the stored bases and qualities only when the read
// stores exactly as many bases as its CIGAR has query bases (M, I, S, =,
// X); a read without a sequence (SAM "*") or with a shorter or longer one
// has no base at any column. Such a read still covers its columns: it is
// an entry (a deletion where its CIGAR says so) and counts wherever reads
// are counted, but it contributes nothing where a base or a quality is
// needed. The engine sets no_bases on every entry of such a read.
inline bool pileup_read_has_bases(const bam1_t *b) {
    return b->core.l_qseq > 0 && bam_cigar2qlen(&b->core, bam1_cigar(b)) == b->core.l_qseq;
}

// Whether an entry's qpos names a stored base and quality: an aligned base
// (no deletion or skip) of a read that has bases. Every consumer of a
// column asks this before it reads either.
inline bool pileup_has_base(const bam_pileup1_t &p) { return !(p.is_del | p.is_refskip | p.no_bases); }

// Where the walk of one read's CIGAR stands.
struct cstate_t {
    int k;    // current operation; -1 until the read is first resolved
    int x;    // reference position where operation k starts
    int y;    // query offset where operation k starts
    int end;  // last reference position the read covers
};
inline constexpr cstate_t g_cstate_null = {-1, 0, 0, 0};

// One buffered read.
struct lbnode_t {
    bam1_t b;       // the engine's copy; its data buffer belongs to the node
    uint32_t beg;   // leftmost reference position
    uint32_t end;   // one past the last covered position (bam_calend)
    cstate_t s;
    uint32_t cigar_k;  // CIGAR word of operation s.k once s.k >= 0: each column reads it
    bool no_bases;     // !pileup_read_has_bases(&b), copied into each of its entries
    int32_t memo;      // what the entries' memo points at
    lbnode_t *next;
};

// Free list of nodes; nodes keep their record buffers while in it.
struct mempool_t {
    int cnt;         // nodes handed out and not yet returned
    int n;           // free nodes held
    int max;         // capacity of buf
    lbnode_t **buf;  // the free nodes
};

// Fills b with the next record; >= 0 when one was read, -1 at the end of
// input, any other negative value on a read error.
using bam_plp_auto_f = int (*)(void *data, bam1_t *b);

struct bam_plp_s {
    mempool_t *mp;
    lbnode_t *head;   // oldest buffered read
    lbnode_t *tail;   // empty node the next pushed record is copied into
    lbnode_t *dummy;  // predecessor of head while walking the list
    int32_t tid, pos;          // the next column to produce
    int32_t max_tid, max_pos;  // reference and start of the last accepted record
    int is_eof;
    int flag_mask;
    int max_plp;  // capacity of plp
    int error;    // set once the input violated the sort order or failed to read
    int maxcnt;   // depth cap
    bam_pileup1_t *plp;  // the current column
    bam1_t *b;           // scratch record of auto mode
    bam_plp_auto_f func;
    void *data;
    // The read callback's value when it failed with something other than
    // -1 (the end of input); 0 while none did. Auto mode then reports an
    // error (n = -1) and the caller, which printed nothing yet, says why.
    int read_error;
};
using bam_plp_t = bam_plp_s *;

// Unmapped, secondary, QC-failed and duplicate reads.
constexpr int BAM_PLP_DEFAULT_MASK = BAM_FUNMAP | BAM_FSECONDARY | BAM_FQCFAIL | BAM_FDUP;

bam_plp_t bam_plp_init(bam_plp_auto_f func, void *data);
void bam_plp_destroy(bam_plp_t iter);
void bam_plp_set_mask(bam_plp_t iter, int mask);
void bam_plp_set_maxcnt(bam_plp_t iter, int maxcnt);
// 0 when the record was taken or ignored, -1 on an error (the iterator is
// then dead). A null record marks the end of input.
int bam_plp_push(bam_plp_t iter, const bam1_t *b);
// The next finished column, or null: n_plp is 0 when more input is needed
// or the input is drained, -1 on an error.
const bam_pileup1_t *bam_plp_next(bam_plp_t iter, int *tid, int *pos, int *n_plp);
const bam_pileup1_t *bam_plp_auto(bam_plp_t iter, int *tid, int *pos, int *n_plp);
void bam_plp_reset(bam_plp_t iter);

struct bamPlpDeleter {
    void operator()(bam_plp_t iter) const { bam_plp_destroy(iter); }
};
using bamPlpPtr = std::unique_ptr<bam_plp_s, bamPlpDeleter>;

// Several inputs, one auto-mode iterator each, returned position by position.
struct bam_mplp_s {
    int n;
    uint64_t min;   // key of the last column returned: tid << 32 | pos
    uint64_t *pos;  // each input's pending column; all-ones for none
    bam_plp_t *iter;
    int *n_plp;
    const bam_pileup1_t **plp;
};
using bam_mplp_t = bam_mplp_s *;

bam_mplp_t bam_mplp_init(int n, bam_plp_auto_f func, void **data);
// Also frees what the inputs still buffer, without a message: a caller may
// stop before the end (after an error, or when its region is done).
void bam_mplp_destroy(bam_mplp_t iter);
void bam_mplp_set_maxcnt(bam_mplp_t iter, int maxcnt);
// > 0 (the number of inputs with a column here) when a position is
// returned, 0 once every input is exhausted, -1 when an input failed (its
// iterator printed why, or its read_error holds the read callback's value).
int bam_mplp_auto(bam_mplp_t iter, int *tid, int *pos, int *n_plp, const bam_pileup1_t **plp);

struct bamMplpDeleter {
    void operator()(bam_mplp_t iter) const { bam_mplp_destroy(iter); }
};
using bamMplpPtr = std::unique_ptr<bam_mplp_s, bamMplpDeleter>;

// The column callback of the wrapper; its result is ignored.
using bam_pileup_f = int (*)(uint32_t tid, uint32_t pos, int n, const bam_pileup1_t *pl, void *data);

struct bam_plbuf_t {
    bam_plp_t iter;
    bam_pileup_f func;
    void *data;
};

bam_plbuf_t *bam_plbuf_init(bam_pileup_f func, void *data);
void bam_plbuf_destroy(bam_plbuf_t *buf);
void bam_plbuf_set_mask(bam_plbuf_t *buf, int mask);
void bam_plbuf_reset(bam_plbuf_t *buf);
// Pushes b (null: end of input) and hands every column that became final
// to the callback. 0, or -1 when the input broke the sort order.
int bam_plbuf_push(const bam1_t *b, bam_plbuf_t *buf);

struct bamPlbufDeleter {
    void operator()(bam_plbuf_t *buf) const { bam_plbuf_destroy(buf); }
};
using bamPlbufPtr = std::unique_ptr<bam_plbuf_t, bamPlbufDeleter>;

// Every record of fp through the callback. 0; -1 when the input broke the
// sort order (after the engine's message); bam_read1's value when a record
// could not be read (nothing printed: the caller says which file).
int bam_pileup_file(bamFile fp, int mask, bam_pileup_f func, void *func_data);
