/*
 * Checks how a sample registry turns file names and header text into numbered samples, and how a
 * read's file and read group are turned back into one of those numbers. A table of small headers
 * is registered file by file into a fresh registry, then the sample list is compared and lookups
 * are run against it. A second test registers enough read groups to make the list grow. The last
 * one covers the step before a lookup, taking the read group out of a record's tags, where a null
 * result stands for a read without one.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "bam/bam.h"
#include "pileup/bam_sample.h"
#include "support/bam_fixture.h"

namespace {

struct Input {
    std::string fn;
    std::optional<std::string> txt;  // none: read groups ignored
};

// One query against the filled registry. The id is an index into the expected samples, or -1 when
// the read belongs to no sample.
struct Lookup {
    std::string fn;
    std::optional<std::string> rg;  // none: a read without an RG tag
    int id;
};

struct RegistryCase {
    const char *what;
    std::vector<Input> inputs;
    // Expected names in id order, so a changed registration order fails here as well as in the
    // lookups.
    std::vector<std::string> samples;
    std::vector<Lookup> lookups;
};

TEST(BamSample, RegistersAndFindsSamples) {
    const std::string two_rg = "@HD\tVN:1.0\n@RG\tID:r1\tSM:alice\n@RG\tID:r2\tSM:bob\n";
    // In the last case a.bam yields alice = 0 and bob = 1, and b.bam becomes its own sample 2. The
    // bob of c.bam then reuses id 1, which its reads without RG also get because c.bam has a
    // single @RG line.
    const std::vector<RegistryCase> cases = {
        {"no @RG lines: the file is its sample",
         {{"dir/a.bam", "@HD\tVN:1.0\n@SQ\tSN:chr1\tLN:5\n"}},
         {"dir/a.bam"},
         {{"dir/a.bam", std::nullopt, 0}, {"dir/a.bam", "r1", -1}, {"a.bam", std::nullopt, -1}}},
        {"same SM in two files: one sample",
         {{"a.bam", "@RG\tID:x\tSM:s\n"}, {"b.bam", "@RG\tID:y\tSM:s\n"}},
         {"s"},
         {{"a.bam", "x", 0}, {"b.bam", "y", 0}, {"a.bam", "y", -1}}},
        {"same ID, different SM in two files: kept apart by the file",
         {{"a.bam", "@RG\tID:g\tSM:s1\n"}, {"b.bam", "@RG\tID:g\tSM:s2\n"}},
         {"s1", "s2"},
         {{"a.bam", "g", 0}, {"b.bam", "g", 1}}},
        {"one @RG line: reads without RG take its sample",
         {{"a.bam", "@RG\tID:g\tSM:s\tLB:l\n"}},
         {"s"},
         {{"a.bam", std::nullopt, 0}, {"a.bam", "g", 0}}},
        {"two @RG lines: reads without RG have no sample",
         {{"a.bam", two_rg}},
         {"alice", "bob"},
         {{"a.bam", std::nullopt, -1}, {"a.bam", "r1", 0}, {"a.bam", "r2", 1}, {"a.bam", "r3", -1}}},
        {"same file twice, read groups ignored: one sample",
         {{"a.bam", std::nullopt}, {"a.bam", std::nullopt}},
         {"a.bam"},
         {{"a.bam", std::nullopt, 0}}},
        {"@RG without SM borrows the next line's SM; the scan resumes after it",
         {{"a.bam", "@RG\tID:r1\tPL:x\n@RG\tID:r2\tSM:s2\n@RG\tID:r3\tSM:s3\n"}},
         {"s2", "s3"},
         {{"a.bam", "r1", 0}, {"a.bam", "r2", -1}, {"a.bam", "r3", 1}, {"a.bam", std::nullopt, -1}}},
        {"SM before ID on the line; values end at a tab, newline or the end",
         {{"a.bam", "@RG\tSM:s 1\tID:g1\n@RG\tID:g2\tSM:last"}},
         {"s 1", "last"},
         {{"a.bam", "g1", 0}, {"a.bam", "g2", 1}}},
        {"@RG without any SM after it: scanning stops, the file is its sample",
         {{"a.bam", "@RG\tID:g\n"}},
         {"a.bam"},
         {{"a.bam", std::nullopt, 0}, {"a.bam", "g", -1}}},
        {"a repeated ID keeps its first SM; the second is no sample, though it counts as a pair",
         {{"a.bam", "@RG\tID:g\tSM:s1\n@RG\tID:g\tSM:s2\n"}},
         {"s1"},
         {{"a.bam", "g", 0}, {"a.bam", std::nullopt, -1}}},
        {"read groups and a plain file mixed; ids in order of first appearance",
         {{"a.bam", two_rg}, {"b.bam", std::nullopt}, {"c.bam", "@RG\tID:z\tSM:bob\n"}},
         {"alice", "bob", "b.bam"},
         {{"b.bam", std::nullopt, 2}, {"c.bam", "z", 1}, {"c.bam", std::nullopt, 1}}},
    };
    for (const RegistryCase &c : cases) {
        SCOPED_TRACE(c.what);
        bam_sample_t *sm = bam_smpl_init();
        for (const Input &in : c.inputs)
            EXPECT_EQ(bam_smpl_add(sm, in.fn.c_str(), in.txt ? in.txt->c_str() : nullptr), 0);
        // This has to be an assertion: the loop below indexes the expected names up to sm->n, and
        // a larger count would read past them.
        ASSERT_EQ(sm->n, static_cast<int>(c.samples.size()));
        EXPECT_GE(sm->m, sm->n);
        for (int i = 0; i < sm->n; ++i) EXPECT_EQ(sm->smpl[i], c.samples[i]);
        // One buffer serves all lookups of a case, so an answer must not depend on what an earlier
        // lookup left in it.
        KString key;
        for (const Lookup &l : c.lookups)
            EXPECT_EQ(bam_smpl_rg2smid(sm, l.fn.c_str(), l.rg ? l.rg->c_str() : nullptr, key.get()), l.id)
                << l.fn << " / " << l.rg.value_or("(none)");
        bam_smpl_destroy(sm);
    }
}

TEST(BamSample, ManySamplesGrowTheList) {
    bam_sample_t *sm = bam_smpl_init();
    std::string txt;
    // 100 read groups share 37 sample names: g0, g37 and g74 all carry s0 and must all resolve to
    // id 0.
    for (int i = 0; i < 100; ++i) txt += "@RG\tID:g" + std::to_string(i) + "\tSM:s" + std::to_string(i % 37) + "\n";
    bam_smpl_add(sm, "x.bam", txt.c_str());
    EXPECT_EQ(sm->n, 37);
    // The capacity is the smallest power of two that holds the 37 samples.
    EXPECT_EQ(sm->m, 64);
    KString key;
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(bam_smpl_rg2smid(sm, "x.bam", ("g" + std::to_string(i)).c_str(), key.get()), i % 37);
    bam_smpl_destroy(sm);
    // Destroying a null registry must be harmless.
    bam_smpl_destroy(nullptr);
}

TEST(BamSample, ReadGroupOfARecordIsAStringTag) {
    // Raw tag bytes: two letters of name, the type Z, then text that reaches the end of the record
    // unterminated. Returning it as a C string would let the caller read beyond the record, so
    // null is expected.
    const std::string cut_short = std::string("RGZ") + "abc";  // no NUL before the end
    const std::string number = aux_i("RG", 7);
    struct Case {
        const char *what;
        std::string aux;
        const char *rg;
    };
    const std::vector<Case> cases = {
        {"string", aux_i("NM", 1) + aux_z("RG", "grp1"), "grp1"},
        {"empty string", aux_z("RG", ""), ""},
        {"none", aux_i("NM", 1), nullptr},
        {"integer", number, nullptr},
        {"character", aux_a("RG", 'x'), nullptr},
        {"cut short", cut_short, nullptr},
        {"hex string", std::string("RGH0AFF", 7) + '\0', nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        bam1Ptr b = make_bam("r", 0, 0, 1, 30, "4M", -1, -1, 0, "ACGT", "IIII", c.aux);
        const char *rg = bam_smpl_read_group(b.get());
        // An empty read group is still a string and must stay distinct from null, hence the
        // separate checks.
        if (c.rg)
            EXPECT_STREQ(rg, c.rg);
        else
            EXPECT_EQ(rg, nullptr);
    }
}

}  // namespace
