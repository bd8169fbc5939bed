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

// BAQ and the mapping-quality cap against the record's own reference, so
// that records read ahead of their reference's first column get them too.
// False when the cap judges the read unreliable.
bool adjust_to_reference(const mplp_aux_t *ma, bam1_t *b) {
    const mplp_conf_t *conf = ma->conf;
    int len = 0;
    const char *seq = nullptr;
    if (ma->ref) {
        seq = ma->ref->fetch(b->core.tid, ma->h->target_name[b->core.tid], &len);
    } else if (b->core.tid == ma->chunk_tid) {
        seq = ma->chunk_seq;
        len = ma->chunk_len;
    }
    if (!seq) return true;
    if ((conf->flag & MPLP_REALN) &&
        (ma->baq_from < 0 || static_cast<int64_t>(bam_calend(&b->core, bam1_cigar(b))) > ma->baq_from)) {
        const int mode = BAQ_APPLY | BAQ_EXTEND | (conf->flag & MPLP_REDO_BAQ ? BAQ_REDO : 0);
        bam_prob_realn_core(b, seq, len, mode);
    }
    if (conf->capQ_thres > 10) {
        const int q = bam_cap_mapQ(b, seq, len, conf->capQ_thres);
        if (q < 0) return false;
        if (static_cast<int>(b->core.qual) > q) b->core.qual = static_cast<uint32_t>(q);
    }
    return true;
}

bool accepted(const mplp_aux_t *ma, bam1_t *b) {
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
    if ((ma->ref || ma->chunk_seq) && !adjust_to_reference(ma, b)) return false;
    // After BAQ and capping, and for every read: the capped mapping quality
    // is the one -q judges.
    if (static_cast<int>(c.qual) < conf->min_mq) return false;
    if ((conf->flag & MPLP_NO_ORPHAN) && (c.flag & BAM_FPAIRED) && !(c.flag & BAM_FPROPER_PAIR)) return false;
    return true;
}

}  // namespace

int mplp_func(void *data, bam1_t *b) {
    auto *ma = static_cast<mplp_aux_t *>(data);
    for (;;) {
        const int ret = pileup_input_read(ma->in, b);
        if (ret < -1) diag_printf("[mpileup] failed to read %s\n", ma->in->fn);  // which of the inputs
        if (ret < 0) return ret;
        if (accepted(ma, b)) return ret;
    }
}
