// depad: a padded alignment, whose reference holds gap characters where
// some read has an insertion, rewritten against the unpadded reference.
// Each chromosome's padded reference comes from its embedded reference
// record (a record at position 0 named after the chromosome) or from the
// FASTA file of -T.
#include "commands/depad.h"

#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "index/sam_faipath.h"
#include "io/file_identity.h"

namespace {

// Both gap spellings count alike; load_unpadded_ref turns them into code 0 and get_unpadded_len
// leaves them out of the count.
constexpr bool is_gap(int c) { return c == '*' || c == '-'; }

// A base of a read's sequence written as "=" has code 0, the code of a
// gap; it is still a base of the read.
constexpr char kReadBaseEq = 15;

// For memory that comes from malloc, such as the sequence faidx_fetch_seq returns, where delete
// would be the wrong release.
struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
using CharPtr = std::unique_ptr<char, FreeDeleter>;

// The whole of one FASTA sequence, named without region syntax so that
// names holding ':' are found.
CharPtr fetch_whole(faidx_t *fai, const char *name, int *len) {
    *len = 0;
    // The end is inclusive and is clipped to the sequence, so a huge value asks for all of it; one
    // more than this value still fits in an int. Callers compare len with the length they expect.
    return CharPtr(faidx_fetch_seq(fai, name, 0, INT32_MAX - 1, len));
}

// The current padded reference and its map to unpadded coordinates: entry
// i is the number of bases before padded position i, one entry more than
// the reference has so that its end maps too.
struct PaddedRef {
    // Base codes with 0 at the gaps. Zeros are ordinary content here, so the text must be read by
    // its length, never as a C string.
    KString seq;
    // Valid only after update_posmap has run on the present seq.
    std::vector<int> posmap;
    // -1 until a reference is in place. unpad_read rejects negative tids before comparing, so no
    // read can match this start value.
    int tid = -1;

    int len() const { return static_cast<int>(seq.ks.l); }
    int ref(int i) const { return static_cast<unsigned char>(seq.ks.s[i]); }

    // For the padded reference A C * * G the map is 0 1 2 2 2 3: both gaps map to the base after
    // them, G at 2, and the last entry is the unpadded length 3. A read that starts in a gap
    // column therefore gets the position of the next base.
    void update_posmap() {
        posmap.resize(seq.ks.l + 1);
        int k = 0;
        for (size_t i = 0; i < seq.ks.l; ++i) {
            posmap[i] = k;
            if (seq.ks.s[i]) ++k;
        }
        posmap[seq.ks.l] = k;
    }
};

// The record loop's state and its one way to fail.
struct Unpadder {
    Unpadder(samfile_t *in_, faidx_t *fai_) : in(in_), fai(fai_) {}

    // Used for its header alone, whose target lengths are the padded ones.
    samfile_t *in;
    // Null without -T; then only embedded references can supply cur.
    faidx_t *fai;
    PaddedRef cur;
    KString cols;       // the read's columns
    KString fasta_ref;  // an embedded reference as the FASTA has it
    // The new CIGAR under construction, kept between reads to reuse its memory. It is separate
    // from the record because replace_cigar may move the record's data.
    std::vector<uint32_t> cigar;
    // Parallel to cigar: true for an operation that remove_redundant_pads has made superfluous.
    std::vector<bool> dropped;

    const char *ref_name(int tid) const { return in->header->target_name[tid]; }
    // The padded length. fix_header corrects a copy, so this header still matches the sequences
    // that are checked against it.
    int ref_len(int tid) const { return static_cast<int>(in->header->target_len[tid]); }

    // Makes the FASTA sequence of tid current. The argument what is a printf format with one %s
    // for the name. On failure seq may be partly overwritten while posmap and tid are still the
    // old ones, so the caller must end the run, as every caller here does.
    bool load(int tid, const char *what) {
        if (load_unpadded_ref(fai, ref_name(tid), ref_len(tid), cur.seq.get()) != 0) {
            std::fprintf(stderr, what, ref_name(tid));
            return false;
        }
        cur.update_posmap();
        cur.tid = tid;
        return true;
    }

