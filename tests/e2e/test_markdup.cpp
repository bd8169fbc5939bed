// End-to-end tests of `alnkit markdup`: which records of hand-built
// duplicate sets are marked, for every rule of the key; removal; the
// metrics file; agreement with an independent count on simulated data;
// refused, damaged and unwritable files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "e2e/rewrite_fixture.h"
#include "support/bam_fixture.h"
#include "support/run.h"
#include "support/thread_runs.h"

namespace {

const std::string kHeader = "@SQ\tSN:chr1\tLN:100000\n@SQ\tSN:chr2\tLN:100000\n";
const std::string kLibraries =
    "@RG\tID:a\tLB:libA\n@RG\tID:b\tLB:libB\n@RG\tID:a2\tLB:libA\n";

// One SAM line; `len` bases of quality `q` (the query length of the CIGAR).
std::string rec(const std::string &name, int flag, const std::string &ref, int pos, const std::string &cigar,
                int len, char q, const std::string &mref = "*", int mpos = 0, const std::string &tags = "") {
    return name + "\t" + std::to_string(flag) + "\t" + ref + "\t" + std::to_string(pos) + "\t60\t" + cigar + "\t" +
           mref + "\t" + std::to_string(mpos) + "\t0\t" + (len ? std::string(len, 'A') : "*") + "\t" +
           (len ? std::string(len, q) : "*") + (tags.empty() ? "" : "\t" + tags) + "\n";
}

// Flags of the reads of a forward-reverse pair, and of an unpaired read.
constexpr int kF1 = 99, kR2 = 147, kR1 = 83, kF2 = 163, kUnpaired = 0;

// One character per output record: 'D' when it carries 0x400, else '.'.
std::string marks_of(const std::string &bam) {
    std::string s;
    for (const std::string &l : bam_lines(bam)) s += (std::stoi(sam_fields(l)[1]) & 0x400) ? 'D' : '.';
    return s;
}

struct DupCase {
    const char *name;
    std::string records;  // sorted by coordinate
    std::string marks;
    std::string header = kHeader;
};

const DupCase kCases[] = {
    // Two pairs at the same ends: the lower score (qualities '5' = 20
    // against 'I' = 40) is the duplicate, both its reads.
    {"pair_lower_score",
     rec("a", kF1, "chr1", 100, "50M", 50, 'I', "=", 300) + rec("b", kF1, "chr1", 100, "50M", 50, '5', "=", 300) +
         rec("a", kR2, "chr1", 300, "50M", 50, 'I', "=", 100) + rec("b", kR2, "chr1", 300, "50M", 50, '5', "=", 100),
     ".D.D"},
    // Qualities below 15 do not count: '+' (10) scores nothing.
    {"low_qualities_do_not_count",
     rec("a", kF1, "chr1", 100, "50M", 50, '+', "=", 300) + rec("b", kF1, "chr1", 100, "50M", 50, '0', "=", 300) +
         rec("a", kR2, "chr1", 300, "50M", 50, 'I', "=", 100) + rec("b", kR2, "chr1", 300, "50M", 50, 'I', "=", 100),
     "D.D."},
    // Equal scores: the first template in input order stays.
    {"tie_first_in_input",
     rec("b", kF1, "chr1", 100, "50M", 50, 'I', "=", 300) + rec("a", kF1, "chr1", 100, "50M", 50, 'I', "=", 300) +
         rec("a", kR2, "chr1", 300, "50M", 50, 'I', "=", 100) + rec("b", kR2, "chr1", 300, "50M", 50, 'I', "=", 100),
     ".DD."},
    // Soft and hard clips are added back: both forward reads start at 100
    // unclipped, both reverse reads end at 349.
    {"clips_added_back",
     rec("a", kF1, "chr1", 100, "50M", 50, 'I', "=", 300) + rec("b", kF1, "chr1", 105, "3H2S45M", 47, '5', "=", 300) +
         rec("c", kF1, "chr1", 105, "5S45M", 50, '5', "=", 290) +
         rec("c", kR2, "chr1", 290, "50M10S", 60, '5', "=", 105) +
         rec("a", kR2, "chr1", 300, "50M", 50, 'I', "=", 100) + rec("b", kR2, "chr1", 300, "40M4S6H", 44, '5', "=", 105),
     ".DDD.D"},
    // The same positions on other strands or at another mate end are other
    // keys.
    {"strands_and_mate_ends_differ",
     rec("a", kF1, "chr1", 100, "50M", 50, 'I', "=", 300) + rec("b", kR1, "chr1", 100, "50M", 50, '5', "=", 300) +
         rec("c", kF1, "chr1", 100, "50M", 50, '5', "=", 301) + rec("b", kF2, "chr1", 300, "50M", 50, '5', "=", 100) +
         rec("a", kR2, "chr1", 300, "50M", 50, 'I', "=", 100) + rec("c", kR2, "chr1", 301, "50M", 50, '5', "=", 100),
     "......"},
    // The ends are ordered: a pair whose reverse read is read 1 has the
    // same key as one whose forward read is.
    {"ends_ordered",
     rec("a", kF1, "chr1", 100, "50M", 50, 'I', "=", 300) + rec("b", kF2, "chr1", 100, "50M", 50, '5', "=", 300) +
         rec("a", kR2, "chr1", 300, "50M", 50, 'I', "=", 100) + rec("b", kR1, "chr1", 300, "50M", 50, '5', "=", 100),
     ".D.D"},
    // Mates on two references.
    {"mates_across_references",
     rec("a", 97, "chr1", 100, "50M", 50, 'I', "chr2", 300) + rec("b", 97, "chr1", 100, "50M", 50, '5', "chr2", 300) +
         rec("b", 145, "chr2", 300, "50M", 50, '5', "chr1", 100) +
         rec("a", 145, "chr2", 300, "50M", 50, 'I', "chr1", 100),
     ".DD."},
    // A fragment at an end of a pair is a duplicate, whatever its score:
    // an unpaired read at the forward end, a read with an unmapped mate at
    // the reverse end (its unmapped mate is marked with it).
    {"fragments_against_pairs",
     rec("f", kUnpaired, "chr1", 100, "50M", 50, 'I') + rec("a", kF1, "chr1", 100, "50M", 50, '5', "=", 300) +
         rec("a", kR2, "chr1", 300, "50M", 50, '5', "=", 100) + rec("g", 89, "chr1", 300, "50M", 50, 'I', "=", 300) +
         rec("g", 165, "chr1", 300, "*", 50, 'I', "=", 300),
     "D..DD"},
    // Fragments alone: the best stays, here an unpaired read against
    // another and against a read with an unmapped mate (which goes with
    // it); a fragment on the other strand or at another end is no
    // duplicate.
    {"fragments_alone",
     rec("h", 16, "chr1", 51, "50M", 50, '5') + rec("f", kUnpaired, "chr1", 100, "50M", 50, '5') +
         rec("g", kUnpaired, "chr1", 100, "50M", 50, 'I') + rec("i", kUnpaired, "chr1", 101, "50M", 50, '5') +
         rec("j", 73, "chr1", 102, "2S48M", 50, '0', "=", 102) + rec("j", 133, "chr1", 102, "*", 50, 'I', "=", 102),
     ".D..DD"},
    // Both reads unmapped, and unplaced reads: never duplicates; a flag
    // 0x400 from an earlier run is cleared where no duplicate is.
    {"unmapped_and_old_marks",
     rec("a", kF1 | 0x400, "chr1", 100, "50M", 50, 'I', "=", 300) + rec("u", 77, "chr1", 100, "*", 10, 'I') +
         rec("a", kR2 | 0x400, "chr1", 300, "50M", 50, 'I', "=", 100) + rec("v", 77, "*", 0, "*", 10, 'I') +
         rec("v", 141, "*", 0, "*", 10, 'I'),
     "....."},
    // Libraries: equal keys in two libraries are no duplicates; two read
    // groups of one library are one library; reads without a read group
    // form a library of their own.
    {"libraries",
     rec("a", kF1, "chr1", 100, "50M", 50, 'I', "=", 300, "RG:Z:a") +
         rec("b", kF1, "chr1", 100, "50M", 50, '5', "=", 300, "RG:Z:b") +
         rec("c", kF1, "chr1", 100, "50M", 50, '5', "=", 300, "RG:Z:a2") +
         rec("d", kF1, "chr1", 100, "50M", 50, '5', "=", 300) +
         rec("a", kR2, "chr1", 300, "50M", 50, 'I', "=", 100, "RG:Z:a") +
         rec("b", kR2, "chr1", 300, "50M", 50, '5', "=", 100, "RG:Z:b") +
         rec("c", kR2, "chr1", 300, "50M", 50, '5', "=", 100, "RG:Z:a2") +
         rec("d", kR2, "chr1", 300, "50M", 50, '5', "=", 100),
     "..D...D.", kHeader + kLibraries},
    // A duplicate template is marked whole: its supplementary record
    // before its primaries and its secondary one after them.
    {"secondary_and_supplementary",
     rec("b", 2145, "chr1", 20, "30M20H", 30, '5', "=", 100) + rec("a", 2145, "chr1", 30, "30M20H", 30, 'I', "=", 100) +
         rec("a", kF1, "chr1", 100, "50M", 50, 'I', "=", 300) + rec("b", kF1, "chr1", 100, "50M", 50, '5', "=", 300) +
         rec("a", kR2, "chr1", 300, "50M", 50, 'I', "=", 100) + rec("b", kR2, "chr1", 300, "50M", 50, '5', "=", 100) +
         rec("b", 355, "chr2", 500, "50M", 50, '5', "chr1", 100),
     "D..D.DD"},
};

std::string no_spaces(std::string s) {
    s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
    return s;
}

class Markdup : public testing::TestWithParam<DupCase> {};

TEST_P(Markdup, MarksDuplicateTemplates) {
    const DupCase &c = GetParam();
    TempDir dir;
    const std::string in = sam_to_bam(dir, "in", c.header + c.records), out = dir.file("out.bam");
    const RunResult r = run_alnkit({"markdup", in, out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(marks_of(out), no_spaces(c.marks));
    EXPECT_TRUE(has_eof_marker(out));
    // -r leaves out exactly the marked records, and clears old marks.
    const std::string removed = dir.file("removed.bam");
    ASSERT_EQ(run_alnkit({"markdup", "-r", in, removed}).status, 0);
    std::vector<std::string> kept;
    const std::vector<std::string> marked = bam_lines(out);
    for (size_t i = 0; i < marked.size(); ++i)
        if (no_spaces(c.marks)[i] == '.') kept.push_back(marked[i]);
    EXPECT_EQ(bam_lines(removed), kept);
}

INSTANTIATE_TEST_SUITE_P(Cases, Markdup, testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The data lines of a metrics file, split into fields.
std::vector<std::vector<std::string>> metrics_rows(const std::string &path) {
    std::vector<std::vector<std::string>> rows;
    std::string text = read_file(path);
    size_t p = 0;
    while (p < text.size()) {
        const size_t nl = text.find('\n', p);
        rows.push_back(sam_fields(text.substr(p, nl - p)));
        p = nl + 1;
    }
    return rows;
}

// Names in the flow-cell form put pairs on tiles; the metrics count them.
std::string flowcell(int tile, int x, int y) {
    return "M1:1:FC:1:" + std::to_string(tile) + ":" + std::to_string(x) + ":" + std::to_string(y);
}

TEST(MarkdupCommand, MetricsCountEveryKind) {
    TempDir dir;
    std::string sam = kHeader + "@RG\tID:a\tLB:libA\n";
    // libA: four pairs at one key, three of them duplicates; two of the
    // duplicates lie within 100 pixels of the kept pair on its tile, one on
    // another tile. One more pair elsewhere; two fragments at one end (one
    // duplicate); a supplementary record. Reads without a read group: one
    // pair with both reads unmapped.
    const std::string p1 = flowcell(1101, 1000, 1000), p2 = flowcell(1101, 1050, 1090),
                      p3 = flowcell(1101, 1100, 1180), p4 = flowcell(1102, 1000, 1000);
    const std::string rg = "RG:Z:a";
    sam += rec(p1, kF1, "chr1", 100, "50M", 50, 'I', "=", 300, rg) + rec(p2, kF1, "chr1", 100, "50M", 50, '5', "=", 300, rg) +
           rec(p3, kF1, "chr1", 100, "50M", 50, '5', "=", 300, rg) + rec(p4, kF1, "chr1", 100, "50M", 50, '5', "=", 300, rg) +
           rec("f1", 0, "chr1", 200, "50M", 50, 'I', "*", 0, rg) + rec("f2", 0, "chr1", 200, "50M", 50, '5', "*", 0, rg) +
           rec(p1, 2145, "chr1", 250, "20M30H", 20, 'I', "=", 100, rg) +
           rec(p1, kR2, "chr1", 300, "50M", 50, 'I', "=", 100, rg) + rec(p2, kR2, "chr1", 300, "50M", 50, '5', "=", 100, rg) +
           rec(p3, kR2, "chr1", 300, "50M", 50, '5', "=", 100, rg) + rec(p4, kR2, "chr1", 300, "50M", 50, '5', "=", 100, rg) +
           rec("q", kF1, "chr1", 1000, "50M", 50, 'I', "=", 1200, rg) +
           rec("q", kR2, "chr1", 1200, "50M", 50, 'I', "=", 1000, rg) + rec("u", 77, "*", 0, "*", 10, 'I') +
           rec("u", 141, "*", 0, "*", 10, 'I');
    const std::string in = sam_to_bam(dir, "in", sam), out = dir.file("out.bam"), metrics = dir.file("m.txt");
    const RunResult r = run_alnkit({"markdup", "-M", metrics, in, out});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto rows = metrics_rows(metrics);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"LIBRARY", "UNPAIRED_READS_EXAMINED", "READ_PAIRS_EXAMINED",
                                                 "SECONDARY_OR_SUPPLEMENTARY_RDS", "UNMAPPED_READS",
                                                 "UNPAIRED_READ_DUPLICATES", "READ_PAIR_DUPLICATES",
                                                 "READ_PAIR_OPTICAL_DUPLICATES", "PERCENT_DUPLICATION",
                                                 "ESTIMATED_LIBRARY_SIZE"}));
    // (1 + 2 x 3) / (2 + 2 x 5) = 0.583333; the library size solves
    // 2/x = 1 - exp(-3/x) (5 pairs - 2 optical, 5 - 3 duplicates): 3.43.
    EXPECT_EQ(rows[1], (std::vector<std::string>{"Unknown Library", "0", "0", "0", "2", "0", "0", "0", "0.000000", ""}));
    EXPECT_EQ(rows[2], (std::vector<std::string>{"libA", "2", "5", "1", "0", "1", "3", "2", "0.583333", "3"}));
    // Closer than the chain: no optical duplicates within 10 pixels.
    ASSERT_EQ(run_alnkit({"markdup", "-d", "10", "-M", metrics, in, out}).status, 0);
    EXPECT_EQ(metrics_rows(metrics)[2][7], "0");
}

// An independent count over simulated reads: templates drawn at few
// positions with random strands, clips, scores, libraries and unmapped
// mates, so that many keys collide; the expected duplicates are worked out
// here with plain maps, straight from the rules.
struct SimRead {
    std::string name;
    int flag = 0, tid = 0, pos = 0;
    std::string cigar;
    int len = 0;
    char q = 'I';
    int mtid = 0, mpos = 0;
    std::string lib;
    int five_prime = 0, reverse = 0;
};

struct Simulated {
    std::string sam;
    std::set<std::string> duplicates;  // "name flag" of the records to be marked
};

Simulated simulate(unsigned seed, int n_templates) {
    uint64_t state = seed;
    auto next = [&state](int n) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<int>((state >> 33) % static_cast<uint64_t>(n));
    };
    const char quals[] = {'+', '5', '?', 'I'};
    std::vector<SimRead> reads;
    auto make_read = [&](const std::string &name, int flag, int tid, const std::string &lib) {
        SimRead r;
        r.name = name;
        r.flag = flag;
        r.tid = tid;
        r.lib = lib;
        r.q = quals[next(4)];
        const int lead = next(3) == 0 ? next(4) : 0, trail = next(3) == 0 ? next(4) : 0;
        const bool hard = next(2) == 0;
        const int m = 30 - lead - trail;
        r.cigar = (lead ? std::to_string(lead) + (hard ? "H" : "S") : "") + std::to_string(m) + "M" +
                  (trail ? std::to_string(trail) + (hard ? "H" : "S") : "");
        r.len = hard ? m : 30;
        r.pos = 1000 + next(12);  // 1-based
        r.reverse = (flag & 16) ? 1 : 0;
        r.five_prime = r.reverse ? r.pos + m - 1 + trail : r.pos - lead;
        return r;
    };
    for (int t = 0; t < n_templates; ++t) {
        const std::string name = "t" + std::to_string(t);
        const std::string lib = next(4) == 0 ? "libB" : "libA";
        const int kind = next(10);
        if (kind == 0) {  // unpaired
            reads.push_back(make_read(name, next(2) ? 16 : 0, next(2), lib));
        } else if (kind == 1) {  // the mate unmapped, placed beside its mate
            SimRead a = make_read(name, 1 | 8 | 64 | (next(2) ? 16 : 0), next(2), lib);
            a.mtid = a.tid, a.mpos = a.pos;
            SimRead u = a;
            u.flag = 1 | 4 | 128;
            u.cigar = "*";
            u.len = 10;
            reads.push_back(a);
            reads.push_back(u);
        } else {
            const int r1 = next(2) ? 16 : 0;
            SimRead a = make_read(name, 1 | 64 | r1 | (r1 ? 0 : 32), next(2), lib);
            SimRead b = make_read(name, 1 | 128 | (r1 ? 0 : 16) | (r1 ? 32 : 0), next(3) == 0 ? 1 - a.tid : a.tid, lib);
            a.mtid = b.tid, a.mpos = b.pos, b.mtid = a.tid, b.mpos = a.pos;
            reads.push_back(a);
            reads.push_back(b);
            if (next(8) == 0) {  // a supplementary part
                SimRead s = make_read(name, 2048 | 1 | 64, next(2), lib);
                s.mtid = b.tid, s.mpos = b.pos;
                reads.push_back(s);
            }
        }
    }
    // Coordinate order; records of one position in creation order.
    std::stable_sort(reads.begin(), reads.end(),
                     [](const SimRead &a, const SimRead &b) { return std::tie(a.tid, a.pos) < std::tie(b.tid, b.pos); });

