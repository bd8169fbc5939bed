// The pair HMM one alignment at a time, row by row, every row kept with its
// own band bounds: what a batch of one alignment runs (lanes would sit idle),
// and the reference the lanes must equal to the bit.
//
// Forward and backward passes over a band of the (query x reference)
// matrix, each row rescaled to sum 1 so the recursion needs no logarithms.
//
// Row i (query base i, 1-based) covers reference positions [beg, end] of
// its band; a row stores one cell of three states (M, I, D) per position,
// plus one zero cell on either side, so that the neighbours a recursion
// reads outside the band read as 0 without a test.
#include "pileup/kprobaln_rowwise.h"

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

namespace {

using namespace kpa_detail;

// Matrices larger than this are released after the call instead of being
// kept for the next one.
constexpr size_t kKeepCells = size_t{1} << 22;

struct Band {
    int beg, end;
    int cells() const { return end - beg + 3; }  // with the zero cell on each side
};

// The model with each row's band bounds, indexed as the rows are.
struct RowModel : Model {
    Band band(int i) const { return {std::max(1, i - bw), std::min(l_ref, i + bw)}; }
    // Emission of query base i against reference base k in a match.
    double emit(int k, int i, double e) const { return Model::emit(ref[k - 1], query[i - 1], e); }
};

inline double *cell(double *row, const Band &b, int k) { return row + (k - b.beg + 1) * 3; }

inline void zero_margins(double *row, const Band &b) {
    std::fill(row, row + 3, 0.0);
    std::fill(row + (b.cells() - 1) * 3, row + b.cells() * 3, 0.0);
}

// Rescaling is most of the work: one division per state. Dividing four
// lanes at a time gives every lane the same correctly rounded quotient as a
// scalar division, so the wider form is chosen where the processor has it.
using v4d = double __attribute__((vector_size(32)));

// The clones are chosen by a resolver that the dynamic loader runs before
// the thread sanitizer's runtime is up, so that build keeps the plain form.
#if defined(__SANITIZE_THREAD__)
#define ALNKIT_DIVIDE_CLONES
#else
#define ALNKIT_DIVIDE_CLONES __attribute__((target_clones("avx2", "default")))
#endif

ALNKIT_DIVIDE_CLONES void divide_all(double *p, size_t n, double s) {
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        v4d v;
        std::memcpy(&v, p + i, sizeof v);
        v /= s;
        std::memcpy(p + i, &v, sizeof v);
    }
    for (; i < n; ++i) p[i] /= s;
}

inline void scale(double *row, const Band &b, double s) {
    divide_all(cell(row, b, b.beg), static_cast<size_t>(b.end - b.beg + 1) * 3, s);
}

// Fills s[0 .. l_query + 1]; row(i) gives the storage of forward row i,
// which must stay valid while row i + 1 is computed.
template <typename RowOf>
void forward(const RowModel &m, double *s, RowOf row) {
    s[0] = 1.0;
    {
        const Band b = m.band(1);
        double *f = row(1);
        zero_margins(f, b);
        const double e = m.eps(1);
        double sum = 0;
        for (int k = b.beg; k <= b.end; ++k) {
            double *c = cell(f, b, k);
            c[0] = m.emit(k, 1, e) * m.bM;
            c[1] = kInsEmit * m.bI;
            c[2] = 0;
            sum += c[0] + c[1] + c[2];
        }
        s[1] = sum;
        scale(f, b, sum);
    }
    for (int i = 2; i <= m.l_query; ++i) {
        const Band pb = m.band(i - 1), b = m.band(i);
        double *prev = row(i - 1), *f = row(i);
        zero_margins(f, b);
        const double e = m.eps(i);
        double sum = 0;
        for (int k = b.beg; k <= b.end; ++k) {
            const double *diag = cell(prev, pb, k - 1), *up = cell(prev, pb, k);
            double *c = cell(f, b, k);
            const double *left = c - 3;
            c[0] = m.emit(k, i, e) * (m.mm * diag[0] + m.im * diag[1] + m.dm * diag[2]);
            c[1] = kInsEmit * (m.mi * up[0] + m.ii * up[1]);
            c[2] = m.md * left[0] + m.dd * left[2];
            sum += c[0] + c[1] + c[2];
        }
        s[i] = sum;
        scale(f, b, sum);
    }
    const Band b = m.band(m.l_query);
    double *f = row(m.l_query);
    double end = 0;
    for (int k = b.beg; k <= b.end; ++k) {
        const double *c = cell(f, b, k);
        end += c[0] * m.sM + c[1] * m.sI;
    }
    s[m.l_query + 1] = end;
}

