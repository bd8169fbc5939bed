// The column-callback wrapper over a push/pull iterator, and a whole BAM
// stream piled up through it.
#include <cstdlib>

#include "pileup/bam_pileup.h"

bam_plbuf_t *bam_plbuf_init(bam_pileup_f func, void *data) {
    auto *buf = static_cast<bam_plbuf_t *>(std::calloc(1, sizeof(bam_plbuf_t)));
    if (!buf) return nullptr;
    buf->iter = bam_plp_init(nullptr, nullptr);
    if (!buf->iter) {
        std::free(buf);
        return nullptr;
    }
    buf->func = func;
    buf->data = data;
    return buf;
}

void bam_plbuf_destroy(bam_plbuf_t *buf) {
    if (!buf) return;
    bam_plp_destroy(buf->iter);
    std::free(buf);
}

void bam_plbuf_set_mask(bam_plbuf_t *buf, int mask) { bam_plp_set_mask(buf->iter, mask); }

void bam_plbuf_reset(bam_plbuf_t *buf) { bam_plp_reset(buf->iter); }

int bam_plbuf_push(const bam1_t *b, bam_plbuf_t *buf) {
    if (bam_plp_push(buf->iter, b) < 0) return -1;
    int tid, pos, n;
    while (const bam_pileup1_t *plp = bam_plp_next(buf->iter, &tid, &pos, &n))
        buf->func(static_cast<uint32_t>(tid), static_cast<uint32_t>(pos), n, plp, buf->data);
    return n < 0 ? -1 : 0;
}

int bam_pileup_file(bamFile fp, int mask, bam_pileup_f func, void *func_data) {
    bamPlbufPtr buf(bam_plbuf_init(func, func_data));
    bam1Ptr b(bam_init1());
    if (!buf || !b) return -1;
    bam_plbuf_set_mask(buf.get(), mask);
    int ret;
    while ((ret = bam_read1(fp, b.get())) >= 0) {
        if (bam_plbuf_push(b.get(), buf.get()) < 0) break;
    }
    // -1 is the end of the stream; anything else is a broken record.
    if (ret >= 0 || ret < -1 || bam_plbuf_push(nullptr, buf.get()) < 0) {
        // What is still buffered goes back quietly: the failure is reported.
        bam_plbuf_reset(buf.get());
        return ret < -1 ? ret : -1;
    }
    return 0;
}
