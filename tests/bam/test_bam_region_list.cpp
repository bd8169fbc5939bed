// Several regions per run: region strings and region files, in the order
// given.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bam/bam_region_list.h"
#include "support/bam_fixture.h"
#include "support/run.h"

namespace {

// The end a region gets when it names none, 1 << 29. It is not clipped to the reference length:
// plain "chr2" ends here although chr2 has 500 bases.
constexpr int whole = 536870912;

// The position in this list is the tid the tests expect: chr1 is 0, chr2 is 1, HLA:A is 2. The
// last name holds a colon, so it resolves only if the whole name is tried and not just the part
// before the colon.
bamHeaderPtr list_header() { return make_header({{"chr1", 1000}, {"chr2", 500}, {"HLA:A", 300}}); }

std::vector<std::vector<int>> as_rows(const std::vector<bam_region_t> &v) {
    std::vector<std::vector<int>> rows;
    for (const bam_region_t &r : v) rows.push_back({r.tid, r.beg, r.end});
    return rows;
}

TEST(RegionList, StringsAndFilesKeepTheirOrder) {
    TempDir dir;
    const std::string file = dir.file("regions.txt");
    // The comment, blank and track lines must yield no region. Tab-separated lines are BED, where
    // the extra column and the carriage return are ignored; the others are region strings, with
    // blanks around them dropped.
    write_file(file,
               "# jobs\n"
               "chr2:1-100\n"
               "\n"
               "track name=x\n"
               "chr1\t0\t10\tcomment field\r\n"
               "  HLA:A  \n"
               "chr1\t990\t1000\n"
               "chr1:5");  // no final newline
    RegionList list;
    list.add("chr1:100-200");
    ASSERT_TRUE(list.add_file("test", file.c_str()));
    list.add("chr2");
    bamHeaderPtr h = list_header();
    std::vector<bam_region_t> out;
    ASSERT_TRUE(list.resolve("test", h.get(), &out));
    // Rows are 0-based and half-open, so "chr1:100-200" becomes 99 to 200 and "chr1:5" starts at
    // 4, while BED numbers pass unchanged.
    const std::vector<std::vector<int>> want = {{0, 99, 200}, {1, 0, 100},   {0, 0, 10}, {2, 0, whole},
                                                {0, 990, 1000}, {0, 4, whole}, {1, 0, whole}};
    EXPECT_EQ(as_rows(out), want);
    EXPECT_EQ(list.size(), want.size());
    EXPECT_EQ(list.text(2), "chr1:1-10");  // a BED line shown 1-based
}

TEST(RegionList, BadRegionsNameThemselvesAndTheirLine) {
    TempDir dir;
    struct Case {
        std::string file_text;  // empty: the region goes on the command line
        std::string region;
        // What add_file() returns. A malformed BED line fails there, but an unknown name such as
        // chrZ loads and fails only in resolve(), which has the header.
        bool file_ok;
        std::string message;
    };
    const Case cases[] = {
        {"", "chrZ:1-10", true, "[test] malformatted region or wrong seqname: chrZ:1-10\n"},
        {"", "chr1:200-100", true, "[test] malformatted region or wrong seqname: chr1:200-100\n"},
        {"chr1:1-5\nchrZ\t0\t5\n", "", true, "chrZ:1-5 (" + dir.file("regions.txt") + ":2)"},
        {"chr1:1-5\nchr1\t5\t1\n", "", false, "regions.txt:2: a BED line needs a name"},
        {"chr1\tx\t5\n", "", false, "regions.txt:1: a BED line needs a name"},
        {"chr1\t-1\t5\n", "", false, "a BED line needs"},
        {"chr1\t1\n", "", false, "a BED line needs"},
    };
    for (const Case &c : cases) {
        RegionList list;
        bamHeaderPtr h = list_header();
        std::vector<bam_region_t> out;
        testing::internal::CaptureStderr();
        bool ok;
        if (c.file_text.empty()) {
            list.add(c.region.c_str());
            ok = list.resolve("test", h.get(), &out);
        } else {
            // Each case overwrites the same path, which the expected message of the chrZ case also
            // contains.
            write_file(dir.file("regions.txt"), c.file_text);
            ok = list.add_file("test", dir.file("regions.txt").c_str());
            EXPECT_EQ(ok, c.file_ok) << c.file_text;
            if (ok) ok = list.resolve("test", h.get(), &out);
        }
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(ok) << c.region << c.file_text;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
    RegionList missing;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(missing.add_file("test", dir.file("absent").c_str()));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("failed to open the region file"), std::string::npos);
}

}  // namespace
