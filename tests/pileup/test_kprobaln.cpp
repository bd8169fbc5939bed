/*
 * Tests a banded probabilistic alignment of a query against a reference, which yields a scaled
 * likelihood and, per query base, a state and a quality. Single alignments are checked against
 * hand-worked numbers and against a plain forward-backward pass over the full matrix, with
 * tolerance where rounding or ties could go either way. Batched alignments are then compared,
 * without tolerance, to a row-by-row implementation on random problems, and finally to themselves
 * across threads. Random inputs come from fixed seeds, so a failure repeats. Output buffers start
 * with marker values, so a result left unwritten can be told from a computed one.
 */
#include "pileup/kprobaln.h"
#include "pileup/kprobaln_rowwise.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Codes = std::vector<uint8_t>;

// The model written out without band bookkeeping or rescaling: every cell
// of the full matrix in long double, cells outside the band forced to 0.
// Fine for the tiny inputs here, where nothing underflows.
struct Reference {
    long double phred = 0;                    // -4.343 ln(P l_ref l_query), before rounding
    std::vector<long double> best, second;    // per query base, the two largest posteriors
    // Per query base, the winning cell as (0-based reference position) << 2 | kind, where kind 0
    // is a match and 1 an insertion.
    std::vector<int> state;
    std::vector<long double> wrong;           // -4.343 ln(1 - P), before rounding
};

