// calmd (also fillmd): streams alignments, fetches each chromosome from an
// indexed FASTA file and recomputes from the reference and the CIGAR the MD
// tag (matching runs, mismatched and deleted reference bases) and the NM tag
// (edit distance), reporting and replacing stored tags that differ.
// Optionally: '=' for bases equal to the reference, base alignment
// qualities, capped mapping qualities, masking of reads with too many
// differences, dropping all tags but RG, coarser base qualities.
#include "commands/calmd.h"

#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "bam/bam_aux.h"
#include "bam/sam.h"
#include "base/kstring.h"
#include "commands/commands.h"
#include "commands/record_check.h"
#include "index/faidx.h"
#include "io/file_identity.h"
#include "pileup/bam_cap_mapq.h"
#include "pileup/bam_prob_realn.h"

namespace {

constexpr const char *kWho = "bam_fillmd";
constexpr int kMinCapQ = 10;  // -C at or below this caps nothing

struct calmd_options {
    int flag = FILLMD_UPDATE_NM | FILLMD_UPDATE_MD;
    int baq_flag = 0;
    bool run_baq = false;
    int cap_q = 0;
    int max_nm = 0;
    bool sam_in = false, bam_out = false, uncompressed = false;
};

int usage() {
    std::fprintf(stderr, "\n");
    std::fprintf(stderr, "Usage:   alnkit fillmd [-eubrS] <aln.bam> <ref.fasta>\n\n");
    std::fprintf(stderr, "Options: -e       change identical bases to '='\n");
    std::fprintf(stderr, "         -u       uncompressed BAM output (for piping)\n");
    std::fprintf(stderr, "         -b       compressed BAM output\n");
    std::fprintf(stderr, "         -S       the input is SAM with header\n");
    std::fprintf(stderr, "         -A       modify the quality string\n");
    std::fprintf(stderr, "         -r       compute the BQ tag (without -A) or cap baseQ by BAQ (with -A)\n");
    std::fprintf(stderr, "         -E       extended BAQ for better sensitivity but lower specificity\n\n");
    return 1;
}

// False after the message for an unknown option.
bool parse_options(int argc, char *argv[], calmd_options &o) {
    int c;
    while ((c = getopt(argc, argv, "EqreuNhbSC:n:Ad")) >= 0) {
        switch (c) {
        case 'r': o.run_baq = true; break;
        case 'e': o.flag |= FILLMD_EQUAL; break;
        case 'd': o.flag |= FILLMD_DROP_TAGS; break;
        case 'q': o.flag |= FILLMD_COARSE_QUAL; break;
        case 'h': o.flag |= FILLMD_NO_EFFECT; break;
        case 'N': o.flag &= ~(FILLMD_UPDATE_NM | FILLMD_UPDATE_MD); break;
        case 'u': o.uncompressed = o.bam_out = true; break;
        case 'b': o.bam_out = true; break;
        case 'S': o.sam_in = true; break;
        case 'C': o.cap_q = std::atoi(optarg); break;
        case 'n': o.max_nm = std::atoi(optarg); break;
        case 'A': o.baq_flag |= BAQ_APPLY; break;
        case 'E': o.baq_flag |= BAQ_EXTEND; break;
        default:
            std::fprintf(stderr, "[bam_fillmd] unrecognized option '-%c'\n", c);
            return false;
        }
    }
    return true;
}

std::string output_mode(const calmd_options &o) {
    std::string mode = "w";
    mode += o.bam_out ? 'b' : 'h';
    if (o.uncompressed) mode += 'u';
    return mode;
}

// The reference of one chromosome. Every base is read through at(), which
// gives 0, as at the terminating NUL, anywhere outside the sequence.
struct ref_view {
    const char *s;
    int64_t len;
    char at(int64_t x) const { return x >= 0 && x < len ? s[x] : 0; }
};

bool is_match_op(uint32_t op) { return op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF; }

// A read base matches when it equals the reference base (N never does), or
// when it is '=' already.
bool base_matches(int read_base, char ref_base) {
    return (read_base == bam_nt16_table[static_cast<uint8_t>(ref_base)] && read_base != 15) || read_base == 0;
}

void set_base(uint8_t *seq, int32_t i, int code) {
    uint8_t &byte = seq[i >> 1];
    byte = (i & 1) ? static_cast<uint8_t>((byte & 0xf0) | code) : static_cast<uint8_t>((byte & 0x0f) | code << 4);
}

// The MD string and edit distance of one alignment, built operation by
// operation; an operation returns false where the reference ends, which
// ends the walk.
struct md_walker {
    bam1_t *b;
    const ref_view &ref;
    int flag;
    kstring_t *md;
    int64_t x;
    int32_t y = 0;
    int u = 0, nm = 0;

