// The alignment viewer's core: the state every front end embeds, the
// drawing operations a front end provides, loading the inputs and drawing
// one window of alignments as a character grid (ruler, reference,
// consensus, one row per read level).
#pragma once

#include <cstdint>

#include "bam/bam.h"
#include "base/khash.h"
#include "index/bam_index.h"
#include "index/faidx.h"
#include "pileup/bam2bcf.h"
#include "pileup/bam_pileup.h"
#include "tview/bam_lpileup.h"

// Read-group ID -> sample name; both point into the header dictionary.
using kh_rg_t = khash_map<kh_cstr_t, const char *>;

enum dipsay_mode { display_ncurses = 0, display_html = 1, display_text = 2 };

struct AbstractTview;
using tview_t = AbstractTview;

struct AbstractTview {
    int mrow, mcol;  // screen size
    bam_index_t *idx;
    bam_lplbuf_t *lplbuf;
    bam_header_t *header;
    bamFile fp;
    int curr_tid, left_pos;
    faidx_t *fai;  // null without a usable FASTA file
    bcf_callaux_t *bca;  // settings of the consensus call
    int ccol;      // next screen column while drawing
    int last_pos;  // last reference position drawn
    int row_shift;
    int base_for;   // 0 nucleotides, 1 colour space
    int color_for;  // 0 mapping quality, 1 base quality, 2 nucleotide, 3 cs colour, 4 cs quality
    int is_dot, l_ref, ins, no_skip, show_name;
    char *ref;  // the fetched reference window; null without one
    kh_rg_t *rg_hash;  // only with a sample or read-group filter

    void (*my_destroy)(tview_t *);
    void (*my_mvprintw)(tview_t *, int y, int x, const char *fmt, ...) __attribute__((format(printf, 4, 5)));
    void (*my_mvaddch)(tview_t *, int y, int x, int ch);
    void (*my_attron)(tview_t *, int attr);
    void (*my_attroff)(tview_t *, int attr);
    void (*my_clear)(tview_t *);
    int (*my_colorpair)(tview_t *, int n);
    int (*my_drawaln)(tview_t *, int tid, int pos);
    int (*my_loop)(tview_t *);
    int (*my_underline)(tview_t *);

    bam1_t *rec;      // scratch record of the fetch
    int32_t fetch_pos;  // position of the last record fetched, for the sort check
    // What stopped the last draw: 0 none, else a tv_draw_error code.
    int draw_error;
};

// Why a draw failed.
enum tv_draw_error { tv_draw_ok = 0, tv_read_corrupt, tv_read_unsorted, tv_read_memory, tv_write_failed };

// The tview command: argv[0] is the command word; returns the exit status.
int bam_tview_main(int argc, char *argv[]);

// Opens and loads everything; 0, or ends the program with status 1 after a
// message. fn is the BAM file, fn_fa the FASTA file or null, samples the -s
// value or null.
int base_tv_init(tview_t *tv, const char *fn, const char *fn_fa, const char *samples);
void base_tv_destroy(tview_t *tv);
// Draws the window starting at (tid, pos). 0, or -1 when the alignments
// could not be read (draw_error says why; tv_print_draw_error reports it).
int base_draw_aln(tview_t *tv, int tid, int pos);
int tv_fetch_func(bam1_t *b, void *data);
int tv_pl_func(uint32_t tid, uint32_t pos, int n, const bam_pileup1_t *pl, void *data);
// The message of a failed draw (its draw_error) of file fn, on standard error.
void tv_print_draw_error(int error, const char *fn);

// Position p of reference tid kept on the reference: [0, length - 1].
int tv_clamp_pos(const tview_t *tv, int tid, int64_t p);

// Front ends; each returns null when it cannot be created.
tview_t *curses_tv_init(const char *fn, const char *fn_fa, const char *samples);
tview_t *html_tv_init(const char *fn, const char *fn_fa, const char *samples);
tview_t *text_tv_init(const char *fn, const char *fn_fa, const char *samples);
