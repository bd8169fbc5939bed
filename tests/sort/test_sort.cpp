// Pieces of sort with rules of their own: the @HD rewrite, the cutting of
// a batch into shares, temporary-file names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sort/bam_sort.h"
#include "support/bam_fixture.h"

namespace {

TEST(ChangeSO, RewritesOrAddsTheSortOrder) {
    struct Case {
        const char *what, *text, *so, *want;
    };
    const Case cases[] = {
        {"no text", "", "coordinate", "@HD\tVN:1.3\tSO:coordinate\n"},
        {"no @HD line", "@SQ\tSN:c\tLN:9\n", "queryname", "@HD\tVN:1.3\tSO:queryname\n@SQ\tSN:c\tLN:9\n"},
        {"value replaced", "@HD\tVN:1.0\tSO:unsorted\n@SQ\tSN:c\n", "coordinate",
         "@HD\tVN:1.0\tSO:coordinate\n@SQ\tSN:c\n"},
        {"value before another field", "@HD\tSO:unsorted\tVN:1.0\n", "queryname", "@HD\tSO:queryname\tVN:1.0\n"},
        {"field added before the line feed", "@HD\tVN:1.4\n@CO\tx\n", "coordinate",
         "@HD\tVN:1.4\tSO:coordinate\n@CO\tx\n"},
        {"already in that order", "@HD\tVN:1.0\tSO:coordinate\n", "coordinate", "@HD\tVN:1.0\tSO:coordinate\n"},
        {"a prefix of the order counts as equal", "@HD\tVN:1.0\tSO:coord\n", "coordinate", "@HD\tVN:1.0\tSO:coord\n"},
        {"@HD without line feed is left alone", "@HD\tVN:1.0\tSO:unsorted", "coordinate",
         "@HD\tVN:1.0\tSO:unsorted"},
        {"SO only on a later line does not count", "@HD\tVN:1.0\n@CO\tSO:x\n", "coordinate",
         "@HD\tVN:1.0\tSO:coordinate\n@CO\tSO:x\n"},
        {"three bytes are not an @HD line", "@HD", "coordinate", "@HD\tVN:1.3\tSO:coordinate\n@HD"},
    };
    // Each row runs on a fresh header, because change_SO edits the header in place.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        bamHeaderPtr h = make_header({{"c", 9}}, c.text);
        change_SO(h.get(), c.so);
        // Building the string from `l_text` checks the stored length along with the text; the next
        // check wants a terminating zero just past that length, so the text also works as a C
        // string.
        EXPECT_EQ(std::string(h->text, h->l_text), c.want);
        EXPECT_EQ(h->text[h->l_text], '\0');
    }
}

TEST(SortShareSizes, SmallBatchesUseOneThreadAndSharesDifferByOne) {
    struct Case {
        size_t k;
        int n_threads;
        std::vector<size_t> want;
    };
    // 255 records over 4 threads would be 63 each, below the minimum of 64, so one share takes
    // them all. When the division leaves a remainder, the last shares are the larger ones: 1003 is
    // 4 times 250 plus 3, giving 250 and then three of 251. A thread count of 0 still yields one
    // share.
    const Case cases[] = {
        {255, 4, {255}},  // fewer than 64 per thread
        {256, 4, {64, 64, 64, 64}},
        {1000, 4, {250, 250, 250, 250}},
        {1001, 4, {250, 250, 250, 251}},
        {1003, 4, {250, 251, 251, 251}},
        {0, 1, {0}},
        {10, 0, {10}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.k) + " records, " + std::to_string(c.n_threads) + " threads");
        EXPECT_EQ(sort_share_sizes(c.k, c.n_threads), c.want);
    }
}

// Four digits are a minimum width, not a limit: 42 is padded to "0042" while 12345 keeps all five
// digits. The prefix is used as given, directory included.
TEST(SortTempName, AtLeastFourDigits) {
    EXPECT_EQ(sort_temp_name("d/out", 0), "d/out.0000.bam");
    EXPECT_EQ(sort_temp_name("out", 42), "out.0042.bam");
    EXPECT_EQ(sort_temp_name("out", 12345), "out.12345.bam");
}

}  // namespace
