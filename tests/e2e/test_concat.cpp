// End-to-end tests of `alnkit concat`: the outputs of mpileup runs over
// consecutive regions, joined, are the output of one run over them all, in
// each of the three formats; compressed record blocks pass unchanged; and
// every input that cannot follow the one before is refused with nothing
// left behind.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/bgzf_bytes.h"
#include "support/run.h"

namespace {

struct Ref {
    std::string name;
    int len;
};

std::string random_seq(std::mt19937 &rng, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "ACGT"[rng() % 4];
    return s;
}

// A reference, and sorted reads over it carrying variants at fixed sites,
// as an indexed BAM file of one sample.
class ConcatTest : public ::testing::Test {
protected:
    void SetUp() override {
        fasta_ = dir_.file("ref.fa");
        std::string fa;
        std::mt19937 rng(27);
        for (const Ref &r : refs_) {
            seqs_.push_back(random_seq(rng, r.len));
            fa += ">" + r.name + "\n";
            for (int p = 0; p < r.len; p += 60) fa += seqs_.back().substr(p, 60) + "\n";
        }
        write_file(fasta_, fa);
        bam_ = make_bam("in", "s1", refs_);
    }

    // Reads on chr1 and chr2 (none on chr3), one sample; `refs` is the
    // header's reference list.
    std::string make_bam(const std::string &name, const std::string &sample, const std::vector<Ref> &refs,
                         const std::string &extra_header = "") {
        std::mt19937 rng(5);
        std::string sam = "@HD\tVN:1.4\tSO:coordinate\n";
        for (const Ref &r : refs) sam += "@SQ\tSN:" + r.name + "\tLN:" + std::to_string(r.len) + "\n";
        sam += "@RG\tID:g\tSM:" + sample + "\n" + extra_header;
        for (int tid = 0; tid < 2; ++tid) {
            std::vector<int> starts;
            for (int i = 0; i < refs_[tid].len / 8; ++i) starts.push_back(static_cast<int>(rng() % (refs_[tid].len - 50)));
            std::sort(starts.begin(), starts.end());
            for (size_t i = 0; i < starts.size(); ++i) {
                std::string seq = seqs_[tid].substr(starts[i], 50);
                for (int k = 0; k < 50; ++k)
                    if ((starts[i] + k) % 97 == 0 && rng() % 2) seq[k] = seq[k] == 'A' ? 'C' : 'A';  // variant sites
                sam += "r" + std::to_string(tid) + "_" + std::to_string(i) + "\t0\t" + refs_[tid].name + "\t" +
                       std::to_string(starts[i] + 1) + "\t60\t50M\t*\t0\t0\t" + seq + "\t" + std::string(50, 'I') +
                       "\tRG:Z:g\n";
            }
        }
        const std::string sam_path = dir_.file(name + ".sam"), bam = dir_.file(name + ".bam");
        write_file(sam_path, sam);
        EXPECT_EQ(run_alnkit({"view", "-Sb", "-o", bam, sam_path}).status, 0);
        EXPECT_EQ(run_alnkit({"index", bam}).status, 0);
        return bam;
    }

    // mpileup's output for the region (empty: everything) in a file, run
    // once per mode, input and region.
    std::string mpileup(const std::string &mode, const std::string &bam, const std::string &region) {
        const std::string key = mode + " " + bam + " " + region;
        if (const auto it = runs_.find(key); it != runs_.end()) return it->second;
        std::vector<std::string> args = {"mpileup", "-B", mode, "-f", fasta_, bam};
        if (!region.empty()) args.insert(args.begin() + 1, {"-r", region});
        const std::string out = dir_.file("run" + std::to_string(runs_.size()) + (mode == "-g" ? ".bcf" : ".vcf"));
        const RunResult r = run_shell(alnkit_command_line(args) + " >'" + out + "' 2>/dev/null");
        EXPECT_EQ(r.status, 0) << key;
        return runs_[key] = out;
    }

    // One output per region, in the given format: "vcf", "vcf.gz" (VCF
    // compressed by concat, its header ending its block), "vcf.bgzf" (VCF
    // in blocks of 65280 bytes wherever they fall), "bcf", and "bcf.bgzf"
    // (BCF re-blocked the same way).
    std::vector<std::string> parts(const std::string &format, const std::vector<std::string> &regions,
                                   const std::string &bam = "") {
        std::vector<std::string> out;
        const bool bcf = format.starts_with("bcf");
        for (const std::string &region : regions) {
            const std::string raw = mpileup(bcf ? "-g" : "--vcf", bam.empty() ? bam_ : bam, region);
            const std::string derived = raw + "." + format;
            if (format == "vcf" || format == "bcf") {
                out.push_back(raw);
            } else if (format == "vcf.gz") {
                out.push_back(derived);
                EXPECT_EQ(run_alnkit({"concat", "-o", derived, raw}).status, 0);
            } else {
                out.push_back(derived);
                EXPECT_TRUE(write_bgzf_file(derived, bcf ? inflate_file(raw) : read_file(raw)));
            }
        }
        return out;
    }

