// The leveled pileup: every read gets a display row, its level, that stays
// the same over all the columns it covers. Rows of finished reads are handed
// to reads that start later, but only after two more delivered columns, so
// two reads on one row are always separated by a blank column.
#pragma once

#include <cstdint>

#include "pileup/bam_pileup.h"

// One free level and the number of delivered columns it must still wait.
struct freenode_t {
    uint32_t level : 28, cnt : 4;
    freenode_t *next;
};

namespace lpl {

// Free-list nodes come back here and are handed out again last in, first
// out. (The pileup engine has a pool of its own for read nodes.)
struct mempool_t {
    int cnt;  // nodes handed out and not yet returned
    int n;    // nodes held
    int max;  // capacity of buf
    freenode_t **buf;
};

mempool_t *mp_init();
// Null when memory runs out.
freenode_t *mp_alloc(mempool_t *mp);
// False when the pool could not grow; the node is then freed.
bool mp_free(mempool_t *mp, freenode_t *p);
void mp_destroy(mempool_t *mp);

}  // namespace lpl

struct bam_lplbuf_t {
    int max;        // capacity of cur_level, pre_level and col
    int n_cur;      // entries of the current column
    int n_pre;      // reads the previous column carried over
    int max_level;  // highest level handed out so far
    int *cur_level, *pre_level;
    lpl::mempool_t *mp;
    freenode_t **aux;  // scratch for sorting the free list
    freenode_t *head;
    freenode_t *tail;  // sentinel: carries no free level
    int n_nodes;       // free-list nodes, the sentinel not counted
    int m_aux;
    bam_pileup_f func;
    void *user_data;
    bam_plbuf_t *plbuf;
    // The column handed to func: the engine's entries with their levels.
    bam_pileup1_t *col;
    // Set when memory ran out in a column; no column is delivered after it.
    int error;
};

// Null when memory runs out.
bam_lplbuf_t *bam_lplbuf_init(bam_pileup_f func, void *data);
void bam_lplbuf_destroy(bam_lplbuf_t *tv);
void bam_lplbuf_reset(bam_lplbuf_t *buf);
// Records in coordinate order; null delivers what is left. 0, or -1 when
// the input broke the sort order or memory ran out.
int bam_lplbuf_push(const bam1_t *b, bam_lplbuf_t *tv);
