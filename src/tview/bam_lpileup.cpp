// Levels for the reads of a pileup, kept compact by reusing the rows of
// reads that have ended.
#include "tview/bam_lpileup.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

#include "base/ksort.h"

namespace lpl {

// Assigns display rows to reads as the pileup engine delivers columns. bam_lplbuf_push feeds
// records to the engine, which calls tview_func for a column; that copies the entries, gives each
// a level and passes them to the user's func. Levels of ended reads wait in a linked list from
// head to the sentinel tail, whose nodes come from the pool. Levels of continuing reads travel
// from column to column in pre_level, so columns must be handled strictly in sequence. A failure
// inside the callback is kept in tv->error and reported by push.
mempool_t *mp_init() { return static_cast<mempool_t *>(std::calloc(1, sizeof(mempool_t))); }

freenode_t *mp_alloc(mempool_t *mp) {
    // A node from buf keeps the values mp_free gave it, while a fresh one is all zero; callers set
    // the fields they rely on.
    freenode_t *p = mp->n == 0 ? static_cast<freenode_t *>(std::calloc(1, sizeof(freenode_t))) : mp->buf[--mp->n];
    if (p) ++mp->cnt;
    return p;
}

bool mp_free(mempool_t *mp, freenode_t *p) {
    --mp->cnt;
    p->next = nullptr;
    p->cnt = 2;
    if (mp->n == mp->max) {
        // The capacity goes 256, 512, 1024 and so on.
        const int max = mp->max ? mp->max << 1 : 256;
        auto *buf = static_cast<freenode_t **>(std::realloc(mp->buf, sizeof(freenode_t *) * max));
        if (!buf) {
            std::free(p);
            return false;
        }
        mp->max = max;
        mp->buf = buf;
    }
    mp->buf[mp->n++] = p;
    return true;
}

// Frees only the nodes that were handed back, so every node in use must be returned first.
void mp_destroy(mempool_t *mp) {
    for (int k = 0; k < mp->n; ++k) std::free(mp->buf[k]);
    std::free(mp->buf);
    std::free(mp);
}

}  // namespace lpl