    int embedded_reference(bam1_t *b);
    int unpad_read(bam1_t *b);
    int map_mate(bam1_t *b);
    void classify(const bam1_t *b);
    void remove_redundant_pads();
};

// The tid test comes before the name lookup because tid indexes target_name.
bool is_embedded_reference(const bam_header_t *h, const bam1_t *b) {
    const bam1_core_t &c = b->core;
    return c.pos == 0 && c.tid >= 0 && std::strcmp(bam1_qname(b), h->target_name[c.tid]) == 0;
}

// Only for messages: code 0, which in a padded reference is a gap, prints as '-'.
char base_letter(int code) { return code ? bam_nt16_rev_table[code & 15] : '-'; }

// Takes the record's own columns as the new padded reference, with its D columns as the gaps, then
// rewrites the record as one run of matches. For example 2M2D1M becomes 3M, since the deleted
// columns do not exist in unpadded coordinates. The position stays 0.
int Unpadder::embedded_reference(bam1_t *b) {
    const int tid = b->core.tid;
    if (!unpad_seq(b, cur.seq.get())) return -1;
    // Every later lookup and position check relies on seq having exactly the padded length of the
    // header.
    if (static_cast<long>(cur.seq.ks.l) != ref_len(tid)) {
        std::fprintf(stderr, "[depad] ERROR: (Padded) length of '%s' is %d in BAM header, but %ld in embedded reference\n",
                     ref_name(tid), ref_len(tid), static_cast<long>(cur.seq.ks.l));
        return -1;
    }
    // With a FASTA both sources must agree column by column, gaps included. map_mate depends on
    // this: it may replace an embedded reference by the FASTA's version in the middle of a
    // chromosome.
    if (fai) {
        if (load_unpadded_ref(fai, ref_name(tid), ref_len(tid), fasta_ref.get()) != 0) {
            std::fprintf(stderr, "[depad] ERROR: Failed to load embedded reference '%s' from FASTA\n", ref_name(tid));
            return -1;
        }
        for (size_t i = 0; i < cur.seq.ks.l; ++i) {
            const int e = static_cast<unsigned char>(cur.seq.ks.s[i]);
            const int f = static_cast<unsigned char>(fasta_ref.ks.s[i]);
            if (e == f) continue;
            std::fprintf(stderr, "[depad] ERROR: Embedded sequence and reference FASTA don't match for %s base %i, '%c' vs '%c'\n",
                         ref_name(tid), static_cast<int>(i + 1), base_letter(e), base_letter(f));
            return -1;
        }
    }
    // Built from the stored sequence length and not from the column count, which includes the
    // gaps.
    const uint32_t m = bam_cigar_gen(static_cast<uint32_t>(b->core.l_qseq), BAM_CMATCH);
    if (!replace_cigar(b, 1, &m)) {
        std::fprintf(stderr, "[depad] ERROR: out of memory for read '%s'\n", bam1_qname(b));
        return -1;
    }
    // The map and tid are set last, once the sequence has passed its checks; from here on reads on
    // this chromosome use it without a load.
    cur.update_posmap();
    cur.tid = tid;
    return 0;
}

// The column classes of the read against the padded reference, run-length
// encoded, after the read's leading clips.
void Unpadder::classify(const bam1_t *b) {
    const int pos = b->core.pos;
    const auto *c = reinterpret_cast<const unsigned char *>(cols.ks.s);
    // No operation has this value, so the first column starts a run, and the zero length keeps an
    // empty run from being written.
    int run_op = -1;
    uint32_t run_len = 0;
    // Extends the current run, or writes it out and starts a new one.
    auto push = [&](int op) {
        if (op == run_op) {
            ++run_len;
            return;
        }
        if (run_len) cigar.push_back(bam_cigar_gen(run_len, static_cast<uint32_t>(run_op)));
        run_op = op;
        run_len = 1;
    };
    for (size_t k = 0; k < cols.ks.l; ++k) {
        const bool read_base = c[k] != 0, ref_base = cur.ref(pos + static_cast<int>(k)) != 0;
        // A base over a base is M, a base over a gap I, a gap over a base D, and a gap over a gap
        // P.
        const int op = read_base ? (ref_base ? BAM_CMATCH : BAM_CINS) : (ref_base ? BAM_CDEL : BAM_CPAD);
        // A read that begins inside an insertion gets a leading pad for the gap columns before it,
        // so that its place within the insertion is kept. With position 7, gaps at 5 and 6 and a
        // base at 4, the count stops at 2 and 2P precedes the I.
        if (k == 0 && op == BAM_CINS) {
            int gaps = 0;
            while (gaps + 1 < pos && cur.ref(pos - gaps - 1) == 0) ++gaps;
            if (gaps) cigar.push_back(bam_cigar_gen(static_cast<uint32_t>(gaps), BAM_CPAD));
        }
        push(op);
    }
    // The last run has no following column to write it out.
    if (run_len) cigar.push_back(bam_cigar_gen(run_len, static_cast<uint32_t>(run_op)));
}

// A pad between two M or D operations says nothing in unpadded
// coordinates: it goes, and equal neighbours become one operation.
void Unpadder::remove_redundant_pads() {
    dropped.assign(cigar.size(), false);
    auto m_or_d = [](uint32_t op) { return op == BAM_CMATCH || op == BAM_CDEL; };
    for (size_t i = 2; i < cigar.size(); ++i) {
        const uint32_t before = bam_cigar_op(cigar[i - 2]), after = bam_cigar_op(cigar[i]);
        if (bam_cigar_op(cigar[i - 1]) != BAM_CPAD || !m_or_d(before) || !m_or_d(after)) continue;
        dropped[i - 1] = true;
        if (before == after) {
            // The sum goes into the right-hand operation because the next step reads it as its
            // left neighbour.
            cigar[i] = bam_cigar_gen(bam_cigar_oplen(cigar[i]) + bam_cigar_oplen(cigar[i - 2]), after);
            dropped[i - 2] = true;
        }
    }
    // Compacts in place; n never passes i, so no entry is overwritten before it is read.
    size_t n = 0;
    for (size_t i = 0; i < cigar.size(); ++i)
        if (!dropped[i]) cigar[n++] = cigar[i];
    cigar.resize(n);
}

// Moves one read to unpadded coordinates: makes its reference current, lays the read out in
// columns, derives a new CIGAR from them, then maps the position, the bin and the mate. The caller
// passes only records with at least one CIGAR operation, so old[0] exists.
int Unpadder::unpad_read(bam1_t *b) {
    bam1_core_t &c = b->core;
    if (c.tid < 0) {
        std::fprintf(stderr, "[depad] ERROR: Read '%s' has CIGAR but no RNAME\n", bam1_qname(b));
        return -1;
    }
    // Only one reference is held at a time. Without a FASTA, the reads of a chromosome must
    // therefore follow its embedded reference before another one takes its place.
    if (c.tid != cur.tid) {
        if (!fai) {
            std::fprintf(stderr, "[depad] ERROR: Missing %s embedded reference sequence (and no FASTA file)\n",
                         ref_name(c.tid));
            return -1;
        }
        if (!load(c.tid, "[depad] ERROR: Failed to load '%s' from reference FASTA\n")) return -1;
    }
    if (!unpad_seq(b, cols.get())) return -1;
    // Guards the lookups in classify and posmap. The sum is taken in 64 bits so that it cannot
    // overflow, and a position equal to the length is allowed for a read without columns, as
    // posmap has an entry for the end.
    if (c.pos < 0 || static_cast<int64_t>(c.pos) + static_cast<int64_t>(cols.ks.l) > cur.len()) {
        std::fprintf(stderr, "[depad] ERROR: Read '%s' lies outside its padded reference '%s'\n", bam1_qname(b),
                     ref_name(c.tid));
        return -1;
    }

    // Points into the record and is stale once replace_cigar has run.
    const uint32_t *old = bam1_cigar(b);
    const int n_old = c.n_cigar;
    cigar.clear();
    // Clips cover no reference column, so unpad_seq leaves no trace of them and they are copied
    // from the old CIGAR around the classified part.
    if (bam_cigar_op(old[0]) == BAM_CSOFT_CLIP) {
        cigar.push_back(old[0]);
    } else if (bam_cigar_op(old[0]) == BAM_CHARD_CLIP) {
        cigar.push_back(old[0]);
        // In a CIGAR of two operations the neighbour of the H is the other end of the read, which
        // the trailing branch copies: 5H3S takes its S there.
        if (n_old > 2 && bam_cigar_op(old[1]) == BAM_CSOFT_CLIP) cigar.push_back(old[1]);
    }
    classify(b);
    if (n_old > 1 && bam_cigar_op(old[n_old - 1]) == BAM_CSOFT_CLIP) {
        cigar.push_back(old[n_old - 1]);
    } else if (n_old > 1 && bam_cigar_op(old[n_old - 1]) == BAM_CHARD_CLIP) {
        if (n_old > 2 && bam_cigar_op(old[n_old - 2]) == BAM_CSOFT_CLIP) cigar.push_back(old[n_old - 2]);
        cigar.push_back(old[n_old - 1]);
    }
    // Runs after the clips are in place. A pad beside a clip is not between two M or D operations
    // and is kept.
    remove_redundant_pads();
    // The operation count of a BAM record is a 16-bit field. Splitting matches into M, I, D and P
    // runs can make the new CIGAR longer than the old one.
    if (cigar.size() > 0xffff) {
        std::fprintf(stderr, "[depad] ERROR: Read '%s' needs more CIGAR operations than a record holds\n",
                     bam1_qname(b));
        return -1;
    }
    if (!replace_cigar(b, static_cast<int>(cigar.size()), cigar.data())) {
        std::fprintf(stderr, "[depad] ERROR: out of memory for read '%s'\n", bam1_qname(b));
        return -1;
    }
    // Must follow classify, which needs the padded position, and precede the bin, which is
    // computed from the new position and the new CIGAR.
    c.pos = cur.posmap[c.pos];
    // The bin follows the new extent, so that an index built on the output
    // finds the record.
    c.bin = static_cast<uint32_t>(bam_reg2bin(static_cast<uint32_t>(c.pos), bam_calend(&c, bam1_cigar(b))));
    return map_mate(b);
}

// Maps the mate position through the mate's reference. When that is another chromosome, it is
// loaded into cur for the lookup and the read's own is loaded back, so that cur again belongs to
// c.tid when the next record arrives.
int Unpadder::map_mate(bam1_t *b) {
    bam1_core_t &c = b->core;
    // A mate with only one of the two fields set has no usable place, so both are cleared.
    if (c.mtid < 0 || c.mpos < 0) {
        c.mtid = c.mpos = -1;
        return 0;
    }
    if (c.mtid != c.tid) {
        if (!fai) {
            std::fprintf(stderr, "[depad] ERROR: Needed reference %s sequence for mate (and no FASTA file)\n",
                         ref_name(c.mtid));
            return -1;
        }
        if (!load(c.mtid, "[depad] ERROR: Failed to load '%s' from reference FASTA\n")) return -1;
    }
    // A position equal to the length passes because posmap has one entry more than the reference
    // has columns.
    if (c.mpos > cur.len()) {
        std::fprintf(stderr, "[depad] ERROR: Mate of read '%s' lies outside its padded reference '%s'\n",
                     bam1_qname(b), ref_name(c.mtid));
        return -1;
    }
    c.mpos = cur.posmap[c.mpos];
    if (c.mtid != c.tid && !load(c.tid, "[depad] ERROR: Failed to load '%s' from reference FASTA\n")) return -1;
    return 0;
}

// Has to be asked before the output is opened, since opening a file for writing empties it.
bool output_is_input(const char *fn_out, const char *fn_in) {
    if (!same_file(file_identity_of_name(fn_out, STDOUT_FILENO), file_identity_of_name(fn_in, STDIN_FILENO)))
        return false;
    std::fprintf(stderr, "[depad] refusing to write over the input file \"%s\".\n", fn_in);
    return true;
}

int usage(bool long_help) {
    std::fprintf(stderr, "\n");
    std::fprintf(stderr, "Usage:   alnkit depad <in.bam>\n\n");
    std::fprintf(stderr, "Options: -s       output is SAM (default is BAM)\n");
    std::fprintf(stderr, "         -S       input is SAM (default is BAM)\n");
    std::fprintf(stderr, "         -u       uncompressed BAM output (can't use with -s)\n");
    std::fprintf(stderr, "         -1       fast compression BAM output (can't use with -s)\n");
    std::fprintf(stderr, "         -T FILE  reference sequence file [null]\n");
    std::fprintf(stderr, "         -o FILE  output file name [stdout]\n");
    std::fprintf(stderr, "         -?       longer help\n");
    std::fprintf(stderr, "\n");
    if (long_help)
        std::fprintf(stderr, "Notes:\n\n"
                             "  1. Requires embedded reference sequences (before the reads for that reference),\n"
                             "     with the future aim to also support a FASTA padded reference sequence file.\n\n"
                             "  2. The input padded alignment read's CIGAR strings must not use P or I operators.\n\n");
    return 1;
}

}  // namespace

