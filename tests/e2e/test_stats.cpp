// End-to-end tests of `alnkit stats`: every figure of a file of hand-built
// records worked out here; mismatches from MD tags and from the reference
// agreeing; regions, filters, threads, SAM input; the text and JSON reports
// agreeing; bad input and failed writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/stats_fixture.h"
#include "support/bam_fixture.h"
#include "support/run.h"

using namespace stats_test;
using Lines = std::vector<std::string>;

namespace {

struct Fixture {
    TempDir dir;
    std::string bam = make_bam_file(dir, "aln", records_sam());
    std::string fa = dir.file("ref.fa");
    Fixture() { write_file(fa, fasta()); }
};

text_report stats_of(const std::vector<std::string> &args) {
    std::vector<std::string> all = {"stats"};
    all.insert(all.end(), args.begin(), args.end());
    const RunResult r = run_alnkit(all);
    EXPECT_EQ(r.status, 0) << r.err;
    return parse_text(r.out);
}

// Worked out record by record in stats_fixture.h: reads are the primary,
// not QC-failed records a b c d c(2) g i l i(2) m; the mapped ones all but m.
TEST(Stats, SummaryOfHandBuiltRecords) {
    Fixture fx;
    const text_report t = stats_of({fx.bam});
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"records", "13"}, {"records filtered out", "0"}, {"primary", "11"}, {"secondary", "1"},
        {"supplementary", "1"}, {"unmapped", "1"}, {"duplicates", "1"}, {"QC-failed", "1"},
        {"reads", "10"}, {"reads mapped", "9"}, {"reads mapped with MAPQ 0", "1"},
        // First reads with both mapped: a c g i; proper: a; mate elsewhere: g.
        {"pairs mapped", "4"}, {"pairs properly paired", "1"}, {"pairs with mate on another reference", "1"},
        {"total bases", "53"}, {"bases mapped (CIGAR)", "47"}, {"bases soft-clipped", "2"},
        {"mismatches from", "NM"}, {"mismatches", "5"}, {"reads with mismatches counted", "9"},
        {"error rate", "0.106383"},  // 5 / 47
        {"mean read length", "5.30"}, {"maximum read length", "8"},
        {"mean base quality", "35.13"},  // 1862 / 53
        {"insert size mean", "20.00"}, {"insert size standard deviation", "0.00"}, {"insert size median", "20"},
        {"inward pairs", "1"}, {"outward pairs", "1"}, {"same-strand pairs", "1"},
        {"coverage depth", "computed"}, {"positions", "70"}, {"mean depth", "0.66"},  // 46 / 70
    };
    for (const auto &[key, value] : expected) EXPECT_EQ(t.at(key), value) << key;
    EXPECT_EQ(t.sn.size(), expected.size());
}

TEST(Stats, DistributionsOfHandBuiltRecords) {
    Fixture fx;
    const text_report t = stats_of({fx.bam});
    EXPECT_EQ(t.lines("RL"), (Lines{"2 1", "3 1", "4 2", "5 2", "6 1", "8 3"}));
    // GC of A/C/G/T bases, rounded half up: a b 3/8, j 2/6, l 2/3; m has none.
    EXPECT_EQ(t.lines("GC"), (Lines{"0 2", "33 1", "38 2", "50 1", "67 1", "100 2"}));
    EXPECT_EQ(t.lines("MQ"), (Lines{"0 1", "30 1", "60 7"}));
    EXPECT_EQ(t.lines("ID"), (Lines{"insertion 1 1", "deletion 2 1"}));
    EXPECT_EQ(t.lines("IS"), (Lines{"inward 20 1", "outward 15 1", "same-strand 16 1"}));
    EXPECT_EQ(t.lines("COV"), (Lines{"0 26", "1 42", "2 2"}));
    EXPECT_EQ(t.lines("DP"), (Lines{"chr1 40 30 0.75", "chr2 30 16 0.53"}));
    EXPECT_EQ(t.columns.at("QC"), (Lines{"segment", "cycle", "bases", "mean", "q25", "median", "q75"}));
}

