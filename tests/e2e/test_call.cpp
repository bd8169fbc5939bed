// End-to-end tests of `alnkit call`: sites whose QUAL, GT and GQ the test
// works out from the model's formula by enumerating every genotype of
// every sample, the reduction of multi-allelic sites, the indel support
// rules, -v, BCF and VCF input alike, vcftools reading the output, and
// the failures.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "bcf/bcf.h"
#include "support/bam_fixture.h"
#include "support/bcf_fixture.h"
#include "support/genotype_enumeration.h"
#include "support/run.h"

namespace {

constexpr double kThetaSnp = 1.1e-3;
constexpr double kThetaIndel = 1e-4;

// One input record as mpileup writes it, for one or more samples.
struct Site {
    int pos;  // 1-based
    std::string ref, alt;  // alt as the BCF holds it: X for the unseen allele
    std::string info;
    std::vector<std::vector<int>> pl;  // per sample
};

std::string vcf_alt(const std::string &alt) {
    std::string out;
    std::stringstream in(alt);
    for (std::string a; std::getline(in, a, ',');) out += (out.empty() ? "" : ",") + (a == "X" ? "<X>" : a);
    return out.empty() ? "." : out;
}

std::string join(const std::vector<int> &v) {
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + std::to_string(v[i]);
    return s;
}

const char kMeta[] =
    "##alnkitVersion=0.1.0\n"
    "##reference=file://ref.fa\n"
    "##contig=<ID=chr1,length=5000>\n"
    "##contig=<ID=chr2,length=4000,URL=file://x,y>\n";

// The VCF text of `mpileup --vcf` for these sites on chr1.
std::string mpileup_vcf(const std::vector<std::string> &samples, const std::vector<Site> &sites) {
    std::string s = "##fileformat=VCFv4.2\n";
    // As mpileup writes it: the contig values percent-encoded.
    s += "##alnkitVersion=0.1.0\n##reference=file://ref.fa\n##contig=<ID=chr1,length=5000>\n"
         "##contig=<ID=chr2,length=4000,URL=file://x%2Cy>\n";
    s += "##FORMAT=<ID=PL,Number=G,Type=Integer,Description=\"likelihoods\">\n";
    s += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT";
    for (const std::string &n : samples) s += "\t" + n;
    s += "\n";
    for (const Site &t : sites) {
        s += "chr1\t" + std::to_string(t.pos) + "\t.\t" + t.ref + "\t" + vcf_alt(t.alt) + "\t.\t.\t" + t.info + "\tPL";
        for (const auto &pl : t.pl) s += "\t" + join(pl);
        s += "\n";
    }
    return s;
}

// The same sites as the BCF of `mpileup -g`.
void write_mpileup_bcf(const std::string &path, const std::vector<std::string> &samples,
                       const std::vector<Site> &sites) {
    bcfHdrPtr h = make_bcf_header({"chr1", "chr2"}, samples, kMeta);
    std::vector<bcf1Ptr> recs;
    std::vector<const bcf1_t *> ptrs;
    for (const Site &t : sites) {
        bcf1Ptr b = make_bcf_record(0, t.pos - 1, BcfText{"", t.ref, t.alt, "", t.info, "PL"},
                                    static_cast<int>(samples.size()));
        for (size_t s = 0; s < t.pl.size(); ++s)
            for (size_t k = 0; k < t.pl[s].size(); ++k)
                b->gi[0].data[s * t.pl[s].size() + k] = static_cast<uint8_t>(t.pl[s][k]);
        ptrs.push_back(b.get());
        recs.push_back(std::move(b));
    }
    ASSERT_TRUE(write_bcf(path, h.get(), ptrs));
}

std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> v;
    size_t p = 0;
    for (size_t q; (q = s.find(sep, p)) != std::string::npos; p = q + 1) v.push_back(s.substr(p, q - p));
    v.push_back(s.substr(p));
    return v;
}

// The data lines of a VCF, split into fields.
std::vector<std::vector<std::string>> records_of(const std::string &vcf) {
    std::vector<std::vector<std::string>> out;
    for (const std::string &l : split(vcf, '\n'))
        if (!l.empty() && l[0] != '#') out.push_back(split(l, '\t'));
    return out;
}

// The model by enumeration, as call prints it: GT as text, GQ rounded and
// capped at 99.
struct Expected {
    double qual;
    std::vector<std::string> gt;
    std::vector<int> gq;
};

