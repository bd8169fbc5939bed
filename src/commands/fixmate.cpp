// fixmate: in a file sorted by read name, the two records of each pair
// stand next to each other; each gets its mate's position, strand and
// mapped state from the other's own fields, and both get the template
// length. The leftmost record of a pair on one reference also gets a CT tag
// spelling the whole template. Secondary and supplementary alignments are
// other alignments of a read of the pair, not its mate: they pass through.
#include "commands/fixmate.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "bam/bam_aux.h"
#include "base/kstring.h"
#include "commands/commands.h"
#include "commands/record_check.h"
#include "io/bgzf_abandon.h"
#include "io/file_identity.h"

namespace {

constexpr const char *kWho = "bam_mating_core";

int usage() {
    std::fprintf(stderr, "Usage: alnkit fixmate <in.nameSrt.bam> <out.nameSrt.bam>\n");
    std::fprintf(stderr, "Options:\n");
    std::fprintf(stderr, "       -r    remove unmapped reads and secondary alignments\n");
    std::fprintf(stderr, "       -m    add the mate's CIGAR (MC tag) to every record whose mate is mapped\n");
    return 1;
}

int32_t end_of(const bam1_t *b) { return static_cast<int32_t>(bam_calend(&b->core, bam1_cigar(b))); }

int32_t five_prime(const bam1_t *b) { return bam1_strand(b) ? end_of(b) : b->core.pos; }

void set_flag(bam1_t *b, uint16_t bits, bool on) {
    if (on)
        b->core.flag |= bits;
    else
        b->core.flag &= static_cast<uint16_t>(~bits);
}

// Each record of the pair takes its mate fields from the other one.
void sync_mates(bam1_t *pre, bam1_t *cur) {
    bam1_core_t &p = pre->core, &c = cur->core;
    c.mtid = p.tid;
    c.mpos = p.pos;
    p.mtid = c.tid;
    p.mpos = c.pos;
    if (p.tid == c.tid && !((p.flag | c.flag) & (BAM_FUNMAP | BAM_FMUNMAP))) {
        const int32_t p5 = five_prime(pre), c5 = five_prime(cur);
        c.isize = p5 - c5;
        p.isize = c5 - p5;
    } else {
        c.isize = p.isize = 0;
    }
    set_flag(cur, BAM_FMREVERSE, bam1_strand(pre));
    set_flag(pre, BAM_FMREVERSE, bam1_strand(cur));
    if (c.flag & BAM_FUNMAP) {
        p.flag |= BAM_FMUNMAP;
        p.flag &= static_cast<uint16_t>(~BAM_FPROPER_PAIR);
    }
    if (p.flag & BAM_FUNMAP) {
        c.flag |= BAM_FMUNMAP;
        c.flag &= static_cast<uint16_t>(~BAM_FPROPER_PAIR);
    }
}

void drop_tag(bam1_t *b, const char tag[2]) {
    if (uint8_t *old = bam_aux_get(b, tag)) bam_aux_del(b, old);
}

// Appends the CIGAR text of b to str.
void put_cigar(const bam1_t *b, kstring_t *str) {
    const uint32_t *cigar = bam1_cigar(b);
    for (uint32_t k = 0; k < b->core.n_cigar; ++k) {
        const uint32_t op = bam_cigar_op(cigar[k]);
        kputuw(bam_cigar_oplen(cigar[k]), str);
        kputc(op < 10 ? BAM_CIGAR_STR[op] : '?', str);
    }
}

// The MC tag of b from its mate's CIGAR, so that it never contradicts the
// mate fields just set: replaced when there is one (or `add` asks for it)
// and the mate is mapped, removed when the mate is unmapped. A record that
// has no MC and is not asked for one stays byte for byte as it was.
// 0, or -1 when the record cannot grow.
int set_mate_cigar(bam1_t *b, const bam1_t *mate, bool add, kstring_t *str) {
    uint8_t *old = bam_aux_get(b, "MC");
    if (!old && !add) return 0;
    if (old) bam_aux_del(b, old);
    if ((mate->core.flag & BAM_FUNMAP) || mate->core.n_cigar == 0) return 0;
    str->l = 0;
    put_cigar(mate, str);
    return bam_aux_append(b, "MC", 'Z', static_cast<int>(str->l) + 1, reinterpret_cast<const uint8_t *>(str->s));
}

// A record whose mate is not beside it.
void clear_mate(bam1_t *b) {
    drop_tag(b, "MC");
    bam1_core_t &c = b->core;
    c.mtid = -1;
    c.mpos = -1;
    c.isize = 0;
    if (c.flag & BAM_FPAIRED) {
        c.flag |= BAM_FMUNMAP;
        c.flag &= static_cast<uint16_t>(~(BAM_FMREVERSE | BAM_FPROPER_PAIR));
    }
}

void put_read(const bam1_t *b, kstring_t *str) {
    kputc(b->core.flag & BAM_FREAD1 ? '1' : '2', str);
    kputc(bam1_strand(b) ? 'R' : 'F', str);
    put_cigar(b, str);
}

// Writes the pending record without a mate. 0, or -1 after a message.
int write_single(BGZF *out, bam1_t *pre) {
    clear_mate(pre);
    return bam_write1_checked(out, pre, kWho);
}

}  // namespace