// Cycles from the 5' end as sequenced: reverse reads are read backwards, and
// a hard clip at the 5' end (d) moves the stored bases on by its length.
TEST(Stats, QualityByCycleFlipsReverseReads) {
    Fixture fx;
    const text_report t = stats_of({fx.bam});
    EXPECT_EQ(t.lines("QC"), (Lines{
                                 // a forward (32..39), c reverse, g, i: all 40.
                                 "first 1 4 38.00 32 40 40", "first 2 4 38.25 33 40 40", "first 3 3 38.00 34 40 40",
                                 "first 4 3 38.33 35 40 40", "first 5 3 38.67 36 40 40", "first 6 2 38.50 37 37 40",
                                 "first 7 2 39.00 38 38 40", "first 8 2 39.50 39 39 40",
                                 // b reverse: cycle n has 40 - n; f and j 40.
                                 "second 1 3 39.67 39 40 40", "second 2 3 39.33 38 40 40", "second 3 3 39.00 37 40 40",
                                 "second 4 3 38.67 36 40 40", "second 5 3 38.33 35 40 40", "second 6 2 37.00 34 34 40",
                                 "second 7 1 33.00 33 33 33", "second 8 1 32.00 32 32 32",
                                 // d reverse after one hard-clipped base: cycles 2-5 hold 35..32;
                                 // l 40 at 1-3; m 0 at 1-4.
                                 "single 1 2 20.00 0 0 40", "single 2 3 25.00 0 35 40", "single 3 3 24.67 0 34 40",
                                 "single 4 2 16.50 0 0 33", "single 5 1 32.00 32 32 32"}));
}

const Lines kMismatchesByCycle = {
    // a: soft clip covers cycles 1-2, substitution at 6; i: insertion at 5.
    "first 1 3 0 0.000", "first 2 3 0 0.000", "first 3 3 0 0.000", "first 4 3 0 0.000", "first 5 2 0 0.000",
    "first 6 2 1 50.000", "first 7 2 0 0.000", "first 8 2 0 0.000",
    // b: its last stored base is its first cycle.
    "second 1 3 1 33.333", "second 2 3 0 0.000", "second 3 3 0 0.000", "second 4 3 0 0.000", "second 5 3 0 0.000",
    "second 6 2 0 0.000", "second 7 1 0 0.000", "second 8 1 0 0.000",
    "single 1 1 0 0.000", "single 2 2 0 0.000", "single 3 2 0 0.000", "single 4 1 0 0.000", "single 5 1 0 0.000"};

// The MD tags were made from the reference, so both ways agree; NM equals
// substitutions plus inserted and deleted bases.
TEST(Stats, MismatchesFromMdAndFromReferenceAgree) {
    Fixture fx;
    const std::string untagged = make_bam_file(fx.dir, "untagged", records_sam_untagged());
    const text_report md = stats_of({fx.bam}), ref = stats_of({"-f", fx.fa, fx.bam}),
                      ref_untagged = stats_of({"-f", fx.fa, untagged});
    EXPECT_EQ(md.lines("MM"), kMismatchesByCycle);
    for (const text_report *t : {&ref, &ref_untagged}) {
        EXPECT_EQ(t->lines("MM"), kMismatchesByCycle);
        EXPECT_EQ(t->at("mismatches from"), "reference");
        EXPECT_EQ(t->at("mismatches"), "5");
        EXPECT_EQ(t->at("reads with mismatches counted"), "9");
        EXPECT_EQ(t->at("error rate"), "0.106383");
    }
    // Without tags or reference there is nothing to count.
    const text_report none = stats_of({untagged});
    EXPECT_TRUE(none.lines("MM").empty());
    EXPECT_EQ(none.at("mismatches"), "0");
    EXPECT_EQ(none.at("reads with mismatches counted"), "0");
    EXPECT_EQ(none.at("error rate"), "NA");
}