    bool match(uint32_t l) {
        uint8_t *seq = bam1_seq(b);
        for (uint32_t j = 0; j < l; ++j) {
            const char r = ref.at(x + j);
            if (!r) return false;
            const int32_t i = y + static_cast<int32_t>(j);
            if (base_matches(bam1_seqi(seq, i), r)) {
                ++u;
                if (flag & FILLMD_EQUAL) set_base(seq, i, 0);
            } else {
                kputw(u, md);
                kputc(r, md);
                u = 0;
                ++nm;
            }
        }
        x += l;
        y += static_cast<int32_t>(l);
        return true;
    }
    bool del(uint32_t l) {
        kputw(u, md);
        kputc('^', md);
        u = 0;
        for (uint32_t j = 0; j < l; ++j) {
            const char r = ref.at(x + j);
            if (!r) return false;
            kputc(r, md);
        }
        x += l;
        nm += static_cast<int>(l);
        return true;
    }
};

// Writes the MD string into md and returns the edit distance.
int walk_md(bam1_t *b, const ref_view &ref, int flag, kstring_t *md) {
    md->l = 0;
    md_walker w{b, ref, flag, md, b->core.pos};
    const uint32_t *cigar = bam1_cigar(b);
    bool more = true;
    for (uint32_t k = 0; k < b->core.n_cigar && more; ++k) {
        const uint32_t op = bam_cigar_op(cigar[k]), l = bam_cigar_oplen(cigar[k]);
        if (is_match_op(op)) {
            more = w.match(l);
        } else if (op == BAM_CDEL) {
            more = w.del(l);
        } else if (op == BAM_CINS) {
            w.y += static_cast<int32_t>(l);
            w.nm += static_cast<int>(l);
        } else if (op == BAM_CSOFT_CLIP) {
            w.y += static_cast<int32_t>(l);
        } else if (op == BAM_CREF_SKIP) {
            w.x += l;
        }
    }
    kputw(w.u, md);
    return w.nm;
}

// Every matching base becomes N with quality 0.
void mask_matches(bam1_t *b, const ref_view &ref) {
    const uint32_t *cigar = bam1_cigar(b);
    uint8_t *seq = bam1_seq(b), *qual = bam1_qual(b);
    int64_t x = b->core.pos;
    int32_t y = 0;
    for (uint32_t k = 0; k < b->core.n_cigar; ++k) {
        const uint32_t op = bam_cigar_op(cigar[k]), l = bam_cigar_oplen(cigar[k]);
        if (is_match_op(op)) {
            for (uint32_t j = 0; j < l; ++j) {
                const char r = ref.at(x + j);
                if (!r) return;
                const int32_t i = y + static_cast<int32_t>(j);
                if (base_matches(bam1_seqi(seq, i), r)) {
                    set_base(seq, i, 15);
                    qual[i] = 0;
                }
            }
            x += l;
            y += static_cast<int32_t>(l);
        } else if (op == BAM_CDEL || op == BAM_CREF_SKIP) {
            x += l;
        } else if (op == BAM_CINS || op == BAM_CSOFT_CLIP) {
            y += static_cast<int32_t>(l);
        }
    }
}

int append_nm(bam1_t *b, int nm) {
    const int32_t v = nm;
    return bam_aux_append(b, "NM", 'i', 4, reinterpret_cast<const uint8_t *>(&v));
}

int append_md(bam1_t *b, const kstring_t *md) {
    return bam_aux_append(b, "MD", 'Z', static_cast<int>(md->l) + 1, reinterpret_cast<const uint8_t *>(md->s));
}

// Letter case does not make two MD strings differ.
bool same_md(const char *old, const kstring_t *md) {
    if (std::strlen(old) != md->l) return false;
    for (size_t i = 0; i < md->l; ++i)
        if (std::toupper(static_cast<unsigned char>(old[i])) != std::toupper(static_cast<unsigned char>(md->s[i])))
            return false;
    return true;
}

// NM and MD as the flags ask: 1 when processing of the record ends here
// (an unmapped read keeps its tags), 0 to go on, -1 when it cannot grow.
int update_tags(bam1_t *b, int flag, int nm, const kstring_t *md) {
    const bool unmapped = b->core.flag & BAM_FUNMAP;
    if (flag & FILLMD_UPDATE_NM) {
        uint8_t *old = bam_aux_get(b, "NM");
        if (unmapped) return 1;
        if (!old) {
            if (append_nm(b, nm) < 0) return -1;
        } else if (bam_aux2i(old) != nm) {
            std::fprintf(stderr, "[bam_fillmd1] different NM for read '%s': %d -> %d\n", bam1_qname(b),
                         bam_aux2i(old), nm);
            bam_aux_del(b, old);
            if (append_nm(b, nm) < 0) return -1;
        }
    }
    if (flag & FILLMD_UPDATE_MD) {
        uint8_t *old = bam_aux_get(b, "MD");
        if (unmapped) return 1;
        if (!old) {
            if (append_md(b, md) < 0) return -1;
        } else {
            const char *old_md = bam_aux2Z(old) ? bam_aux2Z(old) : "";
            if (!same_md(old_md, md)) {
                std::fprintf(stderr, "[bam_fillmd1] different MD for read '%s': '%s' -> '%s'\n", bam1_qname(b),
                             old_md, md->s);
                bam_aux_del(b, old);
                if (append_md(b, md) < 0) return -1;
            }
        }
    }
    return 0;
}

void coarsen_qualities(bam1_t *b) {
    uint8_t *qual = bam1_qual(b);
    for (int32_t i = 0; i < b->core.l_qseq; ++i)
        if (qual[i] >= 3) qual[i] = static_cast<uint8_t>(qual[i] / 10 * 10 + 7);
}

// The walk reads one stored base per query position of the CIGAR.
bool sequence_fits_cigar(const bam1_t *b) {
    return b->core.n_cigar == 0 || bam_cigar2qlen(&b->core, bam1_cigar(b)) == b->core.l_qseq;
}

int fillmd1(bam1_t *b, const ref_view &ref, int flag, int max_nm, kstring_t *md) {
    if (!sequence_fits_cigar(b)) return 1;
    const int nm = walk_md(b, ref, flag, md);
    if (max_nm > 0 && nm >= max_nm) mask_matches(b, ref);
    const int r = update_tags(b, flag, nm, md);
    if (r != 0) return r < 0 ? -1 : 0;
    if (flag & FILLMD_DROP_TAGS) bam_aux_drop_other(b, bam_aux_get(b, "RG"));
    if (flag & FILLMD_COARSE_QUAL) coarsen_qualities(b);
    return 0;
}

// BAQ and the mapping-quality cap, then MD and NM. 0 or 1 as
// bam_fillmd1_core; -1 after a message.
int process_record(bam1_t *b, const ref_view &ref, const calmd_options &o, kstring_t *md) {
    const int len = static_cast<int>(ref.len);
    if (o.run_baq) bam_prob_realn_core(b, ref.s, len, o.baq_flag);
    if (o.cap_q > kMinCapQ) {
        // An unreliable read (-1) gets the lowest quality there is.
        int q = bam_cap_mapQ(b, ref.s, len, o.cap_q);
        if (q < 0) q = 0;
        if (static_cast<int>(b->core.qual) > q) b->core.qual = static_cast<uint32_t>(q);
    }
    const int r = fillmd1(b, ref, o.flag, o.max_nm, md);
    if (r < 0) std::fprintf(stderr, "[%s] out of memory.\n", kWho);
    return r;
}

struct free_deleter {
    void operator()(char *p) const { std::free(p); }
};

// The record loop. 0, or -1 after a message.
int fillmd_stream(samfile_t *in, samfile_t *out, const faidx_t *fai, const calmd_options &o) {
    bam1Ptr b(bam_init1());
    if (!b) return -1;
    KString md;
    std::unique_ptr<char, free_deleter> ref;
    int ref_len = 0;
    int32_t tid = -2;
    long long misfits = 0;
    int r;
    while ((r = samread_checked(in, b.get(), kWho)) >= 0) {
        if (b->core.tid >= 0) {
            if (b->core.tid != tid) {
                tid = b->core.tid;
                const char *name = in->header->target_name[tid];
                ref.reset(faidx_fetch_seq(fai, name, 0, INT32_MAX, &ref_len));
                if (!ref) std::fprintf(stderr, "[bam_fillmd] fail to find sequence '%s' in the reference.\n", name);
            }
            if (ref) {
                const int p = process_record(b.get(), ref_view{ref.get(), ref_len}, o, md.get());
                if (p < 0) return -1;
                misfits += p;
            }
        }
        if (samwrite_checked(out, b.get(), kWho) < 0) return -1;
    }
    if (misfits > 0)
        std::fprintf(stderr,
                     "[bam_fillmd] %lld reads have a sequence whose length differs from their CIGAR; their tags are "
                     "left as they were.\n",
                     misfits);
    return r < -1 ? -1 : 0;
}

}  // namespace