Reference brute_force(const Codes &ref, const Codes &query, const Codes &qual, kpa_par_t c) {
    const int lr = static_cast<int>(ref.size()), lq = static_cast<int>(query.size());
    // The band is first capped at the longer length, then raised to the length difference so that
    // the far corner stays reachable. For 11 against 3 with bw 0 this gives min(0, 11) = 0, then
    // max(0, 8) = 8.
    int bw = std::min(c.bw, std::max(lr, lq));
    bw = std::max(bw, std::abs(lr - lq));
    const long double d = c.d, e = c.e, sM = 1.0L / (2 * lq + 2), sI = sM;
    const long double MM = (1 - 2 * d) * (1 - sM), MI = d * (1 - sM), MD = MI, IM = (1 - e) * (1 - sI),
                      II = e * (1 - sI), DM = 1 - e, DD = e;
    auto in_band = [&](int i, int k) { return k >= 1 && k <= lr && k >= i - bw && k <= i + bw; };
    // Note the argument order, reference column first. An ambiguous code (above 3) on either side
    // weighs 1 whatever the quality. Otherwise quality 30 gives 0.999 for a match and 0.001 / 3
    // for each of the three mismatches.
    auto emit = [&](int k, int i) -> long double {
        const long double eps = std::pow(10.0L, -static_cast<long double>(qual[static_cast<size_t>(i - 1)]) / 10);
        const int r = ref[static_cast<size_t>(k - 1)], b = query[static_cast<size_t>(i - 1)];
        if (r > 3 || b > 3) return 1;
        return r == b ? 1 - eps : eps / 3;
    };
    using Mat = std::vector<std::vector<long double>>;
    // A zero border surrounds the cells 1..lq by 1..lr, so that k - 1, k + 1 and i + 1 can be read
    // at the edges without a test. Cells outside the band are skipped and keep this zero too.
    Mat FM(lq + 2, std::vector<long double>(lr + 2)), FI = FM, FD = FM, BM = FM, BI = FM, BD = FM;
    for (int i = 1; i <= lq; ++i)
        for (int k = 1; k <= lr; ++k) {
            if (!in_band(i, k)) continue;
            // The first query base may start at any reference position in the band, each with
            // weight 1 / lr. D stays 0 in this row, so no deletion can follow the first base
            // directly.
            if (i == 1) {
                FM[i][k] = emit(k, 1) * (1 - d) / lr;
                FI[i][k] = 0.25L * d / lr;
                continue;
            }
            FM[i][k] = emit(k, i) * (MM * FM[i - 1][k - 1] + IM * FI[i - 1][k - 1] + DM * FD[i - 1][k - 1]);
            // An inserted base weighs 1/4 whatever its code or quality. It uses up a query base
            // but no reference base, hence row i - 1 and the same column.
            FI[i][k] = 0.25L * (MI * FM[i - 1][k] + II * FI[i - 1][k]);
            // D reads column k - 1 of its own row, so k must ascend within a row.
            FD[i][k] = MD * FM[i][k - 1] + DD * FD[i][k - 1];
        }
    long double P = 0;
    // Any reference position can be the end, but the whole query must be used: the sum runs over
    // the last row. D is left out, matching its missing end weight.
    for (int k = 1; k <= lr; ++k) P += FM[lq][k] * sM + FI[lq][k] * sI;
    for (int i = lq; i >= 1; --i)
        for (int k = lr; k >= 1; --k) {
            if (!in_band(i, k)) continue;
            // The backward pass starts from the same end weights that P was summed with. BD stays
            // 0 in this row.
            if (i == lq) {
                BM[i][k] = sM;
                BI[i][k] = sI;
                continue;
            }
            // Weight of matching the next query base to the next reference base, shared by all
            // three states. The test on k keeps emit from reading past the end of ref.
            const long double t = (k >= lr ? 0 : emit(k + 1, i + 1)) * BM[i + 1][k + 1];
            // BD is read at k + 1 of the same row, so k must descend here, the mirror of the
            // forward pass.
            BM[i][k] = t * MM + 0.25L * MI * BI[i + 1][k] + MD * BD[i][k + 1];
            BI[i][k] = t * IM + 0.25L * II * BI[i + 1][k];
            // Row 1 gets no deletion state, as in the forward pass. If the two passes differed
            // here, their products would no longer be consistent posteriors.
            BD[i][k] = i > 1 ? t * DM + DD * BD[i][k + 1] : 0;
        }
    Reference out;
    // P is multiplied by both lengths before the logarithm, which cancels the 1 / lr of the free
    // start and roughly the 1 / (2 lq + 2) of the end.
    out.phred = -4.343L * std::log(P * lr * lq);
    for (int i = 1; i <= lq; ++i) {
        long double best = 0, second = 0, sum = 0;
        int st = -1;
        for (int k = 1; k <= lr; ++k)
            for (int s = 0; s < 2; ++s) {
                // Deletions are left out because they hold no query base. The strict comparison
                // below keeps the first of equal cells: the lowest k, and M before I.
                const long double p = s == 0 ? FM[i][k] * BM[i][k] : FI[i][k] * BI[i][k];
                sum += p;
                if (p > best) {
                    // The old best moves down to second, which lets the caller see how close the
                    // runner-up came and skip the state check on a near tie.
                    second = best;
                    best = p;
                    st = (k - 1) << 2 | s;
                } else if (p > second) {
                    second = p;
                }
            }
        out.best.push_back(best / sum);
        out.second.push_back(second / sum);
        out.state.push_back(st);
        // When one cell holds all the weight in long double, this is the logarithm of 0 and the
        // value becomes infinite. The comparing test handles that case.
        out.wrong.push_back(-4.343L * std::log(1 - best / sum));
    }
    return out;
}

// Truncates after adding .499, so 6.5 gives 6 and 6.502 gives 7.
int rounded(long double v) { return static_cast<int>(v + 0.499L); }
// True when v + .499 lies so close to an integer that rounding may go either way.
bool on_edge(long double v) {
    // For v = 6.501 the sum is 7, where a tiny difference in precision decides between 6 and 7.
    const long double x = v + 0.499L;
    return std::fabs(x - std::round(x)) < 1e-6L;
}

// Result of one kpa_glocal call, owning the buffers it wrote to.
struct Decoded {
    int likelihood;
    std::vector<int> state;
    std::vector<uint8_t> q;
};

// Requests both outputs. The fill values -7 and 0xee are markers: a state built as position << 2 |
// kind is not negative, and stored qualities stay at 100 or below.
Decoded run(const Codes &ref, const Codes &query, const Codes &qual, kpa_par_t c) {
    Decoded r{0, std::vector<int>(query.size(), -7), std::vector<uint8_t>(query.size(), 0xee)};
    r.likelihood = kpa_glocal(ref.data(), static_cast<int>(ref.size()), query.data(), static_cast<int>(query.size()),
                              qual.data(), &c, r.state.data(), r.q.data());
    return r;
}