// Regions through the index: chr2:1-3 and chr2:6-8; i overlaps both and is
// counted once, l the second. Depth is over the regions only: i covers
// 1-3 and 6-7, l 6-8.
TEST(Stats, RegionsCountEachRecordOnce) {
    Fixture fx;
    ASSERT_EQ(run_alnkit({"index", fx.bam}).status, 0);
    const text_report t = stats_of({"-r", "chr2:6-8", "-r", "chr2:1-3", fx.bam});
    EXPECT_EQ(t.at("records"), "2");
    EXPECT_EQ(t.at("bases mapped (CIGAR)"), "11");
    EXPECT_EQ(t.at("positions"), "6");
    EXPECT_EQ(t.lines("COV"), (Lines{"0 0", "1 4", "2 2"}));
    EXPECT_EQ(t.lines("DP"), (Lines{"chr2 6 8 1.33"}));
    // The same regions from a file, one as a BED line; an empty file is no region.
    write_file(fx.dir.file("regions.txt"), "chr2\t0\t3\nchr2:6-8\n");
    write_file(fx.dir.file("none.txt"), "");
    EXPECT_EQ(stats_of({"--region-file", fx.dir.file("regions.txt"), fx.bam}).lines("COV"), t.lines("COV"));
    const text_report none = stats_of({"--region-file", fx.dir.file("none.txt"), fx.bam});
    EXPECT_EQ(none.at("records"), "0");
    EXPECT_EQ(none.at("positions"), "0");
    // Overlapping regions are one.
    const text_report merged = stats_of({"-r", "chr1:1-20", "-r", "chr1:15-25", fx.bam});
    EXPECT_EQ(merged.at("records"), "3");  // a, a(2), c
    EXPECT_EQ(merged.at("positions"), "25");
}

// -F drops the duplicate, -q 1 the MAPQ 0 records d and m (unmapped).
TEST(Stats, FiltersDropRecordsFromEveryFigure) {
    Fixture fx;
    const text_report t = stats_of({"-F", "0x400", "-q", "1", fx.bam});
    EXPECT_EQ(t.at("records"), "10");
    EXPECT_EQ(t.at("records filtered out"), "3");
    EXPECT_EQ(t.at("reads"), "7");
    EXPECT_EQ(t.at("unmapped"), "0");
    EXPECT_EQ(t.lines("MQ"), (Lines{"60 7"}));
    EXPECT_EQ(t.lines("DP"), (Lines{"chr1 40 26 0.65", "chr2 30 13 0.43"}));
}

// Every summary value and every row of the JSON report is the text's.
TEST(Stats, JsonAndTextAgree) {
    Fixture fx;
    const std::string js = fx.dir.file("r.json");
    const RunResult r = run_alnkit({"stats", "-j", js, "-f", fx.fa, fx.bam});
    ASSERT_EQ(r.status, 0) << r.err;
    const text_report t = parse_text(r.out);
    const json j = parse_json(read_file(js));
    EXPECT_EQ(j["input"].text, fx.bam);
    ASSERT_EQ(j["summary"].members.size(), t.sn.size());
    for (const auto &[key, v] : j["summary"].members) {
        const std::string as_text = v.kind == json::NUL ? "NA" : v.text;
        EXPECT_EQ(as_text, t.at(key)) << key;
    }
    const json &tables = j["tables"];
    ASSERT_EQ(tables.members.size(), t.columns.size() - 1);  // the text's columns include SN's
    for (const auto &[id, table] : tables.members) {
        std::vector<std::string> cols;
        for (const json &c : table["columns"].items) cols.push_back(c.text);
        EXPECT_EQ(cols, t.columns.at(id)) << id;
        Lines rows;
        for (const json &row : table["rows"].items) {
            std::string s;
            for (const json &c : row.items) s += (s.empty() ? "" : " ") + (c.kind == json::NUL ? "NA" : c.text);
            rows.push_back(s);
        }
        EXPECT_EQ(rows, t.lines(id)) << id;
    }
    EXPECT_EQ(tables["RL"]["rows"].items.size(), 6u);
}

