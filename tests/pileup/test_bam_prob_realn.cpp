#include "pileup/bam_prob_realn.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bam/bam_aux.h"
#include "support/bam_fixture.h"

namespace {

// The reference in a buffer of exactly its length, with no NUL after it,
// so that a read past its end is caught by the address sanitizer.
struct Ref {
    explicit Ref(const std::string &s) : bases(s.begin(), s.end()) {}
    const char *data() const { return bases.data(); }
    int len() const { return static_cast<int>(bases.size()); }
    std::vector<char> bases;
};

// Flanks without A next to a run, so only the run is ambiguous.
const std::string kLeft = "GCTCGTGCAGTCCTGATCGCGTGAGCTTCG", kRight = "CTGCGTCAGGTCTCGCTAGTCGTGCCTGCG";

bam1Ptr read_at(int pos, const std::string &cigar, const std::string &seq, const std::string &qual,
                const std::string &aux = "", uint16_t flag = 0) {
    return make_bam({"r", flag, 0, pos, 60, cigar, -1, -1, 0, seq, qual, aux});
}

std::string qual_text(int q, size_t n) { return std::string(n, static_cast<char>(q + 33)); }

std::string tag_of(const bam1_t *b, const char *tag) {
    const uint8_t *s = bam_aux_get(b, tag);
    return s && *s == 'Z' ? bam_aux2Z(s) : "<none>";
}

std::vector<int> quals(const bam1_t *b) {
    const std::vector<uint8_t> q = bam_qual_of(b);
    return {q.begin(), q.end()};
}

TEST(Baq, PerfectMatchKeepsItsQualities) {
    const std::string ref = pseudo_random_bases(3, 200);
    for (int flag : {0, BAQ_APPLY, BAQ_EXTEND, BAQ_APPLY | BAQ_EXTEND}) {
        SCOPED_TRACE(flag);
        const Ref r(ref);
        bam1Ptr b = read_at(80, "50M", ref.substr(80, 50), qual_text(25, 50));
        ASSERT_EQ(bam_prob_realn_core(b.get(), r.data(), r.len(), flag), 0);
        EXPECT_EQ(quals(b.get()), std::vector<int>(50, 25));
        EXPECT_EQ(tag_of(b.get(), flag & BAQ_APPLY ? "ZQ" : "BQ"), std::string(50, '@'));
        EXPECT_EQ(tag_of(b.get(), flag & BAQ_APPLY ? "BQ" : "ZQ"), "<none>");
    }
    // Qualities above what the alignment supports are capped: the ends of
    // the read could sit elsewhere more easily than its middle.
    const Ref r(ref);
    bam1Ptr b = read_at(80, "50M", ref.substr(80, 50), qual_text(40, 50));
    ASSERT_EQ(bam_prob_realn(b.get(), r.data(), r.len()), 0);
    const std::vector<int> q = quals(b.get());
    EXPECT_LT(q[0], 40);
    EXPECT_LT(q[49], 40);
    for (size_t i = 10; i < 40; ++i) EXPECT_EQ(q[i], 40) << i;
}

// A deletion in a run of seven A: the HMM may put it at any of the run's
// places, so the run's bases lose most of their quality; bases away from
// the run keep theirs.
TEST(Baq, RunNextToADeletionLosesQuality) {
    const std::string ref = kLeft + "AAAAAAA" + kRight;
    const Ref r(ref);
    const std::string seq = kLeft.substr(10) + "AAAAAA" + kRight.substr(0, 20);  // 20 + 6 + 20
    bam1Ptr standard = read_at(10, "23M1D23M", seq, qual_text(30, 46));
    bam1Ptr extended = read_at(10, "23M1D23M", seq, qual_text(30, 46));
    ASSERT_EQ(bam_prob_realn_core(standard.get(), r.data(), r.len(), BAQ_APPLY), 0);
    ASSERT_EQ(bam_prob_realn_core(extended.get(), r.data(), r.len(), BAQ_APPLY | BAQ_EXTEND), 0);
    const std::vector<int> sq = quals(standard.get()), eq = quals(extended.get());
    for (int i = 20; i < 26; ++i) EXPECT_LT(sq[static_cast<size_t>(i)], 12) << i;
    for (int i : {0, 5, 10, 15, 31, 40, 45}) EXPECT_EQ(sq[static_cast<size_t>(i)], 30) << i;
    // Extended BAQ never takes away more than standard BAQ.
    for (size_t i = 0; i < 46; ++i) EXPECT_GE(eq[i], sq[i]) << i;
    // The tag records what was taken away.
    const std::string zq = tag_of(standard.get(), "ZQ");
    ASSERT_EQ(zq.size(), 46u);
    for (size_t i = 0; i < 46; ++i) EXPECT_EQ(zq[i], 64 + 30 - sq[i]) << i;
}

// Every base mismatches a run of A: the read fits anywhere (or nowhere) in
// the window equally, so no base is confirmed where the CIGAR puts it.
TEST(Baq, MismatchOnlyReadLosesEverything) {
    const std::string ref = kLeft + std::string(40, 'A') + kRight;
    const Ref r(ref);
    bam1Ptr b = read_at(40, "20M", std::string(20, 'C'), qual_text(30, 20));
    ASSERT_EQ(bam_prob_realn(b.get(), r.data(), r.len()), 0);
    EXPECT_EQ(quals(b.get()), std::vector<int>(20, 0));
    EXPECT_EQ(tag_of(b.get(), "ZQ"), std::string(20, static_cast<char>(64 + 30)));
}

TEST(Baq, SingleMismatchStaysInPlace) {
    const std::string ref = pseudo_random_bases(9, 120);
    std::string seq = ref.substr(30, 60);
    seq[30] = seq[30] == 'A' ? 'C' : 'A';
    const Ref r(ref);
    bam1Ptr b = read_at(30, "60M", seq, qual_text(30, 60));
    ASSERT_EQ(bam_prob_realn_core(b.get(), r.data(), r.len(), 0), 0);
    EXPECT_EQ(quals(b.get()), std::vector<int>(60, 30));  // BQ only
    const std::string bq = tag_of(b.get(), "BQ");
    ASSERT_EQ(bq.size(), 60u);
    for (size_t i = 0; i < 60; ++i)
        if (i < 25 || i > 35) {
            EXPECT_EQ(bq[i], '@') << i;
        }
    EXPECT_LT(bq[30] - 64, 30) << "the mismatch is still aligned, not dropped to 0";
}

TEST(Baq, ReadPastTheReferenceEnd) {
    const std::string ref = pseudo_random_bases(4, 100);
    const Ref r(ref);
    // 20 bases on the reference, 20 beyond its end; the last one of quality
    // 70, whose tag value 134 does not fit and is clamped to '~'.
    std::string qual = qual_text(30, 39) + static_cast<char>(70 + 33);
    bam1Ptr b = read_at(80, "40M", ref.substr(80) + pseudo_random_bases(5, 20), qual);
    ASSERT_EQ(bam_prob_realn_core(b.get(), r.data(), r.len(), 0), 0);
    const std::string bq = tag_of(b.get(), "BQ");
    ASSERT_EQ(bq.size(), 40u);
    for (size_t i = 0; i < 12; ++i) EXPECT_EQ(bq[i], '@') << i;
    for (size_t i = 20; i < 39; ++i) EXPECT_EQ(bq[i], 64 + 30) << i;  // nothing to align to: BAQ 0
    EXPECT_EQ(bq[39], '~');
    // Applied, the unaligned bases drop to 0, the clamp notwithstanding.
    bam1Ptr applied = read_at(80, "40M", ref.substr(80) + pseudo_random_bases(5, 20), qual);
    ASSERT_EQ(bam_prob_realn_core(applied.get(), r.data(), r.len(), BAQ_APPLY), 0);
    const std::vector<int> q = quals(applied.get());
    for (size_t i = 20; i < 40; ++i) EXPECT_EQ(q[i], 0) << i;
    EXPECT_EQ(tag_of(applied.get(), "ZQ"), bq);
    // Applying the clamped BQ later can take away only what the tag holds.
    ASSERT_EQ(bam_prob_realn_core(b.get(), r.data(), r.len(), BAQ_APPLY), 0);
    EXPECT_EQ(quals(b.get())[39], 70 - ('~' - 64));

    // A read that starts beyond the end has no reference at all.
    bam1Ptr beyond = read_at(120, "10M", "ACGTACGTAC", qual_text(30, 10));
    const std::string before = bam_record_bytes(beyond.get());
    EXPECT_EQ(bam_prob_realn_core(beyond.get(), r.data(), r.len(), BAQ_APPLY), -1);
    EXPECT_EQ(bam_record_bytes(beyond.get()), before);
}

// A NUL inside the given length ends the reference too.
TEST(Baq, NulEndsTheReference) {
    const std::string bases = pseudo_random_bases(4, 100);
    std::string with_nul = bases;
    with_nul[90] = '\0';
    const Ref a(with_nul), b(bases.substr(0, 90));
    bam1Ptr ra = read_at(70, "30M", bases.substr(70), qual_text(30, 30));
    bam1Ptr rb = read_at(70, "30M", bases.substr(70), qual_text(30, 30));
    ASSERT_EQ(bam_prob_realn_core(ra.get(), a.data(), a.len(), 0), 0);
    ASSERT_EQ(bam_prob_realn_core(rb.get(), b.data(), b.len(), 0), 0);
    EXPECT_EQ(tag_of(ra.get(), "BQ"), tag_of(rb.get(), "BQ"));
}

TEST(Baq, NothingDoneLeavesTheRecordAlone) {
    const std::string ref = pseudo_random_bases(6, 100);
    const Ref r(ref);
    const std::string seq = ref.substr(20, 20), q = qual_text(30, 20);
    struct Case {
        const char *name;
        bam1Ptr b;
        int tag_apply = -1;  // the tag present is the form asked for with this apply bit: -3
    };
    std::vector<Case> cases;
    cases.push_back({"unmapped", read_at(20, "20M", seq, q, "", BAM_FUNMAP)});
    cases.push_back({"no sequence", read_at(20, "20M", "*", "*")});
    cases.push_back({"no qualities", read_at(20, "20M", seq, "*")});
    cases.push_back({"sequence shorter than CIGAR", read_at(20, "25M", seq, q)});
    cases.push_back({"sequence longer than CIGAR", read_at(20, "15M", seq, q)});
    cases.push_back({"reference skip", read_at(20, "10M50N10M", seq, q)});
    cases.push_back({"no aligned base", read_at(20, "20S", seq, q)});
    cases.push_back({"short BQ", read_at(20, "20M", seq, q, aux_z("BQ", "@@@")), 0});
    cases.push_back({"ZQ not text", read_at(20, "20M", seq, q, aux_i("ZQ", 64)), BAQ_APPLY});
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = bam_record_bytes(c.b.get());
        for (int flag : {0, BAQ_APPLY, BAQ_APPLY | BAQ_EXTEND}) {
            EXPECT_EQ(bam_prob_realn_core(c.b.get(), r.data(), r.len(), flag), (flag & BAQ_APPLY) == c.tag_apply ? -3 : -1);
            EXPECT_EQ(bam_record_bytes(c.b.get()), before);
        }
    }
}

