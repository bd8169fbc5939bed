// Building, saving and loading the alignment index: the invariants a query
// relies on, order and corruption checks, the .bai layout, and damaged or
// truncated index files.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>

#include "index/index_fixture.h"

using namespace index_test;

namespace {

// Builds small and random BAM files in temporary directories, indexes them, and compares the
// result with record offsets obtained by reading the same file back without the index. The
// expectation helpers share one input pair, the BamFile with those offsets and the finished index,
// and look at bins, linear windows and per-reference counts separately. The save and load tests
// turn an index into bytes, check or damage them, and put them back beside a BAM file under a name
// the loader looks for. Refusals are judged by a null result and, in most cases, by the text
// captured from stderr.
const std::vector<RefSeq> kRefs = {{"a", 1 << 29}, {"b", 1000}, {"c", 1000}};

// Copies the chunk list of one bin, so the result stays valid after the index is freed. A bin that
// is not in the hash table gives an empty vector instead of a failure. The caller must pass a tid
// from 0 to n - 1, since it indexes the array directly.
std::vector<pair64_t> chunks_of(const bam_index_t *idx, int tid, uint32_t bin) {
    const kh_i_t *h = idx->index[tid];
    const khiter_t k = kh_get(h, bin);
    if (k == kh_end(h)) return {};
    const bam_binlist_t &l = kh_val(h, k);
    return std::vector<pair64_t>(l.list, l.list + l.n);
}

// Every placed record lies in a chunk of its own bin; the chunks of a bin
// are in file order and never meet inside one block (they would have been
// merged).
void expect_binning_invariants(const BamFile &f, const bam_index_t *idx) {
    for (const Placed &p : f.recs) {
        const bam1_core_t &c = p.b->core;
        // A tid of -1 has no slot in the per-reference arrays and would index before their start.
        if (c.tid < 0) continue;
        bool inside = false;
        // The bin is the one stored in the record, not one recomputed from its position. Both ends
        // of the record must fall in the same chunk; being covered by two neighbouring chunks does
        // not count.
        for (const pair64_t &ch : chunks_of(idx, c.tid, c.bin))
            inside = inside || (ch.u <= p.beg_off && p.end_off <= ch.v);
        EXPECT_TRUE(inside) << bam_name_of(p.b.get()) << " is in no chunk of bin " << c.bin;
    }
    for (int32_t t = 0; t < idx->n; ++t) {
        const kh_i_t *h = idx->index[t];
        for (khiter_t k = kh_begin(h); k != kh_end(h); ++k) {
            // Empty hash buckets hold no key. The pseudo-bin is left out because its second pair
            // holds record counts, such as 1 mapped and 0 unmapped, which would break the ordering
            // checks below.
            if (!kh_exist(h, k) || kh_key(h, k) == BAM_MAX_BIN) continue;
            const bam_binlist_t &l = kh_val(h, k);
            for (uint32_t j = 0; j < l.n; ++j) {
                EXPECT_LT(l.list[j].u, l.list[j].v);
                if (j == 0) continue;
                // A virtual offset keeps the compressed block's address above its low 16 bits, so
                // the shift compares blocks. A chunk ending at 0x50010 and the next starting at
                // 0x50020 are both in block 5 and fail here.
                EXPECT_LT(l.list[j - 1].v >> 16, l.list[j].u >> 16) << "unmerged chunks in bin " << kh_key(h, k);
            }
        }
    }
}

// No window points past the first record that overlaps it, every window
// in use points at the start of some record, and windows never go back.
void expect_linear_invariants(const BamFile &f, const bam_index_t *idx) {
    // Start offsets per reference, appended in file order and therefore ascending, which the
    // binary search below depends on.
    std::vector<std::vector<uint64_t>> starts(idx->n);
    for (const Placed &p : f.recs) {
        const bam1_core_t &c = p.b->core;
        if (c.tid < 0 || c.pos < 0) continue;
        starts[c.tid].push_back(p.beg_off);
        const bam_lidx_t &l = idx->index2[c.tid];
        // Windows are 16384 bases wide, and end - 1 is the last base covered. For an alignment
        // without reference bases the end equals the start: at 16384, wb is 1 but (16384 - 1) >>
        // 14 is 0, so the max keeps the window of the start itself.
        const int64_t wb = c.pos >> 14, we = std::max<int64_t>(wb, (extent_end(p.b.get()) - 1) >> 14);
        // The test against l.n keeps the read inside the stored array when an alignment reaches
        // beyond the last window.
        for (int64_t w = wb; w <= we && w < l.n; ++w)
            EXPECT_LE(l.offset[w], p.beg_off) << bam_name_of(p.b.get()) << " window " << w;
    }
    for (int32_t t = 0; t < idx->n; ++t) {
        const bam_lidx_t &l = idx->index2[t];
        for (int32_t w = 0; w < l.n; ++w) {
            // Zero marks a window that was not filled. It cannot be a record's offset, because the
            // BAM header comes first in the stream.
            if (l.offset[w] == 0) continue;
            EXPECT_TRUE(std::binary_search(starts[t].begin(), starts[t].end(), l.offset[w])) << "window " << w;
            if (w == 0 || l.offset[w - 1] == 0) continue;
            EXPECT_LE(l.offset[w - 1], l.offset[w]);
        }
    }
}

// Recounts the file in one pass and compares the totals with the pseudo-bin of each reference. Its
// first pair is the file range from the first record to the end of the last, and its second pair
// is the mapped and unmapped counts.
void expect_counts(const BamFile &f, const bam_index_t *idx) {
    struct Expected {
        uint64_t first = 0, past = 0, mapped = 0, unmapped = 0;
        bool seen = false;
    };
    std::vector<Expected> want(idx->n);
    uint64_t no_coor = 0;
    for (const Placed &p : f.recs) {
        const int tid = p.b->core.tid;
        if (tid < 0) {
            // These records belong to no reference, so they go to the index-wide total and leave
            // the file range of the last reference alone.
            ++no_coor;
            continue;
        }
        Expected &e = want[tid];
        if (!e.seen) e.first = p.beg_off;
        e.seen = true;
        e.past = p.end_off;
        // The flag alone picks the counter, so an unmapped record placed at its mate's position
        // still counts for that reference.
        ++(p.b->core.flag & BAM_FUNMAP ? e.unmapped : e.mapped);
    }
    // The last reference closes where the stream ends unless records
    // without a reference follow it.
    if (no_coor == 0 && !f.recs.empty()) want[f.recs.back().b->core.tid].past = f.eof_off;
    EXPECT_EQ(idx->n_no_coor, no_coor);
    for (int32_t t = 0; t < idx->n; ++t) {
        const std::vector<pair64_t> pseudo = chunks_of(idx, t, BAM_MAX_BIN);
        // A reference without records has neither ordinary bins nor a pseudo-bin, and its linear
        // index is empty.
        if (!want[t].seen) {
            EXPECT_TRUE(pseudo.empty()) << "reference " << t;
            EXPECT_EQ(kh_size(idx->index[t]), 0u);
            EXPECT_EQ(idx->index2[t].n, 0);
            continue;
        }
        // Guards the element accesses below. A failure here leaves this helper, so later
        // references are not compared, but the calling test goes on.
        ASSERT_EQ(pseudo.size(), 2u) << "reference " << t;
        EXPECT_EQ(pseudo[0].u, want[t].first);
        EXPECT_EQ(pseudo[0].v, want[t].past);
        EXPECT_EQ(pseudo[1].u, want[t].mapped);
        EXPECT_EQ(pseudo[1].v, want[t].unmapped);
    }
}

// The seed is fixed, so a failure can be repeated. The generated file ends with 7 records without
// a reference, which means the last reference closes at its own last record and not at the end of
// the stream.
TEST(IndexBuild, InvariantsOnRandomFile) {
    TempDir dir;
    const BamFile f = write_file(dir.file("r.bam"), random_refs(), random_records(5, 10000));
    bamIndexPtr idx = build_index(f.path);
    ASSERT_NE(idx, nullptr);
    // Must hold before the helpers run, because they size their tables by idx->n and index them
    // with the tid of the records.
    ASSERT_EQ(idx->n, static_cast<int32_t>(random_refs().size()));
    expect_binning_invariants(f, idx.get());
    expect_linear_invariants(f, idx.get());
    expect_counts(f, idx.get());
}

struct BuildCase {
    const char *what;
    std::vector<RecordShape> recs;
};

TEST(IndexBuild, InvariantsOnSmallFiles) {
    // The third case gives reference 2 nothing but an unmapped record, which must still produce a
    // pseudo-bin. In the fourth no unplaced record follows, so the last range runs to the end of
    // the stream. In the fifth, the records at 100 and 16100 stay inside window 0 and share bin
    // 4681, while the one from 16000 to 17000 crosses 16384 and goes to the larger bin 585.
    const std::vector<BuildCase> cases = {
        {"no records", {}},
        {"only records without a reference", {{-1, -1, "*", BAM_FUNMAP}, {-1, -1, "*", BAM_FUNMAP}}},
        {"unmapped records placed on references",
         {{0, 50, "*", BAM_FUNMAP}, {0, 60, "10M"}, {2, 5, "*", BAM_FUNMAP}, {-1, -1, "*", BAM_FUNMAP}}},
        {"records on the first and last reference, none on the middle one", {{0, 1, "3M"}, {2, 7, "9M"}}},
        {"one bin interrupted by another", {{0, 100, "10M"}, {0, 16000, "1000M"}, {0, 16100, "10M"}}},
    };
    for (const BuildCase &c : cases) {
        TempDir dir;
        const BamFile f = write_file(dir.file("s.bam"), kRefs, make_records(c.recs));
        bamIndexPtr idx = build_index(f.path);
        ASSERT_NE(idx, nullptr) << c.what;
        // Names the case in failures raised inside the helpers, which do not know which input they
        // are given.
        SCOPED_TRACE(c.what);
        expect_binning_invariants(f, idx.get());
        expect_linear_invariants(f, idx.get());
        expect_counts(f, idx.get());
    }
}

// Same-bin chunks merge only when they meet inside one block.
TEST(IndexBuild, ChunksOfABinMergeWithinABlock) {
    struct Case {
        int between;  // records of another bin between the two
        size_t chunks;
    };
    // One record in between leaves the whole file in a single block, so the two chunks become one.
    // 3000 records with 40 bases each come to about 300 kB uncompressed, while a BGZF block holds
    // at most 64 kB, so the outer records land in different blocks and stay apart.
    for (const Case c : {Case{1, 1}, Case{3000, 2}}) {
        std::vector<RecordShape> shapes = {{0, 100, "10M"}};
        for (int i = 0; i < c.between; ++i) shapes.push_back({0, 16000, "1000M", 0, std::string(40, 'G')});
        shapes.push_back({0, 16100, "10M"});
        TempDir dir;
        const BamFile f = write_file(dir.file("m.bam"), kRefs, make_records(shapes));
        bamIndexPtr idx = build_index(f.path);
        ASSERT_NE(idx, nullptr);
        // The first record's bin is also that of the last, since positions 100 and 16100 both lie
        // in window 0.
        EXPECT_EQ(chunks_of(idx.get(), 0, f.recs.front().b->core.bin).size(), c.chunks) << c.between;
        expect_binning_invariants(f, idx.get());
    }
}

// An alignment at 0 that covers no reference base reaches every window
// (its end minus one wraps around).
TEST(IndexBuild, ZeroLengthAlignmentAtZeroFillsAllWindows) {
    TempDir dir;
    const BamFile f = write_file(dir.file("z.bam"), kRefs, make_records({{0, 0, "10S"}}));
    bamIndexPtr idx = build_index(f.path);
    ASSERT_NE(idx, nullptr);
    const bam_lidx_t &l = idx->index2[0];
    // The end is 0, and 0 - 1 in 32 unsigned bits is 0xffffffff; shifted right by 14 that is
    // 262143, the last window. The reference length would account for just 2^29 / 2^14 = 32768
    // windows, so the count does not come from it.
    ASSERT_EQ(l.n, 262144);
    EXPECT_EQ(l.offset[0], f.recs[0].beg_off);
    EXPECT_EQ(l.offset[262143], f.recs[0].beg_off);
}

// Returns what the index builder prints to stderr for these records. Without `out` the build is
// also expected to fail; with it, the caller receives the index whatever the outcome. Capturing
// starts after the file is written and opened, so messages from those steps are not mixed in.
std::string build_errors(const std::vector<bam1Ptr> &recs, bamIndexPtr *out = nullptr) {
    TempDir dir;
    const std::string path = dir.file("x.bam");
    EXPECT_TRUE(write_bam(path, kRefs, "", recs));
    BGZFPtr fp(bgzf_open(path.c_str(), "r"));
    testing::internal::CaptureStderr();
    bamIndexPtr idx(bam_index_core(fp.get()));
    std::string err = testing::internal::GetCapturedStderr();
    if (out) *out = std::move(idx);
    else EXPECT_EQ(idx, nullptr);
    return err;
}

bam1Ptr raw_record(const char *name, int32_t tid, int32_t pos, uint16_t flag, uint32_t bin) {
    bam1Ptr b = make_bam(BamFields{name, flag, tid, pos, 0, "*", -1, -1, 0, "*", "*", ""});
    // Set after the record is made, so that the file carries exactly this bin even where it does
    // not match the position.
    b->core.bin = bin;
    return b;
}

// Each file is written in the order given, with `extra` after `recs`, and the message only has to
// occur somewhere in the output. The name r1 in the messages is the second record, as make_records
// numbers from 0, while references are reported counting from 1.
TEST(IndexBuild, RejectsUnsortedAndCorruptInput) {
    struct Case {
        const char *what;
        std::vector<RecordShape> recs;
        std::vector<bam1Ptr> extra;
        const char *message;
    };
    std::vector<Case> cases;
    cases.push_back({"lower position",
                     {{0, 500, "5M"}, {0, 400, "5M"}},
                     {},
                     "[bam_index_core] the alignment is not sorted (r1): 500 > 400 in 1-th chr\n"});
    cases.push_back({"lower reference",
                     {{1, 5, "5M"}, {0, 400, "5M"}},
                     {},
                     "[bam_index_core] the alignment is not sorted (r1): 2-th chr > 1-th chr\n"});
    cases.push_back({"placed record after unplaced ones",
                     {{0, 5, "5M"}, {-1, -1, "*", BAM_FUNMAP}, {1, 4, "5M"}},
                     {},
                     "[bam_index_core] the alignment is not sorted: reads without coordinates prior to reads with "
                     "coordinates.\n"});
    cases.push_back({"reference id past the header", {{0, 5, "5M"}}, {}, "reference id 3 is not in the header"});
    // The header has references 0 to 2, so 3 is the first id beyond it. The valid record before it
    // shows that the check also applies once indexing is under way.
    cases.back().extra.push_back(raw_record("bad", 3, 10, 0, 4681));
    cases.push_back({"reference id below -1", {}, {}, "reference id -2 is not in the header"});
    // -1 is the legitimate mark for no reference, which makes -2 the first id below the accepted
    // range.
    cases.back().extra.push_back(raw_record("bad", -2, 10, 0, 4681));
    cases.push_back({"mapped at a negative position", {}, {}, "mapped at position -5"});
    // 4680 is what the binning formula gives for this position, 4681 + (-5 >> 14) = 4681 - 1. It
    // is a number in range, so the refusal must come from the position.
    cases.back().extra.push_back(raw_record("bad", 0, -5, 0, 4680));
    cases.push_back({"bin out of range", {}, {}, "bin 37450 is out of range"});
    // Ordinary bins run from 0 to 37448; 37450 is the number the BAI format uses for the
    // pseudo-bin, so a record filed there would mix with the counts.
    cases.back().extra.push_back(raw_record("bad", 0, 10, 0, 37450));
    for (Case &c : cases) {
        std::vector<bam1Ptr> recs = make_records(c.recs);
        for (bam1Ptr &b : c.extra) recs.push_back(std::move(b));
        const std::string err = build_errors(recs);
        EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err;
    }
}

// A truncated last record is reported, and the index of what came before
// is still made.
TEST(IndexBuild, TruncatedFileContinues) {
    TempDir dir;
    const std::string path = dir.file("t.bam");
    std::vector<bam1Ptr> recs = make_records({{0, 5, "5M"}, {0, 9, "5M"}});
    BGZF *fp = bgzf_open(path.c_str(), "w");
    bamHeaderPtr h = make_header(kRefs);
    ASSERT_EQ(bam_header_write(fp, h.get()), 0);
    for (const bam1Ptr &b : recs) ASSERT_GT(bam_write1(fp, b.get()), 0);
    // The first four bytes announce a record of 60 bytes, little-endian, but only six follow. The
    // BGZF stream around it is closed properly, so the reader meets a short record and not a
    // damaged block.
    const char partial[10] = {60, 0, 0, 0, 0, 0, 0, 0, 1, 0};
    ASSERT_EQ(bgzf_write(fp, partial, sizeof partial), 10);
    ASSERT_EQ(bgzf_close(fp), 0);
    BGZFPtr in(bgzf_open(path.c_str(), "r"));
    testing::internal::CaptureStderr();
    bamIndexPtr idx(bam_index_core(in.get()));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[bam_index_core] truncated file? Continue anyway. (-3)\n"), std::string::npos) << err;
    ASSERT_NE(idx, nullptr);
    // The second pair of the pseudo-bin starts with the mapped count: both complete records were
    // indexed.
    EXPECT_EQ(chunks_of(idx.get(), 0, BAM_MAX_BIN).at(1).u, 2u);
}

TEST(IndexBuild, InvalidHeader) {
    TempDir dir;
    const std::string path = dir.file("h.bam");
    BGZF *fp = bgzf_open(path.c_str(), "w");
    // The container is valid BGZF and only the magic inside is wrong, so the refusal comes from
    // reading the BAM header and not from opening or decompressing the file.
    ASSERT_EQ(bgzf_write(fp, "NOPE", 4), 4);
    ASSERT_EQ(bgzf_close(fp), 0);
    BGZFPtr in(bgzf_open(path.c_str(), "r"));
    testing::internal::CaptureStderr();
    EXPECT_EQ(bam_index_core(in.get()), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[bam_index_core] Invalid BAM header."), std::string::npos);
}

// --- Saving and loading ---------------------------------------------------

uint64_t le_at(const std::string &s, size_t at, int n) {
    uint64_t v = 0;
    // Goes from the highest byte down, so the byte at `at` ends up lowest: 49 12 00 00 in hex
    // gives 0x1249 = 4681. The cast stops bytes above 127 from being sign-extended into the upper
    // bits. The caller must keep at + n within the string.
    for (int k = n - 1; k >= 0; --k) v = v << 8 | static_cast<uint8_t>(s[at + k]);
    return v;
}

std::string saved_bytes(const bam_index_t *idx) {
    TempDir dir;
    const std::string path = dir.file("i.bai");
    FILE *f = std::fopen(path.c_str(), "wb");
    EXPECT_EQ(bam_index_save(idx, f), 0);
    // Closing flushes the stdio buffer; reading the file before this could miss its tail.
    std::fclose(f);
    return read_file(path);
}

// One record on the second of three references: the whole file can be
// spelled out field by field.
TEST(IndexSave, Layout) {
    TempDir dir;
    // Position 20000 lies in window 1 (20000 >> 14), which fixes the bin at 4681 + 1 and the
    // number of windows at two. The unplaced record after it makes the reference's range stop at
    // the record's own end.
    const BamFile f = write_file(dir.file("one.bam"), kRefs, make_records({{1, 20000, "10M"}, {-1, -1, "*", 4}}));
    bamIndexPtr idx = build_index(f.path);
    ASSERT_NE(idx, nullptr);
    const std::string s = saved_bytes(idx.get());
    const uint64_t beg = f.recs[0].beg_off, end = f.recs[0].end_off;
    ASSERT_EQ(s.substr(0, 4), std::string("BAI\1", 4));
    EXPECT_EQ(le_at(s, 4, 4), 3u);
    EXPECT_EQ(le_at(s, 8, 4), 0u);   // reference 0: no bins
    EXPECT_EQ(le_at(s, 12, 4), 0u);  // and no windows
    EXPECT_EQ(le_at(s, 16, 4), 2u);  // reference 1: its bin and the pseudo-bin
    // Bins are saved in no promised order, so they are collected by number before being compared.
    std::map<uint64_t, std::vector<uint64_t>> bins;
    size_t at = 20;
    for (int k = 0; k < 2; ++k) {
        const uint64_t bin = le_at(s, at, 4), n = le_at(s, at + 4, 4);
        at += 8;
        // Each chunk is two 8-byte offsets, hence 2 * n values. `at` is left on the window count
        // that follows the last bin.
        for (uint64_t j = 0; j < 2 * n; ++j, at += 8) bins[bin].push_back(le_at(s, at, 8));
    }
    EXPECT_EQ(bins[4681 + 1], (std::vector<uint64_t>{beg, end}));
    EXPECT_EQ(bins[BAM_MAX_BIN], (std::vector<uint64_t>{beg, end, 1, 0}));
    EXPECT_EQ(le_at(s, at, 4), 2u);  // windows 0 (before any record) and 1
    EXPECT_EQ(le_at(s, at + 4, 8), 0u);
    EXPECT_EQ(le_at(s, at + 12, 8), beg);
    // Skips the 4-byte window count and two 8-byte offsets.
    at += 20;
    // One 8-byte read covers both 4-byte counts of the reference.
    EXPECT_EQ(le_at(s, at, 8), 0u);  // reference 2: no bins, no windows
    at += 8;
    EXPECT_EQ(le_at(s, at, 8), 1u);  // n_no_coor
    EXPECT_EQ(s.size(), at + 8);
}

// Compares by bin number and not by bucket, because two hash tables with the same content may be
// laid out differently. Equal sizes plus a match for each key of `a` rule out extra bins in `b`; a
// bin missing there yields an empty list and fails the size check.
void expect_same_index(const bam_index_t *a, const bam_index_t *b) {
    ASSERT_EQ(a->n, b->n);
    EXPECT_EQ(a->n_no_coor, b->n_no_coor);
    for (int32_t t = 0; t < a->n; ++t) {
        EXPECT_EQ(kh_size(a->index[t]), kh_size(b->index[t]));
        for (khiter_t k = kh_begin(a->index[t]); k != kh_end(a->index[t]); ++k) {
            if (!kh_exist(a->index[t], k)) continue;
            const std::vector<pair64_t> x = chunks_of(a, t, kh_key(a->index[t], k));
            const std::vector<pair64_t> y = chunks_of(b, t, kh_key(a->index[t], k));
            ASSERT_EQ(x.size(), y.size());
            for (size_t j = 0; j < x.size(); ++j) EXPECT_TRUE(x[j].u == y[j].u && x[j].v == y[j].v);
        }
        ASSERT_EQ(a->index2[t].n, b->index2[t].n);
        for (int32_t w = 0; w < a->index2[t].n; ++w) EXPECT_EQ(a->index2[t].offset[w], b->index2[t].offset[w]);
    }
}

// A BAM file with its index in memory and in saved form, but with no index file beside it until
// load_with writes one. Reference 0 gets two ordinary bins, 4681 for the short record and 585 for
// the one spanning 20000 to 60000, and the final count is 1.
struct SmallIndex {
    TempDir dir;
    BamFile f;
    bamIndexPtr idx;
    std::string bytes;
    SmallIndex() {
        f = write_file(dir.file("x.bam"), kRefs,
                       make_records({{0, 5, "5M"}, {0, 20000, "40000M"}, {2, 3, "*", BAM_FUNMAP}, {-1, -1, "*", 4}}));
        idx = build_index(f.path);
        bytes = saved_bytes(idx.get());
    }
    // Writes `data` beside x.bam, runs the local loader and removes the file again, so one call
    // cannot affect the next. The messages of the latest call are left in `err`, and the caller
    // takes ownership of the returned index.
    bam_index_t *load_with(const std::string &data, const std::string &name = "x.bam.bai") {
        write_file(dir.file(name), data);
        testing::internal::CaptureStderr();
        bam_index_t *r = bam_index_load_local(f.path.c_str());
        err = testing::internal::GetCapturedStderr();
        std::filesystem::remove(dir.file(name));
        return r;
    }
    std::string err;
};

// Only the whole file and the file without its final count are indexes;
// every other prefix is refused with a message.
TEST(IndexLoad, EveryTruncation) {
    SmallIndex s;
    ASSERT_NE(s.idx, nullptr);
    for (size_t len = 0; len <= s.bytes.size(); ++len) {
        bamIndexPtr got(s.load_with(s.bytes.substr(0, len)));
        // The last 8 bytes are the count of records without a reference. Without them the index
        // loads with that count at 0 instead of 1.
        if (len == s.bytes.size() || len == s.bytes.size() - 8) {
            ASSERT_NE(got, nullptr) << len;
            EXPECT_EQ(got->n_no_coor, len == s.bytes.size() ? 1u : 0u);
            bamIndexPtr full(s.load_with(s.bytes));
            // Evens out the one permitted difference, so that the comparison covers the bins and
            // windows of the shortened file as well.
            got->n_no_coor = full->n_no_coor;
            expect_same_index(got.get(), full.get());
        } else {
            EXPECT_EQ(got, nullptr) << len;
            EXPECT_FALSE(s.err.empty()) << len;
        }
    }
}

TEST(IndexLoad, RoundTripOfRandomIndex) {
    TempDir dir;
    const BamFile f = write_file(dir.file("r.bam"), random_refs(), random_records(9, 3000));
    bamIndexPtr idx = build_index(f.path);
    write_file(f.path + ".bai", saved_bytes(idx.get()));
    bamIndexPtr loaded(bam_index_load_local(f.path.c_str()));
    ASSERT_NE(loaded, nullptr);
    expect_same_index(idx.get(), loaded.get());
}

// Counts that promise more than the file holds, negative counts, a bin
// listed twice: each is refused without allocating what it claims.
TEST(IndexLoad, CorruptCounts) {
    SmallIndex s;
    // Offsets in the saved bytes: n_ref at 4; reference 0 starts at 8 with
    // n_bin, then its first bin number and n_chunk.
    const size_t first_bin = 12, first_n_chunk = 16;
    // Returns a copy of the saved bytes with four of them replaced by `v` in little-endian order;
    // the original stays usable for the next case.
    auto patched = [&](size_t at, uint32_t v) {
        std::string b = s.bytes;
        for (int k = 0; k < 4; ++k) b[at + k] = static_cast<char>(v >> (8 * k));
        return b;
    };
    // Steps over the first bin's chunks, 16 bytes each, to the number of the second bin. With one
    // chunk that is at 16 + 4 + 16 = 36. Writing this number over the first one makes the
    // duplicate.
    const uint32_t other_bin = static_cast<uint32_t>(le_at(s.bytes, first_n_chunk + 4 + 16 * le_at(s.bytes, first_n_chunk, 4), 4));
    struct Case {
        const char *what;
        std::string data;
    };
    // The counts are signed 32-bit values, so 0xfffffff0 is -16. The huge n_chunk of 2^30 times 16
    // bytes is 2^34, which 32-bit arithmetic would reduce to 0. The partial count leaves 5 of its
    // 8 bytes, unlike the accepted file that lacks it entirely.
    const std::vector<Case> cases = {
        {"huge n_ref", patched(4, 0x7fffffff)},
        {"negative n_ref", patched(4, 0xffffffff)},
        {"huge n_bin", patched(8, 0x10000000)},
        {"negative n_bin", patched(8, 0x80000000)},
        {"huge n_chunk", patched(first_n_chunk, 0x40000000)},
        {"negative n_chunk", patched(first_n_chunk, 0xfffffff0)},
        {"bin listed twice", patched(first_bin, other_bin)},
        {"partial final count", s.bytes.substr(0, s.bytes.size() - 3)},
        {"wrong magic", "BAI\2" + s.bytes.substr(4)},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(s.load_with(c.data), nullptr) << c.what;
        EXPECT_FALSE(s.err.empty()) << c.what;
    }
    EXPECT_EQ(s.load_with("BAM\1" + s.bytes.substr(4)), nullptr);
    EXPECT_EQ(s.err, "[bam_index_load] wrong magic number.\n");
}

// x.bam.bai is preferred; x.bai is the fallback, also for names holding
// "bam" twice; a missing index is not reported by the local loader.
TEST(IndexLoad, FileNames) {
    SmallIndex s;
    const std::string dir = s.dir.path().string() + "/";
    // The loader does not try this name, so it finds no index, and the empty message shows that
    // absence is kept apart from damage.
    EXPECT_EQ(s.load_with(s.bytes, "absent.bai"), nullptr);
    EXPECT_EQ(s.err, "");
    bamIndexPtr alt(s.load_with(s.bytes, "x.bai"));
    EXPECT_NE(alt, nullptr);

    // No bam_y.bam exists; the path just serves to derive the index name. The ending has to be
    // replaced: changing the first "bam" would look for bai_y.bam.
    write_file(dir + "bam_y.bai", s.bytes);
    bamIndexPtr y(bam_index_load_local((dir + "bam_y.bam").c_str()));
    EXPECT_NE(y, nullptr);

    write_file(dir + "z.bam.bai", s.bytes);
    // Unreadable as an index, so a successful load proves that z.bam.bai was the one chosen.
    write_file(dir + "z.bai", "garbage");
    bamIndexPtr z(bam_index_load_local((dir + "z.bam").c_str()));
    EXPECT_NE(z, nullptr);

    testing::internal::CaptureStderr();
    EXPECT_EQ(bam_index_load((dir + "none.bam").c_str()), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[bam_index_load] fail to load BAM index.\n");
}

TEST(IndexSave, WriteFailureIsReported) {
    SmallIndex s;
    // On Linux, writes to this device fail as if the disk were full. An index this small can fit
    // in the stdio buffer, where the error appears only on flushing, so the save has to notice it
    // before returning.
    FILE *full = std::fopen("/dev/full", "wb");
    if (!full) GTEST_SKIP() << "no /dev/full";
    EXPECT_EQ(bam_index_save(s.idx.get(), full), -1);
    std::fclose(full);
}

}  // namespace