// Many batches of pairs on several references, with and without the
// reference: the same bytes at every thread count, and from SAM text.
TEST(Stats, SameReportAtEveryThreadCount) {
    TempDir dir;
    const int len = 20000;
    const std::string r1 = pseudo_random_bases(3, len), r2 = pseudo_random_bases(5, len);
    std::string sam = "@SQ\tSN:r1\tLN:20000\n@SQ\tSN:r2\tLN:20000\n";
    unsigned x = 7;
    auto rnd = [&x]() { return (x = x * 1103515245u + 12345u) >> 16; };
    for (int ref = 0; ref < 2; ++ref) {
        const std::string &seq = ref ? r2 : r1;
        for (int i = 0, pos = 0; i < 12000; ++i) {
            pos += static_cast<int>(rnd() % 3);
            if (pos + 100 >= len) break;
            std::string bases = seq.substr(static_cast<size_t>(pos), 100);
            if (rnd() % 4 == 0) bases[rnd() % 100] = 'N';
            const bool paired = i % 3 == 0;
            const int flag = (i % 2 ? 16 : 0) | (rnd() % 50 == 0 ? 1024 : 0) | (paired ? 1 | 32 | (i % 2 ? 128 : 64) : 0);
            const std::string mate = paired ? "=\t" + std::to_string(pos + 201) + "\t300" : "*\t0\t0";
            std::string qual(100, 'I');
            for (char &q : qual) q = static_cast<char>('#' + rnd() % 38);
            sam += "q" + std::to_string(ref) + "_" + std::to_string(i) + "\t" + std::to_string(flag) + "\tr" +
                   std::to_string(ref + 1) + "\t" + std::to_string(pos + 1) + "\t" + std::to_string(rnd() % 61) +
                   "\t100M\t" + mate + "\t" + bases + "\t" + qual + "\n";
        }
    }
    const std::string sam_path = dir.file("many.sam"), bam = dir.file("many.bam"), fa = dir.file("many.fa");
    write_file(sam_path, sam);
    write_file(fa, ">r1\n" + r1 + "\n>r2\n" + r2 + "\n");
    ASSERT_EQ(run_alnkit({"view", "-Sb", "-o", bam, sam_path}).status, 0);
    for (const std::vector<std::string> &extra : {std::vector<std::string>{}, std::vector<std::string>{"-f", fa}}) {
        std::vector<std::string> args = {"stats", "-j", dir.file("1.json")};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(bam);
        const RunResult one = run_alnkit(args);
        ASSERT_EQ(one.status, 0) << one.err;
        const std::string one_json = read_file(dir.file("1.json"));
        EXPECT_NE(one.out.find("SN\trecords\t"), std::string::npos);
        for (const char *threads : {"2", "4", "7"}) {
            std::vector<std::string> t_args = {"stats", "-@", threads, "-j", dir.file("n.json")};
            t_args.insert(t_args.end(), extra.begin(), extra.end());
            t_args.push_back(bam);
            const RunResult n = run_alnkit(t_args);
            ASSERT_EQ(n.status, 0) << n.err;
            EXPECT_EQ(n.out, one.out) << "-@ " << threads;
            EXPECT_EQ(read_file(dir.file("n.json")), one_json) << "-@ " << threads;
        }
        // SAM text gives the same figures; only the input's name differs.
        std::vector<std::string> s_args = {"stats", "-@", "3"};
        s_args.insert(s_args.end(), extra.begin(), extra.end());
        s_args.push_back(sam_path);
        const RunResult s = run_alnkit(s_args);
        ASSERT_EQ(s.status, 0) << s.err;
        EXPECT_EQ(s.out.substr(s.out.find('\n')), one.out.substr(one.out.find('\n')));
    }
}

