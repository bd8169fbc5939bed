// The node pool: a stack of free nodes that keep their record buffers.
#include "pileup/pileup_pool.h"

#include <cstdlib>

namespace {

// The first list to grow goes from no slots to 256, then doubles: 512, 1024 and so on.
constexpr int kFirstCapacity = 256;

}  // namespace

mempool_t *mp_init() { return static_cast<mempool_t *>(std::calloc(1, sizeof(mempool_t))); }

void mp_free_node(lbnode_t *p) {
    std::free(p->b.data);
    std::free(p);
}

void mp_destroy(mempool_t *mp) {
    if (!mp) return;
    for (int k = 0; k < mp->n; ++k) mp_free_node(mp->buf[k]);
    std::free(mp->buf);
    std::free(mp);
}

lbnode_t *mp_alloc(mempool_t *mp) {
    lbnode_t *p = mp->n > 0 ? mp->buf[--mp->n] : static_cast<lbnode_t *>(std::calloc(1, sizeof(lbnode_t)));
    // cnt follows the nodes handed out, so a failed calloc leaves it unchanged.
    if (p) ++mp->cnt;
    return p;
}

void mp_free(mempool_t *mp, lbnode_t *p) {
    --mp->cnt;
    if (mp->n == mp->max) {
        const int max = mp->max ? mp->max * 2 : kFirstCapacity;
        // realloc's result goes into a local first: on failure the old list is still valid, and
        // buf, n and max still describe it.
        auto *buf = static_cast<lbnode_t **>(std::realloc(mp->buf, sizeof(lbnode_t *) * max));
        if (!buf) {
            mp_free_node(p);
            return;
        }
        mp->buf = buf;
        mp->max = max;
    }
    mp->buf[mp->n++] = p;
}
