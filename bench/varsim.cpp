// varsim: a diploid genome with planted variants and reads from both of its
// haplotypes, for measuring how well `mpileup -g | call` finds them. Writes
// the reference (FASTA), the truth (VCF: every planted SNP and indel,
// left-aligned, with its genotype and the number of reads over it) and the
// reads as a coordinate-sorted BAM of paired 150-base reads with the
// sequencing errors and qualities of alnsim.
//
// The reads are placed where they came from, as a perfect aligner would
// place them, except that an indel within a few bases of a read's end is
// soft-clipped away with the bases beyond it, as aligners do when too few
// bases anchor it. No aligner is run. The same options give the same bytes.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sim_genome.h"
#include "sim_output.h"
#include "sim_reads.h"
#include "sim_rng.h"

namespace {

constexpr int kReadLength = kSimReadLength;
constexpr int kMinSpacing = 15;    // bases between one variant's end and the next one's start
constexpr int kEdge = 100;         // no variant this close to a chromosome's end
constexpr int kClipWithin = 8;     // an indel this close to a read's end is clipped
constexpr uint32_t kIndelPermille = 100;  // of the planted variants
constexpr uint32_t kHetPermille = 600;
constexpr uint32_t kSeqIndelPpm = 40000;  // reads with an indel of the sequencing

struct Options {
    std::vector<int32_t> lengths{2000000, 2000000, 2000000};
    uint64_t seed = 7;
    uint64_t read_seed = 0;  // 0: drawn with the genome
    int depth = 20;
    int mean_gap = 700;  // mean bases between planted variants
    int threads = 1;
    std::string fasta, bam, truth;
};

void usage() {
    std::fprintf(stderr,
                 "Usage: varsim [options] -f ref.fa -b reads.bam -t truth.vcf\n"
                 "  -L LIST   chromosome lengths, comma-separated [2000000,2000000,2000000]\n"
                 "  -s INT    random seed [7]\n"
                 "  -r INT    seed of the reads alone: the same genome and variants, other reads [0: from -s]\n"
                 "  -d INT    read depth [20]\n"
                 "  -g INT    mean bases between planted variants [700]\n"
                 "  -@ INT    threads compressing the BAM output [1]\n");
}

// One planted variant, VCF style: pos is 0-based; ref and alt share their
// first base for an indel.
struct Variant {
    int32_t pos;
    std::string ref, alt;
    int haplotypes;  // bit 0: on haplotype 0, bit 1: on haplotype 1
    int depth = 0;
};

// A haplotype: its bases and, for each, the reference position it stands
// on (-1 for an inserted base).
struct Haplotype {
    std::string bases;
    std::vector<int32_t> ref_of;
};

const char kBases[] = "ACGT";

int indel_length(SimRng &rng) {
    const uint32_t r = rng.below(100);
    if (r < 45) return 1;
    if (r < 65) return 2;
    if (r < 75) return 3;
    if (r < 83) return 4;
    return rng.range(5, 10);
}

// Plants variants along one chromosome, each indel shifted as far left as
// its sequence allows (where an aligner would put it), none closer than
// kMinSpacing to the previous one.
std::vector<Variant> plant(const std::string &ref, int mean_gap, SimRng &rng) {
    std::vector<Variant> vs;
    const int32_t len = static_cast<int32_t>(ref.size());
    int32_t free_from = kEdge;  // first position the next variant may touch
    for (int32_t p = kEdge + rng.range(0, 2 * mean_gap);; p += kMinSpacing + rng.range(0, 2 * (mean_gap - kMinSpacing))) {
        if (p < free_from) p = free_from;
        if (p + 20 >= len - kEdge) break;
        Variant v;
        const bool het = rng.below(1000) < kHetPermille;
        v.haplotypes = het ? 1 + static_cast<int>(rng.below(2)) : 3;
        if (rng.below(1000) >= kIndelPermille) {
            v.pos = p;
            v.ref = std::string(1, ref[static_cast<size_t>(p)]);
            v.alt = std::string(1, sim_other_base(ref[static_cast<size_t>(p)], rng));
        } else if (rng.below(2)) {
            // Deletion of ref[p + 1 .. p + l].
            const int l = indel_length(rng);
            int32_t a = p;
            while (a > free_from && ref[static_cast<size_t>(a)] == ref[static_cast<size_t>(a + l)]) --a;
            v.pos = a;
            v.ref = ref.substr(static_cast<size_t>(a), static_cast<size_t>(l + 1));
            v.alt = v.ref.substr(0, 1);
        } else {
            // Insertion after p.
            const int l = indel_length(rng);
            std::string ins;
            for (int i = 0; i < l; ++i) ins += kBases[rng.below(4)];
            int32_t a = p;
            while (a > free_from && ref[static_cast<size_t>(a)] == ins.back()) {
                ins = ref[static_cast<size_t>(a)] + ins.substr(0, ins.size() - 1);
                --a;
            }
            v.pos = a;
            v.ref = std::string(1, ref[static_cast<size_t>(a)]);
            v.alt = v.ref + ins;
        }
        free_from = v.pos + static_cast<int32_t>(v.ref.size()) + kMinSpacing;
        p = v.pos;
        vs.push_back(std::move(v));
    }
    return vs;
}

Haplotype build_haplotype(const std::string &ref, const std::vector<Variant> &vs, int which) {
    Haplotype h;
    h.bases.reserve(ref.size() + ref.size() / 100);
    h.ref_of.reserve(h.bases.capacity());
    int32_t at = 0;
    auto copy_to = [&](int32_t end) {
        for (; at < end; ++at) {
            h.bases.push_back(ref[static_cast<size_t>(at)]);
            h.ref_of.push_back(at);
        }
    };
    for (const Variant &v : vs) {
        if (!(v.haplotypes >> which & 1)) continue;
        copy_to(v.pos);
        if (v.ref.size() == 1 && v.alt.size() == 1) {
            h.bases.push_back(v.alt[0]);
            h.ref_of.push_back(at++);
        } else {
            h.bases.push_back(v.ref[0]);
            h.ref_of.push_back(at++);
            for (size_t i = 1; i < v.alt.size(); ++i) {
                h.bases.push_back(v.alt[i]);
                h.ref_of.push_back(-1);
            }
            at += static_cast<int32_t>(v.ref.size()) - 1;  // the deleted bases
        }
    }
    copy_to(static_cast<int32_t>(ref.size()));
    return h;
}

void push_op(std::vector<uint32_t> &cigar, int op, int len) {
    if (len <= 0) return;
    if (!cigar.empty() && static_cast<int>(bam_cigar_op(cigar.back())) == op)
        cigar.back() = bam_cigar_gen(bam_cigar_oplen(cigar.back()) + static_cast<uint32_t>(len), op);
    else
        cigar.push_back(bam_cigar_gen(static_cast<uint32_t>(len), op));
}

// The alignment of n read bases, standing on reference positions r (-1
// for an inserted base), to the reference: its position and CIGAR, with leading and trailing inserted bases, and any
// indel within kClipWithin bases of an end together with the bases beyond
// it, soft-clipped. False when nothing would be left aligned.
bool align(const int32_t *r, int n, int32_t *pos, std::vector<uint32_t> &cigar) {
    // The query offsets [lo, hi) that stay aligned.
    int lo = 0, hi = n;
    while (lo < n && r[lo] < 0) ++lo;
    while (hi > lo && r[hi - 1] < 0) --hi;
    auto is_break = [&](int i) { return r[i] < 0 || (i > 0 && r[i - 1] >= 0 && r[i] != r[i - 1] + 1); };
    for (int i = lo + 1; i < std::min(hi, lo + kClipWithin); ++i)
        if (is_break(i)) {
            lo = i;
            while (lo < hi && r[lo] < 0) ++lo;
        }
    for (int i = hi - 1; i > std::max(lo, hi - kClipWithin); --i)
        if (is_break(i)) {
            int e = i;
            while (e > lo && r[e - 1] < 0) --e;
            hi = e;
        }
    if (hi - lo < 30) return false;
    cigar.clear();
    push_op(cigar, BAM_CSOFT_CLIP, lo);
    *pos = r[lo];
    int32_t last = r[lo] - 1;
    for (int i = lo; i < hi; ++i) {
        if (r[i] < 0) {
            push_op(cigar, BAM_CINS, 1);
            continue;
        }
        push_op(cigar, BAM_CDEL, r[i] - last - 1);
        push_op(cigar, BAM_CMATCH, 1);
        last = r[i];
    }
    push_op(cigar, BAM_CSOFT_CLIP, n - hi);
    return true;
}

int32_t ref_end(const SimRead &r) {
    int32_t e = r.pos;
    for (uint32_t c : r.cigar)
        if (bam_cigar_type(bam_cigar_op(c)) & 2) e += static_cast<int32_t>(bam_cigar_oplen(c));
    return e;
}

// One read of the haplotype from base a on (its first base when forward,
// its last when reverse), sequenced with errors, the cycle running
// backwards for a reverse read. A few reads carry an insertion or deletion
// of the sequencing, as alnsim's do.
bool make_read(const Haplotype &h, int32_t tid, int32_t a, bool reverse, SimRng &rng, std::vector<int32_t> &src,
               std::vector<int32_t> &on_ref, SimRead &r) {
    // The haplotype base of each read base (-1: inserted by the sequencing).
    src.clear();
    int ins = 0, del = 0, at = -1;
    if (rng.chance_ppm(kSeqIndelPpm)) {
        (rng.below(2) ? ins : del) = rng.range(1, 4);
        at = rng.range(10, kReadLength - 10);
    }
    const int32_t hl = static_cast<int32_t>(h.bases.size());
    const int32_t span = kReadLength - ins + del;
    int32_t from = reverse ? a + kReadLength - span : a;
    if (from < 0 || from + span > hl) {
        ins = del = 0;
        at = -1;
        from = a;
    }
    for (int32_t i = from; static_cast<int>(src.size()) < kReadLength; ++i) {
        if (static_cast<int>(src.size()) == at) {
            for (int k = 0; k < ins; ++k) src.push_back(-1);
            i += del;
            if (static_cast<int>(src.size()) >= kReadLength) break;
        }
        src.push_back(i);
    }
    src.resize(kReadLength);
    on_ref.clear();
    for (int32_t x : src) on_ref.push_back(x < 0 ? -1 : h.ref_of[static_cast<size_t>(x)]);
    r.tid = tid;
    if (!align(on_ref.data(), kReadLength, &r.pos, r.cigar)) return false;
    r.seq.clear();
    r.qual.clear();
    for (int i = 0; i < kReadLength; ++i) {
        const int cycle = reverse ? kReadLength - 1 - i : i;
        const int32_t x = src[static_cast<size_t>(i)];
        const char b = x < 0 ? kBases[rng.below(4)] : h.bases[static_cast<size_t>(x)];
        const bool err = rng.chance_ppm(sim_error_ppm(cycle));
        r.seq.push_back(err ? sim_other_base(b, rng) : b);
        r.qual.push_back(static_cast<char>(sim_base_quality(cycle, err, rng)));
    }
    r.flag = BAM_FPAIRED | BAM_FPROPER_PAIR | (reverse ? BAM_FREVERSE : BAM_FMREVERSE);
    r.mapq = rng.below(100) < 95 ? 60 : static_cast<uint8_t>(rng.range(10, 59));
    r.aligned = false;
    r.read_group = 0;
    return true;
}

// The pairs of one chromosome, both haplotypes, in coordinate order.
void simulate_chromosome(const SimChromosome &c, int32_t tid, const Haplotype h[2], int depth, SimRng &rng,
                         std::vector<SimRead> &reads) {
    reads.clear();
    std::vector<int32_t> src, on_ref;
    const uint64_t n_pairs = static_cast<uint64_t>(depth) * c.bases.size() / (2 * kReadLength);
    for (uint64_t i = 0; i < n_pairs; ++i) {
        const Haplotype &hap = h[rng.below(2)];
        const int32_t hl = static_cast<int32_t>(hap.bases.size());
        const int32_t flen = draw_fragment_length(rng, hl);
        const int32_t start = rng.range(0, hl - flen);
        SimRead f, rv;
        const bool ok_f = make_read(hap, tid, start, false, rng, src, on_ref, f);
        const bool ok_r = make_read(hap, tid, start + flen - kReadLength, true, rng, src, on_ref, rv);
        if (!ok_f || !ok_r) continue;
        char name[64];
        std::snprintf(name, sizeof name, "VS:%d:%llu", tid + 1, static_cast<unsigned long long>(i));
        f.name = rv.name = name;
        const bool first_is_fwd = rng.below(2) != 0;
        f.flag |= first_is_fwd ? BAM_FREAD1 : BAM_FREAD2;
        rv.flag |= first_is_fwd ? BAM_FREAD2 : BAM_FREAD1;
        f.mtid = rv.mtid = tid;
        f.mpos = rv.pos;
        rv.mpos = f.pos;
        const int32_t left = std::min(f.pos, rv.pos);
        const int32_t tlen = std::max(ref_end(f), ref_end(rv)) - left;
        f.isize = f.pos <= rv.pos ? tlen : -tlen;
        rv.isize = -f.isize;
        reads.push_back(std::move(f));
        reads.push_back(std::move(rv));
    }
    std::stable_sort(reads.begin(), reads.end(), [](const SimRead &x, const SimRead &y) { return x.pos < y.pos; });
}

// The reads over each variant's first base.
void count_depth(const std::vector<SimRead> &reads, int32_t len, std::vector<Variant> &vs) {
    std::vector<int32_t> diff(static_cast<size_t>(len) + 1, 0);
    for (const SimRead &r : reads) {
        ++diff[static_cast<size_t>(r.pos)];
        --diff[static_cast<size_t>(std::min(ref_end(r), len))];
    }
    int32_t cov = 0;
    size_t k = 0;
    for (int32_t p = 0; p < len && k < vs.size(); ++p) {
        cov += diff[static_cast<size_t>(p)];
        while (k < vs.size() && vs[k].pos == p) vs[k++].depth = cov;
    }
}

bool write_truth(const std::string &path, const SimGenome &g, const std::vector<std::vector<Variant>> &all) {
    std::unique_ptr<FILE, int (*)(FILE *)> f(std::fopen(path.c_str(), "w"), std::fclose);
    if (!f) return false;
    std::fprintf(f.get(), "##fileformat=VCFv4.2\n");
    for (const SimChromosome &c : g.chroms)
        std::fprintf(f.get(), "##contig=<ID=%s,length=%zu>\n", c.name.c_str(), c.bases.size());
    std::fprintf(f.get(), "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Simulated reads over the site\">\n");
    std::fprintf(f.get(), "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n");
    std::fprintf(f.get(), "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ttruth\n");
    for (size_t t = 0; t < all.size(); ++t)
        for (const Variant &v : all[t])
            std::fprintf(f.get(), "%s\t%d\t.\t%s\t%s\t.\t.\tDP=%d\tGT\t%s\n", g.chroms[t].name.c_str(), v.pos + 1,
                         v.ref.c_str(), v.alt.c_str(), v.depth,
                         v.haplotypes == 3 ? "1/1" : v.haplotypes == 1 ? "1|0" : "0|1");
    const bool ok = std::fflush(f.get()) == 0 && !std::ferror(f.get());
    return std::fclose(f.release()) == 0 && ok;
}

bool parse_lengths(const char *arg, std::vector<int32_t> &out) {
    out.clear();
    for (const char *p = arg; *p;) {
        char *end;
        const long v = std::strtol(p, &end, 10);
        if (end == p || v < 10000 || v > INT32_MAX / 2) return false;
        out.push_back(static_cast<int32_t>(v));
        if (*end == ',') ++end;
        else if (*end) return false;
        p = end;
    }
    return !out.empty();
}

}  // namespace