Expected enumerate(const std::vector<std::array<int, 3>> &pl, double theta) {
    const Enumerated en = enumerate_genotypes(pl, theta);
    Expected e{en.qual, {}, {}};
    for (size_t s = 0; s < en.gt.size(); ++s) {
        const int best = en.gt[s];
        e.gt.push_back(best == 0 ? "0/0" : best == 1 ? "0/1" : "1/1");
        e.gq.push_back(static_cast<int>(std::min(99.0, std::floor(-10 * std::log10(en.wrong[s]) + 0.5))));
    }
    return e;
}

std::string plain_info(int dp) {
    return "DP=" + std::to_string(dp) + ";I16=" + std::to_string(dp / 2) + "," + std::to_string(dp - dp / 2) +
           ",0,0,600,18000,0,0,1200,72000,0,0,200,4000,0,0;QS=1,0,0,0";
}

class Call : public ::testing::Test {
protected:
    TempDir dir_;

    // Runs call on the sites given as VCF text and as BCF and checks that
    // both give the same output; the VCF's output.
    std::string call_both(const std::vector<std::string> &samples, const std::vector<Site> &sites,
                          const std::vector<std::string> &opts = {}) {
        const std::string vcf = dir_.file("in.vcf"), bcf = dir_.file("in.bcf");
        write_file(vcf, mpileup_vcf(samples, sites));
        write_mpileup_bcf(bcf, samples, sites);
        std::vector<std::string> a = {"call"}, b = {"call"};
        a.insert(a.end(), opts.begin(), opts.end());
        b.insert(b.end(), opts.begin(), opts.end());
        a.push_back(vcf);
        const RunResult from_vcf = run_alnkit(a);
        const RunResult from_bcf = run_shell(alnkit_command_line(b) + " < " + bcf);
        EXPECT_EQ(from_vcf.status, 0) << from_vcf.err;
        EXPECT_EQ(from_bcf.status, 0) << from_bcf.err;
        auto body = [](const std::string &s) { return s.substr(s.find("##reference")); };
        EXPECT_EQ(body(from_vcf.out), body(from_bcf.out));
        // Through a pipe, which is looked at without being read.
        b.push_back("-");
        for (const std::string &in : {bcf, vcf}) {
            const RunResult piped = run_shell("cat '" + in + "' | " + alnkit_command_line(b));
            EXPECT_EQ(piped.status, 0) << piped.err;
            EXPECT_EQ(body(piped.out), body(from_vcf.out)) << in;
        }
        return from_vcf.out;
    }
};

// One sample: hom-ref, het, hom-alt and a site of one read, each against
// the enumerated model; PL carried over for the kept alleles.
TEST_F(Call, OneSampleSitesFollowTheModel) {
    const std::vector<std::array<int, 3>> cases = {{0, 45, 200}, {60, 0, 90}, {200, 60, 0}, {30, 3, 0}};
    std::vector<Site> sites;
    for (size_t i = 0; i < cases.size(); ++i)
        sites.push_back({static_cast<int>(100 + i), "A", "C,X", plain_info(i == 3 ? 1 : 20),
                         {{cases[i][0], cases[i][1], cases[i][2], 255, 255, 255}}});
    const auto recs = records_of(call_both({"s1"}, sites));
    ASSERT_EQ(recs.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const Expected e = enumerate({cases[i]}, kThetaSnp);
        const auto &r = recs[i];
        EXPECT_NEAR(std::stod(r[5]), e.qual, 0.006);
        EXPECT_EQ(r[8], "GT:GQ:PL");
        const auto sample = split(r[9], ':');
        EXPECT_EQ(sample[0], e.gt[0]);
        EXPECT_EQ(std::stoi(sample[1]), e.gq[0]);
        if (e.gt[0] == "0/0") {
            EXPECT_EQ(r[4], ".");  // no ALT is carried
            EXPECT_EQ(sample[2], "0");
        } else {
            EXPECT_EQ(r[4], "C");
            EXPECT_EQ(sample[2], std::to_string(cases[i][0]) + "," + std::to_string(cases[i][1]) + "," +
                                     std::to_string(cases[i][2]));
            EXPECT_NE(r[7].find(e.gt[0] == "0/1" ? "AC=1;AN=2" : "AC=2;AN=2"), std::string::npos) << r[7];
        }
    }
    // The site of one read is reference, without confidence.
    EXPECT_EQ(split(recs[3][9], ':')[0], "0/0");
    EXPECT_LT(std::stoi(split(recs[3][9], ':')[1]), 10);
}