namespace {

// Smallest power of two that is at least x (x > 0).
int pow2_at_least(int x) {
    int m = 1;
    while (m < x) m <<= 1;
    return m;
}

template <typename T>
bool grow(T *&a, int n) {
    // a is replaced only on success, so after a failure the old block is still valid and still
    // owned by the caller.
    auto *p = static_cast<T *>(std::realloc(a, sizeof(T) * n));
    if (!p) return false;
    a = p;
    return true;
}

bool ensure_column(bam_lplbuf_t *tv, int n) {
    if (n <= tv->max) return true;
    const int max = pow2_at_least(n);
    if (!grow(tv->cur_level, max) || !grow(tv->pre_level, max) || !grow(tv->col, max)) return false;
    // max is raised only after all three arrays have grown; if one fails, the old capacity still
    // holds for each of them.
    tv->max = max;
    return true;
}

void age_free_list(bam_lplbuf_t *tv) {
    // This runs before the column's reads are placed. A level freed in column 10 has count 2,
    // drops to 1 in column 11 and to 0 in column 12, where a new read may take it; column 11 stays
    // blank.
    for (freenode_t *p = tv->head; p != tv->tail; p = p->next)
        if (p->cnt > 0) --p->cnt;
}

// The read's level is free from the next column on: the sentinel takes it
// and a fresh sentinel goes behind it.
bool free_level(bam_lplbuf_t *tv, int level) {
    // The new sentinel is allocated before the old one is touched, so a failure leaves the list
    // whole.
    freenode_t *p = lpl::mp_alloc(tv->mp);
    if (!p) return false;
    tv->tail->level = static_cast<uint32_t>(level);
    tv->tail->cnt = 2;
    tv->tail->next = p;
    tv->tail = p;
    ++tv->n_nodes;
    return true;
}

// A starting read takes the head of the free list when it may be used
// again; counts never fall along the list, so no later node could be.
int level_for_start(bam_lplbuf_t *tv) {
    if (tv->head != tv->tail && tv->head->cnt == 0) {
        freenode_t *p = tv->head;
        const int level = static_cast<int>(p->level);
        tv->head = p->next;
        lpl::mp_free(tv->mp, p);
        --tv->n_nodes;
        return level;
    }
    // No waiting level is ready, so a new row is opened below the highest one.
    return ++tv->max_level;
}

struct FreenodeLess {
    bool operator()(const freenode_t *a, const freenode_t *b) const {
        // Sorting by count first brings the levels that are ready soonest to the head, the only
        // place level_for_start looks; among equal counts the lowest row is reused first.
        return a->cnt != b->cnt ? a->cnt < b->cnt : a->level < b->level;
    }
};

// Levels above the column's highest are dropped (they are numbered afresh
// later); the rest are ordered by (count, level).
bool tidy_free_list(bam_lplbuf_t *tv, int column_max) {
    // aux is grown before any node moves, so a failure here leaves the list intact for later
    // release.
    if (tv->n_nodes >= tv->m_aux) {
        int m = pow2_at_least(tv->n_nodes + 1);
        if (!grow(tv->aux, m)) return false;
        tv->m_aux = m;
    }
    int n = 0;
    for (freenode_t *p = tv->head, *next; p != tv->tail; p = next) {
        // next is read first because mp_free clears p->next.
        next = p->next;
        if (static_cast<int>(p->level) > column_max)
            lpl::mp_free(tv->mp, p);
        else
            tv->aux[n++] = p;
    }
    tv->n_nodes = n;
    if (n == 0) {
        tv->head = tv->tail;
        return true;
    }
    ks_introsort(static_cast<size_t>(n), tv->aux, FreenodeLess{});
    for (int k = 0; k + 1 < n; ++k) tv->aux[k]->next = tv->aux[k + 1];
    tv->aux[n - 1]->next = tv->tail;
    tv->head = tv->aux[0];
    return true;
}

int tview_func(uint32_t tid, uint32_t pos, int n, const bam_pileup1_t *pl, void *data) {
    auto *tv = static_cast<bam_lplbuf_t *>(data);
    if (tv->error) return 0;
    if (!ensure_column(tv, n)) {
        tv->error = 1;
        return 0;
    }
    tv->n_cur = n;
    age_free_list(tv);
    int column_max = 0, l = 0;
    for (int i = 0; i < n; ++i) {
        bam_pileup1_t &e = tv->col[i];
        // The engine's entries are const, so levels are written into a copy.
        e = pl[i];
        if (e.is_head) {
            e.level = level_for_start(tv);
        } else {
            // Continuing reads are matched to their levels by position alone: the engine must list
            // them in the same order as in the previous column. The assert below checks only their
            // number.
            e.level = tv->pre_level[l++];
            if (e.is_tail && !free_level(tv, e.level)) {
                tv->error = 1;
                return 0;
            }
        }
        tv->cur_level[i] = e.level;
        if (e.level > column_max) column_max = e.level;
    }
    assert(l == tv->n_pre);
    tv->func(tid, pos, n, tv->col, tv->user_data);
    if (tv->n_nodes != 0 && !tidy_free_list(tv, column_max)) {
        tv->error = 1;
        return 0;
    }
    // With column_max 3 and free levels 2 and 5, tidying drops 5 and keeps 2, and the next new row
    // is 4.
    tv->max_level = column_max;
    // Reads that end here are left out, which keeps pre_level aligned with the continuing reads of
    // the next column.
    int kept = 0;
    for (int i = 0; i < n; ++i)
        if (!tv->col[i].is_tail) tv->pre_level[kept++] = tv->cur_level[i];
    tv->n_pre = kept;
    return 0;
}

// Every free-list node but the sentinel back to the pool.
void release_free_list(bam_lplbuf_t *tv) {
    for (freenode_t *p = tv->head, *next; p != tv->tail; p = next) {
        next = p->next;
        lpl::mp_free(tv->mp, p);
    }
    tv->head = tv->tail;
    tv->n_nodes = 0;
}

}  // namespace

bam_lplbuf_t *bam_lplbuf_init(bam_pileup_f func, void *data) {
    auto *tv = static_cast<bam_lplbuf_t *>(std::calloc(1, sizeof(bam_lplbuf_t)));
    if (!tv) return nullptr;
    tv->mp = lpl::mp_init();
    if (tv->mp) tv->head = tv->tail = lpl::mp_alloc(tv->mp);
    tv->func = func;
    tv->user_data = data;
    if (tv->head) tv->plbuf = bam_plbuf_init(tview_func, tv);
    // The struct is zeroed, so plbuf is still null if any earlier step failed, and this one test
    // covers them all.
    if (!tv->plbuf) {
        if (tv->head) lpl::mp_free(tv->mp, tv->head);
        if (tv->mp) lpl::mp_destroy(tv->mp);
        std::free(tv);
        return nullptr;
    }
    return tv;
}

void bam_lplbuf_reset(bam_lplbuf_t *buf) {
    bam_plbuf_reset(buf->plbuf);
    release_free_list(buf);
    buf->max_level = buf->n_pre = buf->n_cur = 0;
    buf->error = 0;
}

void bam_lplbuf_destroy(bam_lplbuf_t *tv) {
    if (!tv) return;
    std::free(tv->cur_level);
    std::free(tv->pre_level);
    std::free(tv->col);
    bam_plbuf_destroy(tv->plbuf);
    std::free(tv->aux);
    release_free_list(tv);
    // The sentinel goes back last, since release_free_list needs it as its end mark; only then can
    // the count of nodes in use be zero.
    lpl::mp_free(tv->mp, tv->tail);
    assert(tv->mp->cnt == 0);
    lpl::mp_destroy(tv->mp);
    std::free(tv);
}

int bam_lplbuf_push(const bam1_t *b, bam_lplbuf_t *tv) {
    const int ret = bam_plbuf_push(b, tv->plbuf);
    // tview_func returns 0 even on failure, so the flag must be checked here as well as ret.
    return ret < 0 || tv->error ? -1 : ret;
}
