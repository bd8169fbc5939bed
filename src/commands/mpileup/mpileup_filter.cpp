// The read filter of mpileup: which records of an input reach the pileup,
// and with which qualities.
#include <cstdint>
#include <cstdio>

#include "bam/bam.h"
#include "base/diag.h"
#include "commands/mpileup/mpileup.h"
#include "index/bedidx.h"
#include "pileup/bam_cap_mapq.h"
#include "pileup/bam_prob_realn.h"
#include "pileup/bam_sample.h"

namespace {


bool excluded_read_group(const bam1_t *b, const bcf_str2id_t *rghash) {
    const char *rg = bam_smpl_read_group(b);
    return rg && bcf_str2id(rghash, rg) >= 0;
}

// Illumina 1.3+ qualities carry an offset of 64 instead of 33.
void reencode_illumina13(bam1_t *b) {
    uint8_t *q = bam1_qual(b);
    for (int i = 0; i < b->core.l_qseq; ++i) q[i] = q[i] < 32 ? 0 : static_cast<uint8_t>(q[i] - 31);
}

// The record's own reference, so that records read ahead of their
// reference's first column get BAQ and the cap too; null without one.
const char *reference_of(const mplp_aux_t *ma, const bam1_t *b, int *len) {
    *len = 0;
    if (ma->ref) return ma->ref->fetch(b->core.tid, ma->h->target_name[b->core.tid], len);
    if (b->core.tid == ma->chunk_tid) {
        *len = ma->chunk_len;
        return ma->chunk_seq;
    }
    return nullptr;
}

bool wants_baq(const mplp_aux_t *ma, const bam1_t *b) {
    return (ma->conf->flag & MPLP_REALN) &&
           (ma->baq_from < 0 || static_cast<int64_t>(bam_calend(&b->core, bam1_cigar(b))) > ma->baq_from);
}

// The filters before BAQ.
bool accepted_before_baq(const mplp_aux_t *ma, bam1_t *b) {
    const mplp_conf_t *conf = ma->conf;
    const bam1_core_t &c = b->core;
    // The pileup would drop secondary, QC-failed and duplicate reads: they
    // are not worth BAQ.
    if (c.tid < 0 || c.pos < 0 || (c.flag & BAM_PLP_DEFAULT_MASK)) return false;
    // A read without bases would show in the text columns without a base;
    // mpileup leaves such reads out altogether.
    if (!pileup_read_has_bases(b)) return false;
    if (conf->rflag_require && !(conf->rflag_require & c.flag)) return false;
    if (conf->rflag_filter & c.flag) return false;
    if (conf->bed &&
        !bed_overlap(conf->bed, ma->h->target_name[c.tid], c.pos, static_cast<int>(bam_calend(&c, bam1_cigar(b)))))
        return false;
    if (conf->rghash && excluded_read_group(b, conf->rghash)) return false;
    if (conf->flag & MPLP_ILLUMINA13) reencode_illumina13(b);
    return true;
}

// The filters after BAQ: the mapping-quality cap (-C) against the
// reference, then -q on the capped quality, for every read, and orphans.
bool accepted_after_baq(const mplp_aux_t *ma, bam1_t *b, const char *seq, int len) {
    const mplp_conf_t *conf = ma->conf;
    const bam1_core_t &c = b->core;
    if (seq && conf->capQ_thres > 10) {
        const int q = bam_cap_mapQ(b, seq, len, conf->capQ_thres);
        if (q < 0) return false;
        if (static_cast<int>(b->core.qual) > q) b->core.qual = static_cast<uint32_t>(q);
    }
    if (static_cast<int>(c.qual) < conf->min_mq) return false;
    if ((conf->flag & MPLP_NO_ORPHAN) && (c.flag & BAM_FPAIRED) && !(c.flag & BAM_FPROPER_PAIR)) return false;
    return true;
}

constexpr size_t kAhead = 16;  // records realigned together

// Reads, filters and realigns the next batch: up to kAhead records that
// pass the first filters, all on one reference.
void refill(mplp_aux_t *ma) {
    mplp_ahead_t &a = *ma->ahead;
    if (a.carry) {
        std::swap(a.slots[0], a.slots[a.n]);
        std::swap(a.rets[0], a.rets[a.n]);
    }
    size_t n = a.carry ? 1 : 0;
    a.carry = false;
    while (n < kAhead && a.end == 0) {
        bam1_t *b = a.slots[n].get();
        const int ret = pileup_input_read(ma->in, b);
        if (ret < -1) diag_printf("[mpileup] failed to read %s\n", ma->in->fn);  // which of the inputs
        if (ret < 0) {
            a.end = ret;
            break;
        }
        if (!accepted_before_baq(ma, b)) continue;
        a.rets[n] = ret;
        if (n > 0 && b->core.tid != a.slots[0]->core.tid) {
            a.carry = true;
            break;
        }
        ++n;
    }
    a.next = 0;
    a.n = n;
    if (n == 0) return;
    int len = 0;
    const char *seq = (ma->ref || ma->chunk_seq) ? reference_of(ma, a.slots[0].get(), &len) : nullptr;
    if (seq) {
        bam1_t *realign[kAhead];
        int results[kAhead], m = 0;
        for (size_t i = 0; i < n; ++i)
            if (wants_baq(ma, a.slots[i].get())) realign[m++] = a.slots[i].get();
        const int mode = BAQ_APPLY | BAQ_EXTEND | (ma->conf->flag & MPLP_REDO_BAQ ? BAQ_REDO : 0);
        bam_prob_realn_batch(realign, m, seq, len, mode, results);
    }
    for (size_t i = 0; i < n; ++i) a.keep[i] = accepted_after_baq(ma, a.slots[i].get(), seq, len);
}

}  // namespace

void mplp_func_restart(mplp_aux_t *ma) {
    if (!ma->ahead) return;
    ma->ahead->next = ma->ahead->n = 0;
    ma->ahead->carry = false;
    ma->ahead->end = 0;
}

int mplp_func(void *data, bam1_t *b) {
    auto *ma = static_cast<mplp_aux_t *>(data);
    if (!ma->ahead) {
        ma->ahead = std::make_unique<mplp_ahead_t>();
        for (size_t i = 0; i <= kAhead; ++i) {
            ma->ahead->slots.emplace_back(bam_init1());
            if (!ma->ahead->slots.back()) {
                diag_printf("[mpileup] out of memory\n");
                return -2;
            }
        }
        ma->ahead->rets.assign(kAhead + 1, 0);
        ma->ahead->keep.assign(kAhead + 1, 0);
    }
    mplp_ahead_t &a = *ma->ahead;
    for (;;) {
        while (a.next < a.n) {
            const size_t i = a.next++;
            if (!a.keep[i]) continue;
            std::swap(*b, *a.slots[i]);
            return a.rets[i];
        }
        if (a.end != 0 && !a.carry) return a.end;
        refill(ma);
    }
}