    // Score of a read, and each template's reads in input order.
    auto score = [](const SimRead &r) { return r.q >= '0' ? (r.q - 33) * r.len : 0; };
    std::map<std::string, std::vector<size_t>> primaries;
    for (size_t i = 0; i < reads.size(); ++i)
        if (!(reads[i].flag & 2048)) primaries[reads[i].name].push_back(i);
    using End = std::tuple<int, int, int>;
    struct Candidate {
        size_t first;
        int score;
        std::string name;
    };
    std::map<std::tuple<std::string, End, End>, std::vector<Candidate>> pairs;
    std::map<std::tuple<std::string, End>, std::vector<Candidate>> fragments;
    std::set<std::tuple<std::string, End>> pair_ends;
    for (const auto &[name, idx] : primaries) {
        std::vector<size_t> mapped;
        for (size_t i : idx)
            if (!(reads[i].flag & 4)) mapped.push_back(i);
        auto end = [&](size_t i) { return End{reads[i].tid, reads[i].five_prime, reads[i].reverse}; };
        const std::string &lib = reads[idx[0]].lib;
        if (mapped.size() == 2) {
            const End e1 = std::min(end(mapped[0]), end(mapped[1])), e2 = std::max(end(mapped[0]), end(mapped[1]));
            pairs[{lib, e1, e2}].push_back({idx[0], score(reads[mapped[0]]) + score(reads[mapped[1]]), name});
            pair_ends.insert({lib, e1});
            pair_ends.insert({lib, e2});
        } else {
            fragments[{lib, end(mapped[0])}].push_back({idx[0], score(reads[mapped[0]]), name});
        }
    }
    std::set<std::string> dup_names;
    auto keep_best = [&dup_names](std::vector<Candidate> &c) {
        std::sort(c.begin(), c.end(), [](const Candidate &a, const Candidate &b) {
            return a.score != b.score ? a.score > b.score : a.first < b.first;
        });
        for (size_t k = 1; k < c.size(); ++k) dup_names.insert(c[k].name);
    };
    for (auto &[key, c] : pairs) keep_best(c);
    for (auto &[key, c] : fragments) {
        if (pair_ends.count(key))
            for (const Candidate &x : c) dup_names.insert(x.name);
        else
            keep_best(c);
    }

