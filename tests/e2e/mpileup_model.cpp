/*
 * Makes random but repeatable pileup inputs from a seed and works out, separately from the program
 * under test, the text its pileup should print. The generators build a genome and sorted reads,
 * and the writers store and index them through the program's own commands, throwing if a step
 * fails. For the expected text, reads pass the filter, are spread along their CIGAR into a map of
 * columns keyed by reference and position, and the map is then printed in order. The columns point
 * into the caller's records, which must outlive the call.
 */
#include "e2e/mpileup_model.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <tuple>

#include "bam/bam_aux.h"
#include "support/run.h"

namespace mpileup_test {

// The LN values are the header lengths, not the lengths of the stored sequences. The extra text
// goes in unchanged after the @SQ lines, so it must consist of whole lines with their own
// newlines.
std::string Genome::header_text(const std::string &extra) const {
    std::string h = "@HD\tVN:1.4\tSO:coordinate\n";
    for (const RefSeq &r : refs) h += "@SQ\tSN:" + r.name + "\tLN:" + std::to_string(r.len) + "\n";
    return h + extra;
}

Genome make_genome(unsigned seed) {
    // The standard fixes the output of mt19937 but not that of its distributions, so taking
    // remainders gives the same genome with any standard library.
    std::mt19937 rng(seed);
    Genome g;
    g.refs = {{"chr1", 300}, {"chr2", 200}};
    for (const auto &[name, len, fasta_len] : {std::tuple{"chr1", 300, 280}, std::tuple{"chr2", 200, 200}}) {
        (void)name, (void)len;
        std::string s;
        for (int i = 0; i < fasta_len; ++i) {
            const unsigned r = rng() % 100;
            char c = "ACGT"[rng() % 4];
            // N is decided first and is never lowercased, so the soft-masked stretch can still
            // hold capital Ns.
            if (r < 3) c = 'N';
            else if (i >= 100 && i < 130) c = static_cast<char>(c + 32);  // soft-masked stretch
            s += c;
        }
        g.seqs.push_back(s);
    }
    return g;
}

std::string write_fasta(const std::string &path, const Genome &g) {
    std::string fa;
    for (size_t i = 0; i < g.refs.size(); ++i) {
        fa += ">" + g.refs[i].name + "\n";
        // Lines of equal length are what a FASTA index needs; only the last of a sequence may be
        // shorter. 280 bases make four lines of 60 and one of 40.
        for (size_t p = 0; p < g.seqs[i].size(); p += 60) fa += g.seqs[i].substr(p, 60) + "\n";
    }
    write_file(path, fa);
    if (run_alnkit({"faidx", path}).status != 0) throw std::runtime_error("faidx failed on " + path);
    return path;
}

namespace {

struct Op {
    char op;
    int len;
};

// One read in twenty each gets a leading deletion, a trailing deletion or a trailing insertion.
// Between them stand one to three aligned blocks, so a read always has some aligned base.
std::vector<Op> random_cigar(std::mt19937 &rng) {
    std::vector<Op> ops;
    const unsigned shape = rng() % 20;
    if (shape == 0) ops.push_back({'D', 1 + static_cast<int>(rng() % 3)});  // a read starting with a deletion
    // Put in front of what is already there, so a clip stays outermost even when the read starts
    // with a deletion.
    if (rng() % 5 == 0) ops.insert(ops.begin(), {rng() % 2 ? 'S' : 'H', 1 + static_cast<int>(rng() % 6)});
    const int blocks = 1 + static_cast<int>(rng() % 3);
    for (int k = 0; k < blocks; ++k) {
        const char aligned = "MMMM=X"[rng() % 6];
        ops.push_back({aligned, 1 + static_cast<int>(rng() % 15)});
        // No gap follows the last block; an indel at the end comes only from the shape cases
        // below.
        if (k + 1 == blocks) break;
        const unsigned gap = rng() % 4;
        // The fourth value adds nothing, which leaves two aligned blocks side by side, such as
        // 5M3M or 5M3=.
        if (gap == 0) ops.push_back({'I', 1 + static_cast<int>(rng() % 3)});
        else if (gap == 1) ops.push_back({'D', 1 + static_cast<int>(rng() % 3)});
        else if (gap == 2) ops.push_back({'N', 5 + static_cast<int>(rng() % 20)});
    }
    if (shape == 1) ops.push_back({'D', 1 + static_cast<int>(rng() % 3)});  // ... or ending with one
    else if (shape == 2) ops.push_back({'I', 1 + static_cast<int>(rng() % 3)});
    else if (rng() % 5 == 0) ops.push_back({rng() % 2 ? 'S' : 'H', 1 + static_cast<int>(rng() % 6)});
    return ops;
}

std::string cigar_text(const std::vector<Op> &ops) {
    std::string s;
    for (const Op &o : ops) s += std::to_string(o.len) + o.op;
    return s;
}

}  // namespace

std::vector<bam1Ptr> random_reads(const Genome &g, unsigned seed, int n, const std::vector<std::string> &rgs) {
    std::mt19937 rng(seed);
    struct Pending {
        int tid, pos;
        BamFields f;
    };
    std::vector<Pending> reads;
    for (int i = 0; i < n; ++i) {
        BamFields f;
        f.name = "r" + std::to_string(seed) + "_" + std::to_string(i);
        f.tid = static_cast<int>(rng() % 2);
        const int len = static_cast<int>(g.refs[static_cast<size_t>(f.tid)].len);
        // Starts stay more than 10 bases short of the header length, but nothing limits the end,
        // so a read may run past the reference.
        f.pos = static_cast<int>(rng() % static_cast<unsigned>(len - 10));
        const unsigned mq = rng() % 12;
        f.mapq = static_cast<uint8_t>(mq == 0 ? 255 : mq == 1 ? 100 : rng() % 61);
        unsigned flag = rng() % 10 < 3 ? BAM_FREVERSE : 0;
        // About 30% of the paired reads lack the proper-pair flag; these are the orphans that
        // count_orphans decides on.
        if (rng() % 10 < 4) flag |= BAM_FPAIRED | (rng() % 10 < 7 ? BAM_FPROPER_PAIR : 0);
        const unsigned odd = rng() % 40;
        if (odd == 0) flag |= BAM_FSECONDARY;
        else if (odd == 1) flag |= BAM_FDUP;
        else if (odd == 2) flag |= BAM_FQCFAIL;
        f.flag = static_cast<uint16_t>(flag);
        const std::vector<Op> ops = random_cigar(rng);
        f.cigar = cigar_text(ops);
        const std::string &ref = g.seqs[static_cast<size_t>(f.tid)];
        std::string seq, qual;
        int x = f.pos;
        for (const Op &o : ops) {
            // D and N move the reference position here because the next line skips the rest of the
            // loop for them, as it does for H. Aligned operations move it after their bases are
            // made.
            if (o.op == 'D' || o.op == 'N') x += o.len;
            if (o.op != 'M' && o.op != '=' && o.op != 'X' && o.op != 'I' && o.op != 'S') continue;
            for (int k = 0; k < o.len; ++k) {
                const bool aligned = o.op != 'I' && o.op != 'S';
                // Of 100 draws, 4 give N, 3 give '=' and, for aligned bases, 73 copy the reference
                // in upper case. The rest, and bases past the end of the sequence, keep the random
                // letter.
                const unsigned r = rng() % 100;
                char c = "ACGT"[rng() % 4];
                if (r < 4) c = 'N';
                else if (r < 7) c = '=';
                else if (aligned && r < 80 && static_cast<size_t>(x + k) < ref.size())
                    c = static_cast<char>(std::toupper(static_cast<unsigned char>(ref[static_cast<size_t>(x + k)])));
                seq += c;
                qual += static_cast<char>(33 + rng() % 71);
            }
            if (o.op != 'I' && o.op != 'S') x += o.len;
        }
        if (seq.empty()) {  // only hard clips and deletions: give it one base to hold
            f.cigar = "1M";
            seq = "A";
            qual = "I";
        }
        f.seq = seq;
        f.qual = qual;
        // With no groups given nothing is drawn here, so the same seed yields different later
        // reads with and without rgs.
        if (!rgs.empty() && rng() % 4 != 0) f.aux = aux_z("RG", rgs[rng() % rgs.size()]);
        reads.push_back({f.tid, f.pos, f});
    }
    // A stable sort keeps reads with equal positions in the order they were made, so their order
    // within a column is repeatable.
    std::stable_sort(reads.begin(), reads.end(), [](const Pending &a, const Pending &b) {
        return a.tid != b.tid ? a.tid < b.tid : a.pos < b.pos;
    });
    std::vector<bam1Ptr> recs;
    for (const Pending &p : reads) recs.push_back(make_bam(p.f));
    return recs;
}

// The records must already be sorted by reference and position, as the index needs and the
// header's SO field claims.
std::string write_input(const std::string &path, const Genome &g, const std::vector<bam1Ptr> &recs,
                        const std::string &extra_header) {
    if (!write_bam(path, g.refs, g.header_text(extra_header), recs)) throw std::runtime_error("cannot write " + path);
    if (run_alnkit({"index", path}).status != 0) throw std::runtime_error("cannot index " + path);
    return path;
}

namespace {

// One read's part in one column. qpos is the read base shown there or, inside a deletion or skip,
// the next one after it. indel tells what follows the column: positive for inserted bases,
// negative for deleted ones.
struct Entry {
    const bam1_t *b;
    int qpos, indel;
    bool is_del, is_refskip, is_head, is_tail;
};

using Columns = std::map<std::pair<int, int>, std::vector<std::vector<Entry>>>;

// The place in the table is BAM's 4-bit code: '=' is 0, A is 1, C is 2, N is 15, and unlisted
// letters become 15 too. The test of c matters because strchr also finds the terminating NUL,
// which would give 16.
int nt16(char c) {
    const char *p = std::strchr("=ACMGRSVTWYHKDBN", std::toupper(static_cast<unsigned char>(c)));
    return p && c ? static_cast<int>(p - "=ACMGRSVTWYHKDBN") : 15;
}

char base_at(const bam1_t *b, int i) { return "=ACMGRSVTWYHKDBN"[bam1_seqi(bam1_seq(b), i)]; }

int query_length(const bam1_t *b) {
    int l = 0;
    const uint32_t *cig = bam1_cigar(b);
    for (uint32_t k = 0; k < b->core.n_cigar; ++k) {
        const int op = static_cast<int>(bam_cigar_op(cig[k]));
        if (op == BAM_CMATCH || op == BAM_CINS || op == BAM_CSOFT_CLIP || op == BAM_CEQUAL || op == BAM_CDIFF)
            l += static_cast<int>(bam_cigar_oplen(cig[k]));
    }
    return l;
}

// The end is exclusive: 4M2D3M at position 10 gives 19.
int reference_end(const bam1_t *b) {
    int x = b->core.pos;
    const uint32_t *cig = bam1_cigar(b);
    for (uint32_t k = 0; k < b->core.n_cigar; ++k) {
        const int op = static_cast<int>(bam_cigar_op(cig[k]));
        if (op == BAM_CMATCH || op == BAM_CDEL || op == BAM_CREF_SKIP || op == BAM_CEQUAL || op == BAM_CDIFF)
            x += static_cast<int>(bam_cigar_oplen(cig[k]));
    }
    return x;
}

bool overlaps(const std::vector<Interval> &bed, int tid, int beg, int end) {
    for (const Interval &i : bed)
        if (i.tid == tid && i.beg < end && beg < i.end) return true;
    return false;
}

bool kept(const bam1_t *b, const TextOptions &o) {
    const bam1_core_t &c = b->core;
    if (c.tid < 0 || (c.flag & (BAM_FUNMAP | BAM_FSECONDARY | BAM_FQCFAIL | BAM_FDUP))) return false;
    // Besides empty reads this refuses those whose CIGAR and sequence lengths differ, so walk
    // never counts through more bases than the record holds.
    if (c.l_qseq == 0 || query_length(b) != c.l_qseq) return false;
    // One matching bit of rf is enough to keep a read, and one bit of ff is enough to drop it.
    if (o.rf && !(c.flag & o.rf)) return false;
    if (c.flag & o.ff) return false;
    if (!o.bed.empty() && !overlaps(o.bed, c.tid, c.pos, reference_end(b))) return false;
    if (const uint8_t *rg = bam_aux_get(b, "RG"); rg && *rg == 'Z' && o.excluded_rg.count(reinterpret_cast<const char *>(rg + 1)))
        return false;
    if (static_cast<int>(c.qual) < o.min_mq) return false;
    if (!o.count_orphans && (c.flag & BAM_FPAIRED) && !(c.flag & BAM_FPROPER_PAIR)) return false;
    return true;
}

// Every column the read covers, with its entry there.
void walk(const bam1_t *b, size_t input, size_t n_inputs, Columns *cols) {
    const uint32_t *cig = bam1_cigar(b);
    const int n = static_cast<int>(b->core.n_cigar);
    const int end = reference_end(b);
    // x follows the reference and y the read. For 2M1D2M at 10 the columns are 10 to 14: column 11
    // has indel -1, column 12 is the deletion with qpos 2, and column 13 shows that same base 2.
    int x = b->core.pos, y = 0;
    for (int k = 0; k < n; ++k) {
        const int op = static_cast<int>(bam_cigar_op(cig[k])), len = static_cast<int>(bam_cigar_oplen(cig[k]));
        const bool aligned = op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF;
        if (aligned || op == BAM_CDEL || op == BAM_CREF_SKIP) {
            for (int j = 0; j < len; ++j) {
                Entry e{b, aligned ? y + j : y, 0, !aligned, op == BAM_CREF_SKIP, x + j == b->core.pos, x + j == end - 1};
                // Only the last column of an operation announces an indel, and only the operation
                // directly after it is looked at.
                if (j == len - 1 && k + 1 < n) {
                    const int next = static_cast<int>(bam_cigar_op(cig[k + 1]));
                    const int next_len = static_cast<int>(bam_cigar_oplen(cig[k + 1]));
                    if (next == BAM_CDEL) e.indel = -next_len;
                    else if (next == BAM_CINS) e.indel = next_len;
                }
                auto &col = (*cols)[{b->core.tid, x + j}];
                // Each column gets a slot for every input, so an input without reads there still
                // prints its fields.
                col.resize(n_inputs);
                col[input].push_back(e);
            }
            x += len;
            if (aligned) y += len;
        } else if (op == BAM_CINS || op == BAM_CSOFT_CLIP) {
            y += len;
        }
    }
}

// Capped at '~', the last printable character: a mapping quality of 255 would otherwise leave the
// ASCII range.
char qchar(int q) { return static_cast<char>(std::min(q + 33, 126)); }

int entry_quality(const Entry &e) {
    // In a read that ends with a deletion qpos is one past the last base: 3M2D has qpos 3 but
    // qualities 0 to 2, so the last one is used.
    const int i = std::min(e.qpos, e.b->core.l_qseq - 1);
    return bam1_qual(e.b)[i];
}

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }
char upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

}  // namespace