// The sequence, qualities and tags lie directly behind the CIGAR and move by 4 bytes for each
// operation gained or lost: from 3 operations to 5 they shift by 8. The new operations must not
// point into the record, whose data may be moved or overwritten before they are copied.
bool replace_cigar(bam1_t *b, int n, const uint32_t *cigar) {
    const int n_old = b->core.n_cigar;
    uint8_t *tail = reinterpret_cast<uint8_t *>(bam1_cigar(b) + n_old);
    const int64_t tail_len = b->data + b->data_len - tail;
    const int64_t new_len = static_cast<int64_t>(b->data_len) + 4 * static_cast<int64_t>(n - n_old);
    if (n > n_old) {
        const ptrdiff_t cigar_off = reinterpret_cast<uint8_t *>(bam1_cigar(b)) - b->data;
        if (!bam_grow_data(b, new_len)) return false;
        // Growing may have moved the data, so the tail is found again from its offset.
        tail = b->data + cigar_off + 4 * n_old;
    }
    // The old and new places of the tail can overlap, which memcpy does not allow. The move has to
    // precede the copy of a longer CIGAR, which would overwrite the start of the tail.
    std::memmove(tail + 4 * (n - n_old), tail, static_cast<size_t>(tail_len));
    std::memcpy(bam1_cigar(b), cigar, 4 * static_cast<size_t>(n));
    b->core.n_cigar = static_cast<uint32_t>(n);
    b->data_len = static_cast<int>(new_len);
    return true;
}