TEST(Kpa, EmptyInputsReturnZeroAndWriteNothing) {
    const Codes one = {0}, qual = {30};
    int state = -7;
    uint8_t q = 0xee;
    EXPECT_EQ(kpa_glocal(one.data(), 0, one.data(), 1, qual.data(), &kpa_par_def, &state, &q), 0);
    EXPECT_EQ(kpa_glocal(one.data(), 1, one.data(), 0, qual.data(), &kpa_par_def, &state, &q), 0);
    // A negative length counts as empty, and the null quality pointer makes no difference to that.
    EXPECT_EQ(kpa_glocal(one.data(), -1, one.data(), 1, nullptr, &kpa_par_def, &state, &q), 0);
    EXPECT_EQ(state, -7);
    EXPECT_EQ(q, 0xee);
}

// One base against one base, worked by hand: s1 = M + I of row 1, the end
// term is sM = 1/4 of the normalised row, so P = s1 / 4; the posterior of
// the match is M / s1.
TEST(Kpa, OneBase) {
    const double d = kpa_par_def.d;
    const double eps = static_cast<float>(std::pow(10.0, -3.0));  // quality 30
    struct Case {
        uint8_t r, b;
        double emit;
    };
    for (Case c : {Case{0, 0, 1 - eps}, Case{0, 1, eps * 0.33333333333}, Case{4, 2, 1.0}}) {
        SCOPED_TRACE(int(c.b));
        const double M = c.emit * (1 - d), I = 0.25 * d, s1 = M + I;
        const Decoded r = run({c.r}, {c.b}, {30}, kpa_par_def);
        EXPECT_EQ(r.likelihood, static_cast<int>(-4.343 * std::log(s1 / 4) + .499));
        EXPECT_EQ(r.state[0], M > I ? 0 : 1);
        EXPECT_EQ(r.q[0], static_cast<int>(-4.343 * std::log(1 - std::max(M, I) / s1) + .499));
    }
    // The numbers themselves, for the match: P = 0.998251.../4, 1 - P(M) = 2.5e-4.
    const Decoded m = run({2}, {2}, {30}, kpa_par_def);
    // -4.343 ln(0.24956) is 6.03, and -4.343 ln(2.5e-4) is 36.01.
    EXPECT_EQ(m.likelihood, 6);
    EXPECT_EQ(m.q[0], 36);
    // Against a run of equal bases every match weighs exactly the same: the
    // first wins, and the posterior of one of four places is 1/4.
    const Decoded tie = run({1, 1, 1, 1}, {1}, {30}, kpa_par_def);
    EXPECT_EQ(tie.state[0], 0);
    // With a posterior of about 1/4, -4.343 ln(0.75) is 1.25, which is stored as 1.
    EXPECT_EQ(tie.q[0], static_cast<int>(-4.343 * std::log(1 - (1 - eps) * (1 - d) / (4 * ((1 - eps) * (1 - d) + 0.25 * d))) + .499));
}

TEST(Kpa, NullQualitiesMeanThirty) {
    const Codes ref = {0, 1, 2, 3, 3, 2, 1, 0, 0, 2}, query = {1, 2, 3, 3, 0, 1};
    std::vector<int> s1(6), s2(6);
    std::vector<uint8_t> q1(6), q2(6);
    const Codes thirty(6, 30);
    const int a = kpa_glocal(ref.data(), 10, query.data(), 6, nullptr, &kpa_par_def, s1.data(), q1.data());
    const int b = kpa_glocal(ref.data(), 10, query.data(), 6, thirty.data(), &kpa_par_def, s2.data(), q2.data());
    EXPECT_EQ(a, b);
    EXPECT_EQ(s1, s2);
    EXPECT_EQ(q1, q2);
}

