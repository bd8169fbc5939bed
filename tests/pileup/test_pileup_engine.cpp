// The pileup engine's rules one by one: entries of single reads worked out
// by hand, the depth cap, the sort-order errors and the dead state, reset,
// read errors, several inputs, and the pool at destruction.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "pileup/pileup_model.h"
#include "support/bam_fixture.h"
#include "support/bgzf_bytes.h"
#include "support/run.h"

using namespace pileup_test;

namespace {

// Test reads together with the plain pointer list that the engine calls take. The records live
// behind the owning pointers, so the entries of recs stay good while the owned vector grows, and
// an Owned has to outlive any feed built on its recs.
struct Owned {
    std::vector<bam1Ptr> owned;
    std::vector<const bam1_t *> recs;
    void add(int tid, int pos, const std::string &cigar, uint16_t flag = 0) {
        // The bases and the cigar have to agree in length, so the sequence is sized from the
        // cigar: 5S10M gets 15 bases. A cigar that uses no bases, such as 10D, gets "*" instead of
        // an empty string.
        const int l = query_length(cigar);
        // The name is taken before the read is stored, so the first read is r0. Tests find reads
        // by these numbers.
        const std::string name = "r" + std::to_string(owned.size());
        owned.push_back(make_bam(name, flag, tid, pos, 30, cigar, -1, -1, 0, l ? std::string(l, 'A') : "*", "*"));
        recs.push_back(owned.back().get());
    }
};

// What one read shows at one position.
struct Spot {
    // At a match, qpos is the index of the base shown; at a deleted or skipped position it is the
    // index of the next base of the read. A positive indel is the length of an insertion after
    // this position, a negative one that of a deletion.
    int pos, qpos, indel;
    bool del, skip, head, tail;
};

// A read alone on its reference and what it has to show. Only the columns listed in spots are
// checked entry by entry; the number of columns and their lack of gaps are checked for the whole
// read.
struct ReadCase {
    const char *cigar;
    int pos;
    int columns;  // how many columns the read gives
    std::vector<Spot> spots;
};

TEST(PileupEngine, EntriesOfSingleReads) {
    // In 5M3I5M the base at 104 has qpos 4 and announces the 3 inserted bases, so 105 shows qpos 4
    // + 3 + 1 = 8. In 3H2S4I6M2S the hard clip holds no bases, and the first column has qpos 2 + 4
    // = 6. Insertions split by padding add up: 1I1P2I is announced as 3.
    const ReadCase cases[] = {
        {"10M2D10M", 100, 22,
         {{100, 0, 0, 0, 0, 1, 0}, {109, 9, -2, 0, 0, 0, 0}, {110, 10, 0, 1, 0, 0, 0}, {111, 10, 0, 1, 0, 0, 0},
          {112, 10, 0, 0, 0, 0, 0}, {121, 19, 0, 0, 0, 0, 1}}},
        {"5M3I5M", 100, 10, {{104, 4, 3, 0, 0, 0, 0}, {105, 8, 0, 0, 0, 0, 0}, {109, 12, 0, 0, 0, 0, 1}}},
        {"5S10M", 100, 10, {{100, 5, 0, 0, 0, 1, 0}, {101, 6, 0, 0, 0, 0, 0}, {109, 14, 0, 0, 0, 0, 1}}},
        // A skip is a deletion to the flags but no indel for the base before it.
        {"5M100N5M", 100, 110,
         {{104, 4, 0, 0, 0, 0, 0}, {105, 5, 0, 1, 1, 0, 0}, {204, 5, 0, 1, 1, 0, 0}, {205, 5, 0, 0, 0, 0, 0},
          {209, 9, 0, 0, 0, 0, 1}}},
        // Padding before an insertion still announces it; padding alone does not.
        {"5M2P3I5M", 100, 10, {{104, 4, 3, 0, 0, 0, 0}, {105, 8, 0, 0, 0, 0, 0}}},
        {"5M1P1I1P2I5M", 100, 10, {{104, 4, 3, 0, 0, 0, 0}, {105, 8, 0, 0, 0, 0, 0}}},
        {"5M2P5M", 100, 10, {{104, 4, 0, 0, 0, 0, 0}}},
        {"5M2P", 100, 5, {{104, 4, 0, 0, 0, 0, 1}}},
        {"3H2S4I6M2S", 50, 6, {{50, 6, 0, 0, 0, 1, 0}, {55, 11, 0, 0, 0, 0, 1}}},
        {"4D6M", 100, 10, {{100, 0, 0, 1, 0, 1, 0}, {103, 0, 0, 1, 0, 0, 0}, {104, 0, 0, 0, 0, 0, 0}}},
        {"3=1X2=3D", 0, 9, {{0, 0, 0, 0, 0, 1, 0}, {3, 3, 0, 0, 0, 0, 0}, {5, 5, -3, 0, 0, 0, 0}, {8, 6, 0, 1, 0, 0, 1}}},
        // A deletion followed by an insertion: the last deleted base announces it.
        {"5M2D3I5M", 100, 12, {{104, 4, -2, 0, 0, 0, 0}, {106, 5, 3, 1, 0, 0, 0}, {107, 8, 0, 0, 0, 0, 0}}},
        // Zero-length operations hold no column.
        {"10M0D5M", 100, 15, {{109, 9, 0, 0, 0, 0, 0}, {110, 10, 0, 0, 0, 0, 0}}},
        {"5S0M10M", 100, 10, {{100, 5, 0, 0, 0, 1, 0}, {101, 6, 0, 0, 0, 0, 0}}},
        {"10M", 0, 10, {{0, 0, 0, 0, 0, 1, 0}, {9, 9, 0, 0, 0, 0, 1}}},
        // No column state, or nothing covered: never in a column.
        {"10D", 100, 0, {}},
        {"10N", 100, 0, {}},
        {"10N5M", 100, 0, {}},
        {"3S10N5M", 100, 0, {}},
        {"5I", 100, 0, {}},
        {"4S", 100, 0, {}},
        {"*", 100, 0, {}},
    };
    for (const ReadCase &c : cases) {
        SCOPED_TRACE(c.cigar);
        Owned r;
        r.add(0, c.pos, c.cigar);
        // The distance of 1000 is more than the longest case covers, 110 positions, so the later
        // read never shares a column with the read under test.
        r.add(0, c.pos + 1000, "1M");  // a later read, so that nothing depends on the end of input
        std::vector<Column> cols = auto_columns(r.recs);
        // The later 1M read gives one column even when the case itself gives none. That column is
        // last and is removed before counting, which is why an empty result has to stop the test
        // first.
        ASSERT_FALSE(cols.empty());
        cols.pop_back();
        ASSERT_EQ(static_cast<int>(cols.size()), c.columns) << describe(cols);
        // Deleted and skipped positions give columns too, so one read's columns follow each other
        // without a gap.
        for (size_t i = 1; i < cols.size(); ++i) EXPECT_EQ(cols[i].pos, cols[i - 1].pos + 1);
        for (const Spot &s : c.spots) {
            SCOPED_TRACE(s.pos);
            const Column *col = nullptr;
            for (const Column &k : cols)
                if (k.pos == s.pos) col = &k;
            // Stops here when the position has no column, since the lines below read through the
            // pointer.
            ASSERT_NE(col, nullptr);
            ASSERT_EQ(col->entries.size(), 1u);
            const Entry &e = col->entries[0];
            EXPECT_EQ(e.qpos, s.qpos);
            EXPECT_EQ(e.indel, s.indel);
            EXPECT_EQ(e.is_del, s.del);
            EXPECT_EQ(e.is_refskip, s.skip);
            EXPECT_EQ(e.is_head, s.head);
            EXPECT_EQ(e.is_tail, s.tail);
        }
    }
}

std::vector<int> positions(const std::vector<Column> &cols) {
    std::vector<int> p;
    for (const Column &c : cols) p.push_back(c.pos);
    return p;
}

std::vector<int> range(int from, int to) {  // inclusive
    std::vector<int> v;
    for (int i = from; i <= to; ++i) v.push_back(i);
    return v;
}

TEST(PileupEngine, UncoveredPositionsGiveNoColumn) {
    Owned r;
    r.add(0, 100, "50M");
    r.add(0, 200, "50M");
    std::vector<int> want = range(100, 149);
    // The positions 150 to 199 lie between the two reads and must be absent, not present with zero
    // entries.
    for (int p : range(200, 249)) want.push_back(p);
    EXPECT_EQ(positions(auto_columns(r.recs)), want);
}

TEST(PileupEngine, MaskedAndUnplacedReadsNeverAppear) {
    Owned r;
    r.add(-1, -1, "10M", BAM_FUNMAP);
    r.add(-1, 5, "10M");               // no reference
    r.add(0, -1, "10M");               // a reference but no position
    r.add(0, 10, "5M", BAM_FSECONDARY);
    r.add(0, 10, "5M", BAM_FQCFAIL);
    r.add(0, 10, "5M", BAM_FDUP);
    r.add(0, 10, "5M", BAM_FUNMAP);
    r.add(0, 10, "5M", BAM_FREVERSE);  // the only one the default mask keeps
    // The reads without a place stand before the placed ones. Silence on stderr shows that being
    // left out raises no sort-order message.
    testing::internal::CaptureStderr();
    const std::vector<Column> cols = auto_columns(r.recs);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(positions(cols), range(10, 14));
    for (const Column &c : cols) {
        ASSERT_EQ(c.entries.size(), 1u);
        EXPECT_EQ(c.entries[0].name, "r7");
    }
    // With no mask but the unmapped bit, the secondary, QC-failed and
    // duplicate reads come in.
    EXPECT_EQ(auto_columns(r.recs, 0)[0].entries.size(), 4u);
}

TEST(PileupEngine, ADeepColumnKeepsEveryReadInOrder) {
    Owned r;
    // Even reads carry one clipped base before the match, odd ones none. That makes neighbours
    // differ in qpos, so a mix-up of entries would show in more than the names.
    for (int i = 0; i < 1000; ++i) r.add(0, 7, i % 2 ? "3M" : "1S3M");
    const std::vector<Column> cols = auto_columns(r.recs);
    ASSERT_EQ(cols.size(), 3u);
    ASSERT_EQ(cols[0].entries.size(), 1000u);
    for (int i = 0; i < 1000; ++i) {
        EXPECT_EQ(cols[2].entries[i].name, "r" + std::to_string(i));
        // The third column is 2 past the start, so qpos is 2 without the clip and 2 + 1 = 3 with
        // it.
        EXPECT_EQ(cols[2].entries[i].qpos, i % 2 ? 2 : 3);
    }
}

// The cap counts the pool's nodes in use: the buffered reads plus the tail
// and the spare node. The first read is pushed while the iterator is still
// before its position, so it is not checked.
TEST(PileupEngine, DepthCapCountsNodesInUse) {
    Owned r;
    for (int i = 0; i < 6; ++i) r.add(0, 100, "10M");
    r.add(0, 105, "10M");  // a later start: not at the column being capped
    RecordFeed feed{&r.recs};
    bamPlpPtr iter(bam_plp_init(feed_records, &feed));
    // With a cap of 3 and two nodes in use at rest, r0 brings the count to 3. r1 finds 3, which is
    // not over the cap, and brings it to 4. r2 to r5 find 4 and are dropped.
    bam_plp_set_maxcnt(iter.get(), 3);
    std::vector<Column> cols;
    int tid, pos, n;
    while (const bam_pileup1_t *plp = bam_plp_auto(iter.get(), &tid, &pos, &n)) cols.push_back(column_of(tid, pos, n, plp));
    // The last read starts at 105 and covers 10 positions, so the columns run from 100 to 114.
    ASSERT_EQ(cols.size(), 15u);
    ASSERT_EQ(cols[0].entries.size(), 2u);
    EXPECT_EQ(cols[0].entries[0].name, "r0");
    EXPECT_EQ(cols[0].entries[1].name, "r1");
    // Column 105 holds r0, r1 and r6. The count was already over the cap when r6 came, but r6
    // starts past the column the iterator stood at.
    EXPECT_EQ(cols[5].entries.size(), 3u);
    EXPECT_EQ(cols[5].entries[2].name, "r6");

    // Pushed without pulling, the iterator never reaches 100: no cap applies.
    bamPlpPtr still(bam_plp_init(nullptr, nullptr));
    bam_plp_set_maxcnt(still.get(), 3);
    for (const bam1_t *b : r.recs) ASSERT_EQ(bam_plp_push(still.get(), b), 0);
    // A null read marks the end of input, which lets the iterator give out columns it would
    // otherwise hold back for more reads.
    bam_plp_push(still.get(), nullptr);
    ASSERT_NE(bam_plp_next(still.get(), &tid, &pos, &n), nullptr);
    // All six reads at 100 are there; r6 only joins at 105.
    EXPECT_EQ(n, 6);
    // Pulls the remaining columns so that no read is still buffered when the iterator is
    // destroyed.
    while (bam_plp_next(still.get(), &tid, &pos, &n)) {
    }
}

TEST(PileupEngine, MultiInputCapIsSetOnEveryInput) {
    Owned a, b;
    for (int i = 0; i < 5; ++i) a.add(0, 100, "1M");
    for (int i = 0; i < 5; ++i) b.add(0, 100, "1M");
    RecordFeed fa{&a.recs}, fb{&b.recs};
    void *data[] = {&fa, &fb};
    bamMplpPtr iter(bam_mplp_init(2, feed_records, data));
    // Each input is capped on its own count: both have five reads at 100 and both show two. A cap
    // set on the first input alone would leave five in the second.
    bam_mplp_set_maxcnt(iter.get(), 3);
    int tid, pos, n_plp[2];
    const bam_pileup1_t *plp[2];
    // The result is the number of inputs that have a column at this position.
    ASSERT_EQ(bam_mplp_auto(iter.get(), &tid, &pos, n_plp, plp), 2);
    EXPECT_EQ(n_plp[0], 2);
    EXPECT_EQ(n_plp[1], 2);
}

TEST(PileupEngine, AReadEndingBeforeTheNextColumnIsDroppedQuietly) {
    bamPlpPtr iter(bam_plp_init(nullptr, nullptr));
    Owned r;
    r.add(0, 100, "5M");
    r.add(0, 200, "5M");
    r.add(0, 200, "4S");  // covers nothing, and the iterator stands at 200
    int tid, pos, n;
    ASSERT_EQ(bam_plp_push(iter.get(), r.recs[0]), 0);
    ASSERT_EQ(bam_plp_push(iter.get(), r.recs[1]), 0);
    while (bam_plp_next(iter.get(), &tid, &pos, &n)) {
    }
    // The first read's columns are out and the iterator has moved on to 200. It waits there,
    // because more reads starting at 200 could still come.
    ASSERT_EQ(iter->pos, 200);
    const int in_use = iter->mp->cnt;
    testing::internal::CaptureStderr();
    // Being dropped counts as success, not as an error: the push returns 0 and the number of nodes
    // in use stays the same.
    EXPECT_EQ(bam_plp_push(iter.get(), r.recs[2]), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(iter->mp->cnt, in_use);
    bam_plp_push(iter.get(), nullptr);
    std::vector<int> got;
    while (bam_plp_next(iter.get(), &tid, &pos, &n)) got.push_back(pos);
    EXPECT_EQ(got, range(200, 204));
}

// Two reads in the wrong order and the exact text expected on stderr.
struct OrderCase {
    const char *what;
    int tid1, pos1, tid2, pos2;
    const char *message;
};

// In the first case the position rises from 10 to 500 while the reference falls from 2 to 1, so
// only the reference can be at fault. In the second the reference stays the same and the position
// falls.
const OrderCase kOrderCases[] = {
    {"references", 2, 10, 1, 500, "[bam_pileup_core] the input is not sorted (chromosomes out of order)\n"},
    {"positions", 0, 200, 0, 100, "[bam_pileup_core] the input is not sorted (reads out of order)\n"},
};

// A dead iterator fails every call, reset included.
void expect_dead(bam_plp_t iter, const bam1_t *good) {
    // The start values differ from what a dead iterator must report: n has to change to -1, while
    // tid has to keep its -7.
    int tid = -7, pos = -7, n = 0;
    EXPECT_EQ(bam_plp_push(iter, good), -1);
    EXPECT_EQ(bam_plp_next(iter, &tid, &pos, &n), nullptr);
    EXPECT_EQ(n, -1);
    EXPECT_EQ(tid, -7);
    // Auto mode needs a read callback, so it is tried only where there is one. n is set back to 0
    // first, so that the -1 comes from this call and not from the one before.
    if (iter->func) {
        n = 0;
        EXPECT_EQ(bam_plp_auto(iter, &tid, &pos, &n), nullptr);
        EXPECT_EQ(n, -1);
    }
}

TEST(PileupEngine, UnsortedInputKillsTheIterator) {
    for (const OrderCase &c : kOrderCases) {
        SCOPED_TRACE(c.what);
        Owned r;
        r.add(c.tid1, c.pos1, "10M");
        r.add(c.tid2, c.pos2, "10M");
        // This read sorts after both others in either case, so when it is refused the reason is
        // the dead state and not its place.
        r.add(3, 0, "10M");
        // Push/pull.
        bamPlpPtr iter(bam_plp_init(nullptr, nullptr));
        EXPECT_EQ(bam_plp_push(iter.get(), r.recs[0]), 0);
        testing::internal::CaptureStderr();
        EXPECT_EQ(bam_plp_push(iter.get(), r.recs[1]), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        // A second capture covers all that follows the failure. The message belongs to the
        // offending push alone; later calls, the reset and the destruction must stay silent.
        testing::internal::CaptureStderr();
        expect_dead(iter.get(), r.recs[2]);
        bam_plp_reset(iter.get());
        expect_dead(iter.get(), r.recs[2]);
        // This is the smart pointer's reset and destroys the iterator. The read accepted before
        // the failure was forgotten by bam_plp_reset above, so no leak is reported.
        iter.reset();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

        // Auto mode, alone and as one of several inputs.
        std::vector<const bam1_t *> two(r.recs.begin(), r.recs.begin() + 2);
        RecordFeed feed{&two};
        bamPlpPtr a(bam_plp_init(feed_records, &feed));
        int tid, pos, n;
        testing::internal::CaptureStderr();
        EXPECT_EQ(bam_plp_auto(a.get(), &tid, &pos, &n), nullptr);
        EXPECT_EQ(n, -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        // A sort error leaves read_error at 0, which lets a caller tell it from a failed read.
        EXPECT_EQ(a->read_error, 0);
        expect_dead(a.get(), r.recs[2]);
        bam_plp_reset(a.get());

        // The first input is in order, so the failure of the second alone has to fail the whole
        // call.
        Owned fine;
        fine.add(0, 0, "10M");
        RecordFeed f0{&fine.recs}, f1{&two};
        void *data[] = {&f0, &f1};
        bamMplpPtr m(bam_mplp_init(2, feed_records, data));
        int n_plp[2];
        const bam_pileup1_t *plp[2];
        testing::internal::CaptureStderr();
        EXPECT_EQ(bam_mplp_auto(m.get(), &tid, &pos, n_plp, plp), -1);
        // The second call fails again without a second message; the text compared below holds it
        // once.
        EXPECT_EQ(bam_mplp_auto(m.get(), &tid, &pos, n_plp, plp), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);

        // The callback wrapper.
        bamPlbufPtr buf(bam_plbuf_init([](uint32_t, uint32_t, int, const bam_pileup1_t *, void *) { return 0; }, nullptr));
        EXPECT_EQ(bam_plbuf_push(r.recs[0], buf.get()), 0);
        testing::internal::CaptureStderr();
        EXPECT_EQ(bam_plbuf_push(r.recs[1], buf.get()), -1);
        // Ending the input does not hide the failure: the closing null push returns -1 as well.
        EXPECT_EQ(bam_plbuf_push(nullptr, buf.get()), -1);
        bam_plbuf_reset(buf.get());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    }
}

TEST(PileupEngine, ResetForgetsReadsButKeepsMaskAndCap) {
    Owned r;
    r.add(0, 500, "10M");
    r.add(0, 600, "10M");
    for (int i = 0; i < 5; ++i) r.add(0, 10, "5M", BAM_FSECONDARY);
    r.add(0, 10, "5M", BAM_FUNMAP);
    bamPlpPtr iter(bam_plp_init(nullptr, nullptr));
    bam_plp_set_mask(iter.get(), 0);
    bam_plp_set_maxcnt(iter.get(), 3);
    int tid, pos, n;
    bam_plp_push(iter.get(), r.recs[0]);
    bam_plp_push(iter.get(), r.recs[1]);
    // Pulling a column makes the iterator stand at 500, so without a working reset the reads at 10
    // would be out of order.
    ASSERT_NE(bam_plp_next(iter.get(), &tid, &pos, &n), nullptr);
    bam_plp_reset(iter.get());
    EXPECT_EQ(iter->mp->cnt, 2);  // only the tail and the spare node

    // An earlier position is accepted again; secondary reads pass the mask,
    // unmapped ones never; the cap still stops the third read at 10.
    std::vector<Column> cols;
    testing::internal::CaptureStderr();
    // Pushing and pulling alternate so that the iterator stands at 10 when the later reads arrive.
    // Pushed all at once, they would not meet the cap.
    for (size_t i = 2; i < r.recs.size(); ++i) {
        // Reads dropped by the mask or the cap also return 0, so the number of entries below is
        // what shows the drop.
        ASSERT_EQ(bam_plp_push(iter.get(), r.recs[i]), 0);
        while (const bam_pileup1_t *plp = bam_plp_next(iter.get(), &tid, &pos, &n)) cols.push_back(column_of(tid, pos, n, plp));
    }
    bam_plp_push(iter.get(), nullptr);
    while (const bam_pileup1_t *plp = bam_plp_next(iter.get(), &tid, &pos, &n)) cols.push_back(column_of(tid, pos, n, plp));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(positions(cols), range(10, 14));
    EXPECT_EQ(cols[0].entries.size(), 2u);

    // Buffered reads forgotten by a reset are no leak at destruction.
    bam_plp_reset(iter.get());
    bam_plp_push(iter.get(), r.recs[0]);
    bam_plp_push(iter.get(), r.recs[1]);
    bam_plp_reset(iter.get());
    testing::internal::CaptureStderr();
    iter.reset();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// A read's memo is one word for all its entries, and it starts at -1 for
// every read, also for later reads that get the nodes of reads that left.
TEST(PileupEngine, AReadsMemoIsSharedByItsEntriesAndFreshForEachRead) {
    Owned r;
    // The reads cover 0-3, 3-6, 6-9 and so on, sharing one position with the next. A read can
    // therefore leave the buffer, and its node be used again, while later reads are still to come.
    for (int i = 0; i < 8; ++i) r.add(0, i * 3, "4M");  // each overlaps the next only
    bamPlpPtr iter(bam_plp_init(nullptr, nullptr));
    std::map<std::string, int32_t *> slot;  // read name -> its memo
    std::map<std::string, int> seen;        // entries per read
    int tid, pos, n;
    // Pulls the columns that are ready and checks the memo of each entry. It runs after each push,
    // so that finished reads give their nodes back in time for reuse.
    auto drain = [&] {
        while (const bam_pileup1_t *plp = bam_plp_next(iter.get(), &tid, &pos, &n)) {
            for (int i = 0; i < n; ++i) {
                const std::string name = bam1_qname(plp[i].b);
                // The mark is the read's number plus 10, so r0 gets 10 and r7 gets 17. It differs
                // between reads and is never -1, so a value left by an earlier read would be
                // noticed.
                const int32_t mark = std::stoi(name.substr(1)) + 10;
                // A failed ASSERT leaves only the lambda, not the test, so the pushing loop would
                // go on.
                ASSERT_NE(plp[i].memo, nullptr);
                if (seen[name]++ == 0) {
                    EXPECT_EQ(*plp[i].memo, -1) << name << " at " << pos;
                    *plp[i].memo = mark;
                    // The address is kept for comparison only. Once the read has left, the word
                    // may belong to another read.
                    slot[name] = plp[i].memo;
                } else {
                    EXPECT_EQ(plp[i].memo, slot[name]) << name << " at " << pos;
                    EXPECT_EQ(*plp[i].memo, mark) << name << " at " << pos;
                }
            }
        }
    };
    for (const bam1_t *b : r.recs) {
        ASSERT_EQ(bam_plp_push(iter.get(), b), 0);
        drain();
    }
    bam_plp_push(iter.get(), nullptr);
    drain();
    ASSERT_EQ(seen.size(), 8u);
    // A 4M read stands in four columns, one entry in each.
    for (const auto &[name, k] : seen) EXPECT_EQ(k, 4) << name;
    // Nodes were reused, so some reads shared a memo one after the other.
    std::set<int32_t *> distinct;
    for (const auto &[name, p] : slot) distinct.insert(p);
    EXPECT_LT(distinct.size(), slot.size());
}

TEST(PileupEngine, DestroyWithReadsBufferedSaysHowMany) {
    Owned r;
    r.add(0, 5, "10M");
    r.add(0, 8, "10M");
    r.add(1, 8, "10M");
    bamPlpPtr iter(bam_plp_init(nullptr, nullptr));
    // Nothing is pulled, so the three reads stay buffered, on both references. The number in the
    // message counts reads only, without the tail and the spare node.
    for (const bam1_t *b : r.recs) bam_plp_push(iter.get(), b);
    testing::internal::CaptureStderr();
    iter.reset();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[bam_plp_destroy] memory leak: 3. Continue anyway.\n");
}

TEST(PileupEngine, EmptyInputs) {
    std::vector<const bam1_t *> none;
    RecordFeed feed{&none};
    bamPlpPtr iter(bam_plp_init(feed_records, &feed));
    // The value -7 is one the calls do not give, so a changed or untouched variable can be told
    // apart. At a clean end n becomes 0 and tid is left alone; a failure would set n to -1.
    int tid = -7, pos = -7, n = -7;
    EXPECT_EQ(bam_plp_auto(iter.get(), &tid, &pos, &n), nullptr);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(tid, -7);
    // Asking again after the end gives the same answer.
    EXPECT_EQ(bam_plp_auto(iter.get(), &tid, &pos, &n), nullptr);
    EXPECT_EQ(n, 0);

    // Auto mode needs a read callback.
    bamPlpPtr bare(bam_plp_init(nullptr, nullptr));
    EXPECT_EQ(bam_plp_auto(bare.get(), &tid, &pos, &n), nullptr);
    EXPECT_EQ(n, -1);

    RecordFeed f0{&none}, f1{&none};
    void *data[] = {&f0, &f1};
    bamMplpPtr two(bam_mplp_init(2, feed_records, data));
    int n_plp[2];
    const bam_pileup1_t *plp[2];
    EXPECT_EQ(bam_mplp_auto(two.get(), &tid, &pos, n_plp, plp), 0);
    bamMplpPtr zero(bam_mplp_init(0, feed_records, nullptr));
    EXPECT_EQ(bam_mplp_auto(zero.get(), &tid, &pos, n_plp, plp), 0);
}

TEST(PileupEngine, InputsWithoutAColumnAtAPositionAreReportedEmpty) {
    Owned a, b;
    a.add(0, 100, "5M");
    b.add(0, 105, "10M");
    b.add(1, 0, "2M");
    const std::vector<MultiColumn> got = mplp_columns({a.recs, b.recs});
    // 5 columns of the first input at 100-104, 10 of the second at 105-114 and 2 on the next
    // reference make 17.
    ASSERT_EQ(got.size(), 17u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(got[i].pos, 100 + i);
        EXPECT_EQ(got[i].per_input[0].size(), 1u);
        EXPECT_TRUE(got[i].per_input[1].empty());
    }
    for (int i = 5; i < 15; ++i) {
        EXPECT_EQ(got[i].pos, 100 + i);
        EXPECT_TRUE(got[i].per_input[0].empty());
        EXPECT_EQ(got[i].per_input[1].size(), 1u);
    }
    // Columns are ordered by reference before position, so position 0 of reference 1 comes after
    // 114 of reference 0.
    EXPECT_EQ(got[15].tid, 1);
    EXPECT_EQ(got[15].pos, 0);
}

// Only -1 ends the input: any other negative value from the reader is an
// error the caller can tell from the end.
TEST(PileupEngine, AReadErrorIsNotTheEndOfInput) {
    Owned r;
    r.add(0, 100, "10M");
    r.add(0, 200, "10M");
    for (int last : {-1, -4}) {
        SCOPED_TRACE(last);
        // The third value is what the reader returns once the records have run out.
        RecordFeed feed{&r.recs, 0, last};
        bamPlpPtr iter(bam_plp_init(feed_records, &feed));
        std::vector<int> got;
        int tid, pos, n;
        while (bam_plp_auto(iter.get(), &tid, &pos, &n)) got.push_back(pos);
        // Columns 100 to 109 come out in both runs, because the read at 200 shows that nothing
        // more can start before it. Its own columns need a proper end of input, so after an error
        // they never come.
        std::vector<int> want = range(100, 109);
        if (last == -1) {
            for (int p : range(200, 209)) want.push_back(p);
            EXPECT_EQ(n, 0);
        } else {
            EXPECT_EQ(n, -1);
            EXPECT_EQ(iter->read_error, last);
            EXPECT_EQ(bam_plp_auto(iter.get(), &tid, &pos, &n), nullptr);
            EXPECT_EQ(n, -1);
            // The read at 200 is still buffered after the error; the reset forgets it, so the
            // destruction has no leak to report.
            bam_plp_reset(iter.get());
        }
        EXPECT_EQ(got, want);
    }

    Owned fine;
    fine.add(0, 0, "300M");
    RecordFeed f0{&fine.recs}, f1{&r.recs, 0, -3};
    void *data[] = {&f0, &f1};
    bamMplpPtr m(bam_mplp_init(2, feed_records, data));
    int tid, pos, n_plp[2], ret, calls = 0;
    const bam_pileup1_t *plp[2];
    while ((ret = bam_mplp_auto(m.get(), &tid, &pos, n_plp, plp)) > 0) ++calls;
    // The first input covers 0 to 299, yet the call stops at the second input's error and does not
    // go on with one input less.
    EXPECT_EQ(ret, -1);
    EXPECT_EQ(calls, 110);  // 0-99 from the first input, then 100-109 from both
    // The error code stays with the input that failed, so a caller can find out which one it was.
    EXPECT_EQ(m->iter[1]->read_error, -3);
    EXPECT_EQ(m->iter[0]->read_error, 0);
}

TEST(PileupEngine, ATruncatedBamFileFailsThePileup) {
    Owned r;
    for (int i = 0; i < 20; ++i) r.add(0, i * 3, "10M");
    TempDir dir;
    const std::string whole = dir.file("whole.bam"), cut = dir.file("cut.bam");
    ASSERT_TRUE(write_bam(whole, {{"chr1", 1000}}, "", r.owned));
    const std::string data = inflate_file(whole);
    // The cut is made in the inflated bytes, which are then packed again. The last record lacks
    // its final 10 bytes while the compressed blocks around it are newly written.
    ASSERT_TRUE(write_bgzf_file(cut, data.substr(0, data.size() - 10)));
    auto count = [](uint32_t, uint32_t, int, const bam_pileup1_t *, void *d) {
        ++*static_cast<int *>(d);
        return 0;
    };
    for (const std::string &path : {whole, cut}) {
        BGZFPtr fp(bgzf_open(path.c_str(), "r"));
        ASSERT_TRUE(fp);
        // The header has to be read first, so that the file stands at the first record when the
        // pileup begins.
        bamHeaderPtr h(bam_header_read(fp.get()));
        ASSERT_TRUE(h);
        int columns = 0;
        testing::internal::CaptureStderr();
        const int ret = bam_pileup_file(fp.get(), -1, count, &columns);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        if (path == whole) {
            EXPECT_EQ(ret, 0);
            // The last of the 20 reads starts at 19 * 3 = 57 and ends at 66, and the reads
            // overlap, so positions 0 to 66 give 67 columns.
            EXPECT_EQ(columns, 67);
        } else {
            // The reader's error code is passed on as the result, so a cut file cannot be taken
            // for one that simply ended.
            EXPECT_EQ(ret, -4);
        }
    }
}

}  // namespace