// j walks the stored sequence: M, = and X use up its bases, a soft clip skips them without a
// column, and D adds a column without using a base. For 2S3M1D2M on ACGTACG the columns are G T A,
// a gap, C G.
bool unpad_seq(const bam1_t *b, kstring_t *s) {
    const bam1_core_t &c = b->core;
    const uint32_t *cigar = bam1_cigar(b);
    const uint8_t *seq = bam1_seq(b);
    // Resets the length but keeps the buffer, so one string can serve all reads.
    s->l = 0;
    int j = 0;
    for (uint32_t k = 0; k < c.n_cigar; ++k) {
        const uint32_t op = bam_cigar_op(cigar[k]), len = bam_cigar_oplen(cigar[k]);
        if (op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF) {
            for (uint32_t i = 0; i < len; ++i, ++j) {
                // A read stored without its sequence still has bases.
                const int code = j < c.l_qseq ? bam1_seqi(seq, j) : 15;
                kputc(code ? code : kReadBaseEq, s);
            }
        } else if (op == BAM_CDEL) {
            for (uint32_t i = 0; i < len; ++i) kputc(0, s);
        } else if (op == BAM_CSOFT_CLIP) {
            j += static_cast<int>(len);
        } else if (op != BAM_CHARD_CLIP) {
            // Skipping the operation would shift every base after it.
            std::fprintf(stderr, "[depad] ERROR: Didn't expect CIGAR op %c in read %s\n",
                         op < 10 ? BAM_CIGAR_STR[op] : '?', bam1_qname(b));
            return false;
        }
    }
    return true;
}