TEST(Kpa, LikelihoodOnlyMatchesTheFullRun) {
    std::mt19937 rng(5);
    for (int t = 0; t < 50; ++t) {
        Codes ref(1 + rng() % 40), query(1 + rng() % 40), qual(query.size());
        for (auto &x : ref) x = static_cast<uint8_t>(rng() % 5);
        for (auto &x : query) x = static_cast<uint8_t>(rng() % 5);
        for (auto &x : qual) x = static_cast<uint8_t>(rng() % 45);
        // Bands of 0 to 5 are often narrower than the length difference, so widening is exercised
        // as well.
        const kpa_par_t c{0.01f, 0.2f, static_cast<int>(rng() % 6)};
        // Null output pointers ask for the likelihood alone; it must not depend on whether the
        // posteriors are computed.
        const int alone = kpa_glocal(ref.data(), static_cast<int>(ref.size()), query.data(),
                                     static_cast<int>(query.size()), qual.data(), &c, nullptr, nullptr);
        EXPECT_EQ(alone, run(ref, query, qual, c).likelihood);
    }
}

// Random small inputs, banded and unbanded, ambiguous bases included,
// against the full-matrix model above.
TEST(Kpa, AgreesWithTheFullMatrixModel) {
    std::mt19937 rng(17);
    int compared = 0;
    for (int t = 0; t < 400; ++t) {
        Codes ref(1 + rng() % 12), query(1 + rng() % 12), qual(query.size());
        for (auto &x : ref) x = static_cast<uint8_t>(rng() % 9 == 0 ? 4 : rng() % 4);
        for (auto &x : query) x = static_cast<uint8_t>(rng() % 9 == 0 ? 4 : rng() % 4);
        for (auto &x : qual) x = static_cast<uint8_t>(rng() % 41);
        // Half of the queries are a copy of part of the reference with an edit.
        if (t % 2 && ref.size() > 3) {
            // from is at most size - 3, so the copied tail has at least three bases. Copying up to
            // the end of the reference makes the query's length change, which is why the qualities
            // are resized after it.
            const size_t from = rng() % (ref.size() - 2);
            query.assign(ref.begin() + static_cast<long>(from), ref.end());
            query[rng() % query.size()] = static_cast<uint8_t>(rng() % 4);
            qual.resize(query.size(), 30);
        }
        // Every third case makes gaps cheap, so that insertions and deletions compete with
        // matches. Bands of 0 to 13 on lengths up to 12 range from the narrowest to the full
        // matrix.
        const kpa_par_t c{t % 3 ? kpa_par_def.d : 0.05f, t % 3 ? kpa_par_def.e : 0.3f, static_cast<int>(rng() % 14)};
        SCOPED_TRACE(::testing::Message() << "case " << t << " bw " << c.bw);
        const Reference want = brute_force(ref, query, qual, c);
        const Decoded got = run(ref, query, qual, c);
        if (!on_edge(want.phred)) {
            EXPECT_EQ(got.likelihood, rounded(want.phred));
        }
        for (size_t i = 0; i < query.size(); ++i) {
            SCOPED_TRACE(i);
            // Two states of (nearly) equal weight may come out in either order.
            if (want.best[i] - want.second[i] > 1e-9L * want.best[i]) {
                EXPECT_EQ(got.state[i], want.state[i]);
            }
            const long double w = want.wrong[i];
            if (on_edge(w)) continue;
            // Converting an infinite value to int is undefined, so it is replaced by 1000, which
            // the cap then turns into 99.
            const int q = std::isfinite(static_cast<double>(w)) ? rounded(w) : 1000;
            EXPECT_EQ(got.q[i], q > 100 ? 99 : q);
            ++compared;
        }
    }
    // Guards against the edge skips above quietly emptying the test.
    EXPECT_GT(compared, 1000);
}

