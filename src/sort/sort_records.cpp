// Sorting in memory: every share of a batch is sorted by the same stable
// merge sort, on its own thread when there are several.
#include "sort/sort_records.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "base/ksort.h"
#include "base/thread_census.h"
#include "sort/bam_sort.h"
#include "sort/strnum_cmp.h"

namespace {

int g_is_by_qname = 0;

bool sort_less(const SortItem &a, const SortItem &b) {
    if (g_is_by_qname) return bam_name_less(a.b, b.b);
    return a.key < b.key;
}

// One piece of a round of the in-memory merge: two sorted runs, or matching
// slices of them, merged into out. Ties go to a, the earlier run.
struct MergePiece {
    const SortItem *a;
    size_t na;
    const SortItem *b;
    size_t nb;
    SortItem *out;
};

void merge_piece(const MergePiece &m) {
    size_t i = 0, j = 0;
    SortItem *out = m.out;
    while (i < m.na && j < m.nb) *out++ = sort_less(m.b[j], m.a[i]) ? m.b[j++] : m.a[i++];
    out = std::copy(m.a + i, m.a + m.na, out);
    std::copy(m.b + j, m.b + m.nb, out);
}

// Cuts the merge of a and b into `pieces` independent merges. a[i] lands at
// i plus the number of records of b strictly before it, so the cuts at
// evenly spaced records of a give slices whose merges, laid end to end, are
// the merge of the whole runs.
void cut_merge(const SortItem *a, size_t na, const SortItem *b, size_t nb, SortItem *out, size_t pieces,
               std::vector<MergePiece> &to) {
    if (na == 0) pieces = 1;
    size_t i0 = 0, j0 = 0;
    for (size_t q = 1; q <= pieces; ++q) {
        size_t i = na, j = nb;
        if (q < pieces) {
            i = na * q / pieces;
            j = static_cast<size_t>(std::lower_bound(b, b + nb, a[i], sort_less) - b);
        }
        to.push_back(MergePiece{a + i0, i - i0, b + j0, j - j0, out + i0 + j0});
        i0 = i;
        j0 = j;
    }
}

template <class Job>
void run_parallel(size_t n, const Job &job) {
    std::vector<std::thread> threads;
    threads.reserve(n > 0 ? n - 1 : 0);
    for (size_t i = 1; i < n; ++i) {
        threads.emplace_back([&job, i] { job(i); });
        thread_census_note();
    }
    if (n > 0) job(0);
    for (std::thread &t : threads) t.join();
}

}  // namespace

void sort_set_order(bool by_qname) { g_is_by_qname = by_qname ? 1 : 0; }

bool sort_by_qname() { return g_is_by_qname != 0; }

void sort_records(size_t n, SortItem *buf, SortItem *scratch) {
    if (!g_is_by_qname)
        for (size_t i = 0; i < n; ++i) buf[i].key = bam_pos_key(buf[i].b);
    ks_mergesort(n, buf, scratch, sort_less);
}

// The shares are sorted side by side, then neighbouring runs are merged
// pairwise, the earlier run first on equal keys. The earlier run holds the
// earlier input, so the result is that of one stable sort of the whole batch.
SortItem *sort_batch(size_t k, SortItem *buf, SortItem *scratch, int n_threads) {
    const std::vector<size_t> shares = sort_share_sizes(k, n_threads);
    const size_t n = shares.size();
    if (n == 1) {
        sort_records(k, buf, scratch);
        return buf;
    }
    std::vector<size_t> bounds{0};  // run r is [bounds[r], bounds[r + 1])
    for (size_t s : shares) bounds.push_back(bounds.back() + s);
    run_parallel(n, [&](size_t i) { sort_records(shares[i], buf + bounds[i], scratch + bounds[i]); });

    SortItem *src = buf, *dst = scratch;
    std::vector<MergePiece> pieces;
    while (bounds.size() > 2) {
        const size_t runs = bounds.size() - 1, pairs = (runs + 1) / 2;
        std::vector<size_t> next{0};
        pieces.clear();
        for (size_t r = 0; r < runs; r += 2) {
            const size_t lo = bounds[r], mid = bounds[r + 1], hi = r + 1 < runs ? bounds[r + 2] : mid;
            cut_merge(src + lo, mid - lo, src + mid, hi - mid, dst + lo, std::max<size_t>(1, n / pairs), pieces);
            next.push_back(hi);
        }
        run_parallel(pieces.size(), [&](size_t i) { merge_piece(pieces[i]); });
        bounds.swap(next);
        std::swap(src, dst);
    }
    return src;
}