// Existing tags: converted without the HMM (no reference is given), or left
// as they are when already in the requested form.
TEST(Baq, ExistingTags) {
    const std::string seq = "ACGTACGTAC";
    const std::string q = "+5?IIIII!?";  // 10 20 30 40 40 40 40 40 0 30
    const std::string bq = "@@DJO~@AAk";  // removes 0 0 4 10 15 62 0 1 1 43
    struct Case {
        const char *name;
        std::string aux;
        int flag;
        int ret;
        std::vector<int> quals;
        const char *bq, *zq;
    };
    const std::vector<int> orig = {10, 20, 30, 40, 40, 40, 40, 40, 0, 30};
    const std::vector<int> applied = {10, 20, 26, 30, 25, 0, 40, 39, 0, 0};
    const std::vector<Case> cases = {
        {"BQ applied", aux_z("BQ", bq), BAQ_APPLY, 0, applied, "<none>", bq.c_str()},
        {"BQ kept", aux_z("BQ", bq), 0, -3, orig, bq.c_str(), "<none>"},
        {"ZQ taken out", aux_z("ZQ", bq), 0, 0, {10, 20, 34, 50, 55, 102, 40, 41, 1, 73}, bq.c_str(), "<none>"},
        {"ZQ kept", aux_z("ZQ", bq), BAQ_APPLY, -3, orig, "<none>", bq.c_str()},
        {"both: ZQ dropped, BQ kept", aux_z("ZQ", "@@@@@@@@@@") + aux_z("BQ", bq), 0, -3, orig, bq.c_str(), "<none>"},
        {"both: ZQ dropped, BQ applied", aux_z("BQ", bq) + aux_z("ZQ", "@@@@@@@@@@"), BAQ_APPLY, 0, applied, "<none>",
         bq.c_str()},
        {"redo: BQ dropped, ZQ kept", aux_z("BQ", "@@@@@@@@@@") + aux_z("ZQ", bq), BAQ_APPLY | BAQ_REDO, -3, orig,
         "<none>", bq.c_str()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bam1Ptr b = read_at(0, "10M", seq, q, aux_i("NM", 3) + c.aux + aux_i("XX", 7));
        EXPECT_EQ(bam_prob_realn_core(b.get(), nullptr, 0, c.flag), c.ret);
        EXPECT_EQ(quals(b.get()), c.quals);
        EXPECT_EQ(tag_of(b.get(), "BQ"), c.bq);
        EXPECT_EQ(tag_of(b.get(), "ZQ"), c.zq);
        EXPECT_EQ(bam_aux2i(bam_aux_get(b.get(), "NM")), 3);
        EXPECT_EQ(bam_aux2i(bam_aux_get(b.get(), "XX")), 7);
    }
}

// BQ then applying it gives what applying at once gives, and taking ZQ out
// again restores the qualities and the BQ of the first pass.
TEST(Baq, TagFormsRoundTrip) {
    const std::string ref = kLeft + "AAAAAAA" + kRight;
    const Ref r(ref);
    const std::string seq = kLeft.substr(10) + "AAAAAA" + kRight.substr(0, 20);
    std::string q;
    for (int i = 0; i < 46; ++i) q += static_cast<char>(33 + 15 + i % 25);
    for (int extend : {0, BAQ_EXTEND}) {
        SCOPED_TRACE(extend);
        bam1Ptr direct = read_at(10, "23M1D23M", seq, q), staged = read_at(10, "23M1D23M", seq, q);
        ASSERT_EQ(bam_prob_realn_core(direct.get(), r.data(), r.len(), BAQ_APPLY | extend), 0);
        ASSERT_EQ(bam_prob_realn_core(staged.get(), r.data(), r.len(), extend), 0);
        const std::string bq = tag_of(staged.get(), "BQ");
        ASSERT_EQ(bam_prob_realn_core(staged.get(), r.data(), r.len(), BAQ_APPLY | extend), 0);
        EXPECT_EQ(bam_record_bytes(staged.get()), bam_record_bytes(direct.get()));
        ASSERT_EQ(bam_prob_realn_core(staged.get(), r.data(), r.len(), extend), 0);
        EXPECT_EQ(quals(staged.get()), quals(read_at(10, "23M1D23M", seq, q).get()));
        EXPECT_EQ(tag_of(staged.get(), "BQ"), bq);
    }
}

// With redo an existing BQ is recomputed against the reference.
TEST(Baq, RedoComputesAgain) {
    const std::string ref = pseudo_random_bases(3, 200);
    const Ref r(ref);
    bam1Ptr b = read_at(80, "50M", ref.substr(80, 50), qual_text(25, 50), aux_z("BQ", std::string(50, 'A')));
    ASSERT_EQ(bam_prob_realn_core(b.get(), r.data(), r.len(), BAQ_REDO), 0);
    EXPECT_EQ(tag_of(b.get(), "BQ"), std::string(50, '@'));
    EXPECT_EQ(quals(b.get()), std::vector<int>(50, 25));
}

}  // namespace

