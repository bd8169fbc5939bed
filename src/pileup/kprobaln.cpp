// Forward and backward passes over a band of the (query x reference)
// matrix, each row rescaled to sum 1 so the recursion needs no logarithms.
//
// Row i (query base i, 1-based) holds the reference positions
// k = i - bw ... i + bw of its band as cells j = 0 ... 2 bw (k = i - bw + j),
// three states (M, I, D) each; cells whose k lies outside 1 ... l_ref hold
// 0. With the band in row coordinates a recursion's neighbours sit at fixed
// offsets (forward: the diagonal at the same j of the row before, up at
// j + 1, left at j - 1; backward mirrored), and one zero cell on either side
// of a row lets the edges read 0 without a test.
//
// The recursions are chains of dependent multiplications and additions, so
// one alignment alone keeps the processor waiting. Alignments of one band
// width therefore run side by side in the lanes of vector registers: every
// lane does the arithmetic of its own alignment, operation for operation in
// the order one alignment alone would do it (no fused or reassociated
// operations; a lane's zero cells add exact zeros), so each result is the
// same to the bit whatever it is batched with.
#include "pileup/kprobaln.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#include "pileup/kprobaln_model.h"
#include "pileup/kprobaln_rowwise.h"

const kpa_par_t kpa_par_def = {0.001f, 0.1f, 10};
const kpa_par_t kpa_par_alt = {0.0001f, 0.01f, 10};

namespace {

using namespace kpa_detail;

// Alignments whose matrix is larger than this run alone (two lanes, one of
// them idle, which bounds their memory by what one posterior pass of two
// matrices needs), and the storage is released after them.
constexpr size_t kKeepCells = size_t{1} << 22;

// Alignments advanced together: eight where the processor has 512-bit
// vectors, four otherwise.
constexpr int kMaxLanes = 8;

// The helpers below take and return vectors wider than the default target's
// registers; they are internal and always inlined, so no call passes one.
#pragma GCC diagnostic ignored "-Wpsabi"

// Vectors of L doubles and of L lane masks (all bits set or clear).
template <int L>
struct VectorOf;
template <>
struct VectorOf<2> {
    typedef double vd __attribute__((vector_size(16)));
    typedef int64_t vi __attribute__((vector_size(16)));
};
template <>
struct VectorOf<4> {
    typedef double vd __attribute__((vector_size(32)));
    typedef int64_t vi __attribute__((vector_size(32)));
};
template <>
struct VectorOf<8> {
    typedef double vd __attribute__((vector_size(64)));
    typedef int64_t vi __attribute__((vector_size(64)));
};

// L alignments of band width bw in the lanes of one vector.
template <int L>
struct Lanes {
    using vd = typename VectorOf<L>::vd;
    using vi = typename VectorOf<L>::vi;
    // Aligned as the vectors need (alignas, since the alignment a vector
    // typedef implies does not reach the allocator through the template).
    struct alignas(8 * L) Cell {
        vd m, i, d;
    };
    struct alignas(8 * L) Doubles {
        vd v;
    };
    struct alignas(8 * L) Codes {
        vi v;
    };
    // Storage reused from call to call on one thread.
    struct Work {
        std::vector<Cell> f, b;   // forward rows; two backward rows
        std::vector<Codes> ref;   // per position the lanes' reference codes, 4 around them
        std::vector<Codes> amb;   // per position: whether the lanes' reference code is ambiguous
        std::vector<Codes> in;    // per position: whether it lies inside the lanes' reference
        std::vector<Codes> before_end;  // per position: whether it lies before the lanes' last one
        std::vector<Codes> base;  // per row the lanes' query bases, 4 past a query's end
        std::vector<Doubles> hit, miss;  // per row the emissions of a match and a mismatch
        std::vector<double> s[L];  // per lane the row sums and the end term
        void trim() {
            if (f.size() > kKeepCells / 3) std::vector<Cell>().swap(f);
        }
    };