// Three samples, one of them a carrier: every sample's genotype and quality
// depend on the others through the population prior.
TEST_F(Call, ThreeSamplesWithOneCarrier) {
    const std::vector<std::array<int, 3>> pl = {{0, 30, 200}, {35, 0, 150}, {0, 24, 180}};
    const Site t{500, "G", "T,X", plain_info(60),
                 {{pl[0][0], pl[0][1], pl[0][2], 255, 255, 255},
                  {pl[1][0], pl[1][1], pl[1][2], 255, 255, 255},
                  {pl[2][0], pl[2][1], pl[2][2], 255, 255, 255}}};
    const auto recs = records_of(call_both({"a", "b", "c"}, {t}));
    ASSERT_EQ(recs.size(), 1u);
    const Expected e = enumerate(pl, kThetaSnp);
    EXPECT_NEAR(std::stod(recs[0][5]), e.qual, 0.006);
    EXPECT_EQ(e.gt, (std::vector<std::string>{"0/0", "0/1", "0/0"}));  // the fixture is what it means to be
    for (int s = 0; s < 3; ++s) {
        const auto f = split(recs[0][9 + static_cast<size_t>(s)], ':');
        EXPECT_EQ(f[0], e.gt[static_cast<size_t>(s)]) << s;
        EXPECT_EQ(std::stoi(f[1]), e.gq[static_cast<size_t>(s)]) << s;
    }
    EXPECT_NE(recs[0][7].find("AC=1;AN=6"), std::string::npos) << recs[0][7];
}

// REF A with C, G and the unseen allele: the sample carries C only, so the
// site is written with ALT C, the PL of 0/0, 0/1 and 1/1 over A and C, and
// the quality of the biallelic model on them.
TEST_F(Call, MultiAllelicSiteReducedToTheCalledAllele) {
    // Genotype order: AA, AC, CC, AG, CG, GG, AX, CX, GX, XX.
    const std::vector<int> pl = {80, 3, 95, 70, 60, 140, 90, 100, 150, 200};
    const auto recs = records_of(call_both({"s1"}, {{700, "A", "C,G,X", plain_info(20), {pl}}}));
    ASSERT_EQ(recs.size(), 1u);
    const Expected e = enumerate({{80, 3, 95}}, kThetaSnp);
    EXPECT_EQ(recs[0][4], "C");
    EXPECT_NEAR(std::stod(recs[0][5]), e.qual, 0.006);
    EXPECT_EQ(recs[0][9], e.gt[0] + ":" + std::to_string(e.gq[0]) + ":77,0,92");  // the subset, least made 0
    EXPECT_EQ(e.gt[0], "0/1");

    // A sample of genotype C/G keeps both: ALT C,G and six PL values.
    const std::vector<int> cg = {150, 90, 80, 90, 0, 85, 160, 170, 170, 220};
    const auto both = records_of(call_both({"s1"}, {{700, "A", "C,G,X", plain_info(20), {cg}}}));
    ASSERT_EQ(both.size(), 1u);
    EXPECT_EQ(both[0][4], "C,G");
    EXPECT_EQ(split(both[0][9], ':')[0], "1/2");
    EXPECT_EQ(split(both[0][9], ':')[2], "150,90,80,90,0,85");
    EXPECT_NE(both[0][7].find("AC=1,1;AN=2"), std::string::npos) << both[0][7];
}

// -v keeps the variant sites; the INFO keys come from the record's sums.
TEST_F(Call, VariantsOnlyAndTheSiteAnnotations) {
    std::vector<Site> sites = {
        {10, "A", "X", plain_info(20), {{0, 60, 200}}},
        {11, "C", "T,X",
         "DP=21;I16=5,6,4,6,600,18000,500,15000,1000,60000,900,50000,200,4000,150,3000;QS=0.5,0.5,0,0;VDB=1.5e-01;"
         "RPB=nan",
         {{90, 0, 120, 255, 255, 255}}},
        {12, "G", "A,X", plain_info(20), {{0, 50, 200, 255, 255, 255}}},
    };
    const std::string all = call_both({"s1"}, sites);
    const std::string var = call_both({"s1"}, sites, {"-v"});
    EXPECT_EQ(records_of(all).size(), 3u);
    const auto recs = records_of(var);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0][1], "11");
    // DP4 from the first four sums, MQ the root mean square of the mapping
    // qualities (sqrt(110000 / 21) = 72.4), VDB carried, the NaN RPB not.
    EXPECT_EQ(recs[0][7], "DP=21;DP4=5,6,4,6;MQ=72;VDB=1.5e-01;AC=1;AN=2");
    // The header says how the file was made and keeps the input's contigs.
    EXPECT_NE(var.find("##alnkitCommand=call -v"), std::string::npos);
    EXPECT_NE(var.find("##contig=<ID=chr2,length=4000,URL=file://x%2Cy>\n"), std::string::npos);
    EXPECT_EQ(all.substr(all.find("##reference")), all.substr(all.find("##reference")));
}