std::vector<const bam1_t *> kept_reads(const std::vector<const bam1_t *> &recs, const TextOptions &o) {
    std::vector<const bam1_t *> out;
    for (const bam1_t *b : recs)
        if (kept(b, o)) out.push_back(b);
    return out;
}

std::string model_text(const Genome &g, const std::vector<std::vector<const bam1_t *>> &inputs,
                       const TextOptions &o) {
    Columns cols;
    for (size_t i = 0; i < inputs.size(); ++i)
        for (const bam1_t *b : inputs[i])
            if (kept(b, o)) walk(b, i, inputs.size(), &cols);
    auto ref_at = [&](int tid, int pos) {
        const std::string &s = g.seqs[static_cast<size_t>(tid)];
        return o.with_ref && pos >= 0 && static_cast<size_t>(pos) < s.size() ? s[static_cast<size_t>(pos)] : 'N';
    };
    std::ostringstream out;
    for (const auto &[key, per_input] : cols) {
        const auto [tid, pos] = key;
        // The region limits columns, not reads: a read that starts before it still adds its
        // columns inside, without the '^' of its first base.
        if (o.reg_tid >= 0 && (tid != o.reg_tid || pos < o.reg_beg || pos >= o.reg_end)) continue;
        // Needed besides the read filter, since a read that touches an interval also covers
        // columns outside it.
        if (!o.bed.empty() && !overlaps(o.bed, tid, pos, pos + 1)) continue;
        const char rb = ref_at(tid, pos);
        out << g.refs[static_cast<size_t>(tid)].name << '\t' << pos + 1 << '\t' << rb;
        for (const std::vector<Entry> &es : per_input) {
            std::string bases, quals, mapqs, positions;
            int depth = 0;
            for (const Entry &e : es) {
                const bool rev = e.b->core.flag & BAM_FREVERSE;
                // Mapping qualities and positions are added before the base-quality test, so they
                // can outnumber the depth: two reads, one of them below min_baseQ, give depth 1
                // but two mapping qualities.
                mapqs += qchar(static_cast<int>(e.b->core.qual));
                positions += (positions.empty() ? "" : ",") + std::to_string(e.qpos + 1);
                const int q = entry_quality(e);
                if (q < o.min_baseQ) continue;
                ++depth;
                quals += qchar(q);
                if (e.is_head) bases += std::string("^") + qchar(static_cast<int>(e.b->core.qual));
                if (e.is_del) {
                    bases += e.is_refskip ? (rev ? '<' : '>') : '*';
                } else {
                    const char c = base_at(e.b, e.qpos);
                    // Comparing codes ignores case, so a soft-masked reference base still matches.
                    // Without a reference only a stored '=' counts as a match.
                    const bool same = c == '=' || (o.with_ref && nt16(c) == nt16(rb));
                    bases += same ? (rev ? ',' : '.') : (rev ? lower(c) : c);
                }
                if (e.indel > 0) {
                    bases += "+" + std::to_string(e.indel);
                    // The inserted bases follow the current one in the read: with qpos 2 and indel
                    // 2 they are bases 3 and 4.
                    for (int j = 1; j <= e.indel; ++j) bases += rev ? lower(base_at(e.b, e.qpos + j)) : base_at(e.b, e.qpos + j);
                } else if (e.indel < 0) {
                    bases += "-" + std::to_string(-e.indel);
                    // Deleted bases are not in the read, so they come from the reference, or are N
                    // where it has none; lower case marks the reverse strand.
                    for (int j = 1; j <= -e.indel; ++j) bases += rev ? lower(ref_at(tid, pos + j)) : upper(ref_at(tid, pos + j));
                }
                if (e.is_tail) bases += '$';
            }
            out << '\t' << depth << '\t';
            // The stars are for an input with no reads at this column. If reads are there but all
            // fail the base-quality test, depth is 0 and the bases and qualities are empty
            // instead.
            if (es.empty()) {
                out << "*\t*" << (o.mapq ? "\t*" : "") << (o.positions ? "\t*" : "");
                continue;
            }
            out << bases << '\t' << quals;
            if (o.mapq) out << '\t' << mapqs;
            if (o.positions) out << '\t' << positions;
        }
        out << '\n';
    }
    return out.str();
}