// The expected length is the header's padded length. A mismatch means that the FASTA is not the
// padded reference of this alignment, and its columns could not be trusted to line up.
int load_unpadded_ref(faidx_t *fai, const char *ref_name, int ref_len, kstring_t *seq) {
    int len = 0;
    CharPtr fa = fetch_whole(fai, ref_name, &len);
    if (!fa || len != ref_len) {
        std::fprintf(stderr, "[depad] ERROR: FASTA sequence %s length %i, expected %i\n", ref_name, fa ? len : 0,
                     ref_len);
        return -1;
    }
    seq->l = 0;
    for (int i = 0; i < len; ++i) {
        const int c = static_cast<unsigned char>(fa.get()[i]);
        if (is_gap(c)) {
            kputc(0, seq);
            continue;
        }
        const int code = bam_nt16_table[c];
        // Code 0 marks a gap in seq, so a character that maps to it and is not a gap would
        // silently lose a column of bases.
        if (code == 0) {
            std::fprintf(stderr, "[depad] ERROR: Invalid character %c (ASCII %i) in FASTA sequence %s\n", c, c,
                         ref_name);
            return -1;
        }
        kputc(code, seq);
    }
    return 0;
}

// Applies the same length and character checks as load_unpadded_ref but keeps only the count, so A
// C * * G with padded_len 5 gives 3.
int get_unpadded_len(faidx_t *fai, const char *ref_name, int padded_len) {
    int len = 0;
    CharPtr fa = fetch_whole(fai, ref_name, &len);
    if (!fa || len != padded_len) {
        std::fprintf(stderr, "[depad] ERROR: FASTA sequence '%s' length %i, expected %i\n", ref_name, fa ? len : 0,
                     padded_len);
        return -1;
    }
    int bases = 0;
    for (int i = 0; i < len; ++i) {
        const int c = static_cast<unsigned char>(fa.get()[i]);
        if (is_gap(c)) continue;
        if (bam_nt16_table[c] == 0) {
            std::fprintf(stderr, "[depad] ERROR: Invalid character %c (ASCII %i) in FASTA sequence '%s'\n", c, c,
                         ref_name);
            return -1;
        }
        ++bases;
    }
    return bases;
}