// Every prefix of a BCF file ends with a message and status 1, never a
// crash or a silent partial result; the whole file reads.
TEST_F(Call, EveryPrefixOfABcfIsReported) {
    std::vector<Site> sites;
    for (int i = 0; i < 6; ++i) sites.push_back({10 + i, "A", "C,X", plain_info(20), {{60, 0, 90, 255, 255, 255}}});
    const std::string bcf = dir_.file("whole.bcf"), cut = dir_.file("cut.bcf");
    write_mpileup_bcf(bcf, {"s1"}, sites);
    const std::string whole = read_file(bcf);
    for (size_t k = 0; k < whole.size(); ++k) {
        write_file(cut, whole.substr(0, k));
        const RunResult r = run_alnkit({"call", cut});
        EXPECT_EQ(r.status, 1) << k << " of " << whole.size() << " bytes\n" << r.err;
        EXPECT_FALSE(r.err.empty()) << k;
    }
    const RunResult r = run_alnkit({"call", bcf});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(records_of(r.out).size(), 6u);
}

// -o writes a file, compressed when its name ends in .gz, with what
// standard output would get.
TEST_F(Call, OutputFiles) {
    const std::vector<Site> sites = {{10, "A", "C,X", plain_info(20), {{60, 0, 90, 255, 255, 255}}}};
    write_file(dir_.file("in.vcf"), mpileup_vcf({"s1"}, sites));
    const RunResult plain = run_alnkit({"call", dir_.file("in.vcf")});
    ASSERT_EQ(plain.status, 0) << plain.err;
    auto body = [](const std::string &s) { return s.substr(s.find("##reference")); };
    ASSERT_EQ(run_alnkit({"call", "-o", dir_.file("out.vcf"), dir_.file("in.vcf")}).status, 0);
    EXPECT_EQ(body(read_file(dir_.file("out.vcf"))), body(plain.out));
    ASSERT_EQ(run_alnkit({"call", "-o", dir_.file("out.vcf.gz"), dir_.file("in.vcf")}).status, 0);
    const RunResult gz = run_shell("gzip -dc '" + dir_.file("out.vcf.gz") + "'");
    EXPECT_EQ(gz.status, 0);
    EXPECT_EQ(body(gz.out), body(plain.out));
}

// Per-sample DP and AD where mpileup wrote DP and DV (-D -V).
TEST_F(Call, SampleDepthsWhereTheInputHasThem) {
    const std::string vcf = dir_.file("dp.vcf");
    std::string text = mpileup_vcf({"s1", "s2"}, {});
    text += "chr1\t5\t.\tA\tC,<X>\t.\t.\tDP=30\tPL:DP:DV\t0,40,200,60,210,220:14:0\t70,0,90,80,100,200:16:7\n";
    write_file(vcf, text);
    const RunResult r = run_alnkit({"call", "-v", vcf});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto recs = records_of(r.out);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0][8], "GT:GQ:PL:DP:AD");
    EXPECT_EQ(split(recs[0][9], ':')[3], "14");
    EXPECT_EQ(split(recs[0][9], ':')[4], "14,0");
    EXPECT_EQ(split(recs[0][10], ':')[4], "9,7");
}

