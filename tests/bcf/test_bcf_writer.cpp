/*
 * Builds headers and records in memory through the fixture helpers, runs them through the sync and
 * write functions, and checks either the resulting fields or the inflated bytes of a file in a
 * temporary directory. Expected bytes are composed in the test from names, text and integers, so
 * layout is checked without reading a record back through the library. Writer tests follow the
 * order open, header, records, close, and they check the close because buffered output can fail
 * that late. Other tests cover the table from strings to ids, calls on null pointers, and a full
 * device.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bcf/bcf.h"
#include "support/bcf_fixture.h"
#include "support/bgzf_bytes.h"
#include "support/run.h"

namespace {

template <typename T>
std::string le(T v) {
    // Copies the value's bytes as they lie in memory, so the result is little-endian only on a
    // little-endian host, and T must be a plain type such as int32_t or float.
    return std::string(reinterpret_cast<const char *>(&v), sizeof v);
}

// Reads exactly n entries, so n must be the count stored by the same sync; with n = 0 the array
// may be null.
std::vector<std::string> names_of(char **starts, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.emplace_back(starts[i]);
    return out;
}

TEST(BcfHeader, SyncCountsAndIndexesTheNames) {
    bcfHdrPtr h = make_bcf_header({"chr1", "chr2"}, {"s1", "", "sample3"}, "##x=1\n");
    // The length counts the NUL of each name: "chr1" and "chr2" take 5 + 5 = 10 bytes.
    EXPECT_EQ(h->l_nm, 10);
    EXPECT_EQ(h->n_ref, 2);
    EXPECT_EQ(names_of(h->ns, h->n_ref), (std::vector<std::string>{"chr1", "chr2"}));
    EXPECT_EQ(h->n_smpl, 3);
    // The empty middle name must keep its place, otherwise "sample3" would move to index 1 and no
    // longer match the third sample's values.
    EXPECT_EQ(names_of(h->sns, h->n_smpl), (std::vector<std::string>{"s1", "", "sample3"}));

    // Syncing again replaces the arrays (the old ones must not leak).
    EXPECT_EQ(bcf_hdr_sync(h.get()), 0);
    EXPECT_EQ(h->n_ref, 2);

    bcfHdrPtr none = make_bcf_header({}, {}, "");
    EXPECT_EQ(none->n_ref, 0);
    EXPECT_EQ(none->ns, nullptr);
    EXPECT_EQ(none->n_smpl, 0);
    EXPECT_EQ(none->sns, nullptr);
    // Freed before the pointer is cleared, since the header's own cleanup can no longer reach it.
    // What remains is a null buffer with a nonzero length, which the sync must take as no samples.
    std::free(none->sname);
    none->sname = nullptr;
    none->l_smpl = 4;
    EXPECT_EQ(bcf_hdr_sync(none.get()), 0);
    EXPECT_EQ(none->n_smpl, 0);

    EXPECT_EQ(bcf_hdr_sync(nullptr), -1);
    bcf_hdr_destroy(nullptr);
}

TEST(BcfHeader, SyncListsOnlyTerminatedNames) {
    bcfHdrPtr h = make_bcf_header({"chr1"}, {}, "");
    // "chr1\0chr2" without its final NUL: one name, one start.
    std::free(h->name);
    h->name = static_cast<char *>(std::malloc(10));
    // The literal has 9 characters plus its implicit NUL. All 10 bytes are copied but l_nm is 9,
    // so the last NUL lies outside the counted block and "chr2" counts as unterminated.
    std::memcpy(h->name, "chr1\0chr2", 10);
    h->l_nm = 9;
    ASSERT_EQ(bcf_hdr_sync(h.get()), 0);
    EXPECT_EQ(h->n_ref, 1);
    EXPECT_STREQ(h->ns[0], "chr1");
}

TEST(BcfWriter, HeaderIsLaidOutAndEndsItsBlock) {
    TempDir dir;
    const std::string path = dir.file("h.bcf");
    bcfHdrPtr h = make_bcf_header({"chr1", "chr2"}, {"a", "b"}, "##meta\n");
    bcf1Ptr b = make_bcf_record(1, 5, BcfText{".", "A", "C", ".", "I16=1", "PL"}, 2);
    bcf_t *bp = bcf_open(path.c_str(), "w");
    ASSERT_NE(bp, nullptr);
    const std::string header = bcf_header_layout({"chr1", "chr2"}, {"a", "b"}, "##meta\n");
    EXPECT_EQ(bcf_hdr_write(bp, h.get()), static_cast<int>(header.size()));
    // A rejected null header must leave the file usable: the record written next still succeeds
    // and the block count below stays at three.
    EXPECT_EQ(bcf_hdr_write(bp, nullptr), -1);
    EXPECT_GT(bcf_write(bp, h.get(), b.get()), 0);
    ASSERT_EQ(bcf_close(bp), 0);

    const std::vector<std::string> blocks = bgzf_blocks(read_file(path));
    // One block for the header, one for the single record and the empty end-of-file block. Without
    // the flush after the header, both would share a block and the count would be two.
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(inflate_bytes(blocks[0]), header);
    EXPECT_TRUE(is_eof_block(blocks[2]));
    EXPECT_EQ(inflate_file(path).substr(0, header.size()), header);
}

// A record that fits a block never straddles two: every record block holds
// whole records.
TEST(BcfWriter, RecordsThatFitABlockDoNotStraddleTwo) {
    TempDir dir;
    bcfHdrPtr h = make_bcf_header({"chr1"}, {"a", "b", "c"}, "##meta\n");
    std::vector<bcf1Ptr> owned;
    std::vector<const bcf1_t *> records;
    for (int i = 0; i < 2000; ++i) {
        owned.push_back(make_bcf_record(0, i, BcfText{".", "A", "C,G", ".", "I16=" + std::string(900, 'x'), "PL"}, 3));
        records.push_back(owned.back().get());
    }
    // Inflated size of one record: four 4-byte values (16), the text, then len bytes per slot for
    // each of three samples. Here PL with three alleles has len 6, giving 18 bytes. The records
    // differ only in position, so the first one's size holds for all.
    size_t one = 16 + static_cast<size_t>(records[0]->l_str);
    for (int i = 0; i < records[0]->n_gi; ++i) one += static_cast<size_t>(records[0]->gi[i].len) * 3;
    for (const char *mode : {"w", "wu"}) {
        const std::string path = dir.file(std::string("b-") + mode + ".bcf");
        ASSERT_TRUE(write_bcf(path, h.get(), records, mode));
        const std::vector<std::string> blocks = bgzf_blocks(read_file(path));
        ASSERT_GT(blocks.size(), 10u);
        // Skips the first block, which holds the header, and the last, which is the end-of-file
        // block; neither is made of records.
        for (size_t i = 1; i + 1 < blocks.size(); ++i) {
            const size_t n = inflate_bytes(blocks[i]).size();
            EXPECT_EQ(n % one, 0u) << "block " << i << " of " << mode;
            EXPECT_LT(n, 0xff00u);
        }
    }
}

TEST(BcfWriter, RecordIsLaidOutByteForByte) {
    TempDir dir;
    const std::string path = dir.file("r.bcf");
    bcfHdrPtr h = make_bcf_header({"chr1"}, {"a", "b", "c"}, "");
    const std::string text = bcf_text_block({"", "A", "X", "", "DP=3", "PL"});
    bcf1Ptr b = make_bcf_record(0, 99, text, 3);
    b->qual = 2.5f;
    ASSERT_EQ(b->n_gi, 1);
    ASSERT_EQ(b->gi[0].len, 3);
    // Nine different values, three genotypes for each of three samples, so that a swapped or
    // dropped byte shows. 255 covers the top of the byte range.
    const uint8_t pl[9] = {0, 10, 20, 30, 40, 50, 60, 70, 255};
    std::memcpy(b->gi[0].data, pl, sizeof pl);

    bcf_t *bp = bcf_open(path.c_str(), "wu");
    ASSERT_NE(bp, nullptr);
    ASSERT_GT(bcf_hdr_write(bp, h.get()), 0);
    // The returned count has 12 for the fixed part, while the layout compared below has 16 bytes
    // there (two integers, a float and the text length). It is therefore not the number of bytes
    // the record takes in the file.
    EXPECT_EQ(bcf_write(bp, h.get(), b.get()), 12 + static_cast<int>(text.size()) + 9);
    EXPECT_EQ(bcf_write(bp, h.get(), nullptr), -1);
    ASSERT_EQ(bcf_close(bp), 0);

    const std::string expected = bcf_header_layout({"chr1"}, {"a", "b", "c"}, "") + le<int32_t>(0) +
                                 le<int32_t>(99) + le<float>(2.5f) + le<int32_t>(static_cast<int32_t>(text.size())) +
                                 text + std::string(reinterpret_cast<const char *>(pl), 9);
    EXPECT_EQ(inflate_file(path), expected);
}

TEST(BcfWriter, WritesValuesOfEverySlotInFormatOrder) {
    TempDir dir;
    const std::string path = dir.file("s.bcf");
    bcfHdrPtr h = make_bcf_header({"chr1"}, {"a", "b"}, "");
    const std::string text = bcf_text_block({"", "A", "G", "", "", "PL:DP:SP"});
    bcf1Ptr b = make_bcf_record(0, 1, text, 2);
    std::string values;
    for (int i = 0; i < b->n_gi; ++i)
        values.append(reinterpret_cast<const char *>(b->gi[i].data), static_cast<size_t>(b->gi[i].len) * 2);
    // PL, DP and SP take 3, 2 and 4 bytes per sample, so two samples give 18. Values are grouped
    // by slot: both samples' PL come before any DP.
    ASSERT_EQ(values.size(), 2u * (3 + 2 + 4));
    ASSERT_TRUE(write_bcf(path, h.get(), {b.get()}, "w"));
    const std::string header = bcf_header_layout({"chr1"}, {"a", "b"}, "");
    EXPECT_EQ(inflate_file(path), header + le<int32_t>(0) + le<int32_t>(1) + le<float>(0) +
                                      le<int32_t>(static_cast<int32_t>(text.size())) + text + values);
}

// One ALT and FORMAT pair with the expected result; n_alleles includes the reference, and lens
// holds bytes per sample, one entry per FORMAT key.
struct SlotCase {
    const char *alt;
    const char *format;
    int n_alleles;
    std::vector<int> lens;
};

TEST(BcfSync, AllelesAndSlotSizes) {
    // PL takes n(n+1)/2 bytes for n alleles: 1, 3, 6 and 10 for one to four. GL takes four times
    // that, so three alleles give 24. An unknown key, an empty one between two colons, and "PLX",
    // which merely begins like a known key, still occupy a slot, with size 0.
    const std::vector<SlotCase> cases = {
        {"X", "PL:DP:SP", 2, {3, 2, 4}},
        {"", "PL", 1, {1}},
        {"", "GL", 1, {4}},
        {"C,G", "PL:GL", 3, {6, 24}},
        {"C,G,T", "PL", 4, {10}},
        {"T", "DV:HQ:GQ:GT", 2, {2, 2, 1, 1}},
        {"T", "XY:PL::Q", 2, {0, 3, 0, 0}},
        {"T", "PLX", 2, {0}},
    };
    for (const SlotCase &c : cases) {
        SCOPED_TRACE(std::string(c.alt) + " / " + c.format);
        bcf1Ptr b = make_bcf_record(0, 0, BcfText{"id", "A", c.alt, ".", ".", c.format}, 3);
        EXPECT_EQ(b->n_alleles, c.n_alleles);
        ASSERT_EQ(b->n_gi, static_cast<int>(c.lens.size()));
        EXPECT_GE(b->m_gi, b->n_gi);
        for (int i = 0; i < b->n_gi; ++i) EXPECT_EQ(b->gi[i].len, c.lens[i]) << "slot " << i;
        EXPECT_STREQ(b->ref, "A");
        EXPECT_STREQ(b->alt, c.alt);
        EXPECT_STREQ(b->fmt, c.format);
    }
}

TEST(BcfSync, PacksKeysAndKeepsTheSizeOfUnknownOnes) {
    // Characters are packed with the first one highest: 'P' is 0x50 and 'L' is 0x4c, giving 0x504c
    // = 20556. Just the first four count, so longer keys sharing them collide.
    EXPECT_EQ(bcf_fmt_key("PL"), 20556u);
    EXPECT_EQ(bcf_fmt_key("ABCDE"), bcf_fmt_key("ABCD"));
    EXPECT_EQ(bcf_fmt_key("ABCD"), 0x41424344u);
    EXPECT_EQ(bcf_fmt_key(""), 0u);

    bcf1Ptr b = make_bcf_record(0, 0, BcfText{"", "A", "C", "", "", "XY:DP"}, 2);
    EXPECT_EQ(b->gi[0].fmt, bcf_fmt_key("XY"));
    EXPECT_EQ(b->gi[0].len, 0);
    // A size the caller gives an unknown key survives a sync and sizes it.
    b->gi[0].len = 5;
    ASSERT_EQ(bcf_sync(b.get()), 0);
    EXPECT_EQ(b->gi[0].len, 5);
    // Writes 5 bytes for each of 2 samples, which relies on the sync having allocated the slot
    // from the size set by hand.
    std::memset(b->gi[0].data, 1, 10);
    EXPECT_EQ(b->gi[1].len, 2);
}

TEST(BcfSync, GrowsSlotsToAPowerOfTwoAndReusesThem) {
    bcf1Ptr b = make_bcf_record(0, 0, BcfText{"", "A", "C", "", "", "PL:DP:SP:GQ:GT"}, 1);
    EXPECT_EQ(b->n_gi, 5);
    // Five keys round up to a capacity of 8.
    EXPECT_EQ(b->m_gi, 8);
    // A shorter FORMAT on the same record keeps the slots.
    const std::string text = bcf_text_block({"", "A", "", "", "", "DP"});
    // The record owns its text block, so the old one is freed and the new one comes from malloc.
    // The sync must follow, since the parsed fields still describe the old text.
    std::free(b->str);
    b->str = static_cast<char *>(std::malloc(text.size()));
    std::memcpy(b->str, text.data(), text.size());
    b->l_str = static_cast<int32_t>(text.size());
    ASSERT_EQ(bcf_sync(b.get()), 0);
    EXPECT_EQ(b->n_gi, 1);
    // Capacity stays at 8 while n_gi falls to 1, so code walking the slots in use must stop at
    // n_gi, not m_gi.
    EXPECT_EQ(b->m_gi, 8);
    EXPECT_EQ(b->n_alleles, 1);
}

TEST(BcfSync, RejectsAnyOtherNumberOfFields) {
    struct Case {
        std::string block;
        std::string message;
    };
    const std::string six = bcf_text_block({"", "A", "C", "", "", "PL"});
    // The message counts field starts after the first field, so a good block of six fields has 5.
    // Counting stops at 6: one extra field and two extra fields give the same message. Blocks with
    // inner NULs need an explicit length, as a string built from a bare literal ends at the first
    // NUL.
    const std::vector<Case> cases = {
        {six + "extra" + '\0', "[bcf_sync] incorrect number of fields (6 != 5) at 3:99\n"},
        {six + "x" + '\0' + "y" + '\0', "[bcf_sync] incorrect number of fields (6 != 5) at 3:99\n"},
        {std::string("id\0A\0C\0.\0PL\0", 12), "[bcf_sync] incorrect number of fields (4 != 5) at 3:99\n"},
        {"", "[bcf_sync] incorrect number of fields (0 != 5) at 3:99\n"},
        // The last byte starts no field, NUL or not.
        {std::string("id\0A\0C\0.\0\0", 10), "[bcf_sync] incorrect number of fields (4 != 5) at 3:99\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        testing::internal::CaptureStderr();
        // Starts as true so that the false checked below must have been set by the helper.
        bool synced = true;
        make_bcf_record(3, 99, c.block, 2, &synced);
        EXPECT_FALSE(synced);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    }
}

TEST(BcfSync, FormatWithoutFinalNulStaysInsideTheBlock) {
    // Five starts, but the FORMAT field runs to the end of a buffer with no
    // byte after it: its key is read from the block's bytes only.
    const std::string block("id\0A\0C\0.\0.\0DP", 14);
    bcf1Ptr b(bcf_init1());
    b->n_smpl = 1;
    // Allocated at exactly the block's size, so a memory checker can catch a read past the end.
    b->str = static_cast<char *>(std::malloc(block.size()));
    std::memcpy(b->str, block.data(), block.size());
    b->l_str = b->m_str = static_cast<int32_t>(block.size());
    ASSERT_EQ(bcf_sync(b.get()), 0);
    ASSERT_EQ(b->n_gi, 1);
    EXPECT_EQ(b->gi[0].fmt, bcf_fmt_key("DP"));
    EXPECT_EQ(b->gi[0].len, 2);
}

TEST(BcfSync, RejectsValuesTooLargeForARecord) {
    // 70000 alleles: more PL bytes per sample than an int can count.
    const std::string alt = "C" + std::string(69999, ',');
    testing::internal::CaptureStderr();
    bool synced = true;
    make_bcf_record(0, 7, bcf_text_block({"", "A", alt, "", "", "PL"}), 1, &synced);
    EXPECT_FALSE(synced);
    // Matches just the prefix, leaving the wording of the message free to change.
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[bcf_sync]"), std::string::npos);
}

TEST(BcfRecord, NullArguments) {
    EXPECT_EQ(bcf_destroy(nullptr), -1);
    EXPECT_EQ(bcf_close(nullptr), 0);
    EXPECT_EQ(bcf_write(nullptr, nullptr, nullptr), -1);
}

TEST(BcfStr2id, IdsInOrderOfFirstAddition) {
    bcf_str2id_t *t = bcf_str2id_init();
    EXPECT_EQ(bcf_str2id(t, "a"), -1);  // empty table
    const char *names[] = {"rg1", "rg2", "rg1", "rg3", "rg2"};
    std::vector<int> ids;
    for (const char *n : names) {
        // A name already present is not stored again, so the literal may go.
        const bool known = bcf_str2id(t, n) >= 0;
        // A new name is passed as a heap copy because the table keeps the pointer and the thorough
        // destroy frees it; storing a literal would make that call free static memory.
        ids.push_back(bcf_str2id_add(t, known ? n : strdup(n)));
    }
    EXPECT_EQ(ids, (std::vector<int>{0, 1, 0, 2, 1}));
    EXPECT_EQ(bcf_str2id(t, "rg3"), 2);
    EXPECT_EQ(bcf_str2id(t, "rg4"), -1);
    EXPECT_EQ(bcf_str2id(nullptr, "rg1"), -1);
    EXPECT_EQ(bcf_str2id_add(nullptr, "rg1"), -1);
    // Frees the three stored keys (the leak checker sees any missed).
    bcf_str2id_thorough_destroy(t);
    bcf_str2id_thorough_destroy(nullptr);
}

TEST(BcfStr2id, StoresThePointerNotACopy) {
    bcf_str2id_t *t = bcf_str2id_init();
    char *s = strdup("x");
    ASSERT_EQ(bcf_str2id_add(t, s), 0);
    // The lookup uses a different pointer with equal text, so keys are matched by content, while
    // the comparison below is of addresses. A missing key would give kh_end, which has no key to
    // read, hence the assertion in between.
    const khint_t k = kh_get(t, "x");
    ASSERT_NE(k, kh_end(t));
    EXPECT_EQ(kh_key(t, k), s);
    bcf_str2id_thorough_destroy(t);
}

TEST(BcfWriter, FailedWritesShowInTheResults) {
    // Uncompressed blocks larger than the stdio buffer, so the header's
    // flush already reaches the full device.
    bcfHdrPtr h = make_bcf_header({"chr1"}, {"a"}, std::string(70000, '#'));
    bcf1Ptr b = make_bcf_record(0, 1, BcfText{"", "A", "C", "", "", "PL"}, 1);
    // On Linux this device opens normally and fails writes with a no-space error, which gives a
    // write failure without filling a disk.
    bcf_t *bp = bcf_open("/dev/full", "wu");
    ASSERT_NE(bp, nullptr);
    EXPECT_EQ(bcf_hdr_write(bp, h.get()), -1);
    EXPECT_NE(bp->fp->errcode & BGZF_ERR_IO, 0u);
    // The earlier error sticks: a small record that would merely be buffered is refused as well.
    EXPECT_EQ(bcf_write(bp, h.get(), b.get()), -1);
    EXPECT_EQ(bcf_close(bp), -1);

    // A small file fails only when the stream is closed.
    bcfHdrPtr small = make_bcf_header({"chr1"}, {"a"}, "");
    bp = bcf_open("/dev/full", "w");
    ASSERT_NE(bp, nullptr);
    // The output is small enough to stay in memory, so these calls report success; a caller that
    // ignores the result of bcf_close would miss the loss of the whole file.
    EXPECT_GT(bcf_hdr_write(bp, small.get()), 0);
    EXPECT_GT(bcf_write(bp, small.get(), b.get()), 0);
    EXPECT_EQ(bcf_close(bp), -1);

    // With compressing threads the failure arrives late and still counts.
    bp = bcf_open("/dev/full", "wu");
    ASSERT_NE(bp, nullptr);
    ASSERT_EQ(bgzf_mt(bp->fp, 3, 4), 0);
    // These results are not checked, since the call at which a worker's failure becomes visible
    // depends on thread timing. The close is the one fixed point.
    bcf_hdr_write(bp, small.get());
    for (int i = 0; i < 20000; ++i) bcf_write(bp, small.get(), b.get());
    EXPECT_EQ(bcf_close(bp), -1);
}

TEST(BcfOpen, MissingFileOrDirectory) {
    EXPECT_EQ(bcf_open("/nonexistent/x.bcf", "r"), nullptr);
    EXPECT_EQ(bcf_open("/nonexistent/x.bcf", "w"), nullptr);
}

}  // namespace
