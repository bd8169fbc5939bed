// The pair HMM's model of one alignment: its transition and emission
// probabilities, shared by the lanes (kprobaln.cpp) and the row-by-row form
// (kprobaln_rowwise.cpp), which must agree to the bit.
#pragma once

#include <algorithm>
#include <climits>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <stdexcept>

#include "pileup/kprobaln.h"

namespace kpa_detail {

// Entry q is 10^(-q/10), the error probability of base quality q.
inline const std::array<float, 256> g_qual2prob = [] {
    std::array<float, 256> t{};
    for (int q = 0; q < 256; ++q) t[static_cast<size_t>(q)] = static_cast<float>(std::pow(10.0, -q / 10.0));
    return t;
}();

// Cells the two matrices of the posterior pass may hold together; a larger
// request (a read with a huge net indel) is refused rather than allowed to
// exhaust memory. 1 GiB of doubles.
constexpr size_t kMaxCells = size_t{1} << 27;

constexpr double kInsEmit = 0.25;

struct Model {
    int l_ref, l_query, bw;
    const uint8_t *ref, *query, *qual;
    double sM, sI, bM, bI;
    double mm, mi, md, im, ii, dm, dd;  // transitions, from -> to

    double eps(int i) const { return g_qual2prob[qual ? qual[i - 1] : 30]; }
    // Emission of query base b against reference base r in a match, with
    // the error probability e of b.
    static double emit(int r, int b, double e) {
        if (r > 3 || b > 3) return 1.0;
        return r == b ? 1.0 - e : e * 0.33333333333;
    }
};

inline Model make_model(const uint8_t *ref, int l_ref, const uint8_t *query, int l_query, const uint8_t *qual,
                        const kpa_par_t *c) {
    Model m{};
    m.l_ref = l_ref;
    m.l_query = l_query;
    m.ref = ref;
    m.query = query;
    m.qual = qual;
    int bw = std::min(c->bw, std::max(l_ref, l_query));
    bw = std::max(bw, std::abs(l_ref - l_query));
    m.bw = bw;
    const double d = c->d, e = c->e;
    m.sM = m.sI = 1.0 / (2.0 * l_query + 2);
    m.mm = (1 - 2 * d) * (1 - m.sM);
    m.mi = m.md = d * (1 - m.sM);
    m.im = (1 - e) * (1 - m.sI);
    m.ii = e * (1 - m.sI);
    m.dm = 1 - e;
    m.dd = e;
    m.bM = (1 - d) / l_ref;
    m.bI = d / l_ref;
    return m;
}

// Saturating truncation toward zero; NaN gives 0.
inline int to_int(double v) {
    if (std::isnan(v)) return 0;
    if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (v <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(v);
}

// s[0 ... l_query + 1]: the row sums, then the end term.
inline int likelihood(const Model &m, const double *s) {
    double p = 1.0, acc = 0.0;
    for (int i = 0; i <= m.l_query + 1; ++i) {
        p *= s[i];
        if (p < 1e-100) {
            acc += -4.343 * std::log(p);
            p = 1.0;
        }
    }
    acc += -4.343 * std::log(p * m.l_ref * m.l_query);
    return to_int(acc + .499);
}

// The phred-scaled probability 1 - p is wrong, kept within a byte: 99 for
// anything above 100 and for a p that rounds to 1 or more.
inline uint8_t posterior_qual(double best, double sum) {
    const double p = best / sum;
    if (!std::isfinite(p)) return 0;
    const double r = 1.0 - p;
    if (r <= 0) return 99;
    const int v = to_int(-4.343 * std::log(r) + .499);
    return static_cast<uint8_t>(v > 100 ? 99 : v);
}

// Grows v to at least n elements; false when memory runs out, so that the
// alignment is refused instead of the process ending.
template <typename V>
bool ensure(V &v, size_t n) {
    if (v.size() >= n) return true;
    try {
        v.resize(n);
    } catch (const std::bad_alloc &) {
        return false;
    } catch (const std::length_error &) {
        return false;
    }
    return true;
}

}  // namespace kpa_detail