    Simulated sim;
    sim.sam = kHeader + kLibraries;
    for (const SimRead &r : reads) {
        const std::string rg = r.lib == "libB" ? "RG:Z:b" : (r.name.size() % 2 ? "RG:Z:a" : "RG:Z:a2");
        const char *ref[] = {"chr1", "chr2"};
        std::string mref = "*";
        int mpos = 0;
        if (r.flag & 1) {
            mref = r.mtid == r.tid ? "=" : ref[r.mtid];
            mpos = r.mpos;
        }
        sim.sam += rec(r.name, r.flag, ref[r.tid], r.pos, r.cigar, r.len, r.q, mref, mpos, rg);
        if (dup_names.count(r.name)) sim.duplicates.insert(r.name + " " + std::to_string(r.flag));
    }
    return sim;
}

TEST(MarkdupCommand, AgreesWithAnIndependentCountOnSimulatedData) {
    for (unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        TempDir dir;
        const Simulated sim = simulate(seed, 3000);
        const std::string in = sam_to_bam(dir, "in", sim.sam);
        // In memory, and with the smallest key buffers (spilled runs).
        for (const std::string mem : {"768M", "1K"}) {
            const std::string out = dir.file("out" + mem + ".bam");
            const RunResult r = run_alnkit({"markdup", "-m", mem, in, out});
            ASSERT_EQ(r.status, 0) << r.err;
            std::set<std::string> marked;
            for (const std::string &l : bam_lines(out)) {
                const std::vector<std::string> f = sam_fields(l);
                const int flag = std::stoi(f[1]);
                if (flag & 0x400) marked.insert(f[0] + " " + std::to_string(flag & ~0x400));
            }
            EXPECT_GT(sim.duplicates.size(), 1000u);
            EXPECT_TRUE(marked == sim.duplicates) << mem << ": " << marked.size() << " marked, "
                                                  << sim.duplicates.size() << " expected";
        }
    }
}

