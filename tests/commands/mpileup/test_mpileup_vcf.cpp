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
    mplp_vcf_record(s.get(), h.get(), b.get(), n_smpl);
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

TEST(MpileupVcf, HeaderValuesKeepOutTheSeparators) {
    EXPECT_EQ(mplp_vcf_value("ftp://host/dir/ref.fa"), "ftp://host/dir/ref.fa");
    EXPECT_EQ(mplp_vcf_value("a,b<c>d\"e=f;g h"), "a%2Cb%3Cc%3Ed%22e%3Df%3Bg%20h");
}

}  // namespace