// A read that matches the reference exactly: every base at its place, the
// ends less certain than the middle, where the raw value passes 100 and is
// stored as 99 while a raw 100 stays 100.
TEST(Kpa, PerfectMatchIsConfidentAndCapped) {
    const Codes ref = {0, 1, 3, 2, 2, 0, 3, 1, 1, 0, 2, 3, 0, 0, 1, 2, 3, 1, 2, 0};
    const Codes query(ref.begin() + 4, ref.begin() + 16), qual(12, 60);
    const Decoded r = run(ref, query, qual, kpa_par_def);
    const Reference want = brute_force(ref, query, qual, kpa_par_def);
    bool above = false, hundred = false;
    for (size_t i = 0; i < 12; ++i) {
        SCOPED_TRACE(i);
        // The query starts at reference position 4, so base 0 expects 16 and base 11 expects 60.
        EXPECT_EQ(r.state[i], static_cast<int>(i + 4) << 2);
        const int raw = rounded(want.wrong[i]);
        EXPECT_EQ(r.q[i], raw > 100 ? 99 : raw);
        above |= raw > 100;
        hundred |= raw == 100;
    }
    // Both sides of the cap must really occur in this input, or the test would not tell a limit of
    // 100 from one of 99.
    EXPECT_TRUE(above);
    EXPECT_TRUE(hundred);
    EXPECT_LT(r.q[0], r.q[5]);
}

TEST(Kpa, BandIsWidenedToTheLengthDifference) {
    // Query much shorter than the reference with a zero band: the band
    // becomes the difference, so the query can still be placed at the end.
    const Codes ref = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3}, query = {1, 2, 3}, qual(3, 40);
    // Row 1 reaches column 1 + 8 = 9, which is position 8, where the 1 of the reference lies.
    // Without widening, the first base could not get past position 0.
    const Decoded r = run(ref, query, qual, kpa_par_t{0.001f, 0.1f, 0});
    EXPECT_EQ(r.state[0], 8 << 2);
    EXPECT_EQ(r.state[2], 10 << 2);
}

}  // namespace

namespace {

// A random alignment problem: a reference, and a query that is mostly a
// piece of it with substitutions, insertions and deletions, or noise.
struct Problem {
    Codes ref, query, qual;
    kpa_par_t c;
    // posterior decides whether state and quality buffers are passed; null_qual passes a null
    // quality pointer although qual is filled.
    bool posterior, null_qual;
};

// All choices are drawn from the caller's generator in a fixed order, so adding or moving a draw
// changes the problems that follow it.
Problem random_problem(std::mt19937 &rng, int max_len) {
    Problem p;
    const int lr = 1 + static_cast<int>(rng() % static_cast<unsigned>(max_len));
    p.ref.resize(static_cast<size_t>(lr));
    for (auto &x : p.ref) x = static_cast<uint8_t>(rng() % 23 == 0 ? 4 : rng() % 4);
    if (rng() % 4 == 0) {
        p.query.resize(1 + rng() % static_cast<unsigned>(max_len));
        for (auto &x : p.query) x = static_cast<uint8_t>(rng() % 5);
    } else {
        // to may equal from; the loop bound then still covers one base. For a reference of 10 and
        // from = 7, to lies in 7..10.
        const size_t from = rng() % p.ref.size(), to = from + rng() % (p.ref.size() - from + 1);
        for (size_t i = from; i < std::max(to, from + 1) && i < p.ref.size(); ++i) {
            const unsigned r = rng() % 100;
            if (r < 3) continue;                                              // deletion
            if (r < 6) p.query.push_back(static_cast<uint8_t>(rng() % 4));   // insertion
            // r of 3 to 5 has already pushed an inserted base and gets a random code here as well;
            // 6 to 11 is a plain substitution, which may by chance repeat the reference base; 12
            // and up copies it.
            p.query.push_back(r < 12 ? static_cast<uint8_t>(rng() % 5) : p.ref[i]);
        }
        // Deletions can remove every base of a short piece, and the query must not end up empty.
        if (p.query.empty()) p.query.push_back(0);
    }
    p.qual.resize(p.query.size());
    // Mostly 2 to 46, but one in eight is drawn from the whole byte range to reach extreme
    // qualities.
    for (auto &x : p.qual) x = static_cast<uint8_t>(rng() % 8 == 0 ? rng() % 256 : 2 + rng() % 45);
    const unsigned kind = rng() % 3;
    p.c = kind == 0 ? kpa_par_def : kind == 1 ? kpa_par_t{1e-4f, 1e-2f, 0} : kpa_par_t{0.05f, 0.3f, 0};
    // Replaces the band of whichever parameter set was picked, the zeros above included.
    p.c.bw = static_cast<int>(rng() % 16);
    p.posterior = rng() % 3 != 0;
    p.null_qual = rng() % 10 == 0;
    return p;
}

struct Outcome {
    bool held;
    int likelihood;
    std::vector<int> state;
    std::vector<uint8_t> q;
    // Compares all four members, so fill values left in place count as well.
    bool operator==(const Outcome &) const = default;
};

// Starts from the same fill values as the batched jobs, so an output written by one implementation
// and left alone by the other shows up as a difference.
Outcome rowwise(const Problem &p) {
    Outcome o{false, -5, std::vector<int>(p.query.size(), -7), std::vector<uint8_t>(p.query.size(), 0xee)};
    o.held = kpa_glocal_rowwise(p.ref.data(), static_cast<int>(p.ref.size()), p.query.data(),
                                static_cast<int>(p.query.size()), p.null_qual ? nullptr : p.qual.data(), &p.c,
                                p.posterior ? o.state.data() : nullptr, p.posterior ? o.q.data() : nullptr,
                                &o.likelihood);
    return o;
}

}  // namespace

