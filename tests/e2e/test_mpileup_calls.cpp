// End-to-end tests of the genotype-likelihood output of `alnkit mpileup`
// (-g, -u, --vcf): the BCF read back against the likelihood functions run on
// the same columns with the samples assigned by hand, the VCF text against
// the BCF records field by field and through vcftools, and the failures.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bam/bam_aux.h"
#include "bcf/bcf.h"
#include "e2e/mpileup_model.h"
#include "pileup/bam2bcf.h"
#include "pileup/pileup_model.h"
#include "support/bam_fixture.h"
#include "support/bcf_fixture.h"
#include "support/bgzf_bytes.h"
#include "support/run.h"

namespace {

using namespace mpileup_test;

// Which sample a read of an input belongs to.
using SampleOf = std::function<int(size_t input, const bam1_t *b)>;

// The records the likelihood functions give for the columns of these
// inputs (already filtered), with the samples assigned by `sample_of`.
// With `indels`, an indel record follows where the candidates pass (the
// default settings: 250 reads per sample at most, every platform).
std::vector<std::string> expected_records(const Genome &g, const std::vector<std::vector<const bam1_t *>> &inputs,
                                          int n_smpl, const SampleOf &sample_of, int fmt_flag, bool with_ref,
                                          bool indels = false) {
    // All feeds are added before any address is taken, since a growing vector would move them and
    // leave the pointers in data dangling.
    std::vector<pileup_test::RecordFeed> feeds;
    for (const auto &in : inputs) feeds.push_back({&in});
    std::vector<void *> data;
    for (auto &f : feeds) data.push_back(&f);
    bamMplpPtr iter(bam_mplp_init(static_cast<int>(inputs.size()), pileup_test::feed_records, data.data()));
    bcfCallauxPtr bca(bcf_call_init(-1, 13));
    std::vector<bcf_callret1_t> bcr(static_cast<size_t>(n_smpl));
    // Starts zeroed and is reused for all columns, as its PL buffer is kept between calls and
    // released once after the loop.
    bcf_call_t bc{};
    std::vector<int> n_plp(inputs.size());
    std::vector<const bam_pileup1_t *> plp(inputs.size());
    std::vector<std::string> out;
    int tid, pos;
    while (bam_mplp_auto(iter.get(), &tid, &pos, n_plp.data(), plp.data()) > 0) {
        // Regroups the column from one list per input to one per sample. Where two inputs share a
        // sample, the reads of the earlier input come first.
        std::vector<std::vector<bam_pileup1_t>> per(static_cast<size_t>(n_smpl));
        int total = 0;
        for (size_t i = 0; i < inputs.size(); ++i) {
            total += n_plp[i];
            for (int j = 0; j < n_plp[i]; ++j) per[static_cast<size_t>(sample_of(i, plp[i][j].b))].push_back(plp[i][j]);
        }
        const std::string &seq = g.seqs[static_cast<size_t>(tid)];
        // Without a reference, or past the end of the sequence, the base counts as N.
        const char rb = with_ref && static_cast<size_t>(pos) < seq.size() ? seq[static_cast<size_t>(pos)] : 'N';
        const int ref16 = bam_nt16_table[static_cast<unsigned char>(rb)];
        // The three steps build on each other: likelihoods per sample into bcr, the combination of
        // all samples into bc, then the record from both.
        for (int s = 0; s < n_smpl; ++s)
            bcf_call_glfgen(static_cast<int>(per[s].size()), per[s].data(), ref16, bca.get(), &bcr[s]);
        bcf_call_combine(n_smpl, bcr.data(), bca.get(), ref16, &bc);
        bcf1Ptr b(bcf_init1());
        EXPECT_EQ(bcf_call2bcf(tid, pos, &bc, b.get(), bcr.data(), fmt_flag, nullptr, nullptr, 0), 0);
        out.push_back(bcf_record_bytes(b.get(), n_smpl));
        // The depth limit applies to the column as a whole: with 3 samples, a column of 750 or
        // more reads gets no indel record. The SNP record is already stored by now, so it stays
        // whatever happens below.
        if (!indels || !with_ref || total >= 250 * n_smpl) continue;
        std::vector<int> n_per;
        std::vector<bam_pileup1_t *> per_data;
        // These pointers lead into the vectors of per, which must not grow from here on. The
        // candidate search and the likelihood pass after it have to work on the same entries.
        for (auto &v : per) n_per.push_back(static_cast<int>(v.size())), per_data.push_back(v.data());
        if (bcf_call_gap_prep(n_smpl, n_per.data(), per_data.data(), pos, bca.get(), seq.c_str(),
                              static_cast<int>(seq.size()), nullptr) < 0)
            continue;
        // The reference argument -1 selects the indel pass, which overwrites the SNP results in
        // bcr and bc. That is harmless only because the SNP record has been written out before. A
        // negative result from the combination means no indel record, even though the search found
        // candidates.
        for (int s = 0; s < n_smpl; ++s) bcf_call_glfgen(n_per[s], per_data[s], -1, bca.get(), &bcr[s]);
        if (bcf_call_combine(n_smpl, bcr.data(), bca.get(), -1, &bc) < 0) continue;
        bcf1Ptr d(bcf_init1());
        // Unlike the SNP call above, this one passes bca and the reference sequence, from which
        // the indel alleles are spelled out.
        EXPECT_EQ(bcf_call2bcf(tid, pos, &bc, d.get(), bcr.data(), fmt_flag, bca.get(), seq.c_str(),
                               static_cast<int>(seq.size())),
                  0);
        out.push_back(bcf_record_bytes(d.get(), n_smpl));
    }
    // bc is a plain struct without a destructor. If no column came, PL is still null and free does
    // nothing.
    std::free(bc.PL);
    return out;
}

// A last line without a newline is still returned, and empty lines are kept, so indexes match the
// line order of the text.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
}

