// The push/pull pileup iterator and its auto mode. Buffered reads form a
// list in push order from head to the always-empty tail node; each column
// is one pass over that list, which also drops the reads it has passed.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "base/diag.h"
#include "pileup/bam_pileup.h"
#include "pileup/pileup_cigar.h"
#include "pileup/pileup_pool.h"

namespace {

constexpr int kDefaultMaxcnt = 8000;
constexpr int kFirstColumnCapacity = 256;

void fail(bam_plp_t iter, const char *msg) {
    diag_printf("%s", msg);
    iter->error = 1;
}

// Returns the nodes from head up to, not including, tail to the pool.
void release_buffered(bam_plp_t iter) {
    for (lbnode_t *p = iter->head; p != iter->tail;) {
        lbnode_t *next = p->next;
        mp_free(iter->mp, p);
        p = next;
    }
    iter->head = iter->tail;
}

// Before the end of input a column is final only once a record starting
// after it has been accepted; after it, while anything is buffered.
bool column_is_final(const bam_plp_s *iter) {
    if (iter->is_eof) return iter->head != iter->tail;
    return iter->tid < iter->max_tid || (iter->tid == iter->max_tid && iter->pos < iter->max_pos);
}

bool grow_column(bam_plp_t iter) {
    const int max = iter->max_plp ? iter->max_plp * 2 : kFirstColumnCapacity;
    auto *plp = static_cast<bam_pileup1_t *>(std::realloc(iter->plp, sizeof(bam_pileup1_t) * max));
    if (!plp) return false;
    iter->plp = plp;
    iter->max_plp = max;
    return true;
}

// One pass over the buffer at (tid, pos): drops the reads that end before
// it, collects the reads that cover it. -1 when the column cannot grow.
// The iterator's fields are read into locals once: the entries' int fields
// could otherwise alias them and force a reload per read.
int collect_column(bam_plp_t iter) {
    const int32_t tid = iter->tid, pos = iter->pos;
    lbnode_t *const tail = iter->tail;
    mempool_t *const mp = iter->mp;
    bam_pileup1_t *plp = iter->plp;
    int n = 0, max = iter->max_plp;
    lbnode_t *q = iter->dummy;
    q->next = iter->head;
    for (lbnode_t *p = iter->head; p != tail; p = q->next) {
        const int32_t ptid = p->b.core.tid;
        if (ptid < tid || (ptid == tid && static_cast<int64_t>(p->end) <= pos)) {
            q->next = p->next;
            mp_free(mp, p);
            continue;
        }
        if (ptid == tid && static_cast<int64_t>(p->beg) <= pos) {
            if (n == max) {
                if (!grow_column(iter)) return -1;
                plp = iter->plp;
                max = iter->max_plp;
            }
            if (pileup_resolve(&plp[n], pos, p)) {
                plp[n].b = &p->b;
                plp[n++].memo = &p->memo;
            }
        }
        q = p;
    }
    iter->head = iter->dummy->next;
    return n;
}

// Moves (tid, pos) on from the oldest buffered read; false (after the
// message) when that read lies on an earlier reference.
bool advance(bam_plp_t iter) {
    if (iter->head == iter->tail) {
        // Only reads that could never form a column were accepted after
        // the buffered ones: nothing lies before the last of them.
        if (!iter->is_eof) {
            iter->tid = iter->max_tid;
            iter->pos = iter->max_pos;
        }
        return true;
    }
    const int32_t tid = iter->head->b.core.tid;
    const auto beg = static_cast<int32_t>(iter->head->beg);
    if (tid < iter->tid) {
        fail(iter, "[bam_plp_next] unsorted input. Pileup aborts.\n");
        return false;
    }
    if (tid > iter->tid) {
        iter->tid = tid;
        iter->pos = beg;
    } else if (iter->pos >= beg) {
        ++iter->pos;
    } else {
        iter->pos = beg;
    }
    return true;
}

// Copies b into the tail node; false when its buffer cannot grow.
bool fill_tail(bam_plp_t iter, const bam1_t *b) {
    lbnode_t *t = iter->tail;
    if (!bam_copy1(&t->b, b)) return false;
    t->beg = static_cast<uint32_t>(b->core.pos);
    // Columns are int32 positions: one past the last must still be one.
    const uint32_t end = bam_calend(&b->core, bam1_cigar(b));
    t->end = end > INT32_MAX ? INT32_MAX : end;
    t->s = g_cstate_null;
    t->s.end = static_cast<int>(t->end) - 1;
    t->no_bases = !pileup_read_has_bases(&t->b);
    t->memo = -1;
    return true;
}

}  // namespace

bam_plp_t bam_plp_init(bam_plp_auto_f func, void *data) {
    auto *iter = static_cast<bam_plp_t>(std::calloc(1, sizeof(bam_plp_s)));
    if (!iter) return nullptr;
    iter->mp = mp_init();
    if (iter->mp) {
        iter->head = iter->tail = mp_alloc(iter->mp);
        iter->dummy = mp_alloc(iter->mp);
    }
    iter->max_tid = iter->max_pos = -1;
    iter->flag_mask = BAM_PLP_DEFAULT_MASK;
    iter->maxcnt = kDefaultMaxcnt;
    if (func) {
        iter->func = func;
        iter->data = data;
        iter->b = bam_init1();
    }
    if (!iter->head || !iter->dummy || (func && !iter->b)) {
        bam_plp_destroy(iter);
        return nullptr;
    }
    return iter;
}