namespace {

// Reads around a reference as a pileup's filter meets them: mostly copies
// with substitutions, insertions, deletions and clips, some with stored BQ
// or ZQ tags (one of them too short), some that BAQ leaves alone (unmapped,
// a skip, qualities absent).
std::vector<BamFields> varied_reads(const std::string &ref, unsigned seed, int n) {
    std::vector<BamFields> out;
    unsigned x = seed;
    auto next = [&x](unsigned m) {
        x = x * 1103515245u + 12345u;
        return (x >> 8) % m;
    };
    for (int r = 0; r < n; ++r) {
        BamFields f;
        f.name = "r" + std::to_string(r);
        f.tid = 0;
        f.pos = static_cast<int32_t>(next(static_cast<unsigned>(ref.size()) - 160));
        f.mapq = 60;
        const int len = r % 9 == 0 ? 40 + static_cast<int>(next(100)) : 150;
        std::string cigar, seq;
        size_t at = static_cast<size_t>(f.pos);
        int q = 0;
        if (r % 7 == 3) {
            const int clip = 1 + static_cast<int>(next(10));
            cigar += std::to_string(clip) + "S";
            seq += pseudo_random_bases(static_cast<unsigned>(r), clip);
            q += clip;
        }
        int run = 0;
        char op = 'M';
        auto flush = [&] {
            if (run) cigar += std::to_string(run) + op;
            run = 0;
        };
        while (q < len && at < ref.size()) {
            const unsigned e = next(200);
            char want = 'M';
            if (e == 0 && run && op == 'M') want = 'I';
            else if (e == 1 && run && op == 'M') want = 'D';
            else if (e == 2 && r % 23 == 5 && run && op == 'M') want = 'N';
            if (want != op) {
                flush();
                op = want;
            }
            const int l = want == 'M' ? 1 : 1 + static_cast<int>(next(want == 'D' ? 12 : 6));
            if (want == 'M') {
                seq += next(30) == 0 ? "ACGT"[next(4)] : ref[at];
                ++at;
                ++q;
            } else if (want == 'I') {
                seq += pseudo_random_bases(x, l);
                q += l;
            } else {
                at += static_cast<size_t>(l);
            }
            run += l;
            if (want != 'M') {
                flush();
                op = 'M';
            }
        }
        flush();
        f.cigar = cigar;
        f.seq = seq;
        f.qual.clear();
        for (size_t i = 0; i < seq.size(); ++i) f.qual += static_cast<char>(33 + 2 + next(40));
        if (r % 11 == 4) f.flag = BAM_FUNMAP;
        if (r % 13 == 6) f.aux = aux_z("BQ", std::string(seq.size(), 'A'));
        if (r % 17 == 8) f.aux = aux_z("ZQ", std::string(seq.size() - (r % 2), 'B'));
        out.push_back(f);
    }
    return out;
}

}  // namespace