    // The data a file carries: plain text as it is, BGZF inflated.
    static std::string content(const std::string &path) {
        const std::string bytes = read_file(path);
        return bytes.starts_with("\x1f\x8b") ? inflate_file(path) : bytes;
    }

    RunResult concat(const std::vector<std::string> &inputs, const std::string &out) {
        std::vector<std::string> args = {"concat", "-o", out};
        args.insert(args.end(), inputs.begin(), inputs.end());
        return run_alnkit(args);
    }

    std::vector<std::string> left_in(const TempDir &d) {
        std::vector<std::string> names;
        for (const auto &e : std::filesystem::directory_iterator(d.path())) names.push_back(e.path().filename());
        return names;
    }

    TempDir dir_;
    std::vector<Ref> refs_ = {{"chr1", 2500}, {"chr2", 1500}, {"chr3", 400}};
    std::vector<std::string> seqs_;
    std::string fasta_, bam_;
    std::map<std::string, std::string> runs_;
};

const std::vector<std::string> kMany = {"chr1:1-700",   "chr1:701-701",  "chr1:702-1500", "chr1:1501-1900",
                                        "chr1:1901-2500", "chr2:1-97",   "chr2:98-1000",  "chr2:1001-1500",
                                        "chr3"};

TEST_F(ConcatTest, PartsJoinToTheSingleRunInEveryFormat) {
    // chr3 has no reads: the whole run is that of chr1 and chr2.
    const std::string whole_vcf = content(mpileup("--vcf", bam_, ""));
    const std::string whole_bcf = content(mpileup("-g", bam_, ""));
    ASSERT_GT(whole_vcf.size(), 200000u);  // many blocks
    struct Split {
        const char *name;
        std::vector<std::string> regions;
        std::string vcf_want, bcf_want;
    };
    const std::vector<Split> splits = {
        {"one", {"chr1:1-2500"}, content(mpileup("--vcf", bam_, "chr1:1-2500")),
         content(mpileup("-g", bam_, "chr1:1-2500"))},
        {"two", {"chr1", "chr2:1-1500"}, whole_vcf, whole_bcf},
        {"many", kMany, whole_vcf, whole_bcf},
    };
    for (const Split &s : splits) {
        for (const std::string format : {"vcf", "vcf.gz", "vcf.bgzf", "bcf", "bcf.bgzf"}) {
            SCOPED_TRACE(std::string(s.name) + " " + format);
            const std::vector<std::string> in = parts(format, s.regions);
            const std::string out = dir_.file(std::string("joined-") + s.name + "." + format);
            const RunResult r = concat(in, out);
            ASSERT_EQ(r.status, 0) << r.err;
            const std::string got = content(out);
            EXPECT_TRUE(got == (format.starts_with("bcf") ? s.bcf_want : s.vcf_want)) << got.size();
            if (format != "vcf") {
                EXPECT_TRUE(is_eof_block(bgzf_blocks(read_file(out)).back()));
            }
        }
    }
}

// The number of leading blocks that hold exactly `header_len` bytes.
size_t header_blocks(const std::vector<std::string> &blocks, size_t header_len) {
    size_t sum = 0, k = 0;
    while (sum < header_len && k < blocks.size()) sum += inflate_bytes(blocks[k++]).size();
    return sum == header_len ? k : 0;
}

size_t vcf_header_len(const std::string &text) { return text.find('\n', text.find("\n#CHROM") + 1) + 1; }

size_t bcf_header_len(const std::string &raw) {
    size_t at = 4;
    for (int i = 0; i < 3; ++i) {
        uint32_t len;
        std::memcpy(&len, raw.data() + at, 4);
        at += 4 + len;
    }
    return at;
}

// The output is the first part's header blocks, then every record block
// of every part byte for byte, then one end-of-file marker. A BCF header
// longer than a block (thousands of contigs) is no different.
TEST_F(ConcatTest, RecordBlocksPassUnchanged) {
    std::vector<Ref> many = refs_;
    for (int i = 0; i < 3000; ++i) many.push_back({"unplaced_contig_with_a_long_name_" + std::to_string(i), 1000});
    const std::string big_header_bam = make_bam("many", "s1", many);
    for (const std::string format : {"vcf.gz", "bcf", "bcf-long-header"}) {
        SCOPED_TRACE(format);
        const bool long_header = format == "bcf-long-header";
        const std::vector<std::string> in = parts(long_header ? "bcf" : format, kMany, long_header ? big_header_bam : "");
        const std::string out = dir_.file("joined-" + format);
        const RunResult r = concat(in, out);
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> want;
        for (size_t i = 0; i < in.size(); ++i) {
            const std::vector<std::string> blocks = bgzf_blocks(read_file(in[i]));
            const std::string text = inflate_file(in[i]);
            const size_t h = header_blocks(blocks, format == "vcf.gz" ? vcf_header_len(text) : bcf_header_len(text));
            ASSERT_GT(h, 0u) << in[i];
            if (long_header) {
                EXPECT_GT(h, 2u);
            }
            want.insert(want.end(), blocks.begin() + (i == 0 ? 0 : static_cast<long>(h)), blocks.end() - 1);
        }
        want.push_back(bgzf_blocks(read_file(in[0])).back());
        EXPECT_TRUE(bgzf_blocks(read_file(out)) == want);
        if (long_header) {
            EXPECT_TRUE(content(out) == content(mpileup("-g", big_header_bam, "")));
        }
    }
}

// Compressed VCF that mpileup and call write themselves ends its header
// with a block, so concat splices their record blocks unchanged too.
TEST_F(ConcatTest, CompressedOutputsEndTheirHeaderWithABlock) {
    const std::string likelihoods = mpileup("-g", bam_, "");
    const std::string by_mpileup = dir_.file("mpileup.vcf.gz"), by_call = dir_.file("call.vcf.gz");
    ASSERT_EQ(run_alnkit({"mpileup", "-B", "--vcf", "-f", fasta_, "--output", by_mpileup, bam_}).status, 0);
    ASSERT_EQ(run_alnkit({"call", "-o", by_call, likelihoods}).status, 0);
    for (const std::string &path : {by_mpileup, by_call}) {
        SCOPED_TRACE(path);
        const std::string text = inflate_file(path);
        const std::vector<std::string> blocks = bgzf_blocks(read_file(path));
        EXPECT_GT(header_blocks(blocks, vcf_header_len(text)), 0u);
    }
}

TEST_F(ConcatTest, MismatchedInputsAreRefusedAndLeaveNothing) {
    const std::string other_sample = make_bam("other", "s2", refs_);
    std::vector<Ref> longer = refs_;
    longer[1].len = 1501;
    const std::string other_contigs = make_bam("contigs", "s1", longer);
    struct Case {
        std::string name;
        std::vector<std::string> in;
        std::string message;
    };
    std::vector<Case> cases;
    for (const std::string format : {"vcf", "vcf.gz", "bcf"}) {
        const std::vector<std::string> p = parts(format, {"chr1:1-1200", "chr1:1201-2500", "chr2"});
        const std::vector<std::string> sample = parts(format, {"chr2"}, other_sample);
        const std::vector<std::string> contigs = parts(format, {"chr2"}, other_contigs);
        cases.push_back({format + " out of order", {p[0], p[2], p[1]},
                         "before the end of " + p[2] + " at chr2:"});
        cases.push_back({format + " overlap", {p[0], p[0]}, "the inputs are out of order"});
        cases.push_back({format + " samples", {p[0], p[1], sample[0]},
                         p[0] + " and " + sample[0] + " have different samples"});
        cases.push_back({format + " contigs", {p[0], contigs[0]}, " have different contigs"});
        const std::string cut = dir_.file("cut-" + format);
        const std::string bytes = read_file(p[1]);
        write_file(cut, bytes.substr(0, bytes.size() / 2));
        cases.push_back({format + " truncated", {p[0], cut, p[2]}, cut + " is truncated"});
        cases.push_back({format + " missing", {p[0], dir_.file("absent")}, "failed to open"});
    }
    const std::vector<std::string> v = parts("vcf", {"chr1", "chr2"});
    const std::vector<std::string> b = parts("bcf", {"chr2"});
    cases.push_back({"formats", {v[0], b[0]}, v[0] + " is VCF but " + b[0] + " is BCF"});
    // Lines other than the run's own must match.
    const std::string edited = dir_.file("edited.vcf");
    std::string text = read_file(v[1]);
    text.insert(text.find("#CHROM"), "##extra=1\n");
    write_file(edited, text);
    cases.push_back({"meta line", {v[0], edited}, "have different headers: \"(end of header)\" against \"##extra=1\""});
    const std::string gz = dir_.file("plain.gz");
    ASSERT_EQ(run_shell("gzip -c '" + v[1] + "' >'" + gz + "'").status, 0);
    cases.push_back({"gzip", {v[0], gz}, "not in BGZF blocks"});

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir out_dir;
        const RunResult r = concat(c.in, out_dir.file("out.vcf.gz"));
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_TRUE(left_in(out_dir).empty());
    }
}