    __attribute__((always_inline)) static vd keep(vd x, vi m) {
        return reinterpret_cast<vd>(reinterpret_cast<vi>(x) & m);
    }
    __attribute__((always_inline)) static vd pick(vi m, vd a, vd b) {
        return reinterpret_cast<vd>((reinterpret_cast<vi>(a) & m) | (reinterpret_cast<vi>(b) & ~m));
    }
    __attribute__((always_inline)) static vd splat(double x) { return vd{} + x; }

    // m[0 ... L-1] (lanes past the used ones repeat the first); posterior:
    // every used lane's job wants state and q.
    __attribute__((always_inline)) static inline bool run(const Model *const *m, kpa_job_t *const *jobs, int used,
                                                          bool posterior, Work &w) {
        const int bw = m[0]->bw, W = 2 * bw + 1, RW = W + 2;
        int lq_max = 0, lr_max = 0;
        for (int l = 0; l < L; ++l) {
            lq_max = std::max(lq_max, m[l]->l_query);
            lr_max = std::max(lr_max, m[l]->l_ref);
        }
        const size_t rows = posterior ? static_cast<size_t>(lq_max) : 2;
        const size_t row_cells = static_cast<size_t>(RW);
        // Reference position k of row i's cell j is i - bw + j; its code is
        // at ref[k + pad], so that cell j of row i reads ref[i + j + 2]. The
        // rows reach past the reference when a query is longer.
        const int pad = bw + 2;
        const size_t ref_len = static_cast<size_t>(lr_max) + static_cast<size_t>(lq_max) + 2 * static_cast<size_t>(pad) + 4;
        if (!ensure(w.f, rows * row_cells) || (posterior && !ensure(w.b, 2 * row_cells)) || !ensure(w.ref, ref_len) ||
            !ensure(w.amb, ref_len) || !ensure(w.in, ref_len) || !ensure(w.before_end, ref_len) ||
            !ensure(w.base, static_cast<size_t>(lq_max) + 2) || !ensure(w.hit, static_cast<size_t>(lq_max) + 2) ||
            !ensure(w.miss, static_cast<size_t>(lq_max) + 2))
            return false;
        for (int l = 0; l < L; ++l)
            if (!ensure(w.s[l], static_cast<size_t>(m[l]->l_query) + 2)) return false;

        vd mm, mi, md, im, ii, dm, dd, sM, sI, bM, bI, kmi, kii;
        vi lref, lq;
        for (int l = 0; l < L; ++l) {
            const Model &x = *m[l];
            mm[l] = x.mm, mi[l] = x.mi, md[l] = x.md, im[l] = x.im, ii[l] = x.ii, dm[l] = x.dm, dd[l] = x.dd;
            sM[l] = x.sM, sI[l] = x.sI, bM[l] = x.bM, bI[l] = x.bI;
            kmi[l] = kInsEmit * x.mi;
            kii[l] = kInsEmit * x.ii;
            lref[l] = x.l_ref;
            lq[l] = x.l_query;
        }
        vi *ref = &w.ref.data()->v, *base = &w.base.data()->v, *amb = &w.amb.data()->v, *in_ref = &w.in.data()->v,
           *before_end = &w.before_end.data()->v;
        vd *hit = &w.hit.data()->v, *miss = &w.miss.data()->v;
        for (size_t p = 0; p < ref_len; ++p) ref[p] = vi{} + 4;
        for (int i = 0; i <= lq_max + 1; ++i) {
            base[i] = vi{} + 4;
            hit[i] = miss[i] = splat(1.0);
        }
        for (int l = 0; l < L; ++l) {
            const Model &x = *m[l];
            for (int k = 1; k <= x.l_ref; ++k) ref[k + pad][l] = x.ref[k - 1];
            for (int i = 1; i <= x.l_query; ++i) {
                const double e = x.eps(i);
                const uint8_t b = x.query[i - 1];
                base[i][l] = b;
                // An ambiguous query base emits 1 against any reference base.
                hit[i][l] = b > 3 ? 1.0 : Model::emit(0, 0, e);
                miss[i][l] = b > 3 ? 1.0 : Model::emit(0, 1, e);
            }
        }
        // Per position the tests the cells would otherwise make for every
        // row: position p holds reference position k = p - pad.
        for (size_t p = 0; p < ref_len; ++p) {
            const vi k = vi{} + (static_cast<int64_t>(p) - pad);
            amb[p] = ref[p] > 3;
            in_ref[p] = (k >= 1) & (k <= lref);
            before_end[p] = k < lref;
        }
        // The emission of query base i (row i's) in each lane against the
        // reference at position p: 1 when either is ambiguous (a query past
        // its end counts as ambiguous: its hit and miss are 1).
        auto emission = [&](size_t p, int i) __attribute__((always_inline)) {
            return pick(amb[p], splat(1.0), pick(ref[p] == base[i], hit[i], miss[i]));
        };

        const vd zero{}, kins = splat(kInsEmit);
        const Cell zcell{zero, zero, zero};
        Cell *fmat = w.f.data();
        auto frow = [&](int i) __attribute__((always_inline)) {
            return fmat + (posterior ? static_cast<size_t>(i - 1) : static_cast<size_t>(i & 1)) * row_cells;
        };
        // Whether cell j of row i lies inside 1 ... l_ref.
        auto inside = [&](int i, int j) __attribute__((always_inline)) {
            return in_ref[static_cast<size_t>(i + j + 2)];
        };

        // Forward. Row i - 1 is rescaled while row i is computed: cell j of
        // row i needs cells j and j + 1 of row i - 1 rescaled, so each step
        // first divides the one cell it is about to need, and the divisions
        // overlap the chain of D states along the row.
        auto rescale = [&](Cell &c, vi in, vd sum) __attribute__((always_inline)) {
            c.m = keep(c.m / sum, in);
            c.i = keep(c.i / sum, in);
            c.d = keep(c.d / sum, in);
        };
        // Cells outside the reference hold +0, so where every lane's
        // divisor is finite and positive their quotient is +0 already and
        // the mask changes nothing.
        auto divisor_ok = [](vd v) __attribute__((always_inline)) {
            bool ok = true;
            for (int l = 0; l < L; ++l) ok = ok && v[l] > 0 && v[l] < HUGE_VAL;
            return ok;
        };
        auto rescale_plain = [&](Cell &c, vd sum) __attribute__((always_inline)) {
            c.m = c.m / sum;
            c.i = c.i / sum;
            c.d = c.d / sum;
        };
        // The end term of the lanes whose query ends at row i, once row i
        // is rescaled.
        auto end_terms = [&](int i) __attribute__((always_inline)) {
            bool ends = false;
            for (int l = 0; l < L; ++l) ends |= m[l]->l_query == i;
            if (!ends) return;
            const Cell *f = frow(i);
            vd end = zero;
            for (int j = 0; j < W; ++j) end += f[j + 1].m * sM + f[j + 1].i * sI;
            for (int l = 0; l < L; ++l)
                if (m[l]->l_query == i) w.s[l][static_cast<size_t>(i) + 1] = end[l];
        };
        for (int l = 0; l < L; ++l) w.s[l][0] = 1.0;
        vd prev_sum = zero;
        for (int i = 1; i <= lq_max; ++i) {
            Cell *f = frow(i);
            f[0] = f[RW - 1] = zcell;
            vd sum = zero;
            if (i == 1) {
                for (int j = 0; j < W; ++j) {
                    const vi in = inside(i, j);
                    Cell c{keep(emission(static_cast<size_t>(i + j + 2), i) * bM, in), keep(kins * bI, in), zero};
                    f[j + 1] = c;
                    sum += c.m + c.i + c.d;
                }
            } else {
                Cell *p = frow(i - 1);
                auto row = [&](auto rescale_prev) __attribute__((always_inline)) {
                    rescale_prev(0);
                    for (int j = 0; j < W; ++j) {
                        if (j + 1 < W) rescale_prev(j + 1);
                        const vi in = inside(i, j);
                        const Cell &dg = p[j + 1], &up = p[j + 2], &lf = f[j];
                        Cell c;
                        c.m = keep(emission(static_cast<size_t>(i + j + 2), i) * (mm * dg.m + im * dg.i + dm * dg.d),
                                   in);
                        c.i = keep(kins * (mi * up.m + ii * up.i), in);
                        c.d = keep(md * lf.m + dd * lf.d, in);
                        f[j + 1] = c;
                        sum += c.m + c.i + c.d;
                    }
                };
                if (divisor_ok(prev_sum))
                    row([&](int j) __attribute__((always_inline)) { rescale_plain(p[j + 1], prev_sum); });
                else
                    row([&](int j) __attribute__((always_inline)) { rescale(p[j + 1], inside(i - 1, j), prev_sum); });
                end_terms(i - 1);
            }
            for (int l = 0; l < L; ++l)
                if (i <= m[l]->l_query) w.s[l][static_cast<size_t>(i)] = sum[l];
            prev_sum = sum;
        }
        {
            Cell *f = frow(lq_max);
            for (int j = 0; j < W; ++j) rescale(f[j + 1], inside(lq_max, j), prev_sum);
            end_terms(lq_max);
        }
        for (int l = 0; l < used; ++l) jobs[l]->likelihood = likelihood(*m[l], w.s[l].data());
        if (!posterior) return true;

        // Backward. Row i + 1, once final, is decoded (k ascending) while
        // row i is computed (k descending): two chains that overlap.
        vd initM, initI;
        for (int l = 0; l < L; ++l) {
            const double *s = w.s[l].data();
            const int n = m[l]->l_query;
            initM[l] = m[l]->sM / s[n] / s[n + 1];
            initI[l] = m[l]->sI / s[n] / s[n + 1];
        }
        struct Decoding {
            vd best, sum;
            vi state;
        };
        const Decoding nothing{zero, zero, vi{} - 1};
        auto decode_cell = [&](Decoding &d, int i, int j, const Cell *f,
                               const Cell *bk) __attribute__((always_inline)) {
            const vi at = vi{} + (static_cast<int64_t>(i - bw + j - 1) * 4);
            const vd pm = f[j + 1].m * bk[j + 1].m, pi = f[j + 1].i * bk[j + 1].i;
            vi gt = pm > d.best;
            d.best = pick(gt, pm, d.best);
            d.state = (at & gt) | (d.state & ~gt);
            d.sum += pm;
            gt = pi > d.best;
            d.best = pick(gt, pi, d.best);
            d.state = ((at | 1) & gt) | (d.state & ~gt);
            d.sum += pi;
        };
        auto decoded = [&](const Decoding &d, int i) __attribute__((always_inline)) {
            for (int l = 0; l < used; ++l) {
                if (i > m[l]->l_query) continue;
                const int st = static_cast<int>(d.state[l]);
                jobs[l]->state[i - 1] = st;
                jobs[l]->q[i - 1] = st < 0 ? 0 : posterior_qual(d.best[l], d.sum[l]);
            }
        };
        Cell *cur = w.b.data(), *next = cur + row_cells;
        for (int i = lq_max; i >= 1; --i) {
            cur[0] = cur[RW - 1] = zcell;
            const vi starts = lq == i, within = lq > i;
            if (i < lq_max) {
                vd si;
                for (int l = 0; l < L; ++l) si[l] = i < m[l]->l_query ? w.s[l][static_cast<size_t>(i)] : 1.0;
                const Cell *f_next = frow(i + 1);
                Decoding d = nothing;
                vd rt_d = zero;  // D of the cell to the right, before rescaling
                // In most rows no lane starts or has ended, and the masks
                // change nothing (see divisor_ok).
                bool plain = divisor_ok(si);
                for (int l = 0; l < L; ++l) plain = plain && m[l]->l_query > i;
                auto row = [&](auto finish) __attribute__((always_inline)) {
                    for (int t = 0; t < W; ++t) {
                        const int j = W - 1 - t;
                        const vi in = inside(i, j);
                        const Cell &dg = next[j + 1], &dn = next[j];
                        // Base i + 1 at k + 1, the diagonal's; nothing past the end.
                        const vd e = keep(emission(static_cast<size_t>(i + j + 3), i + 1),
                                          before_end[static_cast<size_t>(i + j + 2)]) *
                                     dg.m;
                        const vd cm = keep(e * mm + kmi * dn.i + md * rt_d, in);
                        const vd ci = keep(e * im + kii * dn.i, in);
                        const vd cd = i > 1 ? keep(e * dm + dd * rt_d, in) : zero;
                        rt_d = cd;
                        finish(cur[j + 1], in, cm, ci, cd);
                        decode_cell(d, i + 1, t, f_next, next);
                    }
                };
                if (plain) {
                    row([&](Cell &c, vi, vd cm, vd ci, vd cd) __attribute__((always_inline)) {
                        c.m = cm / si;
                        c.i = ci / si;
                        c.d = cd / si;
                    });
                } else {
                    row([&](Cell &c, vi in, vd cm, vd ci, vd cd) __attribute__((always_inline)) {
                        c.m = pick(starts, keep(initM, in), keep(keep(cm / si, in), within));
                        c.i = pick(starts, keep(initI, in), keep(keep(ci / si, in), within));
                        c.d = keep(keep(cd / si, in), within);
                    });
                }
                decoded(d, i + 1);
            } else {
                for (int j = 0; j < W; ++j) {
                    const vi in = inside(i, j) & starts;
                    cur[j + 1] = Cell{keep(initM, in), keep(initI, in), zero};
                }
            }
            std::swap(cur, next);
        }
        // Row 1, the last one computed.
        Decoding d = nothing;
        for (int j = 0; j < W; ++j) decode_cell(d, 1, j, frow(1), next);
        decoded(d, 1);
        return true;
    }
};

// The clones are chosen by a resolver that the dynamic loader runs before
// the thread sanitizer's runtime is up, so that build keeps the plain form.
#if defined(__SANITIZE_THREAD__)
#define ALNKIT_HMM_CLONES
#else
#define ALNKIT_HMM_CLONES __attribute__((target_clones("avx2", "default")))
#endif

thread_local Lanes<8>::Work g_wide8;
thread_local Lanes<4>::Work g_wide4;
thread_local Lanes<2>::Work g_alone;

int lanes_here() {
    static const int lanes = __builtin_cpu_supports("avx512f") ? 8 : 4;
    return lanes;
}

__attribute__((target("avx512f"))) bool run_wide8(const Model *const *m, kpa_job_t *const *jobs, int used,
                                                  bool posterior) {
    return Lanes<8>::run(m, jobs, used, posterior, g_wide8);
}

ALNKIT_HMM_CLONES bool run_wide4(const Model *const *m, kpa_job_t *const *jobs, int used, bool posterior) {
    return Lanes<4>::run(m, jobs, used, posterior, g_wide4);
}

// m and jobs hold kMaxLanes entries; four or fewer used take the narrower
// form, whose idle lanes cost less.
bool run_wide(const Model *const *m, kpa_job_t *const *jobs, int used, bool posterior) {
    return used > 4 ? run_wide8(m, jobs, used, posterior) : run_wide4(m, jobs, used, posterior);
}

ALNKIT_HMM_CLONES bool run_alone(const Model *const *m, kpa_job_t *const *jobs, bool posterior) {
    const bool held = Lanes<2>::run(m, jobs, 1, posterior, g_alone);
    g_alone.trim();
    return held;
}

struct Item {
    Model m;
    kpa_job_t *job;
    bool posterior, alone;
};

}  // namespace

