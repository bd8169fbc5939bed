// The record filter of `view` and its read-group helpers, called directly.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "commands/view_filter.h"
#include "commands/view_readgroups.h"
#include "index/bedidx.h"
#include "support/bam_fixture.h"
#include "support/run.h"

using namespace samview;

namespace {

// The filter takes its settings from globals such as g_flag_on and g_bed, so they are reset on
// both sides of a test; otherwise one test's limits would decide another's records. Group c has no
// LB field, which the library cases rely on.
class ViewFilterTest : public ::testing::Test {
protected:
    void SetUp() override { view_filter_reset(); }
    void TearDown() override { view_filter_reset(); }
    bamHeaderPtr header_ = make_header({{"chr1", 10000}, {"chr2", 10000}},
                                       "@HD\tVN:1.0\n@RG\tID:a\tLB:libA\n@RG\tID:b\tLB:libB\n@RG\tID:c\n");
};

// A mapped record that passes a filter with no limits set, so a case changes only what it tests. A
// null rg leaves the RG tag out altogether, which is different from naming an unknown group.
bam1Ptr with_rg(const char *rg, uint16_t flag = 0) {
    return make_bam("r", flag, 0, 100, 60, "4M", -1, -1, 0, "ACGT", "IIII", rg ? aux_z("RG", rg) : "");
}

struct FlagCase {
    int on, off;
    uint16_t flag;
    int expect;
};

// process_aln answers 0 for a record to keep and 1 for one to drop; the expect values in this
// file's case tables use that sense. When a bit is both required and excluded, as in the last
// case, the exclusion wins.
TEST_F(ViewFilterTest, FlagMasks) {
    const FlagCase cases[] = {
        {BAM_FREAD1, 0, BAM_FPAIRED | BAM_FREAD1, 0},
        {BAM_FREAD1, 0, BAM_FPAIRED | BAM_FREAD2, 1},
        {BAM_FPAIRED | BAM_FREAD1, 0, BAM_FREAD1, 1},  // all required bits, not any
        {0, BAM_FUNMAP, BAM_FUNMAP | BAM_FPAIRED, 1},
        {0, BAM_FUNMAP | BAM_FDUP, BAM_FDUP, 1},       // any excluded bit drops
        {0, BAM_FUNMAP, BAM_FPAIRED, 0},
        {BAM_FPAIRED, BAM_FPAIRED, BAM_FPAIRED, 1},
    };
    for (const FlagCase &c : cases) {
        g_flag_on = c.on;
        g_flag_off = c.off;
        auto b = with_rg(nullptr, c.flag);
        EXPECT_EQ(process_aln(header_.get(), b.get()), c.expect) << c.on << " " << c.off << " " << c.flag;
    }
}

TEST_F(ViewFilterTest, MappingQualityAndQueryLength) {
    g_min_mapQ = 30;
    auto low = make_bam("r", 0, 0, 10, 29, "4M", -1, -1, 0, "ACGT", "IIII");
    // The limit is inclusive: with a minimum of 30, quality 30 stays and 29 goes.
    auto high = make_bam("r", 0, 0, 10, 30, "4M", -1, -1, 0, "ACGT", "IIII");
    EXPECT_EQ(process_aln(header_.get(), low.get()), 1);
    EXPECT_EQ(process_aln(header_.get(), high.get()), 0);
    g_min_mapQ = 0;

    struct QlenCase {
        const char *cigar;
        const char *seq;
        int min;
        int expect;
    };
    // The length compared with the minimum is worked out from the CIGAR, not from the number of
    // bases: 5H4M counts 9 with only four bases present, 2S1M1I2D counts 2+1+1 = 4, and 1M3N3M
    // counts 1+3 = 4, one short of 5.
    const QlenCase cases[] = {
        {"*", "ACGT", 1, 1},              // no CIGAR: dropped whatever the bases
        {"5H4M", "ACGT", 9, 0},           // hard clips count
        {"5H4M", "ACGT", 10, 1},
        {"2S1M1I2D", "ACGT", 4, 0},       // S, M, I count; D does not
        {"2S1M1I2D", "ACGT", 5, 1},
        {"1M3N3M", "ACGT", 5, 1},         // N does not
    };
    for (const QlenCase &c : cases) {
        g_min_qlen = c.min;
        auto b = make_bam("r", 0, 0, 10, 60, c.cigar, -1, -1, 0, c.seq, "*");
        EXPECT_EQ(process_aln(header_.get(), b.get()), c.expect) << c.cigar << " " << c.min;
    }
}

TEST_F(ViewFilterTest, QualityScaleSaturatesAndAppliesToDroppedRecords) {
    // The string holds raw qualities 0, 20, 46, 47 and 93, each with 33 added. Doubled they are 0,
    // 40, 92, 94 and 186, so 46 is the largest value that scales without reaching the cap.
    auto b = make_bam("r", BAM_FUNMAP, 0, 10, 60, "5M", -1, -1, 0, "ACGTA", std::string{33, 33 + 20, 33 + 46, 33 + 47, 33 + 93});
    g_qual_scale = 2;
    g_flag_off = BAM_FUNMAP;
    // The record is dropped for its flag, yet its qualities change in place, so scaling has to
    // come before the flag test returns.
    EXPECT_EQ(process_aln(header_.get(), b.get()), 1);
    EXPECT_EQ(bam_qual_of(b.get()), (std::vector<uint8_t>{0, 40, 92, 93, 93}));

    // A factor that would overflow 32-bit products still caps at 93.
    auto big = make_bam("r", 0, 0, 10, 60, "2M", -1, -1, 0, "AC", "\"#");
    // The characters \" and # stand for raw qualities 1 and 2. Times 2^30 the second gives 2^31,
    // one more than a signed 32-bit int can hold.
    g_qual_scale = 1 << 30;
    g_flag_off = 0;
    EXPECT_EQ(process_aln(header_.get(), big.get()), 0);
    EXPECT_EQ(bam_qual_of(big.get()), (std::vector<uint8_t>{93, 93}));

    // Missing qualities, which BAM stores as 0xff bytes, get no exemption: they are scaled like
    // the rest and end at the cap.
    auto absent = make_bam("r", 0, 0, 10, 60, "2M", -1, -1, 0, "AC", "*");
    g_qual_scale = 3;
    process_aln(header_.get(), absent.get());
    EXPECT_EQ(bam_qual_of(absent.get()), (std::vector<uint8_t>{93, 93}));

    auto one = make_bam("r", 0, 0, 10, 60, "1M", -1, -1, 0, "A", "+");
    g_qual_scale = 1;  // 1 means unchanged
    process_aln(header_.get(), one.get());
    EXPECT_EQ(bam_qual_of(one.get()), (std::vector<uint8_t>{10}));
}

TEST_F(ViewFilterTest, BedRegionsAreHalfOpenAndSkipRecordsWithoutReference) {
    TempDir dir;
    write_file(dir.file("t.bed"), "chr1\t100\t200\n");
    bed_ptr bed(bed_read(dir.file("t.bed").c_str()));
    ASSERT_TRUE(bed);
    // g_bed only borrows the pointer, so bed has to stay alive through the calls below.
    g_bed = bed.get();
    struct Case {
        int32_t tid, pos;
        const char *cigar;
        int expect;
    };
    // BED intervals and record positions both count from 0 with the end left out. A 4M read at 96
    // covers 96 to 99 and misses the region, while one at 97 reaches base 100. For 2M20D2M at 90
    // only the deleted stretch, 92 to 111, touches the region, and that is enough.
    const Case cases[] = {
        {0, 96, "4M", 1},   // ends at 100
        {0, 97, "4M", 0},   // covers 100
        {0, 199, "4M", 0},
        {0, 200, "4M", 1},
        {0, 90, "2M20D2M", 0},  // the deletion reaches into the region
        {1, 150, "4M", 1},  // the set has no regions on chr2
        {-1, -1, "*", 0},
    };
    for (const Case &c : cases) {
        auto b = make_bam("r", c.tid < 0 ? BAM_FUNMAP : 0, c.tid, c.pos, 60, c.cigar, -1, -1, 0, "ACGT", "*");
        EXPECT_EQ(process_aln(header_.get(), b.get()), c.expect) << c.tid << ":" << c.pos << " " << c.cigar;
    }
}

TEST_F(ViewFilterTest, ReadGroupDecisionIsFinalAndLibraryAppliesOtherwise) {
    struct Case {
        const char *g_rg_value;
        const char *library;
        const char *record_rg;
        int expect;
    };
    // With -r a and libB, a record tagged a is kept though its library is libA, because the
    // read-group match ends the decision. Without a tag the group rule passes the record on, and
    // the library rule then drops it for having no library.
    const Case cases[] = {
        {"a", nullptr, "a", 0},
        {"a", nullptr, "b", 1},
        {"a", nullptr, nullptr, 0},   // no RG tag: -r does not apply
        {"a", "libB", "a", 0},        // the read-group rule decides; library not checked
        {"a", "libB", nullptr, 1},    // no RG: library rule, no library
        {nullptr, "libA", "a", 0},
        {nullptr, "libA", "b", 1},
        {nullptr, "libA", "c", 1},    // group without LB
        {nullptr, "libA", "zz", 1},   // unknown group
    };
    for (const Case &c : cases) {
        // Both globals are set in each round, null included, so no value carries over from the
        // case before.
        g_rg = c.g_rg_value;
        g_library = c.library;
        auto b = with_rg(c.record_rg);
        EXPECT_EQ(process_aln(header_.get(), b.get()), c.expect)
            << (c.g_rg_value ? c.g_rg_value : "-") << " " << (c.library ? c.library : "-") << " "
            << (c.record_rg ? c.record_rg : "-");
    }
}

TEST_F(ViewFilterTest, ReadGroupSetFromFile) {
    TempDir dir;
    // Spaces, tabs and newlines all separate names. The file has four words, the last a repeat of
    // b with no newline after it, so the set ends up with three.
    write_file(dir.file("rg.txt"), "  a\n\tb c  \nb");
    read_group_set rgs;
    ASSERT_TRUE(read_group_set_load(dir.file("rg.txt").c_str(), rgs));
    EXPECT_EQ(kh_size(rgs.set.get()), 3u);
    g_rghash = rgs.set.get();
    for (const char *rg : {"a", "b", "c"}) {
        auto b = with_rg(rg);
        EXPECT_EQ(process_aln(header_.get(), b.get()), 0) << rg;
    }
    auto other = with_rg("d");
    EXPECT_EQ(process_aln(header_.get(), other.get()), 1);
    // As with a single group, a record without an RG tag is kept.
    auto none = with_rg(nullptr);
    EXPECT_EQ(process_aln(header_.get(), none.get()), 0);
}

TEST(ViewReadGroupFileTest, UnreadableFileAndOverlongNamesAreRefused) {
    TempDir dir;
    read_group_set rgs;
    EXPECT_FALSE(read_group_set_load(dir.file("missing").c_str(), rgs));
    // The longest accepted name has 1023 characters. In the next file a valid name comes first,
    // and the load still fails because of the second.
    write_file(dir.file("ok.txt"), std::string(1023, 'x') + "\n");
    EXPECT_TRUE(read_group_set_load(dir.file("ok.txt").c_str(), rgs));
    write_file(dir.file("long.txt"), "a " + std::string(1024, 'x') + "\n");
    read_group_set rgs2;
    EXPECT_FALSE(read_group_set_load(dir.file("long.txt").c_str(), rgs2));
}

TEST(ViewReadGroupHeaderTest, KeepsListedGroupsAndStopsAtShortLines) {
    struct Case {
        std::string text;
        const char *expect;
    };
    using namespace std::string_literals;
    // Only group a is listed, so the @RG line of b goes while an @CO line that mentions it stays.
    // The s suffix on the last two texts keeps the bytes after the first NUL, which a plain
    // literal would lose when turned into a string.
    const Case cases[] = {
        {"@HD\tVN:1.0\n@RG\tID:a\tLB:x\n@RG\tID:b\n@SQ\tSN:c\tLN:1\n", "@HD\tVN:1.0\n@RG\tID:a\tLB:x\n@SQ\tSN:c\tLN:1\n"},
        {"@RG\tSM:s\tID:a\n@RG\tSM:s\n", "@RG\tSM:s\tID:a\n"},    // ID anywhere; none: dropped
        {"@RG\tID:ab\n@RG\tID:a", "@RG\tID:a\n"},                  // whole value; last line gets a newline
        {"@HD\tVN:1\n\n@CO\tafter blank\n", "@HD\tVN:1\n"},       // a blank line ends the walk
        {"@HD\tVN:1\n@\n@CO\tx\n", "@HD\tVN:1\n"},
        {"@CO\tID:b\n@RGX\tID:b\n", "@CO\tID:b\n@RGX\tID:b\n"},   // only "@RG\t" lines are filtered
        {"", ""},
        {"@HD\tVN:1\n@RG\tID:a\n\0\0\0\0\0\0"s, "@HD\tVN:1\n@RG\tID:a\n"},   // NUL padding ends the text
        {"@HD\tVN:1\n@CO\tx\0\n@RG\tID:a\n"s, "@HD\tVN:1\n@CO\tx\n"},
    };
    kh_ptr<kh_rg_t> set(kh_init<kh_rg_t>());
    int ret;
    kh_put(set.get(), "a", &ret);
    for (const Case &c : cases) {
        auto h = make_header({}, c.text);
        ASSERT_TRUE(header_keep_read_groups(h.get(), set.get()));
        // Building the string from l_text checks the stored length as well: if the text were cut
        // but the length left alone, the leftover bytes would show up here.
        EXPECT_EQ(std::string(h->text, h->l_text), c.expect) << c.text;
    }
}

TEST(ViewSubsampleTest, SeedAndFractionFromOneArgument) {
    view_filter_reset();
    view_set_subsample("0.25");
    EXPECT_EQ(g_subsam_seed, 0u);
    EXPECT_DOUBLE_EQ(g_subsam_frac, 0.25);

    view_set_subsample("42.1");
    EXPECT_DOUBLE_EQ(g_subsam_frac, 0.1);
    // The digits before the point seed the C generator and its first number becomes the
    // subsampling seed. Seeding again with 42 repeats that draw, so the test needs no fixed number
    // that depends on the C library.
    std::srand(42);
    EXPECT_EQ(g_subsam_seed, static_cast<uint32_t>(std::rand()));
    view_filter_reset();
}

TEST(ViewSubsampleTest, KeepsAboutTheFractionAndWholeTemplates) {
    view_filter_reset();
    auto h = make_header({{"chr1", 1000}});
    // Seed 7 and fraction 0.3: of 2000 templates about 600 should stay, and the bounds below allow
    // 500 to 700.
    view_set_subsample("7.3");
    int kept = 0;
    const int n = 2000;
    for (int i = 0; i < n; ++i) {
        // The number leads so that the name hash spreads the templates; a
        // varying suffix of a few digits only moves it within a narrow band.
        const std::string name = std::to_string(i) + ":lane:tile:x:y";
        auto r1 = make_bam(name, BAM_FPAIRED | BAM_FREAD1, 0, 1, 60, "1M", 0, 5, 0, "A", "I");
        auto r2 = make_bam(name, BAM_FPAIRED | BAM_FREAD2, 0, 5, 60, "1M", 0, 1, 0, "C", "I");
        const int a = process_aln(h.get(), r1.get());
        // The mates share a name but differ in flag, position and base, so equal answers show that
        // the choice follows the template; a split pair would break it.
        EXPECT_EQ(a, process_aln(h.get(), r2.get())) << name;
        kept += a == 0;
    }
    EXPECT_GT(kept, n * 0.25);
    EXPECT_LT(kept, n * 0.35);
    view_filter_reset();
}

}  // namespace