// Realigning reads together is realigning them one by one: the same
// result codes and the same bytes afterwards, in every mode.
TEST(Baq, BatchEqualsOneByOne) {
    const std::string ref_text = pseudo_random_bases(41, 3000);
    const Ref ref(ref_text);
    const std::vector<BamFields> reads = varied_reads(ref_text, 7, 120);
    for (int flag : {BAQ_APPLY | BAQ_EXTEND, BAQ_APPLY, BAQ_EXTEND, BAQ_APPLY | BAQ_EXTEND | BAQ_REDO, 0}) {
        SCOPED_TRACE(flag);
        std::vector<bam1Ptr> alone, together;
        std::vector<bam1_t *> batch;
        for (const BamFields &f : reads) {
            alone.push_back(make_bam(f));
            together.push_back(make_bam(f));
            batch.push_back(together.back().get());
        }
        std::vector<int> want, got(reads.size(), 99);
        for (bam1Ptr &b : alone) want.push_back(bam_prob_realn_core(b.get(), ref.data(), ref.len(), flag));
        // In pieces of every size up to 17, as the filter's batches come.
        for (size_t at = 0, piece = 1; at < batch.size(); at += piece, piece = piece % 17 + 1) {
            const size_t n = std::min(piece, batch.size() - at);
            bam_prob_realn_batch(batch.data() + at, static_cast<int>(n), ref.data(), ref.len(), flag, got.data() + at);
        }
        EXPECT_EQ(got, want);
        size_t realigned = 0;
        for (size_t i = 0; i < reads.size(); ++i) {
            SCOPED_TRACE(reads[i].name);
            EXPECT_EQ(bam_qual_of(together[i].get()), bam_qual_of(alone[i].get()));
            EXPECT_EQ(bam_aux_of(together[i].get()), bam_aux_of(alone[i].get()));
            realigned += want[i] == 0;
        }
        EXPECT_GT(realigned, reads.size() / 2);
        EXPECT_NE(std::find(want.begin(), want.end(), -1), want.end());
    }
}