void bam_plp_destroy(bam_plp_t iter) {
    if (!iter) return;
    if (iter->mp) {
        lbnode_t *rest = iter->head != iter->tail ? iter->head->next : nullptr;
        if (iter->dummy) mp_free(iter->mp, iter->dummy);
        if (iter->head) mp_free(iter->mp, iter->head);
        if (iter->mp->cnt != 0)
            std::fprintf(stderr, "[bam_plp_destroy] memory leak: %d. Continue anyway.\n", iter->mp->cnt);
        // The rest of the list, tail included, goes back too, so nothing
        // outlives the pool.
        for (lbnode_t *p = rest; p;) {
            lbnode_t *next = p == iter->tail ? nullptr : p->next;
            mp_free(iter->mp, p);
            p = next;
        }
        mp_destroy(iter->mp);
    }
    bam_destroy1(iter->b);
    std::free(iter->plp);
    std::free(iter);
}

void bam_plp_set_mask(bam_plp_t iter, int mask) {
    iter->flag_mask = mask < 0 ? BAM_PLP_DEFAULT_MASK : (mask | BAM_FUNMAP);
}

void bam_plp_set_maxcnt(bam_plp_t iter, int maxcnt) { iter->maxcnt = maxcnt; }

int bam_plp_push(bam_plp_t iter, const bam1_t *b) {
    if (iter->error) return -1;
    if (!b) {
        iter->is_eof = 1;
        return 0;
    }
    const bam1_core_t &c = b->core;
    // A record without a position has no column to pile into.
    if (c.tid < 0 || c.pos < 0 || (c.flag & iter->flag_mask)) return 0;
    if (c.tid == iter->tid && c.pos == iter->pos && iter->mp->cnt > iter->maxcnt) return 0;
    if (!fill_tail(iter, b)) {
        fail(iter, "[bam_plp_push] out of memory. Pileup aborts.\n");
        return -1;
    }
    if (c.tid < iter->max_tid) {
        fail(iter, "[bam_pileup_core] the input is not sorted (chromosomes out of order)\n");
        return -1;
    }
    if (c.tid == iter->max_tid && c.pos < iter->max_pos) {
        fail(iter, "[bam_pileup_core] the input is not sorted (reads out of order)\n");
        return -1;
    }
    iter->max_tid = c.tid;
    iter->max_pos = c.pos;
    lbnode_t *t = iter->tail;
    const bool reaches = static_cast<int64_t>(t->end) > iter->pos || c.tid > iter->tid;
    if (reaches && pileup_has_column_state(&t->b, t->beg, t->end)) {
        lbnode_t *fresh = mp_alloc(iter->mp);
        if (!fresh) {
            fail(iter, "[bam_plp_push] out of memory. Pileup aborts.\n");
            return -1;
        }
        t->next = fresh;
        iter->tail = fresh;
    }
    return 0;
}

const bam_pileup1_t *bam_plp_next(bam_plp_t iter, int *tid, int *pos, int *n_plp) {
    if (iter->error) {
        *n_plp = -1;
        return nullptr;
    }
    *n_plp = 0;
    while (column_is_final(iter)) {
        const int n = collect_column(iter);
        if (n < 0) {
            fail(iter, "[bam_plp_next] out of memory. Pileup aborts.\n");
            *n_plp = -1;
            return nullptr;
        }
        const int32_t at_tid = iter->tid, at_pos = iter->pos;
        if (!advance(iter)) {
            *n_plp = -1;
            return nullptr;
        }
        if (n > 0) {
            *n_plp = n;
            *tid = at_tid;
            *pos = at_pos;
            return iter->plp;
        }
    }
    return nullptr;
}

const bam_pileup1_t *bam_plp_auto(bam_plp_t iter, int *tid, int *pos, int *n_plp) {
    if (!iter->func || iter->error) {
        *n_plp = -1;
        return nullptr;
    }
    const bam_pileup1_t *plp = bam_plp_next(iter, tid, pos, n_plp);
    if (plp || *n_plp < 0 || iter->is_eof) return plp;
    int ret;
    while ((ret = iter->func(iter->data, iter->b)) >= 0) {
        if (bam_plp_push(iter, iter->b) < 0) {
            *n_plp = -1;
            return nullptr;
        }
        plp = bam_plp_next(iter, tid, pos, n_plp);
        if (plp || *n_plp < 0) return plp;
    }
    if (ret != -1) {
        // A broken record is not the end of the input: the caller reports it.
        iter->read_error = ret;
        iter->error = 1;
        *n_plp = -1;
        return nullptr;
    }
    bam_plp_push(iter, nullptr);
    return bam_plp_next(iter, tid, pos, n_plp);
}

void bam_plp_reset(bam_plp_t iter) {
    release_buffered(iter);
    iter->max_tid = iter->max_pos = -1;
    iter->tid = iter->pos = 0;
    iter->is_eof = 0;
}