int main(int argc, char *argv[]) {
    Options o;
    int c;
    while ((c = getopt(argc, argv, "L:s:r:d:g:f:b:t:@:")) >= 0) {
        bool ok = true;
        switch (c) {
        case 'L': ok = parse_lengths(optarg, o.lengths); break;
        case 's': o.seed = std::strtoull(optarg, nullptr, 10); break;
        case 'r': o.read_seed = std::strtoull(optarg, nullptr, 10); break;
        case 'd': o.depth = std::atoi(optarg); ok = o.depth > 0 && o.depth <= 1000; break;
        case 'g': o.mean_gap = std::atoi(optarg); ok = o.mean_gap > kMinSpacing; break;
        case 'f': o.fasta = optarg; break;
        case 'b': o.bam = optarg; break;
        case 't': o.truth = optarg; break;
        case '@': o.threads = std::atoi(optarg); break;
        default: ok = false; break;
        }
        if (!ok) {
            usage();
            return 1;
        }
    }
    if (optind != argc || o.fasta.empty() || o.bam.empty() || o.truth.empty()) {
        usage();
        return 1;
    }
    SimRng rng(o.seed);
    const SimGenome g = make_genome(o.lengths, rng);
    if (!write_fasta(g, o.fasta)) {
        std::fprintf(stderr, "[varsim] failed to write '%s'\n", o.fasta.c_str());
        return 1;
    }
    std::string cl = "varsim -s " + std::to_string(o.seed) + " -r " + std::to_string(o.read_seed) + " -d " + std::to_string(o.depth) + " -g " +
                     std::to_string(o.mean_gap) + " -L ";
    for (size_t i = 0; i < o.lengths.size(); ++i) cl += (i ? "," : "") + std::to_string(o.lengths[i]);
    BamWriter bam;
    if (!bam.open(o.bam, g, sim_header_text(g, true, cl), -1, o.threads)) {
        std::fprintf(stderr, "[varsim] failed to open '%s'\n", o.bam.c_str());
        return 1;
    }
    std::vector<std::vector<Variant>> all;
    std::vector<SimRead> reads;
    // With -r the variants still come from the genome's generator and the
    // reads from their own.
    SimRng read_rng(o.read_seed);
    SimRng &rr = o.read_seed ? read_rng : rng;
    bool ok = true;
    for (size_t t = 0; t < g.chroms.size(); ++t) {
        const std::string &ref = g.chroms[t].bases;
        all.push_back(plant(ref, o.mean_gap, rng));
        const Haplotype h[2] = {build_haplotype(ref, all.back(), 0), build_haplotype(ref, all.back(), 1)};
        simulate_chromosome(g.chroms[t], static_cast<int32_t>(t), h, o.depth, rr, reads);
        count_depth(reads, static_cast<int32_t>(ref.size()), all.back());
        for (const SimRead &r : reads) ok = bam.write(r) && ok;
    }
    if (!bam.close() || !ok) {
        std::fprintf(stderr, "[varsim] failed to write '%s'\n", o.bam.c_str());
        return 1;
    }
    if (!write_truth(o.truth, g, all)) {
        std::fprintf(stderr, "[varsim] failed to write '%s'\n", o.truth.c_str());
        return 1;
    }
    size_t n = 0;
    for (const auto &v : all) n += v.size();
    std::fprintf(stderr, "[varsim] %zu variants planted in %llu bases\n", n,
                 static_cast<unsigned long long>(g.total_length()));
    return 0;
}
