/*
 * Turns the result of a pass into a report of ready-formatted cells. make_stats_report() fills the
 * summary first, then distributions() appends the tables, and both orders are what a writer sees
 * when it walks the report. table() appends an empty table and returns a reference into
 * rep.tables, so each table must be completed before the next one is added, which may move them
 * all.
 */
#include "commands/stats/stats_report.h"

#include <cmath>
#include <cstdio>

namespace {

stats_cell integer(int64_t v) { return {stats_cell::NUMBER, std::to_string(v)}; }
stats_cell text(std::string s) { return {stats_cell::TEXT, std::move(s)}; }
stats_cell none() { return {}; }

// A ratio with `digits` decimals; undefined when nothing was counted.
stats_cell ratio(double num, double den, int digits) {
    // The zero test comes before the division, so callers may pass empty totals. For example, 5
    // over 200 with 6 digits gives "0.025000".
    if (den <= 0) return none();
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", digits, num / den);
    return {stats_cell::NUMBER, buf};
}

// The smallest value v with at least `frac` of the counts at or below v.
template <class Counts>
int64_t quantile(const Counts &counts, int64_t total, int num, int den) {
    int64_t cum = 0;
    for (size_t v = 0; v < counts.size(); ++v) {
        cum += counts[v];
        // Cross-multiplying keeps the comparison in integers. For counts {0, 2, 0, 2} and total 4,
        // the median is 1, since 2*2 >= 4*1 there; the 3/4 quantile is 3, since 2*4 < 4*3 until
        // cum reaches 4. If the total is never reached, the last index is returned, which is -1
        // for empty counts.
        if (cum * den >= total * num && cum > 0) return static_cast<int64_t>(v);
    }
    return static_cast<int64_t>(counts.size()) - 1;
}

// Indexed by the SEG_ and ORI_ values, so the names must follow the order of those enums.
const char *const kSegments[SEG_N] = {"first", "second", "single"};
const char *const kOrients[ORI_N] = {"inward", "outward", "same-strand"};

void summary(stats_report &rep, const stats_result &r, const stats_report_context &ctx) {
    const stats_accum &a = r.acc;
    // Lines appear in the order of these calls, and the key is the name a reader of the output
    // looks up.
    auto add = [&](const char *key, stats_cell v) { rep.summary.push_back({key, std::move(v)}); };
    add("records", integer(a.records));
    add("records filtered out", integer(a.filtered));
    add("primary", integer(a.primary));
    add("secondary", integer(a.secondary));
    add("supplementary", integer(a.supplementary));
    add("unmapped", integer(a.unmapped));
    add("duplicates", integer(a.duplicates));
    add("QC-failed", integer(a.qc_failed));
    add("reads", integer(a.reads));
    add("reads mapped", integer(a.reads_mapped));
    add("reads mapped with MAPQ 0", integer(a.mapq0));
    add("pairs mapped", integer(a.pairs_mapped));
    add("pairs properly paired", integer(a.pairs_proper));
    add("pairs with mate on another reference", integer(a.pairs_other_ref));
    add("total bases", integer(a.total_bases));
    add("bases mapped (CIGAR)", integer(a.mapped_bases));
    add("bases soft-clipped", integer(a.soft_clipped));
    // Only a label: with_reference has to agree with whether the pass was given a reference, or
    // the mismatch figures are attributed to the wrong source.
    add("mismatches from", text(ctx.with_reference ? "reference" : "NM"));
    add("mismatches", integer(a.edits));
    add("reads with mismatches counted", integer(a.edit_reads));
    add("error rate", ratio(static_cast<double>(a.edits), static_cast<double>(a.edit_bases), 6));
    add("mean read length", ratio(static_cast<double>(a.seq_bases), static_cast<double>(a.seq_reads), 2));
    add("maximum read length", integer(a.max_len));
    add("mean base quality", ratio(static_cast<double>(a.qual_sum), static_cast<double>(a.qual_bases), 2));
    const double n = static_cast<double>(a.insert_n);
    add("insert size mean", ratio(static_cast<double>(a.insert_sum), n, 2));
    if (a.insert_n > 0) {
        // Variance from exact integer sums: n * sum(x^2) - sum(x)^2, over n^2.
        const unsigned __int128 sum = static_cast<unsigned __int128>(a.insert_sum);
        // The products can outgrow 64 bits, hence the 128-bit type. For sizes 100, 200 and 300, n
        // is 3, the sum 600 and the squares 140000: 420000 - 360000 = 60000, whose root 244.95
        // over 3 gives 81.65. This divides by n, not n - 1.
        const unsigned __int128 num = a.insert_sq * static_cast<unsigned __int128>(a.insert_n) - sum * sum;
        add("insert size standard deviation", ratio(std::sqrt(static_cast<double>(num)), n, 2));
        // Taken from the inward histogram alone, with insert_n as the total. The guard above keeps
        // that total above zero.
        add("insert size median", integer(quantile(a.insert[ORI_INWARD], a.insert_n, 1, 2)));
    } else {
        add("insert size standard deviation", none());
        add("insert size median", none());
    }
    add("inward pairs", integer(a.orient[ORI_INWARD]));
    add("outward pairs", integer(a.orient[ORI_OUTWARD]));
    add("same-strand pairs", integer(a.orient[ORI_SAME]));
    add("coverage depth", text(r.depth_done ? "computed" : "not computed: input not sorted by coordinate"));
    if (r.depth_done) {
        int64_t positions = 0, sum = 0;
        // Summing before dividing weights each reference by its positions: 100 positions at depth
        // 10 and 300 at depth 2 give 1600 / 400 = 4.00, not the 6.00 of averaging the two means.
        for (size_t t = 0; t < r.depth.positions.size(); ++t) {
            positions += r.depth.positions[t];
            sum += r.depth.depth_sum[t];
        }
        add("positions", integer(positions));
        add("mean depth", ratio(static_cast<double>(sum), static_cast<double>(positions), 2));
    }
}

// The caller adds the rows and the plot. The reference returned is invalid after the next call on
// the same report.
stats_table &table(stats_report &rep, const char *id, const char *title, std::vector<std::string> columns) {
    rep.tables.push_back({id, title, std::move(columns), {}, true, {}});
    return rep.tables.back();
}

// Values with a zero count get no row, so consecutive rows may skip values. The plot takes column
// 0 as x and column 1 as y, without a series.
template <class Counts>
void histogram(stats_table &t, const Counts &counts, const char *x_label, const char *y_label) {
    for (size_t v = 0; v < counts.size(); ++v)
        if (counts[v]) t.rows.push_back({integer(static_cast<int64_t>(v)), integer(counts[v])});
    t.plot = {0, 1, -1, x_label, y_label};
}

void by_cycle(stats_report &rep, const stats_accum &a) {
    stats_table &q = table(rep, "QC", "base quality by cycle", {"segment", "cycle", "bases", "mean", "q25", "median", "q75"});
    for (int s = 0; s < SEG_N; ++s) {
        for (size_t cy = 0; cy < a.qual_cycle[s].size(); ++cy) {
            const qual_hist &h = a.qual_cycle[s][cy];
            int64_t n = 0, sum = 0;
            for (size_t v = 0; v < h.size(); ++v) {
                n += h[v];
                sum += h[v] * static_cast<int64_t>(v);
            }
            // Skipping empty cycles also guarantees a total above zero for the mean and the
            // quantiles. With one base of quality 20 and three of 30, the sum is 110 over 4: mean
            // 27.50, q25 20, median and q75 30.
            if (n == 0) continue;
            q.rows.push_back({text(kSegments[s]), integer(static_cast<int64_t>(cy + 1)), integer(n),
                              ratio(static_cast<double>(sum), static_cast<double>(n), 2), integer(quantile(h, n, 1, 4)),
                              integer(quantile(h, n, 1, 2)), integer(quantile(h, n, 3, 4))});
        }
    }
    // Column numbers refer to the header list given to table(): cycle against mean, one series per
    // segment. Inserting a column means changing them too.
    q.plot = {1, 3, 0, "cycle (bases from the 5' end as sequenced)", "mean base quality (Phred)"};

    stats_table &m = table(rep, "MM", "mismatches by cycle", {"segment", "cycle", "bases", "mismatches", "percent"});
    for (int s = 0; s < SEG_N; ++s) {
        const std::vector<cycle_mismatch> by_cycle = stats_mismatch_by_cycle(a, s);
        for (size_t cy = 0; cy < by_cycle.size(); ++cy) {
            const cycle_mismatch &c = by_cycle[cy];
            if (c.bases == 0) continue;
            // Cycles are stored from 0 and shown from 1. Three mismatches in 1200 bases print as
            // 0.250 percent.
            m.rows.push_back({text(kSegments[s]), integer(static_cast<int64_t>(cy + 1)), integer(c.bases),
                              integer(c.mismatches),
                              ratio(100.0 * static_cast<double>(c.mismatches), static_cast<double>(c.bases), 3)});
        }
    }
    m.plot = {1, 4, 0, "cycle (bases from the 5' end as sequenced)", "mismatches (% of aligned bases)"};
}

void distributions(stats_report &rep, const stats_result &r, const stats_report_context &ctx) {
    const stats_accum &a = r.acc;
    histogram(table(rep, "RL", "read length", {"length", "reads"}), a.read_len, "read length (bases)", "reads");
    by_cycle(rep, a);
    histogram(table(rep, "GC", "GC content of reads", {"percent", "reads"}), a.gc, "GC content (% of A, C, G, T bases)",
              "reads");

    // One row per orientation and size that occurs, grouped by orientation so that column 0 can
    // name the series.
    stats_table &is = table(rep, "IS", "insert size", {"orientation", "size", "pairs"});
    for (int o = 0; o < ORI_N; ++o)
        for (size_t v = 0; v < a.insert[o].size(); ++v)
            if (a.insert[o][v]) is.rows.push_back({text(kOrients[o]), integer(static_cast<int64_t>(v)), integer(a.insert[o][v])});
    is.plot = {1, 2, 0, "insert size (bases)", "pairs"};

    histogram(table(rep, "MQ", "mapping quality", {"mapq", "reads"}), a.mapq, "mapping quality (Phred)", "reads");

    stats_table &id = table(rep, "ID", "indel lengths", {"type", "length", "indels"});
    const char *const types[2] = {"insertion", "deletion"};
    for (int k = 0; k < 2; ++k)
        for (size_t v = 0; v < a.indel[k].size(); ++v)
            if (a.indel[k][v]) id.rows.push_back({text(types[k]), integer(static_cast<int64_t>(v)), integer(a.indel[k][v])});
    id.plot = {1, 2, 0, "indel length (bases)", "indels"};

    stats_table &cov = table(rep, "COV", "coverage depth", {"depth", "positions"});
    // Without depth the table is still added, with its columns but no rows, so the set of tables
    // does not vary with the input.
    if (r.depth_done) {
        const auto &h = r.depth.hist;
        // Zero counts are kept up to the deepest depth seen, unlike in histogram(): {5, 0, 2, 0}
        // gives rows for depths 0, 1 and 2. Trailing zeros are cut.
        size_t last = 0;
        for (size_t v = 0; v < h.size(); ++v)
            if (h[v]) last = v;
        for (size_t v = 0; v <= last; ++v) cov.rows.push_back({integer(static_cast<int64_t>(v)), integer(h[v])});
    }
    cov.plot = {0, 1, -1, "depth (reads)", "positions (bases)"};

    stats_table &dp = table(rep, "DP", "mean depth per reference", {"reference", "positions", "bases", "mean"});
    dp.plotted = false;
    if (r.depth_done)
        for (size_t t = 0; t < r.depth.positions.size(); ++t) {
            // A reference with no swept positions gets no row.
            if (r.depth.positions[t] == 0) continue;
            // t is a tid, so ctx.header must list the references in the same order as the header
            // used by the pass.
            dp.rows.push_back({text(ctx.header->target_name[t]), integer(r.depth.positions[t]),
                               integer(r.depth.depth_sum[t]),
                               ratio(static_cast<double>(r.depth.depth_sum[t]), static_cast<double>(r.depth.positions[t]), 2)});
        }
}

}  // namespace

stats_report make_stats_report(const stats_result &r, const stats_report_context &ctx) {
    stats_report rep;
    // Copied into a string, so ctx.input must not be null but need not outlive the call.
    rep.input = ctx.input;
    summary(rep, r, ctx);
    distributions(rep, r, ctx);
    return rep;
}