int bam_template_cigar(bam1_t *b1, bam1_t *b2, kstring_t *str) {
    str->l = 0;
    if (str->s) str->s[0] = 0;
    if (b1->core.tid != b2->core.tid || b1->core.tid < 0) return 0;
    bam1_t *left = b2->core.pos < b1->core.pos ? b2 : b1;
    const bam1_t *right = left == b1 ? b2 : b1;
    put_read(left, str);
    kputw(right->core.pos - end_of(left), str);
    kputc('T', str);
    put_read(right, str);
    // A tag left by an earlier run is replaced: a record must not carry two.
    drop_tag(left, "CT");
    return bam_aux_append(left, "CT", 'Z', static_cast<int>(str->l) + 1, reinterpret_cast<const uint8_t *>(str->s));
}

int bam_mating_core(bamFile in, bamFile out, int remove_reads, int add_mate_cigar) {
    bamHeaderPtr header(bam_header_read(in));
    if (!header) {
        std::fprintf(stderr, "[%s] fail to read the header.\n", kWho);
        return -1;
    }
    const bam_header_t *h = header.get();
    if (bam_header_write(out, h) != 0) {
        std::fprintf(stderr, "[%s] fail to write the output.\n", kWho);
        return -1;
    }
    KString str;
    bam1Ptr buf[2] = {bam1Ptr(bam_init1()), bam1Ptr(bam_init1())};
    if (!buf[0] || !buf[1]) return -1;
    int i = 0;  // buf[i] is read into; buf[1 - i] is the pending record
    bool pending = false;
    int r;
    while ((r = bam_read1_checked(in, h, buf[i].get(), kWho)) >= 0) {
        bam1_t *cur = buf[i].get(), *pre = buf[1 - i].get();
        if (cur->core.tid < 0) {
            if (!remove_reads && bam_write1_checked(out, cur, kWho) < 0) return -1;
            continue;
        }
        if (static_cast<uint32_t>(end_of(cur)) > h->target_len[cur->core.tid]) cur->core.flag |= BAM_FUNMAP;
        // Other alignments of a read of the pair, never its mate; -r drops
        // the secondary ones only.
        if (cur->core.flag & (BAM_FSECONDARY | BAM_FSUPPLEMENTARY)) {
            const bool drop = remove_reads && (cur->core.flag & BAM_FSECONDARY);
            if (!drop && bam_write1_checked(out, cur, kWho) < 0) return -1;
            continue;
        }
        if (pending && std::strcmp(bam1_qname(cur), bam1_qname(pre)) == 0) {
            sync_mates(pre, cur);
            if (set_mate_cigar(pre, cur, add_mate_cigar, str.get()) < 0 ||
                set_mate_cigar(cur, pre, add_mate_cigar, str.get()) < 0 ||
                bam_template_cigar(pre, cur, str.get()) < 0) {
                std::fprintf(stderr, "[%s] out of memory.\n", kWho);
                return -1;
            }
            if (bam_write1_checked(out, pre, kWho) < 0 || bam_write1_checked(out, cur, kWho) < 0) return -1;
            pending = false;
            continue;
        }
        if (pending && write_single(out, pre) < 0) return -1;
        pending = true;
        i = 1 - i;
    }
    if (r < -1) return -1;
    if (pending && write_single(out, buf[1 - i].get()) < 0) return -1;
    return 0;
}

int bam_mating(int argc, char *argv[]) {
    // A reader of "-" that has gone away makes the next write fail, which is
    // reported, instead of ending the process silently.
    std::signal(SIGPIPE, SIG_IGN);
    int remove_reads = 0, add_mate_cigar = 0;
    int c;
    while ((c = getopt(argc, argv, "rm")) >= 0) {
        if (c == 'r') remove_reads = 1;
        if (c == 'm') add_mate_cigar = 1;
    }
    if (optind + 2 > argc) return usage();
    const char *fn_in = argv[optind], *fn_out = argv[optind + 1];
    if (output_is_an_input(fn_out, {fn_in})) {
        std::fprintf(stderr, "[bam_mating] output file '%s' is the input file; it is left untouched.\n", fn_out);
        return 1;
    }

    BGZFPtr in(bgzf_open_cli(fn_in, "r"));
    if (!in) {
        std::fprintf(stderr, "[bam_mating] fail to open '%s' for reading.\n", fn_in);
        return 1;
    }
    BGZF *out = bgzf_open_cli(fn_out, "w");
    if (!out) {
        std::fprintf(stderr, "[bam_mating] fail to open '%s' for writing.\n", fn_out);
        return 1;
    }

    if (bam_mating_core(in.get(), out, remove_reads, add_mate_cigar) != 0) {
        bgzf_abandon(out);
        return 1;
    }
    if (bgzf_close(out) != 0) {
        std::fprintf(stderr, "[bam_mating] fail to write '%s'.\n", fn_out);
        return 1;
    }
    return 0;
}
