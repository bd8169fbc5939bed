// Several auto-mode iterators stepped together: each call returns the
// smallest pending position and every input's column there.
#include <cstdint>
#include <cstdlib>

#include "pileup/bam_pileup.h"

namespace {

constexpr uint64_t kNone = UINT64_MAX;

uint64_t column_key(int tid, int pos) {
    return static_cast<uint64_t>(static_cast<uint32_t>(tid)) << 32 | static_cast<uint32_t>(pos);
}

}  // namespace

bam_mplp_t bam_mplp_init(int n, bam_plp_auto_f func, void **data) {
    auto *iter = static_cast<bam_mplp_t>(std::calloc(1, sizeof(bam_mplp_s)));
    if (!iter) return nullptr;
    iter->n = n > 0 ? n : 0;
    iter->min = kNone;
    const size_t m = iter->n ? static_cast<size_t>(iter->n) : 1;
    iter->pos = static_cast<uint64_t *>(std::malloc(m * sizeof(uint64_t)));
    iter->iter = static_cast<bam_plp_t *>(std::calloc(m, sizeof(bam_plp_t)));
    iter->n_plp = static_cast<int *>(std::calloc(m, sizeof(int)));
    iter->plp = static_cast<const bam_pileup1_t **>(std::calloc(m, sizeof(bam_pileup1_t *)));
    bool ok = iter->pos && iter->iter && iter->n_plp && iter->plp;
    for (int i = 0; ok && i < iter->n; ++i) {
        iter->pos[i] = kNone;
        iter->iter[i] = bam_plp_init(func, data ? data[i] : nullptr);
        ok = iter->iter[i] != nullptr;
    }
    if (!ok) {
        bam_mplp_destroy(iter);
        return nullptr;
    }
    return iter;
}

void bam_mplp_destroy(bam_mplp_t iter) {
    if (!iter) return;
    // A walk may stop before its inputs are drained (an error, or a caller
    // done with its region): what they still buffer goes back quietly.
    if (iter->iter) {
        for (int i = 0; i < iter->n; ++i) {
            if (!iter->iter[i]) continue;
            bam_plp_reset(iter->iter[i]);
            bam_plp_destroy(iter->iter[i]);
        }
    }
    std::free(iter->pos);
    std::free(iter->iter);
    std::free(iter->n_plp);
    std::free(iter->plp);
    std::free(iter);
}

void bam_mplp_set_maxcnt(bam_mplp_t iter, int maxcnt) {
    for (int i = 0; i < iter->n; ++i) bam_plp_set_maxcnt(iter->iter[i], maxcnt);
}

int bam_mplp_auto(bam_mplp_t iter, int *tid, int *pos, int *n_plp, const bam_pileup1_t **plp) {
    uint64_t min = kNone;
    for (int i = 0; i < iter->n; ++i) {
        if (iter->pos[i] == iter->min) {
            int t = 0, p = 0;
            iter->plp[i] = bam_plp_auto(iter->iter[i], &t, &p, &iter->n_plp[i]);
            // A failed input fails the whole walk rather than dropping out
            // of it, so no caller mistakes a broken input for a short one.
            if (iter->n_plp[i] < 0) return -1;
            iter->pos[i] = iter->plp[i] ? column_key(t, p) : kNone;
        }
        if (iter->plp[i] && iter->pos[i] < min) min = iter->pos[i];
    }
    iter->min = min;
    if (min == kNone) return 0;
    *tid = static_cast<int>(min >> 32);
    *pos = static_cast<int>(static_cast<uint32_t>(min));
    int ret = 0;
    for (int i = 0; i < iter->n; ++i) {
        if (iter->pos[i] == min) {
            n_plp[i] = iter->n_plp[i];
            plp[i] = iter->plp[i];
            ++ret;
        } else {
            n_plp[i] = 0;
            plp[i] = nullptr;
        }
    }
    return ret;
}
