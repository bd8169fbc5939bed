/*
 * Opens, reads, writes and closes alignment files behind one handle, whose type bits tell BAM from
 * SAM text and readers from writers. samopen picks an opener from the mode string; each opener
 * holds the new handle in a handle_ptr and releases it only once its stream is open. SAM records
 * are formatted into the handle's line buffer and written from there, or a caller formats them
 * with samformat and passes the text to samwrite_text. Write errors may surface only at the end,
 * so a writer must check what samclose returns.
 */
#include "bam/sam.h"

#include <cstdlib>
#include <cstring>
#include <utility>
#include <unistd.h>

#include "bam/sam_format.h"
#include "io/bgzf_abandon.h"

namespace {

bool has(const char *mode, char c) { return std::strchr(mode, c) != nullptr; }
bool is_stdio(const char *fn) { return std::strcmp(fn, "-") == 0; }

// Zeroed memory gives the handle a null header and an empty line buffer, the state free_handle
// meets when an opener fails early.
samfile_t *new_handle(int type) {
    auto *fp = static_cast<samfile_t *>(std::calloc(1, sizeof(samfile_t)));
    if (fp) fp->type = type;
    return fp;
}

// Frees the handle itself once its stream is gone.
void free_handle(samfile_t *fp) {
    bam_header_destroy(fp->header);
    std::free(fp->line.s);
    std::free(fp);
}

// Handle whose stream failed to open or start: nothing to close but itself.
struct handle_deleter {
    void operator()(samfile_t *fp) const { free_handle(fp); }
};
using handle_ptr = std::unique_ptr<samfile_t, handle_deleter>;

// Moves the SAM text of `from` behind the (empty) text of `to`.
bool append_text(bam_header_t *to, const bam_header_t *from) {
    if (from->l_text == 0 || !from->text) return true;
    const size_t l = static_cast<size_t>(to->l_text) + from->l_text;
    // The extra byte holds the closing NUL, which l_text does not count.
    auto *t = static_cast<char *>(std::realloc(to->text, l + 1));
    if (!t) return false;
    std::memcpy(t + to->l_text, from->text, from->l_text);
    t[l] = 0;
    to->text = t;
    to->l_text = to->n_text = static_cast<uint32_t>(l);
    return true;
}

// Header of SAM input that has no "@SQ" lines: the reference list, keeping
// the text of the SAM header. Null when the list cannot be read.
bam_header_t *header_from_list(bam_header_t *sam_header, const char *list_fn) {
    // Takes ownership of the SAM header, which is therefore freed on every return, failure
    // included.
    bamHeaderPtr text_header(sam_header);
    bamHeaderPtr h(sam_header_read2(list_fn));
    if (!h || !append_text(h.get(), text_header.get())) return nullptr;
    return h.release();
}

samfile_t *open_sam_read(const char *fn, const char *ref_list) {
    handle_ptr fp(new_handle(TYPE_READ));
    if (!fp) return nullptr;
    fp->x.tamr = sam_open(fn);
    if (!fp->x.tamr) return nullptr;
    fp->header = sam_header_read(fp->x.tamr);
    if (!fp->header) {
        // The handle's deleter does not touch the stream, so it has to be closed by hand before
        // returning.
        sam_close(fp->x.tamr);
        return nullptr;
    }
    if (fp->header->n_targets > 0) {
        if (bam_verbose >= 2)
            std::fprintf(stderr, "[samopen] SAM header is present: %d sequences.\n", fp->header->n_targets);
        return fp.release();
    }
    if (ref_list) {
        // The old header is consumed by the call even on failure. Storing the result, null
        // included, keeps free_handle from freeing that header a second time.
        fp->header = header_from_list(fp->header, ref_list);
        if (!fp->header) {
            sam_close(fp->x.tamr);
            return nullptr;
        }
        if (fp->header->n_targets > 0) return fp.release();
    }
    // A header without references is only warned about; the open still succeeds.
    if (bam_verbose >= 1) std::fprintf(stderr, "[samopen] no @SQ lines in the header.\n");
    return fp.release();
}

samfile_t *open_bam_read(const char *fn) {
    handle_ptr fp(new_handle(TYPE_READ | TYPE_BAM));
    if (!fp) return nullptr;
    fp->x.bam = bgzf_open_cli(fn, "r");
    if (!fp->x.bam) return nullptr;
    fp->header = bam_header_read(fp->x.bam);
    return fp.release();
}

// "w", then "0" for u, else the first digit of the mode, else nothing.
void bgzf_write_mode(const char *mode, char out[3]) {
    out[0] = 'w';
    out[1] = out[2] = 0;
    // Tested before the digits, so "wbu9" gives "w0" while "wb9" gives "w9".
    if (has(mode, 'u')) {
        out[1] = '0';
        return;
    }
    for (const char *p = mode; *p; ++p)
        if (*p >= '0' && *p <= '9') {
            out[1] = *p;
            return;
        }
}

samfile_t *open_bam_write(const char *fn, const char *mode, bamHeaderPtr header) {
    handle_ptr fp(new_handle(TYPE_BAM));
    if (!fp) return nullptr;
    fp->header = header.release();
    char bmode[3];
    bgzf_write_mode(mode, bmode);
    fp->x.bam = bgzf_open_cli(fn, bmode);
    if (!fp->x.bam) return nullptr;
    // The header goes out during the open, so the first samwrite already follows it in the stream.
    if (bam_header_write(fp->x.bam, fp->header) < 0) {
        bgzf_close(fp->x.bam);
        return nullptr;
    }
    return fp.release();
}

bool is_sq_line(const char *p, const char *end) {
    if (end - p < 3 || std::memcmp(p, "@SQ", 3) != 0) return false;
    // The tag must end here: "@SQX" is not counted. The length test comes first so that p[3] is
    // not read when the line stops right after the tag.
    return end - p == 3 || p[3] == '\t' || p[3] == '\n' || p[3] == '\r';
}

// "@SQ" lines of the text, counted on the text itself so that a text the
// dictionary parser would reject still has its references counted.
int count_sq_lines(const char *text, size_t l) {
    int n = 0;
    const char *end = text + l;
    for (const char *p = text; p < end;) {
        const char *eol = static_cast<const char *>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        // A last line without a line end runs to the end of the text and still counts.
        if (!eol) eol = end;
        if (is_sq_line(p, eol)) ++n;
        p = eol + 1;
    }
    return n;
}

bool write_all(FILE *f, const char *p, size_t n) { return std::fwrite(p, 1, n, f) == n; }

// The header text as stored, up to any NUL padding, ending with a line
// end; then "@SQ" lines from the reference list when the text has none.
bool write_sam_header(FILE *f, const bam_header_t *h) {
    const size_t l = h->text ? strnlen(h->text, h->l_text) : 0;
    const int n_sq = count_sq_lines(h->text ? h->text : "", l);
    bool ok = write_all(f, h->text, l);
    if (l > 0 && h->text[l - 1] != '\n') ok = ok && std::fputc('\n', f) != EOF;
    // The reference list is used only when the text has no "@SQ" line at all. If the text has some
    // but their number differs from n_targets, the text is kept and a warning printed, so the two
    // sources are never mixed.
    if (n_sq == 0) {
        for (int32_t i = 0; ok && i < h->n_targets; ++i)
            ok = std::fprintf(f, "@SQ\tSN:%s\tLN:%d\n", h->target_name[i], static_cast<int>(h->target_len[i])) >= 0;
    } else if (n_sq != h->n_targets && bam_verbose >= 1) {
        std::fprintf(stderr, "[samopen] inconsistent number of target sequences. Output the text header.\n");
    }
    return ok;
}

int flag_rendering(const char *mode) {
    // 'X' wins when the mode holds both letters.
    if (has(mode, 'X')) return BAM_OFSTR;
    if (has(mode, 'x')) return BAM_OFHEX;
    return BAM_OFDEC;
}

samfile_t *open_sam_write(const char *fn, const char *mode, bamHeaderPtr header) {
    // The flag rendering is kept in bits 2 and 3 of the type, where samformat reads it back.
    // Neither TYPE_READ nor TYPE_BAM is added, which is what marks a SAM writer.
    handle_ptr fp(new_handle(flag_rendering(mode) << 2));
    if (!fp) return nullptr;
    fp->header = header.release();
    fp->x.tamw = is_stdio(fn) ? stdout : std::fopen(fn, "w");
    if (!fp->x.tamw) return nullptr;
    // Flushing now makes a target that cannot take the header, such as a full disk, fail the open
    // instead of a later call.
    if (has(mode, 'h') && (!write_sam_header(fp->x.tamw, fp->header) || std::fflush(fp->x.tamw) != 0)) {
        std::fclose(fp->x.tamw);
        return nullptr;
    }
    return fp.release();
}

bool is_reader(const samfile_t *fp) { return fp->type & TYPE_READ; }
bool is_bam(const samfile_t *fp) { return fp->type & TYPE_BAM; }

// -1 means no reference. With 25 sequences the accepted ids are -1 to 24.
bool tid_in_range(const bam_header_t *h, int32_t tid) { return tid >= -1 && tid < h->n_targets; }

bool is_sam_writer(const samfile_t *fp) { return fp && !is_reader(fp) && !is_bam(fp); }

int write_sam_record(samfile_t *fp, const bam1_t *b) {
    // Only the length is reset; the buffer is reused from record to record.
    fp->line.l = 0;
    const int l = samformat(fp, b, &fp->line);
    // -2 comes only from samformat's id check. The name is printed with l_qname as its limit, so
    // printing stops there even if the name has no NUL.
    if (l == -2 && bam_verbose >= 1)
        std::fprintf(stderr,
                     "[samwrite] corrupt record '%.*s': reference id %d or mate reference id %d is outside the "
                     "%d sequences of the header.\n",
                     static_cast<int>(b->core.l_qname), bam1_qname(b), b->core.tid, b->core.mtid,
                     fp->header->n_targets);
    if (l < 0) return l;
    if (!write_all(fp->x.tamw, fp->line.s, fp->line.l)) return -1;
    return l;
}

}  // namespace

