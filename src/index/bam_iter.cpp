// Region queries over the alignment index.
#include "index/bam_iter.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/ksort.h"

namespace {

constexpr uint32_t kBinnedLength = 1u << 29;

// The bins that can hold records overlapping [beg, end). A region that
// starts past the binned range can still meet records that begin inside it
// and run past its end; those all sit in bin 0, which the list of the last
// binned base includes.
int reg2bins(uint32_t beg, uint32_t end, uint16_t *list) {
    if (beg >= end) return 0;
    if (end > kBinnedLength) end = kBinnedLength;
    if (beg >= end) beg = end - 1;
    --end;
    int n = 0;
    list[n++] = 0;
    constexpr struct {
        int shift;
        uint32_t offset;
    } levels[] = {{26, 1}, {23, 9}, {20, 73}, {17, 585}, {14, 4681}};
    for (const auto &lv : levels)
        for (uint32_t k = lv.offset + (beg >> lv.shift); k <= lv.offset + (end >> lv.shift); ++k)
            list[n++] = static_cast<uint16_t>(k);
    return n;
}

// Chunks ending at or before this offset hold only records that end before
// the region's first window.
uint64_t min_offset(const bam_lidx_t &l, int beg) {
    if (l.n == 0) return 0;
    const int32_t w = beg >> BAM_LIDX_SHIFT;
    uint64_t min_off = w >= l.n ? l.offset[l.n - 1] : l.offset[w];
    if (min_off == 0) {
        for (int32_t k = (w < l.n ? w : l.n) - 1; k >= 0; --k)
            if (l.offset[k] != 0) return l.offset[k];
    }
    return min_off;
}

std::vector<pair64_t> collect_chunks(const kh_i_t *h, const uint16_t *bins, int n_bins, uint64_t min_off) {
    std::vector<pair64_t> off;
    for (int k = 0; k < n_bins; ++k) {
        const khiter_t it = kh_get(h, bins[k]);
        if (it == kh_end(h)) continue;
        const bam_binlist_t &l = kh_val(h, it);
        for (uint32_t j = 0; j < l.n; ++j)
            if (l.list[j].v > min_off) off.push_back(l.list[j]);
    }
    return off;
}

// Sorted by start, then made disjoint and merged where they meet in one
// BGZF block, so that reading seeks as rarely as possible.
void normalise_chunks(std::vector<pair64_t> &off) {
    if (off.empty()) return;
    ks_introsort<pair64_t, pair64_lt>(off.size(), off.data());
    size_t l = 0;
    for (size_t k = 1; k < off.size(); ++k)
        if (off[l].v < off[k].v) off[++l] = off[k];
    off.resize(l + 1);
    for (size_t k = 0; k + 1 < off.size(); ++k)
        if (off[k].v >= off[k + 1].u) off[k].v = off[k + 1].u;
    l = 0;
    for (size_t k = 1; k < off.size(); ++k) {
        if (off[l].v >> 16 == off[k].u >> 16)
            off[l].v = off[k].v;
        else
            off[++l] = off[k];
    }
    off.resize(l + 1);
}

// The stream stands past the chunk's end without standing on it. The
// start of a block is also the end of the block before it, so landing on
// a block start is not taken as a mismatch.
bool overran_chunk(uint64_t curr, uint64_t v) {
    return curr > v && (curr >> 16 == v >> 16 || (curr & 0xffff) != 0);
}

bool overlaps(const bam1_t *b, int beg, int end) {
    const bam1_core_t &c = b->core;
    const uint32_t rend = c.n_cigar ? bam_calend(&c, bam1_cigar(b)) : static_cast<uint32_t>(c.pos) + 1;
    return static_cast<uint32_t>(beg) < rend && static_cast<uint32_t>(c.pos) < static_cast<uint32_t>(end);
}

int finish(bam_iter_t iter, int code) {
    iter->finished = 1;
    return code;
}

// Moves to the next chunk; false when there is none (or it cannot be
// reached), with the iteration's final code in *code.
bool next_chunk(bamFile fp, bam_iter_t iter, int *code) {
    if (iter->i >= 0 && overran_chunk(iter->curr_off, iter->off[iter->i].v)) {
        *code = finish(iter, BAM_ITER_EINDEX);
        return false;
    }
    if (iter->i == iter->n_off - 1) {
        *code = finish(iter, -1);
        return false;
    }
    const uint64_t u = iter->off[iter->i + 1].u;
    if (iter->i < 0 || u != iter->curr_off) {
        if (bgzf_seek(fp, static_cast<int64_t>(u), SEEK_SET) < 0) {
            *code = finish(iter, BAM_ITER_ESEEK);
            return false;
        }
        iter->curr_off = static_cast<uint64_t>(bgzf_tell(fp));
    }
    ++iter->i;
    return true;
}

}  // namespace

bam_iter_t bam_iter_query(const bam_index_t *idx, int tid, int beg, int end) {
    if (beg < 0) beg = 0;
    if (end < beg) return nullptr;
    auto *iter = static_cast<bam_iter_t>(std::calloc(1, sizeof(bam_iter_s)));
    if (!iter) return nullptr;
    iter->tid = tid;
    iter->beg = beg;
    iter->end = end;
    iter->i = -1;
    if (tid < 0 || tid >= idx->n) return iter;

    std::vector<uint16_t> bins(BAM_MAX_BIN);
    const int n_bins = reg2bins(static_cast<uint32_t>(beg), static_cast<uint32_t>(end), bins.data());
    std::vector<pair64_t> off =
        collect_chunks(idx->index[tid], bins.data(), n_bins, min_offset(idx->index2[tid], beg));
    normalise_chunks(off);
    if (off.empty()) return iter;
    iter->off = static_cast<pair64_t *>(std::malloc(off.size() * sizeof(pair64_t)));
    if (!iter->off) {
        std::free(iter);
        return nullptr;
    }
    std::memcpy(iter->off, off.data(), off.size() * sizeof(pair64_t));
    iter->n_off = static_cast<int>(off.size());
    return iter;
}

int bam_iter_read(bamFile fp, bam_iter_t iter, bam1_t *b) {
    if (!iter) return bam_read1(fp, b);
    if (iter->finished) return -1;
    if (iter->from_first) {
        const int ret = bam_read1(fp, b);
        if (ret < 0) iter->finished = 1;
        return ret;
    }
    if (!iter->off) return -1;
    for (;;) {
        int code;
        if ((iter->curr_off == 0 || iter->curr_off >= iter->off[iter->i].v) && !next_chunk(fp, iter, &code))
            return code;
        const int ret = bam_read1(fp, b);
        if (ret < 0) return finish(iter, ret);
        iter->curr_off = static_cast<uint64_t>(bgzf_tell(fp));
        if (b->core.tid != iter->tid || b->core.pos >= iter->end)
            return finish(iter, bam_validate1(nullptr, b) ? -1 : -5);
        if (overlaps(b, iter->beg, iter->end)) return ret;
    }
}

void bam_iter_destroy(bam_iter_t iter) {
    if (!iter) return;
    std::free(iter->off);
    std::free(iter);
}

int bam_fetch(bamFile fp, const bam_index_t *idx, int tid, int beg, int end, void *data, bam_fetch_f func) {
    bamIterPtr iter(bam_iter_query(idx, tid, beg, end));
    bam1Ptr b(bam_init1());
    if (!b) return -1;
    int ret;
    while ((ret = bam_iter_read(fp, iter.get(), b.get())) >= 0) func(b.get(), data);
    return ret == -1 ? 0 : ret;
}