// Keeps empty fields, so column numbers stay right: "a,,b" gives three fields. Text without the
// separator comes back as a single field, so the result has at least one element.
std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> v;
    size_t p = 0;
    for (size_t q; (q = s.find(sep, p)) != std::string::npos; p = q + 1) v.push_back(s.substr(p, q - p));
    v.push_back(s.substr(p));
    return v;
}

// vcftools reads every site and sample of the file, without a warning.
void expect_vcftools_reads(const std::string &vcf, int sites, int samples) {
    // The tool's own output files take the prefix after --out and so land beside the VCF. Its
    // report is read from standard error.
    const RunResult r = run_shell("vcftools --vcf '" + vcf + "' --out '" + vcf + ".vcftools'");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("kept " + std::to_string(samples) + " out of " + std::to_string(samples) + " Individuals"),
              std::string::npos)
        << r.err;
    // Both numbers must be the full count, so a site that the tool drops fails the test.
    EXPECT_NE(r.err.find("kept " + std::to_string(sites) + " out of a possible " + std::to_string(sites) + " Sites"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("Warning"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Error"), std::string::npos) << r.err;
}

// Three inputs over one genome that together give the samples x, y and the path of b.bam. The
// reads stay in memory next to the files, so a test can compare what the program writes with what
// the likelihood functions give for the same reads.
class MpileupCalls : public ::testing::Test {
protected:
    void SetUp() override {
        genome_ = make_genome(11);
        fasta_ = write_fasta(dir_.file("ref.fa"), genome_);
        // a: two read groups of two samples, every read tagged; b: no read
        // groups (a sample named after the file); c: one read group whose
        // sample is a's first, so the two merge.
        a_ = random_reads(genome_, 21, 200, {"ga", "gb"});
        // A read without a group in a file with two groups ends the run, so the untagged reads are
        // put in gb.
        for (bam1Ptr &r : a_)
            if (!bam_aux_get(r.get(), "RG")) {
                const std::string aux = aux_z("RG", "gb");
                // The encoded field starts with two bytes of tag and one of type. bam_aux_append
                // takes those separately, so only the value after the first 3 bytes is passed.
                bam_aux_append(r.get(), "RG", 'Z', static_cast<int>(aux.size() - 3),
                               reinterpret_cast<const uint8_t *>(aux.data() + 3));
            }
        b_ = random_reads(genome_, 22, 120);
        c_ = random_reads(genome_, 23, 120);
        bam_a_ = write_input(dir_.file("a.bam"), genome_, a_, "@RG\tID:ga\tSM:x\tPL:ILLUMINA\n@RG\tID:gb\tSM:y\n");
        bam_b_ = write_input(dir_.file("b.bam"), genome_, b_);
        bam_c_ = write_input(dir_.file("c.bam"), genome_, c_, "@RG\tID:gc\tSM:x\n");
    }
    // The three inputs as the pileup sees them, and their samples: x, y and
    // b.bam's name, in order of first registration.
    std::vector<std::vector<const bam1_t *>> kept() const {
        const TextOptions o;
        return {kept_reads(raw(a_), o), kept_reads(raw(b_), o), kept_reads(raw(c_), o)};
    }
    // The inputs count in command-line order: 0 is a.bam, 1 is b.bam, 2 is c.bam. For a.bam each
    // read must have a string RG tag, which SetUp ensures. Being static, the function can be
    // passed as a SampleOf without an object.
    static int sample_of(size_t input, const bam1_t *b) {
        if (input == 1) return 2;
        if (input == 2) return 0;
        return std::string(bam_aux2Z(bam_aux_get(b, "RG"))) == "ga" ? 0 : 1;
    }
    // The header lines that the BCF text and the VCF share when a reference is given. The contig
    // lengths have to agree with those of the generated genome.
    std::string meta() const {
        return std::string("##alnkitVersion=") + ALNKIT_VERSION + "\n##reference=file://" + fasta_ +
               "\n##contig=<ID=chr1,length=300>\n##contig=<ID=chr2,length=200>\n";
    }
    TempDir dir_;
    Genome genome_;
    std::string fasta_, bam_a_, bam_b_, bam_c_;
    std::vector<bam1Ptr> a_, b_, c_;
};

TEST_F(MpileupCalls, BcfHoldsOneSnpRecordPerColumnOfTheSamples) {
    struct Case {
        std::vector<std::string> args;
        int fmt_flag;
        bool with_ref;
    };
    // The flag is a sum with one bit per option: -D adds 1, -S 2 and -V 4. All three make 7, and
    // -D with -V makes 5.
    for (const Case &c : {Case{{"-f", fasta_}, 0, true}, Case{{"-f", fasta_, "-D", "-S", "-V"}, 7, true},
                          Case{{"-D", "-V"}, 5, false}}) {
        std::vector<std::string> args = {"mpileup", "-g", "-I", "-B"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {bam_a_, bam_b_, bam_c_});
        SCOPED_TRACE(args[4]);
        const std::string out = dir_.file("out.bcf");
        const RunResult r = run_shell(alnkit_command_line(args) + " > " + out);
        ASSERT_EQ(r.status, 0) << r.err;
        // Comparing the whole text means that any further message on standard error fails the
        // test.
        EXPECT_EQ(r.err, "[mpileup] 3 samples in 3 input files\n<mpileup> Set max per-file depth to 2666\n");
        const BcfContents got = read_bcf(out);
        ASSERT_TRUE(got.header);
        EXPECT_EQ(got.last, -1);
        // The header is made up of names, samples and text plus 16 bytes, which are the 4-byte
        // magic and three 4-byte lengths. Without a reference the ##reference line is absent while
        // the contig lines remain.
        EXPECT_EQ(inflate_file(out).substr(0, got.header->l_nm + got.header->l_smpl + got.header->l_txt + 16),
                  bcf_header_layout({"chr1", "chr2"}, {"x", "y", bam_b_},
                                    c.with_ref ? meta() : std::string("##alnkitVersion=") + ALNKIT_VERSION +
                                                              "\n##contig=<ID=chr1,length=300>\n##contig=<ID=chr2,length=200>\n"));
        const std::vector<std::string> want = expected_records(genome_, kept(), 3, sample_of, c.fmt_flag, c.with_ref);
        // Guards against a comparison that passes because both sides hold almost nothing.
        EXPECT_GT(want.size(), 300u);
        // Has to be fatal, since the loop indexes both lists by the same i.
        ASSERT_EQ(got.records.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got.records[i], want[i]) << "record " << i;
    }
}

TEST_F(MpileupCalls, IndelRecordsFollowTheirColumnWhereCandidatesPass) {
    const std::string out = dir_.file("out.bcf");
    const RunResult r =
        run_shell(alnkit_command_line({"mpileup", "-g", "-B", "-D", "-f", fasta_, bam_a_, bam_b_, bam_c_}) + " > " + out);
    ASSERT_EQ(r.status, 0) << r.err;
    const BcfContents got = read_bcf(out);
    // Flag 1 stands for the -D above. The second list leaves out the indels and serves only to
    // show that the first one has some.
    const std::vector<std::string> want = expected_records(genome_, kept(), 3, sample_of, 1, true, true);
    const std::vector<std::string> snps = expected_records(genome_, kept(), 3, sample_of, 1, true, false);
    EXPECT_GT(want.size(), snps.size());  // the random reads give some indel calls
    ASSERT_EQ(got.records.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got.records[i], want[i]) << "record " << i;
}

// Six reads of ten delete two bases after position 101.
TEST(MpileupCallsFixture, AnIndelRecordOnlyWhereTheSettingsLetItThrough) {
    TempDir dir;
    const std::string ref = pseudo_random_bases(5, 200);
    write_file(dir.file("ref.fa"), ">chr1\n" + ref + "\n");
    ASSERT_EQ(run_alnkit({"faidx", dir.file("ref.fa")}).status, 0);
    std::vector<bam1Ptr> recs;
    for (int i = 0; i < 10; ++i) {
        const bool del = i % 5 < 3;
        // Both kinds of read span reference bases 81 to 130, counted from 0. The deleting ones
        // take 81 to 100 and 103 to 130, so they lack 101 and 102 and are 48 bases long. The reads
        // with i at 0, 1, 2, 5, 6 and 7 delete, three on each strand.
        const std::string seq = del ? ref.substr(81, 20) + ref.substr(103, 28) : ref.substr(81, 50);
        recs.push_back(make_bam("r" + std::to_string(i), i % 2 ? 16 : 0, 0, 81, 60, del ? "20M2D28M" : "50M", -1, -1,
                                0, seq, std::string(seq.size(), 'I'), aux_z("RG", "g1")));
    }
    const std::string bam = dir.file("in.bam");
    ASSERT_TRUE(write_bam(bam, {{"chr1", 200}}, "@SQ\tSN:chr1\tLN:200\n@RG\tID:g1\tSM:s\tPL:ILLUMINA\n", recs));
    struct Case {
        std::vector<std::string> args;
        bool indel;
    };
    // The limits lie on either side of the data. Depth is 10, so -L 10 already blocks the indel
    // and -L 11 does not. Six reads carry it, so -m 7 blocks it and -m 6 does not. Their share of
    // 0.6 is below -F 0.7. The read group says ILLUMINA, so a platform list must include that
    // name.
    const std::vector<Case> cases = {
        {{}, true},          {{"-I"}, false},        {{"-L", "10"}, false}, {{"-L", "11"}, true},
        {{"-m", "7"}, false}, {{"-m", "6"}, true},   {{"-F", "0.7"}, false}, {{"-P", "SOLID"}, false},
        {{"-P", "SOLID,ILLUMINA"}, true},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"mpileup", "--vcf", "-B", "-f", dir.file("ref.fa")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(bam);
        // The first five arguments are fixed, so index 5 is the option of the case, or the BAM
        // path when it has none. It exists only once the path has been added.
        SCOPED_TRACE(args[5]);
        const RunResult r = run_alnkit(args);
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> indels;
        int snps = 0;
        for (const std::string &l : lines_of(r.out)) {
            if (l[0] == '#') continue;
            const std::vector<std::string> f = split(l, '\t');
            if (f[7].rfind("INDEL;", 0) == 0) indels.push_back(l);
            else ++snps;
        }
        // One record for each of the 50 columns the reads span. The two deleted bases count too,
        // as other reads cover them.
        EXPECT_EQ(snps, 50);
        ASSERT_EQ(indels.size(), c.indel ? 1u : 0u);
        if (!c.indel) continue;
        const std::vector<std::string> f = split(indels[0], '\t');
        EXPECT_EQ(f[1], "101");  // the base before the deletion, 1-based
        // REF holds the base before the deletion, the two deleted bases and possibly more. The
        // check is fatal because substr(3) below throws on a shorter string.
        ASSERT_GE(f[3].size(), 3u);
        EXPECT_EQ(f[3], ref.substr(100, f[3].size()));
        // ALT is REF without its second and third base: a REF of CAGT would give CT.
        EXPECT_EQ(f[4], f[3].substr(0, 1) + f[3].substr(3));
        // IS gives the number of reads with the indel and their share of the depth, 6 of 10.
        EXPECT_EQ(f[7].rfind("INDEL;IS=6,0.600000;DP=10;", 0), 0u) << f[7];
        const std::string vcf = dir.file("indel.vcf");
        write_file(vcf, r.out);
        // The 50 SNP records and the indel.
        expect_vcftools_reads(vcf, 51, 1);
    }
}

TEST_F(MpileupCalls, SamplesMergeBySmAndSplitWithoutReadGroups) {
    // -R: one sample per file, named after it; the header's read groups count
    // for nothing.
    const std::string out = dir_.file("out.bcf");
    RunResult r = run_shell(alnkit_command_line({"mpileup", "-g", "-R", "-I", "-B", bam_a_, bam_c_}) + " > " + out);
    ASSERT_EQ(r.status, 0) << r.err;
    BcfContents got = read_bcf(out);
    ASSERT_TRUE(got.header);
    EXPECT_EQ(got.header->n_smpl, 2);
    EXPECT_EQ(std::string(got.header->sns[0]), bam_a_);
    EXPECT_EQ(std::string(got.header->sns[1]), bam_c_);
    std::vector<std::vector<const bam1_t *>> in = {kept()[0], kept()[2]};
    // The sample is the input's index, so x is not merged across the two files although both
    // headers name it.
    EXPECT_EQ(got.records, expected_records(genome_, in, 2, [](size_t i, const bam1_t *) { return static_cast<int>(i); }, 0, false));

    // Two files whose read groups name the same sample: one sample.
    const std::string c2 = write_input(dir_.file("c2.bam"), genome_, copies(c_), "@RG\tID:other\tSM:x\n");
    r = run_shell(alnkit_command_line({"mpileup", "-g", "-I", "-B", bam_c_, c2}) + " > " + out);
    ASSERT_EQ(r.status, 0) << r.err;
    got = read_bcf(out);
    ASSERT_TRUE(got.header);
    EXPECT_EQ(got.header->n_smpl, 1);
    EXPECT_EQ(std::string(got.header->sns[0]), "x");
    in = {kept()[2], kept()[2]};
    EXPECT_EQ(got.records, expected_records(genome_, in, 1, [](size_t, const bam1_t *) { return 0; }, 0, false));
}

TEST_F(MpileupCalls, UncompressedBcfHasStoredBlocksOfTheSameBytes) {
    const std::string gz = dir_.file("gz.bcf"), raw_bcf = dir_.file("raw.bcf");
    ASSERT_EQ(run_shell(alnkit_command_line({"mpileup", "-g", "-I", bam_a_}) + " > " + gz).status, 0);
    ASSERT_EQ(run_shell(alnkit_command_line({"mpileup", "-u", "-I", bam_a_}) + " > " + raw_bcf).status, 0);
    EXPECT_EQ(inflate_file(raw_bcf), inflate_file(gz));
    EXPECT_GT(inflate_file(gz).size(), 1000u);
    const std::vector<std::string> blocks = bgzf_blocks(read_file(raw_bcf));
    ASSERT_GE(blocks.size(), 3u);
    // Byte 18 is the first one after the BGZF block header, and its bits 0x06 give the deflate
    // block type, 0 for stored. The last block is left out because the empty block that ends a
    // BGZF file is Huffman coded even here.
    for (size_t i = 0; i + 1 < blocks.size(); ++i) EXPECT_EQ(blocks[i][18] & 0x06, 0) << "block " << i << " is compressed";
    const std::vector<std::string> packed = bgzf_blocks(read_file(gz));
    // The same bits are set in the -g output, so the check above does tell the two modes apart.
    EXPECT_NE(packed[1][18] & 0x06, 0);
}

// Every VCF line is the BCF record at the same place, field by field, and
// vcftools reads the file whole.
TEST_F(MpileupCalls, VcfHoldsTheRecordsOfTheBcf) {
    const std::vector<std::string> opts = {"-I", "-f", fasta_, "-D", "-S", "-V"};
    std::vector<std::string> g = {"mpileup", "-g"}, v = {"mpileup", "--vcf"};
    // Both commands get the same options and inputs, so the two outputs may differ in format only.
    for (auto *args : {&g, &v}) {
        args->insert(args->end(), opts.begin(), opts.end());
        args->insert(args->end(), {bam_a_, bam_b_, bam_c_});
    }
    const std::string bcf = dir_.file("out.bcf"), vcf = dir_.file("out.vcf");
    ASSERT_EQ(run_shell(alnkit_command_line(g) + " > " + bcf).status, 0);
    const RunResult r = run_shell(alnkit_command_line(v) + " > " + vcf);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = lines_of(read_file(vcf));
    size_t k = 0;
    while (k < lines.size() && lines[k].rfind("##", 0) == 0) ++k;
    ASSERT_LT(k, lines.size());
    const std::string head = read_file(vcf).substr(0, read_file(vcf).find("#CHROM"));
    // The shared lines must come first and in this order; the INFO and FORMAT definitions are
    // looked for anywhere before the column line.
    EXPECT_EQ(head.rfind("##fileformat=VCFv4.2\n" + meta(), 0), 0u) << head;
    for (const char *key : {"INDEL", "IS", "DP", "I16", "QS", "VDB", "RPB"})
        EXPECT_NE(head.find(std::string("##INFO=<ID=") + key + ","), std::string::npos) << key;
    for (const char *key : {"PL", "DP", "DV", "SP"})
        EXPECT_NE(head.find(std::string("##FORMAT=<ID=") + key + ","), std::string::npos) << key;
    EXPECT_EQ(lines[k], "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tx\ty\t" + bam_b_);

    bcfPtr bp(bcf_open(bcf.c_str(), "r"));
    ASSERT_TRUE(bp);
    bcfHdrPtr h(bcf_hdr_read(bp.get()));
    ASSERT_TRUE(h);
    bcf1Ptr b(bcf_init1());
    const char *names[] = {"chr1", "chr2"};
    size_t n_records = 0, n_unseen = 0;
    // k stands on the #CHROM line, so the first step moves it to the first record. From there it
    // advances together with the BCF reader.
    for (++k; bcf_read(bp.get(), h.get(), b.get()) >= 0; ++k, ++n_records) {
        ASSERT_LT(k, lines.size());
        const std::vector<std::string> f = split(lines[k], '\t');
        // Nine fixed columns and three samples.
        ASSERT_EQ(f.size(), 12u) << lines[k];
        EXPECT_EQ(f[0], names[b->tid]);
        EXPECT_EQ(f[1], std::to_string(b->pos + 1));
        // ID, QUAL and FILTER are each a dot.
        EXPECT_EQ(f[2] + f[5] + f[6], "...");
        EXPECT_EQ(f[3], b->ref);
        std::vector<std::string> alts = split(b->alt, ',');
        for (std::string &a : alts)
            if (a == "X") a = "<X>", ++n_unseen;
        std::string alt;
        for (const std::string &a : alts) alt += (alt.empty() ? "" : ",") + a;
        EXPECT_EQ(f[4], alt);
        EXPECT_EQ(f[7], b->info);
        EXPECT_EQ(f[8], std::string(b->fmt));
        EXPECT_EQ(f[8], "PL:DP:DV:SP");
        // The number of unordered allele pairs: 2 alleles give 3 genotypes, 3 give 6. The PL
        // values lie sample after sample, so with 3 alleles those of sample 1 start at index 6.
        const int n_g = b->n_alleles * (b->n_alleles + 1) / 2;
        for (int s = 0; s < 3; ++s) {
            std::string pl;
            for (int j = 0; j < n_g; ++j) pl += (j ? "," : "") + std::to_string(b->gi[0].data[s * n_g + j]);
            uint16_t dp, dv;
            int32_t sp;
            // DP and DV take 2 bytes per sample and SP takes 4. Copying avoids reading them
            // through pointers that may not be aligned.
            std::memcpy(&dp, b->gi[1].data + 2 * s, 2);
            std::memcpy(&dv, b->gi[2].data + 2 * s, 2);
            std::memcpy(&sp, b->gi[3].data + 4 * s, 4);
            EXPECT_EQ(f[9 + s], pl + ":" + std::to_string(dp) + ":" + std::to_string(dv) + ":" + std::to_string(sp));
        }
    }
    // The BCF is at its end here, so the VCF must have no lines left over.
    EXPECT_EQ(k, lines.size());
    EXPECT_GT(n_records, 300u);
    EXPECT_GT(n_unseen, 100u);
    expect_vcftools_reads(vcf, static_cast<int>(n_records), 3);
}

// A column covered only by a reference skip holds no observation: its
// record has only the unseen allele and all-zero likelihoods.
TEST(MpileupCallsFixture, ReferenceSkipColumnsAndTheUnseenAllele) {
    TempDir dir;
    write_file(dir.file("ref.fa"), ">chr1\nACGTACGTACGTACGTACGT\n");
    ASSERT_EQ(run_alnkit({"faidx", dir.file("ref.fa")}).status, 0);
    std::vector<bam1Ptr> recs;
    // Counted from 0, this read covers 1 and 2, skips 3 to 7 and covers 8 and 9. Those are the
    // nine columns 2 to 10 in VCF positions. The second read adds a T at 2, which is VCF position
    // 3.
    recs.push_back(make_bam("skip", 0, 0, 1, 60, "2M5N2M", -1, -1, 0, "CGGT", "IIII"));
    recs.push_back(make_bam("alt", 16, 0, 2, 60, "1M", -1, -1, 0, "T", "I"));
    const std::string bam = dir.file("in.bam");
    ASSERT_TRUE(write_bam(bam, {{"chr1", 20}}, "@SQ\tSN:chr1\tLN:20\tM5:0123abcd\tUR:http://host/a,b.fa\n@SQ\tLN:5\n", recs));
    const std::string vcf = dir.file("out.vcf");
    const RunResult r = run_shell(alnkit_command_line({"mpileup", "--vcf", "-B", "-f", dir.file("ref.fa"), bam}) + " > " + vcf);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = read_file(vcf);
    // The @SQ line without a name has no contig line; a comma in a value is
    // percent-encoded.
    EXPECT_NE(text.find("##contig=<ID=chr1,length=20,URL=http://host/a%2Cb.fa,md5=0123abcd>\n"), std::string::npos)
        << text;
    // The first match is also the last contig line, so there is exactly one.
    EXPECT_EQ(text.find("##contig=<ID=chr1,length=20,URL"), text.rfind("##contig"));
    std::map<int, std::string> at;
    for (const std::string &l : lines_of(text))
        if (l[0] != '#') at[std::stoi(split(l, '\t')[1])] = l;
    ASSERT_EQ(at.size(), 9u);  // positions 2..10
    // Position 3: a mismatch on the reverse strand and the skipping read's
    // G against the reference G.
    EXPECT_EQ(split(at[3], '\t')[3], "G");
    EXPECT_EQ(split(at[3], '\t')[4], "T,<X>");
    // Positions 4..8 have only the skip: no observation at all.
    for (int p = 4; p <= 8; ++p) {
        const std::vector<std::string> f = split(at[p], '\t');
        EXPECT_EQ(f[4], "<X>") << at[p];
        EXPECT_EQ(f[7].substr(0, 5), "DP=0;") << at[p];
        // The reference and the unseen allele make 2 alleles and thus 3 genotypes, each with
        // likelihood 0.
        EXPECT_EQ(f[9], "0,0,0") << at[p];
    }
    expect_vcftools_reads(vcf, 9, 1);
}

TEST_F(MpileupCalls, ReadsWithoutASampleAndFailedWritesEndTheRun) {
    // a.bam's reads name read groups; here one names a group its header
    // lacks, and then one has no group in a file of two.
    std::vector<bam1Ptr> stray = copies(a_);
    bam_aux_del(stray[100].get(), bam_aux_get(stray[100].get(), "RG"));
    const std::string aux = aux_z("RG", "gz");
    bam_aux_append(stray[100].get(), "RG", 'Z', static_cast<int>(aux.size() - 3), reinterpret_cast<const uint8_t *>(aux.data() + 3));
    const std::string unknown = write_input(dir_.file("unknown.bam"), genome_, stray, "@RG\tID:ga\tSM:x\n@RG\tID:gb\tSM:y\n");
    RunResult r = run_shell(alnkit_command_line({"mpileup", "-g", "-I", unknown}) + " > /dev/null");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("[group_smpl] Read group gz used in file " + unknown +
                         " but absent from the header or an alignment missing read group.\n"),
              std::string::npos)
        << r.err;
    bam_aux_del(stray[100].get(), bam_aux_get(stray[100].get(), "RG"));
    const std::string untagged = write_input(dir_.file("untagged.bam"), genome_, stray, "@RG\tID:ga\tSM:x\n@RG\tID:gb\tSM:y\n");
    r = run_shell(alnkit_command_line({"mpileup", "--vcf", "-I", untagged}) + " > /dev/null");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("[group_smpl] Read " + std::string(bam1_qname(stray[100].get())) + " in file " + untagged),
              std::string::npos)
        << r.err;
    // An RG tag that is not a string names no read group either.
    const std::string int_rg = aux_i("RG", 5);
    // The value is a 4-byte integer, again passed without the 3 bytes of tag and type.
    bam_aux_append(stray[100].get(), "RG", 'i', 4, reinterpret_cast<const uint8_t *>(int_rg.data() + 3));
    const std::string typed = write_input(dir_.file("typed.bam"), genome_, stray, "@RG\tID:ga\tSM:x\n@RG\tID:gb\tSM:y\n");
    r = run_shell(alnkit_command_line({"mpileup", "-g", "-I", typed}) + " > /dev/null");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("[group_smpl] Read " + std::string(bam1_qname(stray[100].get())) + " in file " + typed +
                         " has no read group"),
              std::string::npos)
        << r.err;
    // With one read group, a read without one belongs to it.
    const std::string single = write_input(dir_.file("single.bam"), genome_, stray, "@RG\tID:ga\tSM:x\n");
    r = run_shell(alnkit_command_line({"mpileup", "--vcf", "-I", single}) + " > /dev/null");
    EXPECT_EQ(r.status, 0) << r.err;

    // Each output mode has to notice the failed write, since /dev/full accepts the open and
    // refuses the data.
    for (const char *mode : {"-g", "-u", "--vcf"}) {
        r = run_shell(alnkit_command_line({"mpileup", mode, bam_a_, bam_b_}) + " > /dev/full");
        EXPECT_EQ(r.status, 1) << mode;
        EXPECT_NE(r.err.find("[mpileup] failed to write the output"), std::string::npos) << mode << r.err;
    }
}

}  // namespace