void kpa_glocal_batch(kpa_job_t *jobs, int n) {
    static thread_local std::vector<Item> items;
    items.clear();
    for (int t = 0; t < n; ++t) {
        kpa_job_t &j = jobs[t];
        if (j.l_ref <= 0 || j.l_query <= 0) {
            j.likelihood = 0;
            j.held = true;
            continue;
        }
        Item it{make_model(j.ref, j.l_ref, j.query, j.l_query, j.iqual, j.c), &j, j.state && j.q, false};
        const size_t row_len = (2 * static_cast<size_t>(it.m.bw) + 1) * 3 + 6;
        const size_t rows = it.posterior ? static_cast<size_t>(j.l_query) : 2;
        if (row_len > kMaxCells / rows / (it.posterior ? 2 : 1)) {
            j.held = false;
            continue;
        }
        it.alone = rows * row_len > kKeepCells;
        j.held = true;
        items.push_back(it);
    }
    // Alike jobs side by side: lanes share the band width, and similar
    // lengths waste least.
    std::sort(items.begin(), items.end(), [](const Item &a, const Item &b) {
        if (a.alone != b.alone) return a.alone < b.alone;
        if (a.posterior != b.posterior) return a.posterior < b.posterior;
        if (a.m.bw != b.m.bw) return a.m.bw < b.m.bw;
        return a.m.l_query < b.m.l_query;
    });
    const size_t lanes = static_cast<size_t>(lanes_here());
    for (size_t at = 0; at < items.size();) {
        const Item &first = items[at];
        size_t end = at + 1;
        if (!first.alone)
            while (end < items.size() && end - at < lanes && !items[end].alone &&
                   items[end].posterior == first.posterior && items[end].m.bw == first.m.bw)
                ++end;
        const int used = static_cast<int>(end - at);
        const Model *m[kMaxLanes];
        kpa_job_t *js[kMaxLanes];
        for (int l = 0; l < kMaxLanes; ++l) {
            const Item &it = items[at + static_cast<size_t>(l < used ? l : 0)];
            m[l] = &it.m;
            js[l] = it.job;
        }
        bool held;
        if (used == 1 && !first.alone) {
            // Alone, the row-by-row form is faster than idle lanes.
            kpa_job_t &j = *js[0];
            held = kpa_glocal_rowwise(j.ref, j.l_ref, j.query, j.l_query, j.iqual, j.c, j.state, j.q, &j.likelihood);
        } else {
            held = first.alone ? run_alone(m, js, first.posterior) : run_wide(m, js, used, first.posterior);
        }
        if (!held)
            for (int l = 0; l < used; ++l) js[l]->held = false;
        at = end;
    }
}

bool kpa_glocal_checked(const uint8_t *ref, int l_ref, const uint8_t *query, int l_query, const uint8_t *iqual,
                        const kpa_par_t *c, int *state, uint8_t *q, int *result) {
    kpa_job_t job{ref, l_ref, query, l_query, iqual, c, state, q, 0, false};
    kpa_glocal_batch(&job, 1);
    if (job.held) *result = job.likelihood;
    return job.held;
}

int kpa_glocal(const uint8_t *ref, int l_ref, const uint8_t *query, int l_query, const uint8_t *iqual,
               const kpa_par_t *c, int *state, uint8_t *q) {
    int result = 0;
    if (kpa_glocal_checked(ref, l_ref, query, l_query, iqual, c, state, q, &result)) return result;
    if (state && q)
        for (int i = 0; i < l_query; ++i) {
            state[i] = -1;
            q[i] = 0;
        }
    return 0;
}
