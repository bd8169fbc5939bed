// varscore: scores variant calls against the truth that varsim wrote. Both
// sides are normalised (trimmed to their shortest form and indels shifted
// left as far as the reference allows) and matched by chromosome,
// position, REF and ALT; a call counts once for each ALT its genotype
// carries. Prints SNP and indel precision and recall, indel F1 and the
// genotype concordance (het against hom) of the true positives, over all
// sites and by depth: the simulated reads over a true site, the call's DP
// for a false one.
//
//     varscore [-e] ref.fa truth.vcf calls.vcf
//
// -e lists every false positive and false negative on standard error.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace {

using Key = std::tuple<std::string, long, std::string, std::string>;

// matched is set by the first call that hits the site; it keeps a repeated call from counting
// twice and leaves the false negatives to be collected at the end.
struct Truth {
    bool hom;
    int depth;
    bool matched = false;
};

struct Counts {
    long tp = 0, fp = 0, fn = 0, gt_ok = 0;
};

// Count arrays have kStrata + 1 entries: one per depth range, and index kStrata for all sites
// together.
constexpr int kStrata = 4;
const char *const kStratumName[kStrata] = {"DP<10", "DP10-19", "DP20-29", "DP>=30"};
int stratum(int depth) { return depth < 10 ? 0 : depth < 20 ? 1 : depth < 30 ? 2 : 3; }

std::unordered_map<std::string, std::string> read_fasta(const char *fn) {
    // cur points at a value inside the map; growing an unordered_map does not move its elements,
    // so the pointer survives later insertions.
    std::unordered_map<std::string, std::string> seqs;
    std::ifstream in(fn);
    std::string line, *cur = nullptr;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        if (line[0] == '>') {
            // The name ends at the first blank: for ">chr1 x" the blank is at 5, giving 4
            // characters. With no blank the length is huge and substr stops at the end of the
            // line.
            const std::string name = line.substr(1, line.find_first_of(" \t") - 1);
            cur = &seqs[name];
        } else if (cur) {
            *cur += line;
        }
    }
    return seqs;
}

// The shortest left-most form of REF/ALT at 1-based pos.
Key normalise(const std::string &chrom, long pos, std::string ref, std::string alt, const std::string &seq) {
    // Trims a shared last base, and when an allele runs empty, prepends the reference base before
    // pos to both; repeating this walks an indel left through a repeat. On GCACAT, 3 ACA>A becomes
    // 2 CAC>C and then 1 GCA>G, where the last bases differ and the loop stops.
    for (bool changed = true; changed;) {
        changed = false;
        if (!ref.empty() && !alt.empty() && ref.back() == alt.back()) {
            ref.pop_back();
            alt.pop_back();
            changed = true;
        }
        if ((ref.empty() || alt.empty()) && pos > 1) {
            const char b = seq[static_cast<size_t>(pos - 2)];
            ref.insert(ref.begin(), b);
            alt.insert(alt.begin(), b);
            --pos;
            changed = true;
        }
    }
    // Shared leading bases go only after the shift has finished, and each allele keeps at least
    // one base: 5 AT>AG becomes 6 T>G.
    while (ref.size() >= 2 && alt.size() >= 2 && ref[0] == alt[0]) {
        ref.erase(0, 1);
        alt.erase(0, 1);
        ++pos;
    }
    return {chrom, pos, ref, alt};
}

// Keeps empty fields, so n separators give n + 1 parts and column numbers stay right.
std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> out;
    size_t from = 0;
    for (;;) {
        const size_t at = s.find(sep, from);
        out.push_back(s.substr(from, at - from));
        if (at == std::string::npos) return out;
        from = at + 1;
    }
}

int info_dp(const std::string &info) {
    // Matches only at the start of an entry, so a key that merely ends in DP is not taken. Without
    // the entry the depth is 0, which falls in the DP<10 row.
    for (const std::string &e : split(info, ';'))
        if (e.rfind("DP=", 0) == 0) return std::atoi(e.c_str() + 3);
    return 0;
}

// Meant for normalised keys; before trimming, a SNP may be written with longer alleles.
bool is_snp(const Key &k) { return std::get<2>(k).size() == 1 && std::get<3>(k).size() == 1; }

std::string describe(const Key &k) {
    return std::get<0>(k) + ":" + std::to_string(std::get<1>(k)) + " " + std::get<2>(k) + ">" + std::get<3>(k);
}

// An empty denominator gives 0, so a depth range without sites prints zeros.
double ratio(long a, long b) { return b ? static_cast<double>(a) / static_cast<double>(b) : 0; }

void print_row(const char *name, const Counts &snp, const Counts &ind) {
    const double sp = ratio(snp.tp, snp.tp + snp.fp), sr = ratio(snp.tp, snp.tp + snp.fn);
    const double ip = ratio(ind.tp, ind.tp + ind.fp), ir = ratio(ind.tp, ind.tp + ind.fn);
    const double f1 = ip + ir > 0 ? 2 * ip * ir / (ip + ir) : 0;
    // Concordance pools SNPs and indels and is taken over true positives only.
    const double gt = ratio(snp.gt_ok + ind.gt_ok, snp.tp + ind.tp);
    std::printf("%-8s %7ld %5ld %5ld %7.4f %7.4f  %6ld %5ld %5ld %7.4f %7.4f %7.4f  %7.4f\n", name, snp.tp, snp.fp,
                snp.fn, sp, sr, ind.tp, ind.fp, ind.fn, ip, ir, f1, gt);
}

}  // namespace

