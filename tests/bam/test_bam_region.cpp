/*
 * Checks how a region string such as "chr1:100-200" becomes a reference id with a 0-based begin
 * and an exclusive end, and how the name lookup behind it behaves. The parser tests capture stderr
 * around the call, so the return value, the stored outputs and the message are checked together.
 * The lifecycle test queries one header before its hash is built, while it exists and after it is
 * destroyed, in that order.
 */
#include <gtest/gtest.h>

#include <string>

#include "bam/bam_name_hash.h"
#include "bam/bam_region.h"
#include "support/bam_fixture.h"

namespace {

// The end stored when the region gives none; it is 2^29 and does not depend on the reference's
// length.
constexpr int whole = 536870912;
const char fail_msg[] = "[bam_parse_region] fail to determine the sequence name.\n";

bamHeaderPtr region_header() {
    // Ids follow this order, so "chr1" is 0 and "chr1:7" is 4. With both present, the text
    // "chr1:7" could mean either a name or position 7 on "chr1".
    return make_header({{"chr1", 1000},
                        {"HLA:A", 500},
                        {"gi|42|ref|NC_1.1|", 100},
                        {"odd:1-5", 10},
                        {"chr1:7", 10},
                        {" spaced ", 10}});
}

struct RegionCase {
    const char *region;
    int ret, tid, beg, end;
    bool message;
};

TEST(BamParseRegion, Table) {
    // A bad range still stores what was parsed: "chr1:200-100" returns -1 with tid 0, begin 199
    // and end 100. An unknown name stores -1 in all three outputs.
    const RegionCase cases[] = {
        {"chr1", 0, 0, 0, whole, false},
        {"chr1:100", 0, 0, 99, whole, false},
        {"chr1:100-200", 0, 0, 99, 200, false},
        {"chr1:1,000-2,000", 0, 0, 999, 2000, false},
        {"chr1:1,,0,0,0", 0, 0, 999, whole, false},
        {"chr1:0-10", 0, 0, 0, 10, false},
        {"chr1:1-1", 0, 0, 0, 1, false},
        {"chr1:", 0, 0, 0, whole, false},
        {"chr1:200-100", -1, 0, 199, 100, false},
        {"chr1:100-", -1, 0, 99, 0, false},
        {"chr1:-200", 0, 0, -200, 200, false},
        {"chr1:99999999999", -1, 0, 2147483646, whole, false},
        {"HLA:A", 0, 1, 0, whole, false},
        {"HLA:A:5-6", 0, 1, 4, 6, false},
        {"gi|42|ref|NC_1.1|", 0, 2, 0, whole, false},
        {"gi|42|ref|NC_1.1|:11-20", 0, 2, 10, 20, false},
        {"chr 1 : 100", 0, 0, 99, whole, false},
        {"\tchr1:1\n-\t5 ", 0, 0, 0, 5, false},
        // The last colon splits off a range, but the name before it is
        // unknown while the whole text is a reference.
        {"odd:1-5", 0, 3, 0, whole, false},
        {"odd:2-3", -1, -1, -1, -1, true},
        // The text before the last colon is tried before the whole text.
        {"chr1:7", 0, 0, 6, whole, false},
        {"chr1:7:2-3", 0, 4, 1, 3, false},
        {"chr1:1-2-3", -1, -1, -1, -1, true},
        {"chr1:1x", -1, -1, -1, -1, true},
        {"chrZ:1-10", -1, -1, -1, -1, true},
        {"chrZ", -1, -1, -1, -1, false},
        // Without a colon the text is looked up exactly as given.
        {" spaced ", 0, 5, 0, whole, false},
        {"chr1 ", -1, -1, -1, -1, false},
        {"", -1, -1, -1, -1, false},
    };
    // make_header leaves the name hash unbuilt, as LookupAndLifecycle shows, so these lookups
    // depend on the parser building it.
    const bamHeaderPtr h = region_header();
    for (const auto &c : cases) {
        // Preset to 99 so that a row expecting -1 passes only if the parser stored it.
        int tid = 99, beg = 99, end = 99;
        testing::internal::CaptureStderr();
        const int ret = bam_parse_region(h.get(), c.region, &tid, &beg, &end);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ret, c.ret) << c.region;
        EXPECT_EQ(tid, c.tid) << c.region;
        EXPECT_EQ(beg, c.beg) << c.region;
        EXPECT_EQ(end, c.end) << c.region;
        EXPECT_EQ(err, c.message ? fail_msg : "") << c.region;
    }
}

TEST(BamParseRegion, MessageFollowsVerbosity) {
    const bamHeaderPtr h = region_header();
    // The verbosity is global, so it is put back at the end; the EXPECT checks do not return early
    // and cannot skip that.
    const int saved = bam_verbose;
    for (const int level : {0, 1, 2, 3}) {
        bam_verbose = level;
        int tid, beg, end;
        testing::internal::CaptureStderr();
        EXPECT_EQ(bam_parse_region(h.get(), "chrZ:1", &tid, &beg, &end), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), level >= 2 ? fail_msg : "") << level;
    }
    bam_verbose = saved;
}

TEST(BamNameHash, LookupAndLifecycle) {
    // "a" stands at ids 0 and 2, which shows which one the hash keeps.
    const bamHeaderPtr h = make_header({{"a", 1}, {"b", 2}, {"a", 3}, {"c", 4}});
    EXPECT_EQ(bam_get_tid(h.get(), "b"), -1) << "no hash built yet";
    bam_init_header_hash(h.get());
    void *built = h->hash;
    ASSERT_NE(built, nullptr);
    bam_init_header_hash(h.get());
    EXPECT_EQ(h->hash, built) << "built once";
    EXPECT_EQ(bam_get_tid(h.get(), "a"), 2) << "a repeated name maps to the later id";
    EXPECT_EQ(bam_get_tid(h.get(), "b"), 1);
    EXPECT_EQ(bam_get_tid(h.get(), "c"), 3);
    EXPECT_EQ(bam_get_tid(h.get(), "d"), -1);
    EXPECT_EQ(bam_get_tid(h.get(), "A"), -1);
    bam_destroy_header_hash(h.get());
    EXPECT_EQ(h->hash, nullptr);
    EXPECT_EQ(bam_get_tid(h.get(), "b"), -1);
    bam_destroy_header_hash(nullptr);
    // Left built: the header frees it (the leak checker verifies that).
    bam_init_header_hash(h.get());
}

TEST(BamNameHash, EmptyHeader) {
    const bamHeaderPtr h = make_header({});
    int tid, beg, end;
    EXPECT_EQ(bam_parse_region(h.get(), "chr1:1-2", &tid, &beg, &end), -1);
    EXPECT_EQ(bam_get_tid(h.get(), "chr1"), -1);
}

}  // namespace
