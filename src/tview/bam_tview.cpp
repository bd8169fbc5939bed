// Loading the viewer's inputs and drawing one window: the alignments that
// overlap it are read through the index, laid out by the leveled pileup and
// drawn column by column (tview_draw.cpp); what no read covers shows the
// ruler and the reference only.
#include "tview/bam_tview.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bam/sam_header.h"
#include "index/bam_iter.h"
#include "pileup/bam_sample.h"
#include "tview/tview_draw.h"

namespace {

constexpr int kBlockCache = 8 * 1024 * 1024;

[[noreturn]] void init_failed(tview_t *tv) {
    base_tv_destroy(tv);
    std::exit(1);
}

// Read groups whose ID or sample is `samples`, ID -> sample; the count of them.
int collect_read_groups(tview_t *tv, const char *samples) {
    bam_header_t *h = tv->header;
    if (!h->dict && h->text) h->dict = sam_header_parse2(h->text);
    tv->rg_hash = kh_init<kh_rg_t>();
    if (!tv->rg_hash) return 0;
    static const char *const tags[] = {"ID", "SM", nullptr};
    int n_rows = 0, n = 0;
    const char ***rows = sam_header2tbl_n(static_cast<const HeaderDict *>(h->dict), "RG", tags, &n_rows);
    for (int i = 0; i < n_rows; ++i) {
        const char *id = rows[i][0], *sm = rows[i][1];
        if (!id || (std::strcmp(id, samples) != 0 && !(sm && std::strcmp(sm, samples) == 0))) continue;
        int absent;
        const khiter_t k = kh_put(tv->rg_hash, id, &absent);
        if (absent < 0) break;
        kh_val(tv->rg_hash, k) = sm;
        ++n;
    }
    std::free(rows);
    return n;
}

int64_t sequence_length(const faidx_t *fai, const char *name) {
    const khiter_t k = kh_get(fai->hash, name);
    return k == kh_end(fai->hash) ? 0 : kh_val(fai->hash, k).len;
}

// The reference bases of the window, or none when the FASTA file lacks
// this reference.
void fetch_reference(tview_t *tv) {
    std::free(tv->ref);
    tv->ref = nullptr;
    tv->l_ref = 0;
    if (!tv->fai) return;
    const char *name = tv->header->target_name[tv->curr_tid];
    const int last = static_cast<int>(std::min<int64_t>(static_cast<int64_t>(tv->left_pos) + tv->mcol - 1, INT_MAX));
    tv->ref = faidx_fetch_seq(tv->fai, name, tv->left_pos, last, &tv->l_ref);
    // A window past the sequence's end fetches its last bases; none of them
    // belong here.
    if (tv->ref && tv->left_pos >= sequence_length(tv->fai, name)) {
        std::free(tv->ref);
        tv->ref = nullptr;
        tv->l_ref = 0;
    }
}

// What the fetch leaves in its record when the iteration reads none: no
// record read from a file has it (the iterator rejects it as corrupt).
constexpr int32_t kNoRecordRead = -2;

// The stream ended where the index still promised records of the region:
// the file is shorter than when it was indexed. An iteration that ends
// normally stops at a record past the region (which it reads but does not
// return: the window may hold no read at all), or at the end of the last
// chunk (for the last records of the file, the end of the stream).
bool ran_out_early(bamFile fp, const bam_iter_s *iter, const bam1_t *last, int tid, int end) {
    if (!iter->off || iter->i < 0) return false;
    if (last->core.tid != kNoRecordRead && (last->core.tid != tid || last->core.pos >= end)) return false;
    return iter->i < iter->n_off - 1 || static_cast<uint64_t>(bgzf_tell(fp)) < iter->off[iter->i].v;
}

// Every record of the window into the leveled pileup, then the end mark.
int fetch_window(tview_t *tv) {
    const int end = static_cast<int>(std::min<int64_t>(static_cast<int64_t>(tv->left_pos) + tv->mcol, INT_MAX));
    bamIterPtr iter(bam_iter_query(tv->idx, tv->curr_tid, tv->left_pos, end));
    if (!iter) {
        tv->draw_error = tv_read_memory;
        return -1;
    }
    tv->fetch_pos = -1;
    tv->rec->core.tid = kNoRecordRead;
    int ret;
    while ((ret = bam_iter_read(tv->fp, iter.get(), tv->rec)) >= 0) {
        tv_fetch_func(tv->rec, tv);
        if (tv->draw_error) return -1;
    }
    if (ret != -1 || ran_out_early(tv->fp, iter.get(), tv->rec, tv->curr_tid, end)) {
        tv->draw_error = tv_read_corrupt;
        return -1;
    }
    if (bam_lplbuf_push(nullptr, tv->lplbuf) < 0) {
        tv->draw_error = tv_read_memory;
        return -1;
    }
    return 0;
}

}  // namespace