// Leaves old untouched, because the Unpadder still needs its padded lengths. The caller owns the
// result; null means out of memory.
bam_header_t *fix_header(const bam_header_t *old, faidx_t *fai) {
    bam_header_t *h = bam_header_dup(old);
    if (!h) return nullptr;
    for (int i = 0; i < h->n_targets; ++i) {
        const int len = get_unpadded_len(fai, h->target_name[i], static_cast<int>(h->target_len[i]));
        // A failure here does not stop the run: the reference keeps its padded length. A record
        // with a CIGAR on it ends the run later, when the Unpadder meets the same mismatch.
        if (len < 0)
            std::fprintf(stderr, "[depad] ERROR getting unpadded length of '%s', padded length %i\n",
                         h->target_name[i], static_cast<int>(h->target_len[i]));
        else
            h->target_len[i] = static_cast<uint32_t>(len);
    }
    // The binary reference list carries the corrected lengths; the @SQ lines
    // of the text would contradict it. Lines that are not header lines go.
    std::string text;
    const char *p = h->text, *end = h->text + h->l_text;
    // Copies the kept lines one by one. A last line without a newline is handled too and gains
    // one.
    while (p < end) {
        const char *nl = static_cast<const char *>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        const char *line_end = nl ? nl : end;
        const std::string_view line(p, static_cast<size_t>(line_end - p));
        if (!line.empty() && line[0] == '@' && !line.starts_with("@SQ\t")) {
            text.append(line);
            text.push_back('\n');
        }
        p = nl ? nl + 1 : end;
    }
    // The header's text is released with free, so it has to come from malloc. The old text is
    // freed only after this succeeds, which leaves h whole for bam_header_destroy on failure.
    auto *t = static_cast<char *>(std::malloc(text.size() + 1));
    if (!t) {
        bam_header_destroy(h);
        return nullptr;
    }
    std::memcpy(t, text.data(), text.size());
    t[text.size()] = '\0';
    std::free(h->text);
    h->text = t;
    h->l_text = static_cast<uint32_t>(text.size());
    return h;
}