// Prefixes of a small part, first or second: refused with a message, never
// a crash, and no output left. Every prefix near the ends and the block
// boundaries, every fifth elsewhere.
TEST_F(ConcatTest, CutPartsAreRefused) {
    for (const std::string format : {"bcf", "vcf.gz", "vcf"}) {
        const std::vector<std::string> p = parts(format, {"chr1:1-3", "chr1:4-2500"});
        const std::string whole = read_file(p[0]);
        ASSERT_LT(whole.size(), 20000u);
        const std::string cut = dir_.file("prefix");
        // A text file cut after a newline is a whole, shorter VCF, which no
        // reader can tell from one; every cut in a BGZF file is detectable.
        const bool text = format == "vcf";
        std::vector<size_t> edges = {0, whole.size()};
        if (!text)
            for (size_t at = 0; const std::string &b : bgzf_blocks(whole)) edges.push_back(at += b.size());
        auto near_edge = [&](size_t k) {
            return std::any_of(edges.begin(), edges.end(), [k](size_t e) { return k + 24 >= e && k <= e + 24; });
        };
        for (size_t k = 0; k < whole.size(); ++k) {
            if (!near_edge(k) && k % 5 != 0) continue;
            if (text && k > 0 && whole[k - 1] == '\n') continue;
            write_file(cut, whole.substr(0, k));
            TempDir out_dir;
            for (const bool first : {true, false}) {
                const RunResult r = first ? concat({cut, p[1]}, out_dir.file("out")) : concat({p[1], cut}, out_dir.file("out"));
                const std::string what = format + " cut at " + std::to_string(k) + (first ? " first" : " second");
                ASSERT_EQ(r.status, 1) << what << "\n" << r.err;
                EXPECT_NE(r.err.find("[concat]"), std::string::npos) << what << "\n" << r.err;
                EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << what << "\n" << r.err;
                EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << what << "\n" << r.err;
                EXPECT_TRUE(left_in(out_dir).empty()) << what;
            }
        }
    }
}