int base_tv_init(tview_t *tv, const char *fn, const char *fn_fa, const char *samples) {
    tv->mrow = 24;
    tv->mcol = 80;
    tv->color_for = 0;
    tv->is_dot = 1;
    tv->fp = bgzf_open(fn, "r");
    if (!tv->fp) {
        std::fprintf(stderr, "bam_open %s. %s\n", fn, fn_fa ? fn_fa : "");
        init_failed(tv);
    }
    bgzf_set_cache_size(tv->fp, kBlockCache);
    tv->header = bam_header_read(tv->fp);
    if (!tv->header) {
        std::fprintf(stderr, "Cannot read '%s'.\n", fn);
        init_failed(tv);
    }
    // Every window lies on a reference.
    if (tv->header->n_targets <= 0) {
        std::fprintf(stderr, "[bam_tview] '%s' has no reference sequences.\n", fn);
        init_failed(tv);
    }
    tv->idx = bam_index_load(fn);
    if (!tv->idx) {
        std::fprintf(stderr, "Cannot read index for '%s'.\n", fn);
        init_failed(tv);
    }
    tv->lplbuf = bam_lplbuf_init(tv_pl_func, tv);
    tv->rec = bam_init1();
    if (!tv->lplbuf || !tv->rec) {
        std::fprintf(stderr, "[bam_tview] out of memory.\n");
        init_failed(tv);
    }
    if (fn_fa) tv->fai = fai_load(fn_fa);
    tv->bca = bcf_call_init(0.83, 13);
    if (!tv->bca) {
        std::fprintf(stderr, "[bam_tview] out of memory.\n");
        init_failed(tv);
    }
    tv->ins = 1;
    if (samples && collect_read_groups(tv, samples) == 0) {
        std::fprintf(stderr, "The sample or read group \"%s\" not present.\n", samples);
        init_failed(tv);
    }
    return 0;
}

void base_tv_destroy(tview_t *tv) {
    bam_lplbuf_destroy(tv->lplbuf);
    bcf_call_destroy(tv->bca);
    bam_index_destroy(tv->idx);
    fai_destroy(tv->fai);
    std::free(tv->ref);
    bam_header_destroy(tv->header);
    if (tv->fp) bgzf_close(tv->fp);
    if (tv->rg_hash) kh_destroy(tv->rg_hash);
    bam_destroy1(tv->rec);
    tv->lplbuf = nullptr;
    tv->bca = nullptr;
    tv->idx = nullptr;
    tv->fai = nullptr;
    tv->ref = nullptr;
    tv->header = nullptr;
    tv->fp = nullptr;
    tv->rg_hash = nullptr;
    tv->rec = nullptr;
}

int base_draw_aln(tview_t *tv, int tid, int pos) {
    tv->my_clear(tv);
    tv->curr_tid = tid;
    tv->left_pos = pos;
    tv->last_pos = pos - 1;
    tv->ccol = 0;
    tv->draw_error = tv_draw_ok;
    fetch_reference(tv);
    bam_lplbuf_reset(tv->lplbuf);
    const int ret = tv->mcol > 0 ? fetch_window(tv) : 0;
    // Whatever a failed fetch left buffered goes back to the pools.
    if (ret < 0) bam_lplbuf_reset(tv->lplbuf);
    while (tv->ccol < tv->mcol) {
        const int p = ++tv->last_pos;
        tv_draw_ruler(tv, p);
        tv->my_mvaddch(tv, 1, tv->ccol++, tv_ref_char(tv, p));
    }
    return ret;
}

int tv_fetch_func(bam1_t *b, void *data) {
    auto *tv = static_cast<tview_t *>(data);
    if (!bam_validate1(tv->header, b)) {
        tv->draw_error = tv_read_corrupt;
        return 0;
    }
    if (b->core.pos < tv->fetch_pos) {
        tv->draw_error = tv_read_unsorted;
        return 0;
    }
    tv->fetch_pos = b->core.pos;
    if (tv->rg_hash) {
        const char *rg = bam_smpl_read_group(b);
        if (!rg || kh_get(tv->rg_hash, rg) == kh_end(tv->rg_hash)) return 0;
    }
    if (tv->no_skip) {
        uint32_t *cigar = bam1_cigar(b);
        for (uint32_t k = 0; k < b->core.n_cigar; ++k)
            if (bam_cigar_op(cigar[k]) == BAM_CREF_SKIP)
                cigar[k] = bam_cigar_gen(bam_cigar_oplen(cigar[k]), BAM_CDEL);
    }
    if (bam_lplbuf_push(b, tv->lplbuf) < 0) tv->draw_error = tv_read_memory;
    return 0;
}

void tv_print_draw_error(int error, const char *fn) {
    switch (error) {
    case tv_read_corrupt:
        std::fprintf(stderr, "[bam_tview] the alignments of '%s' are truncated or corrupt.\n", fn);
        break;
    case tv_read_unsorted:
        std::fprintf(stderr, "[bam_tview] the alignments of '%s' are not sorted by coordinate.\n", fn);
        break;
    case tv_read_memory:
        std::fprintf(stderr, "[bam_tview] out of memory.\n");
        break;
    case tv_write_failed:
        std::fprintf(stderr, "[bam_tview] failed to write the view to standard output.\n");
        break;
    default:
        break;
    }
}

int tv_clamp_pos(const tview_t *tv, int tid, int64_t p) {
    // Far enough below INT_MAX that a window's positions never overflow.
    const int64_t len = std::min<int64_t>(tv->header->target_len[tid], INT_MAX / 2);
    if (p >= len) p = len - 1;
    return p < 0 ? 0 : static_cast<int>(p);
}