TEST(Stats, UnsortedInputHasNoDepth) {
    TempDir dir;
    std::string sam = records_sam();
    // Move the chr2 records before chr1's.
    const size_t chr2 = sam.find("i\t65\tchr2"), unmapped = sam.find("m\t4\t");
    const size_t first = sam.find("a\t99");
    sam = sam.substr(0, first) + sam.substr(chr2, unmapped - chr2) + sam.substr(first, chr2 - first) + sam.substr(unmapped);
    const std::string bam = make_bam_file(dir, "unsorted", sam);
    const RunResult r = run_alnkit({"stats", bam});
    ASSERT_EQ(r.status, 0) << r.err;
    const text_report t = parse_text(r.out);
    EXPECT_EQ(t.at("records"), "13");
    EXPECT_EQ(t.at("coverage depth"), "not computed: input not sorted by coordinate");
    EXPECT_TRUE(t.lines("COV").empty());
    EXPECT_NE(r.err.find("not sorted"), std::string::npos) << r.err;
    // Regions need the index, which an unsorted file cannot have.
    EXPECT_NE(run_alnkit({"index", bam}).status, 0);
    const RunResult g = run_alnkit({"stats", "-r", "chr1", bam});
    EXPECT_EQ(g.status, 1);
    EXPECT_NE(g.err.find("index"), std::string::npos) << g.err;
}

struct BadCase {
    const char *what;
    std::string script;   // run by /bin/sh in the test directory; $A is alnkit
    const char *message;  // part of what stderr must say
};

TEST(Stats, BadInputAndFailedWrites) {
    Fixture fx;
    const std::string bam = fx.bam, d = fx.dir.path().string();
    const std::string bytes = read_file(bam);
    write_file(d + "/cut.bam", bytes.substr(0, bytes.size() / 2));
    std::string corrupt = bytes;
    for (size_t i = 60; i < 90 && i < corrupt.size(); ++i) corrupt[i] = static_cast<char>(corrupt[i] ^ 0x5a);
    write_file(d + "/corrupt.bam", corrupt);
    write_file(d + "/short.fa", ">chr1\n" + chr1() + "\n>chr2\n" + chr2().substr(0, 29) + "\n");
    write_file(d + "/other.fa", ">chr1\n" + chr1() + "\n>chrX\n" + chr2() + "\n");
    write_file(d + "/aln.sam", records_sam());
    const std::string a = alnkit_command_line({});
    auto with_binary = [&a](std::string script) {
        for (size_t p; (p = script.find("$A")) != std::string::npos;) script.replace(p, 2, a);
        return script;
    };
    const std::vector<BadCase> cases = {
        {"truncated", "$A stats cut.bam", "truncated"},
        {"corrupt", "$A stats corrupt.bam", ""},
        {"FASTA length", "$A stats -f short.fa aln.bam", "29"},
        {"FASTA names", "$A stats -f other.fa aln.bam", "'chr2'"},
        {"unknown region", "$A index aln.bam && $A stats -r chrZ aln.bam", "chrZ"},
        {"regions of SAM", "$A stats -r chr1 aln.sam", "index"},
        {"missing file", "$A stats nothing.bam", "nothing.bam"},
        {"stdout full", "$A stats aln.bam > /dev/full", "write"},
        {"HTML full", "$A stats -o /dev/full aln.bam", "/dev/full"},
        {"JSON full", "$A stats -j /dev/full aln.bam", "/dev/full"},
        {"output is input", "$A stats -j aln.bam aln.bam", "input"},
        {"bad option", "$A stats -q x aln.bam", "Usage"},
    };
    for (const BadCase &c : cases) {
        const RunResult r = run_shell("cd '" + d + "' && " + with_binary(c.script));
        EXPECT_EQ(r.status, 1) << c.what << ": " << r.err;
        EXPECT_FALSE(r.err.empty()) << c.what;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
    }
    // The input is never written to.
    EXPECT_EQ(read_file(bam), bytes);
}

}  // namespace