void backward(const RowModel &m, const double *s, double *bmat, size_t row_len) {
    auto row = [&](int i) { return bmat + static_cast<size_t>(i - 1) * row_len; };
    const int lq = m.l_query;
    {
        const Band b = m.band(lq);
        double *r = row(lq);
        zero_margins(r, b);
        for (int k = b.beg; k <= b.end; ++k) {
            double *c = cell(r, b, k);
            c[0] = m.sM / s[lq] / s[lq + 1];
            c[1] = m.sI / s[lq] / s[lq + 1];
            c[2] = 0;
        }
    }
    for (int i = lq - 1; i >= 1; --i) {
        const Band nb = m.band(i + 1), b = m.band(i);
        double *next = row(i + 1), *r = row(i);
        zero_margins(r, b);
        const double e = m.eps(i + 1);
        for (int k = b.end; k >= b.beg; --k) {
            const double *diag = cell(next, nb, k + 1), *down = cell(next, nb, k);
            double *c = cell(r, b, k);
            const double *right = c + 3;
            const double t = (k >= m.l_ref ? 0 : m.emit(k + 1, i + 1, e)) * diag[0];
            c[0] = t * m.mm + kInsEmit * m.mi * down[1] + m.md * right[2];
            c[1] = t * m.im + kInsEmit * m.ii * down[1];
            c[2] = i > 1 ? t * m.dm + m.dd * right[2] : 0;
        }
        scale(r, b, s[i]);
    }
}

void decode(const RowModel &m, const double *fmat, const double *bmat, size_t row_len, int *state, uint8_t *q) {
    for (int i = 1; i <= m.l_query; ++i) {
        const Band b = m.band(i);
        const double *f = fmat + static_cast<size_t>(i - 1) * row_len;
        const double *bk = bmat + static_cast<size_t>(i - 1) * row_len;
        double sum = 0, best = 0;
        int best_state = -1;
        for (int k = b.beg; k <= b.end; ++k) {
            const int at = (k - b.beg + 1) * 3;
            const double pm = f[at] * bk[at], pi = f[at + 1] * bk[at + 1];
            if (pm > best) {
                best = pm;
                best_state = (k - 1) << 2;
            }
            sum += pm;
            if (pi > best) {
                best = pi;
                best_state = (k - 1) << 2 | 1;
            }
            sum += pi;
        }
        state[i - 1] = best_state;
        q[i - 1] = best_state < 0 ? 0 : posterior_qual(best, sum);
    }
}

// Storage reused from call to call on one thread.
struct Workspace {
    std::vector<double> f, b, s;
    void trim() {
        if (f.size() > kKeepCells) std::vector<double>().swap(f);
        if (b.size() > kKeepCells) std::vector<double>().swap(b);
        if (s.size() > kKeepCells) std::vector<double>().swap(s);
    }
};

}  // namespace

bool kpa_glocal_rowwise(const uint8_t *ref, int l_ref, const uint8_t *query, int l_query, const uint8_t *iqual,
                        const kpa_par_t *c, int *state, uint8_t *q, int *result) {
    if (l_ref <= 0 || l_query <= 0) {
        *result = 0;
        return true;
    }
    const RowModel m{make_model(ref, l_ref, query, l_query, iqual, c)};
    const size_t row_len = (2 * static_cast<size_t>(m.bw) + 1) * 3 + 6;
    const bool posterior = state && q;
    const size_t rows = posterior ? static_cast<size_t>(l_query) : 2;
    static thread_local Workspace ws;
    if (row_len > kMaxCells / rows / (posterior ? 2 : 1)) return false;
    const bool held = ensure(ws.f, rows * row_len) && ensure(ws.s, static_cast<size_t>(l_query) + 2) &&
                      (!posterior || ensure(ws.b, rows * row_len));
    if (held) {
        double *fmat = ws.f.data();
        if (posterior)
            forward(m, ws.s.data(), [&](int i) { return fmat + static_cast<size_t>(i - 1) * row_len; });
        else
            forward(m, ws.s.data(), [&](int i) { return fmat + static_cast<size_t>(i & 1) * row_len; });
        *result = likelihood(m, ws.s.data());
        if (posterior) {
            backward(m, ws.s.data(), ws.b.data(), row_len);
            decode(m, fmat, ws.b.data(), row_len, state, q);
        }
    }
    ws.trim();
    return held;
}