// The batched model against the row-by-row one it replaced: the same
// likelihood, states and qualities to the bit, whatever a job is batched
// with (a batch mixes lengths, band widths, parameters and both passes).
TEST(KpaBatch, EqualsTheRowByRowModelJobByJob) {
    std::mt19937 rng(2027);
    size_t jobs_done = 0, posterior_bases = 0;
    for (int round = 0; round < 300; ++round) {
        const int n = 1 + static_cast<int>(rng() % 19);
        const int max_len = round % 3 == 0 ? 200 : 30;
        std::vector<Problem> ps;
        for (int t = 0; t < n; ++t) ps.push_back(random_problem(rng, max_len));
        // Sized before the jobs are built, since they keep pointers into got and ps. Neither
        // vector may grow, nor its elements' buffers be replaced, until the batch has returned.
        std::vector<Outcome> got(ps.size());
        std::vector<kpa_job_t> jobs;
        for (size_t t = 0; t < ps.size(); ++t) {
            const Problem &p = ps[t];
            got[t] = Outcome{false, -5, std::vector<int>(p.query.size(), -7), std::vector<uint8_t>(p.query.size(), 0xee)};
            jobs.push_back({p.ref.data(), static_cast<int>(p.ref.size()), p.query.data(), static_cast<int>(p.query.size()),
                            p.null_qual ? nullptr : p.qual.data(), &p.c, p.posterior ? got[t].state.data() : nullptr,
                            p.posterior ? got[t].q.data() : nullptr, -5, false});
        }
        kpa_glocal_batch(jobs.data(), static_cast<int>(jobs.size()));
        for (size_t t = 0; t < ps.size(); ++t) {
            SCOPED_TRACE(::testing::Message() << "round " << round << " job " << t);
            // held and likelihood come back in the job itself, while states and qualities were
            // written straight into got.
            got[t].held = jobs[t].held;
            got[t].likelihood = jobs[t].likelihood;
            const Outcome want = rowwise(ps[t]);
            EXPECT_EQ(got[t].held, want.held);
            EXPECT_EQ(got[t].likelihood, want.likelihood);
            EXPECT_EQ(got[t].state, want.state);
            EXPECT_EQ(got[t].q, want.q);
            ++jobs_done;
            if (ps[t].posterior) posterior_bases += ps[t].query.size();
        }
    }
    // About 10 jobs a round over 300 rounds makes some 3000; the floors catch a generator change
    // that would thin out the coverage.
    EXPECT_GT(jobs_done, 2000u);
    EXPECT_GT(posterior_bases, 30000u);
}