TEST(MarkdupCommand, ThreadsStandardStreamsAndSpillingGiveTheSameOutput) {
    TempDir dir;
    const Simulated sim = simulate(7, 3000);
    const std::string in = sam_to_bam(dir, "in", sim.sam);
    const RunResult plain = expect_same_with_threads({"markdup", in, "-"}, {2, 8});
    ASSERT_EQ(plain.status, 0) << plain.err;
    const RunResult piped = run_alnkit({"markdup", "-m", "1K", "-", "-"}, read_file(in));
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_TRUE(piped.out == plain.out);
}

TEST(MarkdupCommand, FewerThanTwoFilesPrintsUsage) {
    const RunResult r = run_alnkit({"markdup", "in.bam"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Usage:   alnkit markdup [-r] [-@ N] [-m MEM] [-M metrics.txt] [-d DIST]"), std::string::npos)
        << r.err;
}

// Records out of coordinate order, whatever the header says: refused
// before anything is written, the output has no end-of-file marker.
TEST(MarkdupCommand, RefusesUnsortedInput) {
    TempDir dir;
    const Simulated sim = simulate(5, 200);
    std::vector<std::string> lines;
    size_t p = 0;
    std::string header;
    while (p < sim.sam.size()) {
        const size_t nl = sim.sam.find('\n', p);
        const std::string line = sim.sam.substr(p, nl - p + 1);
        (line[0] == '@' ? header : lines.emplace_back()) += line;
        p = nl + 1;
    }
    std::swap(lines[10], lines[lines.size() - 10]);
    std::string shuffled = "@HD\tVN:1.0\tSO:coordinate\n" + header;
    for (const std::string &l : lines) shuffled += l;
    const std::string in = sam_to_bam(dir, "in", shuffled), out = dir.file("out.bam");
    const RunResult r = run_alnkit({"markdup", in, out});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("[markdup] the input is not sorted by coordinate"), std::string::npos) << r.err;
    EXPECT_FALSE(has_eof_marker(out));
}

TEST(MarkdupCommand, TruncatedInputFailsWithoutEndMarker) {
    TempDir dir;
    const Simulated sim = simulate(6, 4000);
    const std::string in = sam_to_bam(dir, "in", sim.sam), out = dir.file("out.bam");
    const std::string whole = read_file(in);
    write_file(in, whole.substr(0, whole.size() / 2));
    const RunResult r = run_alnkit({"markdup", in, out});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("[markdup] truncated or corrupt input."), std::string::npos) << r.err;
    EXPECT_FALSE(has_eof_marker(out));
}

