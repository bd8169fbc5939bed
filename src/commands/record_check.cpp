/*
 * Turns the results of the BAM readers and writers into a few return codes, with a message on
 * stderr for each failure. The read wrappers differ only in the reader they call and share check;
 * the write wrappers share write_failed.
 */
#include "commands/record_check.h"

#include <cstdio>

#include "base/diag.h"

namespace {

// -1 means no reference, so with 3 targets the accepted ids are -1 to 2.
bool tid_in(const bam_header_t *h, int32_t tid) { return tid >= -1 && tid < h->n_targets; }

// The outcome of one read: the record when it is whole and fits the header.
int check(int r, const bam_header_t *h, const bam1_t *b, const char *who) {
    if (r == -1) return -1;
    if (r < -1) {
        diag_printf("[%s] truncated or corrupt input.\n", who);
        return -2;
    }
    // The reader's own r is passed on, so callers must test for >= 0 rather than for 0.
    if (bam_validate1(h, b)) return r;
    const bam1_core_t &c = b->core;
    // The readers end every name with a NUL, so the name can be shown.
    if (!tid_in(h, c.tid) || !tid_in(h, c.mtid))
        diag_printf("[%s] invalid record '%s': reference id %d or mate reference id %d is not one of the %d "
                    "references of the header.\n",
                    who, bam1_qname(b), c.tid, c.mtid, h->n_targets);
    else
        diag_printf("[%s] invalid record '%s'.\n", who, bam1_qname(b));
    // Shares its code with corrupt input: a read loop stops on any negative value, and only -1
    // means a normal end.
    return -2;
}

int write_failed(const char *who) {
    std::fprintf(stderr, "[%s] fail to write the output.\n", who);
    return -1;
}

}  // namespace

int samread_checked(samfile_t *in, bam1_t *b, const char *who) {
    return check(samread(in, b), in->header, b, who);
}

int bam_read1_checked(BGZF *in, const bam_header_t *h, bam1_t *b, const char *who) {
    return check(bam_read1(in, b), h, b, who);
}

int bam_iter_read_checked(BGZF *in, bam_iter_t iter, const bam_header_t *h, bam1_t *b, const char *who) {
    return check(bam_iter_read(in, iter, b), h, b, who);
}

int samwrite_checked(samfile_t *out, const bam1_t *b, const char *who) {
    return samwrite(out, b) < 0 ? write_failed(who) : 0;
}

int bam_write1_checked(BGZF *out, const bam1_t *b, const char *who) {
    return bam_write1(out, b) < 0 ? write_failed(who) : 0;
}