int main(int argc, char *argv[]) {
    bool list = false;
    int c;
    while ((c = getopt(argc, argv, "e")) >= 0) {
        if (c == 'e') list = true;
        else return 1;
    }
    if (argc - optind != 3) {
        std::fprintf(stderr, "Usage: varscore [-e] ref.fa truth.vcf calls.vcf\n");
        return 1;
    }
    const auto seqs = read_fasta(argv[optind]);
    auto seq_of = [&](const std::string &chrom) -> const std::string & {
        static const std::string none;
        const auto it = seqs.find(chrom);
        return it == seqs.end() ? none : it->second;
    };

    std::map<Key, Truth> truth;
    {
        std::ifstream in(argv[optind + 1]);
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            const auto f = split(line, '\t');
            if (f.size() < 10) continue;
            // The ALT column is taken whole, so a truth line is expected to hold a single
            // alternate allele. Truth and calls must go through the same normalise for their keys
            // to compare equal.
            const Key k = normalise(f[0], std::atol(f[1].c_str()), f[3], f[4], seq_of(f[0]));
            truth[k] = Truth{f[9] == "1/1", info_dp(f[7])};
        }
    }
    if (truth.empty()) {
        std::fprintf(stderr, "[varscore] no truth read from %s\n", argv[optind + 1]);
        return 1;
    }

    Counts snp[kStrata + 1], ind[kStrata + 1];
    std::ifstream in(argv[optind + 2]);
    std::string line;
    long n_calls = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        const auto f = split(line, '\t');
        if (f.size() < 10) continue;
        const auto alts = split(f[4], ',');
        const std::string gt = f[9].substr(0, f[9].find(':'));
        const auto g = split(gt, gt.find('|') != std::string::npos ? '|' : '/');
        // Only genotypes with two called alleles are scored. Those also make up n_calls, including
        // 0/0, which adds nothing to the counts below.
        if (g.size() != 2 || g[0] == "." || g[1] == ".") continue;
        const int a0 = std::atoi(g[0].c_str()), a1 = std::atoi(g[1].c_str());
        ++n_calls;
        const bool hom = a0 == a1;
        // Each ALT in the genotype is scored on its own: 0/1 looks up one key, 1/2 looks up two,
        // both as het.
        for (int a : {a0, a1}) {
            if (a <= 0 || a > static_cast<int>(alts.size())) continue;
            const Key k = normalise(f[0], std::atol(f[1].c_str()), f[3], alts[static_cast<size_t>(a - 1)], seq_of(f[0]));
            const auto t = truth.find(k);
            Counts *cs = is_snp(k) ? snp : ind;
            // A hit on a site that is already matched takes neither branch, so it is neither a
            // second true positive nor a false one.
            if (t != truth.end() && !t->second.matched) {
                t->second.matched = true;
                // Each result is added to its depth range and to the total, so the rows sum to
                // "all".
                for (int s : {stratum(t->second.depth), kStrata}) {
                    ++cs[s].tp;
                    if (t->second.hom == hom) ++cs[s].gt_ok;
                }
                if (list && t->second.hom != hom) std::fprintf(stderr, "GT %s called %s\n", describe(k).c_str(), gt.c_str());
            } else if (t == truth.end()) {
                for (int s : {stratum(info_dp(f[7])), kStrata}) ++cs[s].fp;
                if (list) std::fprintf(stderr, "FP %s %s QUAL=%s %s\n", describe(k).c_str(), gt.c_str(), f[5].c_str(), f[7].c_str());
            }
            // Without this the second copy of the allele would be looked up again, and a false 1/1
            // would count as two false positives.
            if (hom) break;  // a/a: one allele
        }
    }
    // Runs after every call has been read, since only then does an unset matched mean the site was
    // missed.
    for (const auto &[k, t] : truth) {
        if (t.matched) continue;
        Counts *cs = is_snp(k) ? snp : ind;
        for (int s : {stratum(t.depth), kStrata}) ++cs[s].fn;
        if (list) std::fprintf(stderr, "FN %s %s DP=%d\n", describe(k).c_str(), t.hom ? "1/1" : "0/1", t.depth);
    }

    std::printf("%ld truth sites, %ld calls\n", static_cast<long>(truth.size()), n_calls);
    std::printf("%-8s %7s %5s %5s %7s %7s  %6s %5s %5s %7s %7s %7s  %7s\n", "depth", "SNP TP", "FP", "FN", "prec",
                "recall", "IND TP", "FP", "FN", "prec", "recall", "F1", "GT conc");
    print_row("all", snp[kStrata], ind[kStrata]);
    for (int s = 0; s < kStrata; ++s) print_row(kStratumName[s], snp[s], ind[s]);
    return 0;
}
