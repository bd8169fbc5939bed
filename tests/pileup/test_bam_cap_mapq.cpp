#include "pileup/bam_cap_mapq.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/bam_fixture.h"

namespace {

const std::string kRef = pseudo_random_bases(21, 100);

int cap(const std::string &cigar, const std::string &seq, const std::string &qual, int thres, int pos = 10,
        const std::string &ref = kRef) {
    const std::vector<char> exact(ref.begin(), ref.end());  // no NUL after the last base
    bam1Ptr b = make_bam({"r", 0, 0, pos, 60, cigar, -1, -1, 0, seq, qual, ""});
    return bam_cap_mapQ(b.get(), exact.data(), static_cast<int>(exact.size()), thres);
}

// The cap for mismatch qualities q, mm mismatches in an alignment of
// length len and clipping penalty clip, as the rule states it.
int expected(double q, int mm, double len, double clip, int T) {
    double p = 1;
    for (int i = 1; i <= mm; ++i) p *= len / i;
    double t = q - 4.343 * std::log(p) + clip / 5;
    if (t > T) return -1;
    if (t < 0) t = 0;
    return static_cast<int>(std::sqrt((T - t) / T) * T + .499);
}

std::string with_base(std::string s, size_t i, char c) {
    s[i] = c;
    return s;
}

char other(char c) { return c == 'A' ? 'C' : 'A'; }

TEST(CapMapQ, CleanReadGetsTheThreshold) {
    const std::string seq = kRef.substr(10, 30), q(30, 'I');
    for (int T : {20, 40, 60}) EXPECT_EQ(cap("30M", seq, q, T), T);
    EXPECT_EQ(cap("30M", seq, q, -1), 40);
    EXPECT_EQ(cap("30M", seq, q, 0), 0);
    EXPECT_EQ(cap("10M5I15M", kRef.substr(10, 10) + "ACGTA" + kRef.substr(20, 15), std::string(30, 'I'), 40), 40);
    EXPECT_EQ(cap("10M5D20M", kRef.substr(10, 10) + kRef.substr(25, 20), q, 40), 40);
}

TEST(CapMapQ, MismatchesAndClipsLowerTheCap) {
    const std::string seq = kRef.substr(10, 20), q(20, '?');  // quality 30
    const char m = other(seq[10]);
    // Each unambiguous base of quality >= 13 counts twice in the length.
    EXPECT_EQ(cap("20M", with_base(seq, 10, m), q, 40), expected(30, 1, 40, 0, 40));
    // Mismatch cost is capped at 33.
    EXPECT_EQ(cap("20M", with_base(seq, 10, m), with_base(q, 10, 'Z'), 40), expected(33, 1, 40, 0, 40));
    // Soft clips cost their qualities, hard clips 13 a base, a fifth of it.
    EXPECT_EQ(cap("5S15M", seq, q, 40, 15), expected(0, 0, 30, 150, 40));
    EXPECT_EQ(cap("10H20M", seq, q, 40), expected(0, 0, 40, 130, 40));
    EXPECT_EQ(cap("20M", with_base(with_base(seq, 3, other(seq[3])), 15, other(seq[15])), q, 60),
              expected(60, 2, 40, 0, 60));
}

TEST(CapMapQ, BasesThatDoNotCount) {
    const std::string seq = kRef.substr(10, 20), q(20, '?');
    const char m = other(seq[10]);
    // Below quality 13 a mismatch costs nothing and the base counts once.
    EXPECT_EQ(cap("20M", with_base(seq, 10, m), with_base(q, 10, '-'), 40), 40);
    // N in the read, or '=', is never a mismatch.
    EXPECT_EQ(cap("20M", with_base(seq, 10, 'N'), q, 40), 40);
    EXPECT_EQ(cap("20M", with_base(seq, 10, '='), q, 40), 40);
    // N in the reference skips the base: the mismatch elsewhere is out of 38.
    const std::string ref = with_base(kRef, 12, 'N');
    EXPECT_EQ(cap("20M", with_base(seq, 10, m), q, 40, 10, ref), expected(30, 1, 38, 0, 40));
}

TEST(CapMapQ, ManyGoodMismatchesAreUnreliable) {
    std::string seq = kRef.substr(10, 40);
    for (size_t i = 0; i < 40; i += 4) seq[i] = other(seq[i]);
    EXPECT_EQ(cap("40M", seq, std::string(40, 'I'), 40), -1);
    // The same read with low qualities is kept.
    EXPECT_EQ(cap("40M", seq, std::string(40, '+'), 40), 40);
    // Enough mismatches overflow the product of len/i; the read is still unreliable.
    const std::string long_ref = pseudo_random_bases(8, 4000);
    std::string all_wrong;
    for (char c : long_ref.substr(0, 3000)) all_wrong += other(c);
    EXPECT_EQ(cap("3000M", all_wrong, std::string(3000, 'I'), 40, 0, long_ref), -1);
}

TEST(CapMapQ, StopsWhereTheReferenceEnds) {
    // Ten bases on the reference, ten beyond it that would all mismatch.
    const std::string seq = kRef.substr(90) + std::string(10, other(kRef[99]));
    EXPECT_EQ(cap("20M", seq, std::string(20, 'I'), 40, 90), 40);
    // A deletion running off the end stops the walk before the clip after it.
    EXPECT_EQ(cap("5M20D5S", kRef.substr(90, 5) + "ACGTA", std::string(10, 'I'), 40, 90), 40);
    EXPECT_EQ(cap("5M2D5S", kRef.substr(90, 5) + "ACGTA", std::string(10, 'I'), 40, 90), expected(0, 0, 10, 200, 40));
    // A read starting beyond the end, or with a NUL in the reference, counts nothing there.
    EXPECT_EQ(cap("10M", "ACGTACGTAC", std::string(10, 'I'), 40, 150), 40);
    EXPECT_EQ(cap("20M", seq, std::string(20, 'I'), 40, 90, kRef.substr(0, 100) + std::string(1, '\0') + "AAAA"), 40);
}

TEST(CapMapQ, RecordsItCannotJudge) {
    bam1Ptr none = make_bam({"r", 0, 0, 10, 60, "20M", -1, -1, 0, "*", "*", ""});
    EXPECT_EQ(bam_cap_mapQ(none.get(), kRef.data(), static_cast<int>(kRef.size()), 40), -1);
    bam1Ptr shorter = make_bam({"r", 0, 0, 10, 60, "30M", -1, -1, 0, kRef.substr(10, 20), std::string(20, 'I'), ""});
    EXPECT_EQ(bam_cap_mapQ(shorter.get(), kRef.data(), static_cast<int>(kRef.size()), 40), -1);
}

}  // namespace