int bam_fillmd1_core(bam1_t *b, const char *ref, int ref_len, int flag, int max_nm) {
    KString md;
    return fillmd1(b, ref_view{ref, ref_len < 0 ? 0 : ref_len}, flag, max_nm, md.get());
}

int bam_fillmd1(bam1_t *b, const char *ref, int ref_len, int flag) {
    return bam_fillmd1_core(b, ref, ref_len, flag, 0);
}

int bam_fillmd(int argc, char *argv[]) {
    // A reader that has gone away makes the next write fail, which is
    // reported, instead of ending the process silently.
    std::signal(SIGPIPE, SIG_IGN);
    calmd_options o;
    if (!parse_options(argc, argv, o)) return 1;
    if (optind + 2 > argc) return usage();
    const char *fn_in = argv[optind], *fn_ref = argv[optind + 1];
    const std::string fn_fai = std::string(fn_ref) + ".fai";
    if (output_is_an_input("-", {fn_in, fn_ref, fn_fai.c_str()})) {
        std::fprintf(stderr, "[bam_fillmd] the standard output is one of the input files; it is left untouched.\n");
        return 1;
    }

    samfile_ptr in(samopen(fn_in, o.sam_in ? "r" : "rb", nullptr));
    if (!in) {
        std::fprintf(stderr, "[bam_fillmd] fail to open '%s' for reading.\n", fn_in);
        return 1;
    }
    if (o.sam_in && (!in->header || in->header->n_targets == 0)) {
        std::fprintf(stderr, "[bam_fillmd] input SAM does not have header. Abort!\n");
        return 1;
    }
    if (!in->header) {
        std::fprintf(stderr, "[bam_fillmd] fail to read the header of '%s'.\n", fn_in);
        return 1;
    }
    faidx_ptr fai(fai_load(fn_ref));
    if (!fai) {
        std::fprintf(stderr, "[bam_fillmd] fail to load the FASTA index of '%s'.\n", fn_ref);
        return 1;
    }
    samfile_t *out = samopen("-", output_mode(o).c_str(), in->header);
    if (!out) {
        std::fprintf(stderr, "[bam_fillmd] fail to write to the standard output.\n");
        return 1;
    }

    if (fillmd_stream(in.get(), out, fai.get(), o) != 0) {
        samabandon(out);
        return 1;
    }
    if (samclose(out) != 0) {
        std::fprintf(stderr, "[bam_fillmd] fail to write to the standard output.\n");
        return 1;
    }
    return 0;
}
