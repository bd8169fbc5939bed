// The VCF line of a record, for records no pileup produces on demand: no
// alternative allele, an unseen allele among others, non-finite values.
#include <gtest/gtest.h>

#include <string>

#include "commands/mpileup/mpileup.h"
#include "support/bam_fixture.h"
#include "support/bcf_fixture.h"

namespace {

std::string line_of(const BcfText &f, int n_smpl) {
    bamHeaderPtr h = make_header({{"chr1", 100}, {"chr2", 50}});
    bcf1Ptr b = make_bcf_record(1, 41, f, n_smpl);
    KString s;
    EXPECT_TRUE(mplp_vcf_record(s.get(), h.get(), b.get(), n_smpl));
    return s.ks.s;
}

TEST(MpileupVcf, RecordLines) {
    struct Case {
        BcfText fields;
        int n_smpl;
        std::string prefix;  // the line up to the sample columns
    };
    const Case cases[] = {
        {{"", "A", "", "", "DP=3;I16=1,2,0,0", "PL"}, 1, "chr2\t42\t.\tA\t.\t.\t.\tDP=3;I16=1,2,0,0\tPL\t"},
        {{"", "N", "C,X,G", "", "DP=3", "PL"}, 2, "chr2\t42\t.\tN\tC,<X>,G\t.\t.\tDP=3\tPL\t"},
        {{"", "ACG", "A", "", "INDEL;IS=2,0.500000;DP=4;VDB=nan;RPB=-inf;QS=1.0,0.0,-nan,0.0", "PL:DP:SP"}, 1,
         "chr2\t42\t.\tACG\tA\t.\t.\tINDEL;IS=2,0.500000;DP=4\tPL:DP:SP\t"},
        {{"", "T", "X", "", "", "PL"}, 1, "chr2\t42\t.\tT\t<X>\t.\t.\t.\tPL\t"},
    };
    for (const Case &c : cases) {
        const std::string line = line_of(c.fields, c.n_smpl);
        EXPECT_EQ(line.substr(0, c.prefix.size()), c.prefix);
        // One column per sample, each with one value per FORMAT key.
        const std::string samples = line.substr(c.prefix.size(), line.size() - c.prefix.size() - 1);
        EXPECT_EQ(line.back(), '\n');
        int tabs = 0, colons = 0;
        for (char ch : samples) tabs += ch == '\t', colons += ch == ':';
        EXPECT_EQ(tabs, c.n_smpl - 1) << line;
        int keys = 1;
        for (char ch : c.fields[5]) keys += ch == ':';
        EXPECT_EQ(colons, c.n_smpl * (keys - 1)) << line;
    }
}

// The INFO field keeps its finite entries in order, without empty ones.
TEST(MpileupVcf, InfoKeepsTheFiniteEntries) {
    const struct {
        const char *info, *want;
    } cases[] = {
        {"DP=3;;QS=1.0", "DP=3;QS=1.0"},
        {";DP=3;", "DP=3"},
        {";;", "."},
        {"nkey;DP=3;VDB=nan", "nkey;DP=3"},
        {"VDB=inf;RPB=-nan", "."},
        {"QS=1,nan,0;DP=2", "DP=2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.info);
        const std::string line = line_of({"", "A", "C", "", c.info, "PL"}, 1);
        EXPECT_EQ(line.substr(0, line.find("\tPL\t")), std::string("chr2\t42\t.\tA\tC\t.\t.\t") + c.want);
    }
}

// The values of every sample as numbers: PL's bytes, DP's 16 bits and
// SP's 32 bits, little-endian, from the bytes the fixture sets (31 * slot
// + 7 * offset + pos).
TEST(MpileupVcf, SampleValues) {
    auto byte = [](int slot, int k) { return (31 * slot + 7 * k + 41) & 0xff; };
    std::string want;
    for (int i = 0; i < 2; ++i) {
        want += '\t';
        for (int k = 0; k < 3; ++k) want += (k ? "," : "") + std::to_string(byte(0, 3 * i + k));
        want += ':' + std::to_string(byte(1, 2 * i) | byte(1, 2 * i + 1) << 8);
        uint32_t sp = 0;
        for (int k = 3; k >= 0; --k) sp = sp << 8 | static_cast<uint32_t>(byte(2, 4 * i + k));
        want += ':' + std::to_string(static_cast<int32_t>(sp));
    }
    const std::string line = line_of({"", "A", "C", "", "DP=1", "PL:DP:SP"}, 2);
    EXPECT_EQ(line, "chr2\t42\t.\tA\tC\t.\t.\tDP=1\tPL:DP:SP" + want + "\n");
}

TEST(MpileupVcf, HeaderValuesKeepOutTheSeparators) {
    EXPECT_EQ(mplp_vcf_value("ftp://host/dir/ref.fa"), "ftp://host/dir/ref.fa");
    EXPECT_EQ(mplp_vcf_value("a,b<c>d\"e=f;g h"), "a%2Cb%3Cc%3Ed%22e%3Df%3Bg%20h");
}

}  // namespace