samfile_t *samopen(const char *fn, const char *mode, const void *aux) {
    if (!fn || !mode) return nullptr;
    // 'r' is tested before 'w', so a mode with both reads. The meaning of aux follows the mode: a
    // reference list path for reading SAM, a header for writing, and unused for reading BAM.
    if (has(mode, 'r')) {
        if (has(mode, 'b')) return open_bam_read(fn);
        return open_sam_read(fn, static_cast<const char *>(aux));
    }
    if (!has(mode, 'w')) return nullptr;
    const auto *h0 = static_cast<const bam_header_t *>(aux);
    // The handle destroys its header when it closes, so a writer works on a duplicate and the
    // caller's header stays the caller's. Without one, an initial header is used.
    bamHeaderPtr h(h0 ? bam_header_dup(h0) : bam_header_init());
    if (!h) return nullptr;
    if (has(mode, 'b')) return open_bam_write(fn, mode, std::move(h));
    return open_sam_write(fn, mode, std::move(h));
}

int samclose(samfile_t *fp) {
    if (!fp) return 0;
    int ret = 0;
    if (is_bam(fp)) {
        if (bgzf_close(fp->x.bam) < 0) ret = -1;
    } else if (is_reader(fp)) {
        sam_close(fp->x.tamr);
    } else {
        // A write that failed earlier leaves the error flag even when the
        // final flush succeeds.
        if (std::ferror(fp->x.tamw)) ret = -1;
        if (std::fclose(fp->x.tamw) != 0) ret = -1;
    }
    // The handle is freed even when closing failed, so the pointer must not be used again after a
    // -1.
    free_handle(fp);
    return ret;
}