// Embedded references and reads take separate paths but are written in input order, and the
// Unpadder carries the current reference from one record to the next. The first bad record ends
// the run.
int bam_pad2unpad(samfile_t *in, samfile_t *out, faidx_t *fai) {
    Unpadder u(in, fai);
    bam1Ptr b(bam_init1());
    int r;
    while ((r = samread(in, b.get())) >= 0) {
        bam1_core_t &c = b->core;
        // Comes first because the code below uses the record's fields as indexes into the header
        // and its data.
        if (!bam_validate1(in->header, b.get())) {
            std::fprintf(stderr, "[depad] ERROR: invalid record %s.\n", bam1_qname(b.get()));
            return -1;
        }
        // Without a CIGAR there are no columns to convert, and the record is written as it was
        // read.
        if (c.n_cigar > 0) {
            const int ret = is_embedded_reference(in->header, b.get()) ? u.embedded_reference(b.get())
                                                                        : u.unpad_read(b.get());
            if (ret != 0) return ret;
        }
        if (samwrite(out, b.get()) < 0) {
            std::fprintf(stderr, "[depad] failed to write a record.\n");
            return 1;
        }
    }
    // -1 is the normal end of the input; anything lower is a read error.
    if (r < -1) {
        std::fprintf(stderr, "[depad] truncated file.\n");
        return 1;
    }
    return 0;
}

int main_pad2unpad(int argc, char *argv[]) {
    bool is_long_help = false, sam_in = false, sam_out = false;
    // The character appended to the open mode, '0' for -u and '1' for -1. The value 0 means
    // neither was given and is not the same as '0'.
    char level = 0;
    const char *fn_out = "-", *fn_ref = nullptr;
    int opt;
    while ((opt = getopt(argc, argv, "Sso:u1T:?")) >= 0) {
        switch (opt) {
        case 'S': sam_in = true; break;
        case 's': sam_out = true; break;
        case 'u': level = '0'; break;
        case '1': level = '1'; break;
        case 'o': fn_out = optarg; break;
        case 'T': fn_ref = optarg; break;
        // Only selects the longer usage text, which is printed when no input file is named.
        default: is_long_help = true; break;
        }
    }
    if (argc == optind) return usage(is_long_help);
    if (sam_out && level) {
        std::fprintf(stderr, "[depad] -u and -1 set the BAM compression; they cannot be used with -s.\n");
        return 1;
    }
    const char *fn_in = argv[optind];

    faidx_ptr fai;
    CharPtr fn_list;
    if (fn_ref) {
        fai.reset(fai_load(fn_ref));
        if (!fai) {
            std::fprintf(stderr, "[depad] failed to load the FASTA index of \"%s\".\n", fn_ref);
            return 1;
        }
        // The reference list made from the FASTA index, handed to samopen along with the input
        // name.
        fn_list.reset(samfaipath(fn_ref));
        if (!fn_list) return 1;
    }
    if (output_is_input(fn_out, fn_in)) return 1;

    samfile_ptr in(samopen(fn_in, sam_in ? "r" : "rb", fn_list.get()));
    if (!in) {
        std::fprintf(stderr, "[depad] failed to open \"%s\" for reading.\n", fn_in);
        return 1;
    }
    if (!in->header) {
        std::fprintf(stderr, "[depad] failed to read the header from \"%s\".\n", fn_in);
        return 1;
    }
    if (in->header->l_text == 0)
        std::fprintf(stderr, "[depad] Warning - failed to read any header text from \"%s\".\n", fn_in);

    bamHeaderPtr fixed;
    if (fai) {
        // A separate corrected header for the output. in->header must keep the padded lengths
        // while records are converted.
        fixed.reset(fix_header(in->header, fai.get()));
        if (!fixed) return 1;
    } else {
        std::fprintf(stderr, "[depad] Warning - reference lengths will not be corrected without FASTA reference\n");
    }
    std::string mode = sam_out ? "wh" : "wbh";
    if (level) mode.push_back(level);
    samfile_t *out = samopen(fn_out, mode.c_str(), fixed ? fixed.get() : in->header);
    if (!out) {
        std::fprintf(stderr, "[depad] failed to open \"%s\" for writing.\n", std::strcmp(fn_out, "-") ? fn_out : "standard output");
        return 1;
    }

    const int r = bam_pad2unpad(in.get(), out, fai.get());
    // Buffered output may fail only now, so a failed close turns success into 1; a negative result
    // from the conversion is kept.
    if (samclose(out) < 0) {
        std::fprintf(stderr, "[depad] failed to write \"%s\".\n", std::strcmp(fn_out, "-") ? fn_out : "standard output");
        return r < 0 ? r : 1;
    }
    return r;
}