TEST(MarkdupCommand, RecordOutsideTheHeaderFails) {
    TempDir dir;
    const bamHeaderPtr h = make_header({{"chr1", 1000}});
    bam1Ptr good = make_bam("a", 0, 0, 10, 60, "4M", -1, -1, 0, "ACGT", "IIII");
    bam1Ptr bad = make_bam("b", 0, 2, 20, 60, "4M", -1, -1, 0, "ACGT", "IIII");
    const std::string in = dir.file("in.bam"), out = dir.file("out.bam");
    ASSERT_TRUE(write_bam(in, h.get(), {good.get(), bad.get()}));
    const RunResult r = run_alnkit({"markdup", in, out});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("[markdup] invalid record 'b'"), std::string::npos) << r.err;
    EXPECT_FALSE(has_eof_marker(out));
}

TEST(MarkdupCommand, FailedWritesAndRefusedOutputs) {
    TempDir dir;
    const Simulated sim = simulate(8, 2000);
    const std::string in = sam_to_bam(dir, "in", sim.sam);
    const std::string before = read_file(in);
    RunResult r = run_alnkit({"markdup", in, "/dev/full"});
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(r.err.empty());
    r = run_alnkit({"markdup", "-M", "/dev/full", in, dir.file("out.bam")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("fail to write '/dev/full'"), std::string::npos) << r.err;
    r = run_alnkit({"markdup", in, dir.path().string() + "//in.bam"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("is the input file"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(in), before);
}

}  // namespace