int samabandon(samfile_t *fp) {
    if (!fp) return 0;
    // Only a BAM writer has a stream to abandon. Other handles are closed as usual and the result
    // is dropped, since -1 is returned for any non-null handle.
    if (is_reader(fp) || !is_bam(fp)) {
        samclose(fp);
    } else {
        bgzf_abandon(fp->x.bam);
        free_handle(fp);
    }
    return -1;
}

int samread(samfile_t *fp, bam1_t *b) {
    if (!fp || !is_reader(fp)) return -1;
    if (is_bam(fp)) return bam_read1(fp->x.bam, b);
    return sam_read1(fp->x.tamr, fp->header, b);
}

int samwrite(samfile_t *fp, const bam1_t *b) {
    if (!fp || is_reader(fp)) return -1;
    if (is_bam(fp)) return bam_write1(fp->x.bam, b);
    return write_sam_record(fp, b);
}

// Appends the record's line to `text` and returns its length with the line end, -2 for a reference
// id outside the header, or -1 for other failures. The handle is only read. A failure may leave
// part of a line behind, so a caller that goes on using the buffer must cut it back to its earlier
// length.
int samformat(const samfile_t *fp, const bam1_t *b, kstring_t *text) {
    if (!is_sam_writer(fp)) return -1;
    const bam_header_t *h = fp->header;
    if (!tid_in_range(h, b->core.tid) || !tid_in_range(h, b->core.mtid)) return -2;
    const int l = bam_format1_append(h, b, fp->type >> 2 & 3, text);
    if (l < 0 || kputc('\n', text) < 0) return -1;
    return l + 1;
}

// Takes finished lines, line ends included, and returns 0 on success, not a length as samwrite
// does for SAM.
int samwrite_text(samfile_t *fp, const char *text, size_t n) {
    if (!is_sam_writer(fp)) return -1;
    return write_all(fp->x.tamw, text, n) ? 0 : -1;
}

int samthreads(samfile_t *fp, int n_threads, int n_sub_blks) {
    // Threads apply to BAM output only; readers and SAM writers get -1 and are left unchanged.
    if (!fp || is_reader(fp) || !is_bam(fp)) return -1;
    return bgzf_mt(fp->x.bam, n_threads, n_sub_blks) < 0 ? -1 : 0;
}