// Returns an empty string when the outputs agree. Lines are compared without their newlines, so a
// missing newline at the very end is not reported.
std::string first_difference(const std::string &got, const std::string &want) {
    std::istringstream a(got), b(want);
    std::string la, lb;
    for (int line = 1;; ++line) {
        const bool ha = static_cast<bool>(std::getline(a, la)), hb = static_cast<bool>(std::getline(b, lb));
        if (!ha && !hb) return "";
        if (!ha || !hb || la != lb)
            return "line " + std::to_string(line) + ":\n  got:  " + (ha ? la : "<end>") + "\n  want: " + (hb ? lb : "<end>");
    }
}

// The pointers are borrowed, so recs must outlive the result.
std::vector<const bam1_t *> raw(const std::vector<bam1Ptr> &recs) {
    std::vector<const bam1_t *> r;
    for (const bam1Ptr &b : recs) r.push_back(b.get());
    return r;
}

// Each record is duplicated, so a caller can change the copies and keep the originals for
// comparison.
std::vector<bam1Ptr> copies(const std::vector<bam1Ptr> &recs) {
    std::vector<bam1Ptr> r;
    for (const bam1Ptr &b : recs) r.emplace_back(bam_dup1(b.get()));
    return r;
}

}  // namespace mpileup_test
