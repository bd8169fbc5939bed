// The node pool of the pileup engine: nodes come back with their record
// buffers, so a steady pileup allocates nothing.
#pragma once

#include "pileup/bam_pileup.h"

mempool_t *mp_init();
// Frees the free nodes and their buffers, then the pool; nodes still
// handed out are the caller's.
void mp_destroy(mempool_t *mp);
// The most recently returned node, or a new zeroed one; null when memory
// runs out.
lbnode_t *mp_alloc(mempool_t *mp);
// Takes the node back; when the free list cannot grow, the node is freed.
void mp_free(mempool_t *mp, lbnode_t *p);
// Frees a node that does not go back to a pool.
void mp_free_node(lbnode_t *p);