// An indel site needs two supporting reads, and of two indel sites close
// together only the better supported one stays; the rules are options.
TEST_F(Call, IndelSupportRules) {
    // `support` reads of the sample carry an indel there, `alt` reads fit
    // the indel best.
    auto indel = [](int pos, int support, int alt = 10) {
        return Site{pos, "TAC", "T",
                    "INDEL;IS=" + std::to_string(support) + ",0.500000;DP=20;I16=5,5," + std::to_string(alt) +
                        ",0,400,16000,400,16000,600,36000,600,36000,100,2000,100,2000;QS=0.5,0.5,0,0",
                    {{120, 0, 150}}};
    };
    const std::vector<Site> sites = {
        indel(100, 1),   // one read: dropped
        indel(300, 9),   // kept
        indel(304, 3),   // within 5 bases of the end of 300's REF: the weaker
        indel(600, 2),   // alone, two reads: kept
        indel(900, 4),   // the weaker of 900 and 903
        indel(903, 6),
        indel(1200, 5, 1),  // five reads with an indel, one of them this one: dropped
    };
    auto positions = [](const std::string &out) {
        std::vector<std::string> p;
        for (const auto &r : records_of(out)) p.push_back(r[1]);
        return p;
    };
    EXPECT_EQ(positions(call_both({"s1"}, sites, {"-v"})), (std::vector<std::string>{"300", "600", "903"}));
    EXPECT_EQ(positions(call_both({"s1"}, sites, {"-v", "-m", "1", "-w", "0"})),
              (std::vector<std::string>{"100", "300", "304", "600", "900", "903", "1200"}));
    EXPECT_EQ(positions(call_both({"s1"}, sites, {"-v", "-m", "3"})), (std::vector<std::string>{"300", "903"}));
    // Indel sites take the indel prior: the same PL as a SNP give less.
    const auto recs = records_of(call_both({"s1"}, {indel(300, 9)}, {"-v"}));
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_NEAR(std::stod(recs[0][5]), enumerate({{{120, 0, 150}}}, kThetaIndel).qual, 0.006);
    EXPECT_EQ(recs[0][7].substr(0, 23), "INDEL;IS=9,0.500000;DP=");
}

// The shadow of a true indel: one stray read with a neighbouring indel
// makes a second candidate, and the true indel's reads fit that wrong
// haplotype better than the reference, so mpileup writes it with their
// likelihoods (and their observations in I16) but with the stray alone
// behind its IS. The true indel stays; the shadow goes by either rule.
TEST_F(Call, ShadowIndelBesideATrueOne) {
    const std::string sums = ",400,16000,400,16000,600,36000,600,36000,100,2000,100,2000;QS=0.5,0.5,0,0";
    const Site truth{300, "TAC", "T", "INDEL;IS=10,0.500000;DP=20;I16=5,5,10,0" + sums, {{180, 0, 200}}};
    auto shadow = [&](int is) {
        return Site{302, "CAG", "C", "INDEL;IS=" + std::to_string(is) + ",0.050000;DP=20;I16=5,5,9,0" + sums,
                    {{170, 0, 200}}};
    };
    auto positions = [](const std::string &out) {
        std::vector<std::string> p;
        for (const auto &r : records_of(out)) p.push_back(r[1]);
        return p;
    };
    const std::vector<std::string> only_truth = {"300"};
    // A one-read stray: under the two-read minimum.
    EXPECT_EQ(positions(call_both({"s1"}, {truth, shadow(1)}, {"-v"})), only_truth);
    // Two strays: the neighbour rule, before or after the true indel.
    EXPECT_EQ(positions(call_both({"s1"}, {truth, shadow(2)}, {"-v"})), only_truth);
    Site before = shadow(2);
    before.pos = 297;
    EXPECT_EQ(positions(call_both({"s1"}, {before, truth}, {"-v"})), only_truth);
    // Without the rules the shadow is called as strongly as the truth.
    const auto both = records_of(call_both({"s1"}, {truth, shadow(1)}, {"-v", "-m", "1", "-w", "0"}));
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(split(both[1][9], ':')[0], "0/1");
    EXPECT_GT(std::stod(both[1][5]), 100);
    // SNP lines between them keep their order.
    const Site snp{301, "A", "G,X", plain_info(20), {{90, 0, 120, 255, 255, 255}}};
    EXPECT_EQ(positions(call_both({"s1"}, {truth, snp, shadow(2)}, {"-v"})), (std::vector<std::string>{"300", "301"}));
}