TEST_F(ConcatTest, RunLinesMayDifferAndTheFirstInputsAreKept) {
    const std::vector<std::string> v = parts("vcf", {"chr1", "chr2"});
    std::string text = read_file(v[1]);
    const size_t at = text.find("##alnkitVersion=");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, text.find('\n', at) - at, "##alnkitVersion=0.0.1-other");
    text.insert(text.find("#CHROM"), "##fileDate=20270102\n");
    write_file(v[1], text);
    const RunResult r = run_alnkit({"concat", v[0], v[1]});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == content(mpileup("--vcf", bam_, "")));
}

// Jobs that spell the reference differently write one ##reference line,
// the file's absolute path as a file URL, so their outputs join.
TEST_F(ConcatTest, ReferenceLineIsOneUrlHoweverTheFileIsNamed) {
    ASSERT_EQ(::symlink(fasta_.c_str(), dir_.file("link.fa").c_str()), 0);
    const std::string a = dir_.file("rel.vcf"), b = dir_.file("link.vcf");
    RunResult r = run_shell("cd '" + dir_.path().string() + "' && " +
                            alnkit_command_line({"mpileup", "-B", "--vcf", "-r", "chr1", "-f", "ref.fa", bam_}) +
                            " >'" + a + "' 2>/dev/null");
    ASSERT_EQ(r.status, 0);
    r = run_shell(alnkit_command_line({"mpileup", "-B", "--vcf", "-r", "chr2", "-f", dir_.file("link.fa"), bam_}) +
                  " >'" + b + "' 2>/dev/null");
    ASSERT_EQ(r.status, 0);
    char real[PATH_MAX];
    ASSERT_NE(realpath(fasta_.c_str(), real), nullptr);
    EXPECT_NE(read_file(a).find("\n##reference=file://" + std::string(real) + "\n"), std::string::npos);
    r = run_alnkit({"concat", a, b});
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(ConcatTest, UsageAndFailedWrites) {
    RunResult r = run_alnkit({"concat"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Usage: alnkit concat [-o out] in1 [in2 [...]]"), std::string::npos);
    const std::vector<std::string> p = parts("bcf", {"chr1", "chr2"});
    for (const std::string format : {"vcf", "bcf"}) {
        const std::vector<std::string> in = parts(format, {"chr1", "chr2"});
        r = concat(in, "/dev/full");
        EXPECT_EQ(r.status, 1) << format;
        EXPECT_NE(r.err.find("failed to write"), std::string::npos) << r.err;
        r = run_shell(alnkit_command_line({"concat", in[0], in[1]}) + " >/dev/full");
        EXPECT_EQ(r.status, 1) << format;
    }
    r = run_alnkit({"concat", "-"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("must be files"), std::string::npos);
}

}  // namespace
