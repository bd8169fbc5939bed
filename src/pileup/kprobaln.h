// A banded pair hidden Markov model that aligns a whole read (the query) to
// any part of a stretch of reference: the phred-scaled likelihood of the
// read, and for each read base its most probable state and how likely that
// state is to be wrong.
#pragma once

#include <cstdint>

struct kpa_par_t {
    float d;  // gap-open probability
    float e;  // gap-extension probability
    int bw;   // band width
};

extern const kpa_par_t kpa_par_def;  // 0.001, 0.1, 10
extern const kpa_par_t kpa_par_alt;  // 0.0001, 0.01, 10

// ref and query are 2-bit codes (0 A, 1 C, 2 G, 3 T; above 3 ambiguous).
// iqual: the query's base qualities, null for 30 everywhere. With both
// state and q given, state[i] receives (reference offset << 2) | 0 for a
// match or | 1 for an insertion (-1 when no state has weight) and q[i] the
// phred-scaled probability that it is wrong (0 ... 100, 99 for anything
// higher). Returns the phred-scaled likelihood of the query; 0, with
// nothing written, when either length is not positive. When the banded
// matrices are too large to hold, returns 0 with every state -1 and every
// q 0.
int kpa_glocal(const uint8_t *ref, int l_ref, const uint8_t *query, int l_query, const uint8_t *iqual,
               const kpa_par_t *c, int *state, uint8_t *q);

// As kpa_glocal, but reports whether the matrices could be held: false
// leaves *likelihood, state and q as they were.
bool kpa_glocal_checked(const uint8_t *ref, int l_ref, const uint8_t *query, int l_query, const uint8_t *iqual,
                        const kpa_par_t *c, int *state, uint8_t *q, int *likelihood);

// One alignment of a batch: the arguments of kpa_glocal_checked and its
// results.
struct kpa_job_t {
    const uint8_t *ref;
    int l_ref;
    const uint8_t *query;
    int l_query;
    const uint8_t *iqual;
    const kpa_par_t *c;
    int *state;      // with q: the posterior pass; both null: the likelihood only
    uint8_t *q;
    int likelihood;  // out
    bool held;       // out: what kpa_glocal_checked returns
};

// Every job as kpa_glocal_checked would do it, to the bit, but several at
// once: the model's recursions are chains of dependent steps, and the
// chains of up to eight alignments of the same band width advance together
// in the lanes of vector registers. Jobs may differ in everything else.
void kpa_glocal_batch(kpa_job_t *jobs, int n);