// vcftools reads the output of the natural pipeline without a warning.
TEST_F(Call, VcftoolsReadsTheOutput) {
    std::vector<Site> sites;
    for (int i = 0; i < 6; ++i)
        sites.push_back({20 + i, "A", "C,G,X", plain_info(20),
                         {{i % 2 ? 60 : 0, i % 2 ? 0 : 40, 200, 70, 90, 200, 90, 100, 150, 200},
                          {0, 50, 200, 70, 90, 200, 90, 100, 150, 200}}});
    sites.push_back({40, "TAC", "T",
                     "INDEL;IS=5,0.250000;DP=20;I16=5,5,5,0,400,16000,400,16000,600,36000,600,36000,100,2000,100,2000",
                     {{90, 0, 120}, {0, 30, 200}}});
    const std::string out = call_both({"x", "y"}, sites);
    const std::string vcf = dir_.file("out.vcf");
    write_file(vcf, out);
    // --freq makes it read every genotype too.
    const RunResult r = run_shell("vcftools --vcf '" + vcf + "' --freq --out '" + vcf + ".vcftools'");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(read_file(vcf + ".vcftools.frq").find("chr1\t40\t2\t4\tTAC:0.75\tT:0.25"), std::string::npos)
        << read_file(vcf + ".vcftools.frq");
    EXPECT_NE(r.err.find("kept 2 out of 2 Individuals"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("kept 7 out of a possible 7 Sites"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Warning"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Error"), std::string::npos) << r.err;
}

// Bad input and failed writes end with a message and status 1.
TEST_F(Call, BadInputAndFailedWrites) {
    const std::vector<Site> sites = {{10, "A", "C,X", plain_info(20), {{60, 0, 90, 255, 255, 255}}},
                                     {11, "A", "C,X", plain_info(20), {{60, 0, 90, 255, 255, 255}}}};
    const std::string good = mpileup_vcf({"s1"}, sites);
    const std::string bcf = dir_.file("good.bcf");
    write_mpileup_bcf(bcf, {"s1"}, sites);
    const std::string bytes = read_file(bcf);
    write_file(dir_.file("cut.bcf"), bytes.substr(0, bytes.size() - 40));

    auto replace = [&](std::string s, const std::string &from, const std::string &to) {
        return s.replace(s.find(from), from.size(), to);
    };
    struct Case {
        const char *what;
        std::string text;  // VCF input; empty: the file named below
        std::string file;
        const char *message;
    };
    const std::vector<Case> cases = {
        {"truncated BCF", "", dir_.file("cut.bcf"), "truncated"},
        {"VCF without PL", replace(replace(good, "\tPL\t60,0,90,255,255,255", "\tDP\t20"), "\tPL\t60,0,90,255,255,255", "\tDP\t20"), "",
         "no PL values"},
        {"unknown contig", replace(good, "chr1\t11", "chr9\t11"), "", "not declared"},
        {"PL of the wrong length", replace(good, "60,0,90,255,255,255", "60,0,90"), "", "does not fit"},
        {"unsorted", replace(good, "chr1\t11", "chr1\t9"), "", "not sorted"},
        {"not a VCF", "hello\n", "", "not a VCF"},
        {"empty", "", dir_.file("empty"), "is empty"},
        {"missing", "", dir_.file("missing.vcf"), "fail to open"},
    };
    write_file(dir_.file("empty"), "");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string fn = c.file;
        if (fn.empty()) {
            fn = dir_.file("bad.vcf");
            write_file(fn, c.text);
        }
        const RunResult r = run_alnkit({"call", fn});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // The same through standard input.
        if (c.file.empty() || c.what == std::string("truncated BCF")) {
            const RunResult p = run_shell("cat '" + fn + "' | " + alnkit_command_line({"call"}));
            EXPECT_EQ(p.status, 1);
            EXPECT_NE(p.err.find(c.message), std::string::npos) << p.err;
        }
    }
    for (const std::string &cmd : {alnkit_command_line({"call", bcf}) + " > /dev/full",
                                   alnkit_command_line({"call", "-o", "/dev/full", bcf})}) {
        const RunResult full = run_shell(cmd);
        EXPECT_EQ(full.status, 1) << cmd;
        EXPECT_NE(full.err.find("failed to write"), std::string::npos) << full.err;
    }
    // A failed run leaves no file under the output's name.
    EXPECT_EQ(run_alnkit({"call", "-o", dir_.file("bad.out.vcf"), dir_.file("cut.bcf")}).status, 1);
    EXPECT_FALSE(std::filesystem::exists(dir_.file("bad.out.vcf")));
    EXPECT_EQ(run_alnkit({"call", "-t", "0", bcf}).status, 1);
    EXPECT_EQ(run_alnkit({"call", "-x"}).status, 1);
}

}  // namespace