// Reads as BAQ sees them: 150 bases against 156 of reference, band 7 or
// wider, realigned many at once.
TEST(KpaBatch, ReadLengthJobsEqualTheRowByRowModel) {
    std::mt19937 rng(99);
    std::vector<Problem> ps;
    for (int t = 0; t < 40; ++t) {
        Problem p;
        p.ref.resize(156 + rng() % 5);
        for (auto &x : p.ref) x = static_cast<uint8_t>(rng() % 50 == 0 ? 4 : rng() % 4);
        const size_t from = 3;
        // Leaves three reference bases before the read. Deletions can carry i past the end of the
        // reference, where random bases fill the rest.
        for (size_t i = from; p.query.size() < 150; ++i) {
            const unsigned r = rng() % 200;
            const uint8_t base = i < p.ref.size() ? p.ref[i] : static_cast<uint8_t>(rng() % 4);
            if (r == 0) continue;
            if (r == 1) p.query.push_back(static_cast<uint8_t>(rng() % 4));
            p.query.push_back(r < 6 ? static_cast<uint8_t>(rng() % 4) : base);
        }
        // An insertion at length 149 pushes two bases and gives 151, so the read is cut back.
        p.query.resize(150);
        p.qual.resize(150);
        for (auto &x : p.qual) x = static_cast<uint8_t>(2 + rng() % 40);
        p.c = kpa_par_def;
        // Every fifth read asks for 7 to 12. A reference of 160 differs from the read by 10, so by
        // the widening rule even a requested 7 becomes 10 there.
        p.c.bw = t % 5 == 0 ? 7 + static_cast<int>(rng() % 6) : 7;
        p.posterior = true;
        p.null_qual = false;
        ps.push_back(p);
    }
    std::vector<Outcome> got(ps.size());
    std::vector<kpa_job_t> jobs;
    for (size_t t = 0; t < ps.size(); ++t) {
        got[t] = Outcome{false, -5, std::vector<int>(150, -7), std::vector<uint8_t>(150, 0xee)};
        jobs.push_back({ps[t].ref.data(), static_cast<int>(ps[t].ref.size()), ps[t].query.data(), 150, ps[t].qual.data(),
                        &ps[t].c, got[t].state.data(), got[t].q.data(), -5, false});
    }
    kpa_glocal_batch(jobs.data(), static_cast<int>(jobs.size()));
    for (size_t t = 0; t < ps.size(); ++t) {
        SCOPED_TRACE(t);
        got[t].held = jobs[t].held;
        got[t].likelihood = jobs[t].likelihood;
        EXPECT_EQ(got[t], rowwise(ps[t]));
    }
}

// Threads realign at once, each in its own workspace: each gets what it
// gets alone.
TEST(KpaBatch, ThreadsAgreeWithOneThread) {
    std::mt19937 rng(31);
    std::vector<Problem> ps;
    for (int t = 0; t < 64; ++t) ps.push_back(random_problem(rng, 120));
    // Shares ps between threads for reading; the jobs and the results belong to each call. This
    // makes it fit to run concurrently without a lock.
    auto run_all = [&](std::vector<Outcome> *out) {
        out->assign(ps.size(), Outcome{});
        std::vector<kpa_job_t> jobs;
        for (size_t t = 0; t < ps.size(); ++t) {
            const Problem &p = ps[t];
            (*out)[t] = Outcome{false, -5, std::vector<int>(p.query.size(), -7), std::vector<uint8_t>(p.query.size(), 0xee)};
            jobs.push_back({p.ref.data(), static_cast<int>(p.ref.size()), p.query.data(), static_cast<int>(p.query.size()),
                            p.null_qual ? nullptr : p.qual.data(), &p.c, p.posterior ? (*out)[t].state.data() : nullptr,
                            p.posterior ? (*out)[t].q.data() : nullptr, -5, false});
        }
        kpa_glocal_batch(jobs.data(), static_cast<int>(jobs.size()));
        for (size_t t = 0; t < ps.size(); ++t) {
            (*out)[t].held = jobs[t].held;
            (*out)[t].likelihood = jobs[t].likelihood;
        }
    };
    std::vector<Outcome> want;
    // The expected result comes from the same batched code run alone beforehand, so this test
    // checks independence between threads rather than the values.
    run_all(&want);
    constexpr int kThreads = 4;
    // Given its full size before any thread starts, because each thread holds a pointer to its own
    // element.
    std::vector<std::vector<Outcome>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(run_all, &got[static_cast<size_t>(t)]);
    for (std::thread &th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(got[static_cast<size_t>(t)], want) << "thread " << t;
}
