// End-to-end tests of `alnkit depth` and `alnkit bedcov` against a direct
// count over the reads of BAM files built at test time.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/bgzf_bytes.h"
#include "support/run.h"

namespace {

// Checks the depth and bedcov commands by building small BAM files from generated reads and
// comparing the printed text with counts made straight from those same reads. The fixture makes
// two read sets, writes them as SAM text, and has the program itself convert and index them, so
// view and index must work before anything else here can pass. The expected text comes from the
// in-memory reads and never from the BAM files. Ranges inside the helpers are 0-based and
// half-open, while printed positions and region strings are 1-based. Further tests pin exit
// statuses and messages for bad input and failed output.
const std::vector<std::pair<std::string, int>> kRefs = {{"chr1", 600}, {"chr2", 400}};

// One alignment as the tests model it. The sequence is not kept, since depth counts do not depend
// on which base is there; qual must hold as many characters as the CIGAR has query bases, because
// the direct count indexes it by query position.
struct Read {
    std::string name;
    int flag, tid, pos, mapq;  // pos 0-based
    std::string cigar;
    std::string qual;
};

struct Op {
    char op;
    int len;
};

// Digits accumulate in n until an operation letter closes the number and resets it: "10M2D15M"
// gives M 10, D 2, M 15. There is no validation, so callers must pass well-formed CIGARs.
std::vector<Op> ops_of(const std::string &cigar) {
    std::vector<Op> ops;
    int n = 0;
    for (char c : cigar) {
        if (c >= '0' && c <= '9') n = n * 10 + (c - '0');
        else ops.push_back({c, n}), n = 0;
    }
    return ops;
}

// Counts the operations that consume read bases, soft clips included and hard clips not: "5S20M3S"
// gives 28, "4H25M" gives 25. The result sizes SEQ and QUAL and also serves as the length that the
// minimum-length filter compares.
int query_len(const std::string &cigar) {
    int l = 0;
    for (const Op &o : ops_of(cigar))
        if (std::string("MIS=X").find(o.op) != std::string::npos) l += o.len;
    return l;
}

// The header claims coordinate order whatever the reads are, so a test that writes reads out of
// order gets a file whose header contradicts its records.
std::string header_text() {
    std::string h = "@HD\tVN:1.4\tSO:coordinate\n";
    for (const auto &[name, len] : kRefs) h += "@SQ\tSN:" + name + "\tLN:" + std::to_string(len) + "\n";
    return h;
}

// Writes the reads in the order given, without sorting. SAM positions are 1-based, hence pos + 1,
// and the sequence is all A at the length the CIGAR demands.
std::string sam_of(const std::vector<Read> &reads) {
    std::string s = header_text();
    for (const Read &r : reads) {
        const int l = query_len(r.cigar);
        s += r.name + "\t" + std::to_string(r.flag) + "\t" + kRefs[r.tid].first + "\t" + std::to_string(r.pos + 1) +
             "\t" + std::to_string(r.mapq) + "\t" + r.cigar + "\t*\t0\t0\t" + std::string(l, 'A') + "\t" + r.qual +
             "\n";
    }
    return s;
}

// Sorted random reads with every kind of operation the depth sees.
std::vector<Read> random_reads(unsigned seed, int n) {
    // A fixed seed makes the read set the same on every run, so a failure can be reproduced.
    std::mt19937 rng(seed);
    const std::vector<std::string> cigars = {"30M", "10M2D15M", "5S20M3S", "8M3I8M", "10M40N10M", "12M", "4H25M",
                                             "15M1D1I10M"};
    std::vector<Read> reads;
    for (int i = 0; i < n; ++i) {
        Read r;
        r.name = "r" + std::to_string(seed) + "_" + std::to_string(i);
        r.tid = static_cast<int>(rng() % 2);
        // The margin of 80 keeps reads inside the reference: the widest CIGAR, 10M40N10M, spans 60
        // positions, so on chr1 the last start of 519 ends before 579.
        r.pos = static_cast<int>(rng() % (kRefs[r.tid].second - 80));
        r.mapq = static_cast<int>(rng() % 61);
        const unsigned f = rng() % 20;
        // About one read in twenty each gets the duplicate, secondary or reverse-strand flag. The
        // first two must be left out of the counts, while reverse-strand reads must still count.
        r.flag = f == 0 ? 0x400 : f == 1 ? 0x100 : f == 2 ? 0x10 : 0;
        r.cigar = cigars[rng() % cigars.size()];
        // Qualities run from 10 to 39 after the offset of 33, so base-quality limits of 20 and 25
        // split the bases instead of keeping or dropping them all.
        for (int k = query_len(r.cigar); k > 0; --k) r.qual += static_cast<char>(33 + 10 + rng() % 30);
        reads.push_back(r);
    }
    // Coordinate order is needed both for indexing and because depth rejects unsorted input.
    std::stable_sort(reads.begin(), reads.end(),
                     [](const Read &a, const Read &b) { return a.tid != b.tid ? a.tid < b.tid : a.pos < b.pos; });
    return reads;
}

// Thresholds are inclusive, and the zero defaults let every value through, so an empty initializer
// means no filtering.
struct Filters {
    int base_q = 0, map_q = 0, min_len = 0;
};

// The two fields are separate because a column can be printed with depth 0, for example where a
// read has a deletion or its base fails the quality limit.
struct Column {
    bool any = false;  // some read has an entry here
    int depth = 0;
};

// Per reference and position: whether a usable read covers it and how many
// of them have a base there that passes the filters.
std::map<std::pair<int, int>, Column> direct_depth(const std::vector<Read> &reads, const Filters &f) {
    std::map<std::pair<int, int>, Column> cols;
    for (const Read &r : reads) {
        // The mask 0x704 covers unmapped, secondary, QC-failed and duplicate reads. Such a read
        // creates no column at all, unlike a low-quality base.
        if (r.flag & 0x704) continue;
        if (r.mapq < f.map_q || (f.min_len && query_len(r.cigar) < f.min_len)) continue;
        // x walks the reference and y the query. For 10M2D15M at position 100, M covers 100 to
        // 109, D marks 110 and 111 without adding depth, and the last M covers 112 to 126 using
        // qualities 10 to 24.
        int x = r.pos, y = 0;
        for (const Op &o : ops_of(r.cigar)) {
            if (o.op == 'M' || o.op == '=' || o.op == 'X') {
                for (int k = 0; k < o.len; ++k) {
                    Column &c = cols[{r.tid, x + k}];
                    c.any = true;
                    if (r.qual[y + k] - 33 >= f.base_q) ++c.depth;
                }
                x += o.len, y += o.len;
            } else if (o.op == 'D' || o.op == 'N') {
                // Deleted and skipped positions become columns but add nothing to the depth, so
                // 10M40N10M alone yields 40 columns of zero in its middle.
                for (int k = 0; k < o.len; ++k) cols[{r.tid, x + k}].any = true;
                x += o.len;
            } else if (o.op == 'I' || o.op == 'S') {
                // Inserted and soft-clipped bases advance the query alone. Without this step,
                // every later base would be tested against the wrong quality.
                y += o.len;
            }
        }
    }
    return cols;
}

class DepthTest : public ::testing::Test {
protected:
    void SetUp() override {
        reads_a_ = random_reads(1, 150);
        reads_b_ = random_reads(2, 150);
        a_ = bam("a", reads_a_);
        b_ = bam("b", reads_b_);
    }
    std::string bam(const std::string &name, const std::vector<Read> &reads) {
        const std::string sam = dir_.file(name + ".sam"), out = dir_.file(name + ".bam");
        write_file(sam, sam_of(reads));
        // EXPECT is used because ASSERT macros return without a value and cannot be used in a
        // function that returns a string.
        EXPECT_EQ(run_alnkit({"view", "-S", "-b", "-o", out, sam}).status, 0);
        EXPECT_EQ(run_alnkit({"index", out}).status, 0);
        return out;
    }
    // What depth prints for the two inputs, restricted to a 0-based
    // interval of one reference (or everything).
    std::string expected(const Filters &f, int tid = -1, int beg = 0, int end = 1 << 30) {
        const auto ca = direct_depth(reads_a_, f), cb = direct_depth(reads_b_, f);
        // Merges the two counts by position. A position covered in one input alone keeps a default
        // Column, and so a 0, for the other. The map's order by reference and then position is
        // also the expected line order.
        std::map<std::pair<int, int>, std::pair<Column, Column>> both;
        for (const auto &[k, c] : ca) both[k].first = c;
        for (const auto &[k, c] : cb) both[k].second = c;
        std::string out;
        for (const auto &[k, c] : both) {
            if (!c.first.any && !c.second.any) continue;
            // A negative tid switches the interval test off altogether, so beg and end matter just
            // when a reference is chosen.
            if (tid >= 0 && (k.first != tid || k.second < beg || k.second >= end)) continue;
            out += kRefs[k.first].first + "\t" + std::to_string(k.second + 1) + "\t" + std::to_string(c.first.depth) +
                   "\t" + std::to_string(c.second.depth) + "\n";
        }
        return out;
    }
    TempDir dir_;
    std::vector<Read> reads_a_, reads_b_;
    std::string a_, b_;
};

TEST_F(DepthTest, MatchesADirectCountWithEveryFilter) {
    struct Case {
        const char *name;
        std::vector<std::string> args;
        Filters f;
    };
    const std::vector<Case> cases = {
        {"plain", {}, {}},
        {"base_quality", {"-q", "25"}, {25, 0, 0}},
        {"mapping_quality", {"-Q", "30"}, {0, 30, 0}},
        {"query_length", {"-l", "26"}, {0, 0, 26}},
        {"all", {"-q", "20", "-Q", "10", "-l", "20"}, {20, 10, 20}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"depth"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {a_, b_});
        const RunResult r = run_alnkit(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, expected(c.f));
    }
}

TEST_F(DepthTest, RegionBedAndThreads) {
    RunResult r = run_alnkit({"depth", "-r", "chr1:100-200", a_, b_});
    ASSERT_EQ(r.status, 0) << r.err;
    // Region 100-200 is 1-based with both ends included, which is [99, 200) here. The BED interval
    // below is already 0-based and half-open, so its numbers pass through unchanged.
    EXPECT_EQ(r.out, expected({}, 0, 99, 200));

    const std::string bed = dir_.file("t.bed");
    write_file(bed, "chr2\t49\t120\n");
    r = run_alnkit({"depth", "-b", bed, a_, b_});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected({}, 1, 49, 120));

    // A list of inputs instead of names; threads inflating ahead.
    const std::string list = dir_.file("list.txt");
    // The blank line and the trailing spaces are deliberate input: the list must still resolve to
    // exactly these two files.
    write_file(list, a_ + "\n\n" + b_ + "  \n");
    r = run_alnkit({"depth", "-@", "3", "-f", list});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected({}));
}

// Several regions in one run: each read through the index, in the order
// given, exactly as one run per region would print them one after another.
TEST_F(DepthTest, SeveralRegionsInTheOrderGiven) {
    // The chr2 part comes first and chr1 appears twice, so output that was sorted by reference or
    // merged would not match. The open-ended chr1:300 runs to the reference end at 600.
    const std::string want = expected({}, 1, 9, 200) + expected({}, 0, 0, 50) + expected({}, 0, 299, 600);
    RunResult r = run_alnkit({"depth", "-r", "chr2:10-200", "-r", "chr1:1-50", "-r", "chr1:300", a_, b_});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, want);

    const std::string regions = dir_.file("regions.txt");
    write_file(regions, "# one job\nchr2:10-200\nchr1\t0\t50\n\nchr1:300-600\n");
    r = run_alnkit({"depth", "--region-file", regions, a_, b_});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, want);

    // An empty region file is no region at all, not the whole file.
    write_file(regions, "# nothing here\n");
    r = run_alnkit({"depth", "--region-file", regions, a_, b_});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");

    // A bad region anywhere in the list fails the run before any output.
    r = run_alnkit({"depth", "-r", "chr1:1-50", "-r", "chrX", a_});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("chrX"), std::string::npos) << r.err;
    r = run_alnkit({"depth", "--region-file", dir_.file("none.txt"), a_});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("none.txt"), std::string::npos) << r.err;
}

TEST_F(DepthTest, OutputFileIsWholeOrAbsent) {
    const std::string plain = dir_.file("d.tsv"), gz = dir_.file("d.tsv.gz");
    RunResult r = run_alnkit({"depth", "-o", plain, a_, b_});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(plain), expected({}));
    // No compression option is passed; the .gz ending of the name is what asks for compressed
    // output.
    r = run_alnkit({"depth", "-o", gz, "-r", "chr1:100-200", a_, b_});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(inflate_file(gz), expected({}, 0, 99, 200));

    // A run that fails half-way leaves neither the output nor a temporary,
    // and an older output of the same name stays as it was.
    const std::string whole = read_file(a_);
    const std::string cut = dir_.file("cut.bam");
    write_file(cut, whole.substr(0, whole.size() * 2 / 3));
    // A directory of its own, so the listing below can be compared whole and a leftover temporary
    // of whatever name would show up.
    TempDir out_dir;
    write_file(out_dir.file("old.tsv"), "old\n");
    for (const std::string name : {"new.tsv", "new.tsv.gz", "old.tsv"}) {
        r = run_alnkit({"depth", "-o", out_dir.file(name), cut});
        EXPECT_EQ(r.status, 1) << name;
    }
    std::vector<std::string> left;
    for (const auto &e : std::filesystem::directory_iterator(out_dir.path())) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"old.tsv"});
    EXPECT_EQ(read_file(out_dir.file("old.tsv")), "old\n");
    // Failed writes.
    r = run_alnkit({"depth", "-o", "/dev/full", a_, b_});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("[depth] failed to write the output.\n"), std::string::npos) << r.err;
    r = run_alnkit({"depth", "-o", dir_.file("no/such/dir.tsv"), a_});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("fail to open the output"), std::string::npos) << r.err;
}

TEST_F(DepthTest, Failures) {
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string message;
    };
    const std::string other_refs = dir_.file("other.bam");
    {
        // The names match and chr1 differs by one base in length (601 against 600), so comparing
        // names alone would miss it. The file is never indexed, which lets it serve the no_index
        // case too.
        write_file(dir_.file("other.sam"), "@SQ\tSN:chr1\tLN:601\n@SQ\tSN:chr2\tLN:400\n");
        ASSERT_EQ(run_alnkit({"view", "-S", "-b", "-o", other_refs, dir_.file("other.sam")}).status, 0);
    }
    const std::string truncated = dir_.file("cut.bam");
    {
        const std::string whole = read_file(a_);
        write_file(truncated, whole.substr(0, whole.size() * 2 / 3));
    }
    write_file(dir_.file("bad_list"), dir_.file("nothing.bam") + "\n");
    const std::vector<Case> cases = {
        {"no_inputs", {}, "Usage: alnkit depth [options] in1.bam [in2.bam [...]]\n"},
        {"missing_input", {dir_.file("none.bam")}, "none.bam"},
        {"bad_region", {"-r", "chrX:1-10", a_}, "chrX:1-10"},
        {"no_index", {"-r", "chr1", other_refs}, "index"},
        {"unreadable_bed", {"-b", dir_.file("none.bed"), a_}, "none.bed"},
        {"other_references", {a_, other_refs}, "do not have the same reference sequences"},
        {"broken_list", {"-f", dir_.file("bad_list")}, "appears broken, could not locate"},
        {"truncated", {truncated}, "truncated"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"depth"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult r = run_alnkit(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

TEST_F(DepthTest, UnsortedInputIsAnError) {
    // Read y starts at 10 after x at 50, on the same reference. Each has ten quality characters to
    // match 10M.
    std::vector<Read> reads = {{"x", 0, 0, 50, 60, "10M", "IIIIIIIIII"}, {"y", 0, 0, 10, 60, "10M", "IIIIIIIIII"}};
    const std::string sam = dir_.file("u.sam"), out = dir_.file("u.bam");
    write_file(sam, sam_of(reads));
    ASSERT_EQ(run_alnkit({"view", "-S", "-b", "-o", out, sam}).status, 0);
    const RunResult r = run_alnkit({"depth", out});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("not sorted"), std::string::npos) << r.err;
}

// The sum over [beg, end) of every entry (deletions and skips included) of
// the reads with at least this mapping quality.
int64_t direct_bedcov(const std::vector<Read> &reads, int tid, int beg, int end, int map_q) {
    int64_t sum = 0;
    for (const Read &r : reads) {
        if ((r.flag & 0x704) || r.mapq < map_q || r.tid != tid) continue;
        int x = r.pos;
        for (const Op &o : ops_of(r.cigar)) {
            // Insertions and clips occupy no reference position, so they are passed over without
            // moving x.
            if (std::string("MDN=X").find(o.op) == std::string::npos) continue;
            for (int k = 0; k < o.len; ++k)
                if (x + k >= beg && x + k < end) ++sum;
            x += o.len;
        }
    }
    return sum;
}

TEST_F(DepthTest, BedcovSumsEveryEntryPerLine) {
    const std::string bed = dir_.file("r.bed");
    // A start after the end holds no position (the issue's minimal case:
    // 50-100, 100-50, 0-300), before or beyond the reference's end.
    write_file(bed, "chr1\t100\t200\tname\textra\r\n"
                    "chr1 5 10\n"
                    "chr1\t200\t100\n"
                    "chr2\t500\t450\n"
                    "chr2\t0\t400\n"
                    "\n"
                    "chrX\t1\t5\n"
                    "chr2\t350\t100000\n");
    for (const int q : {0, 30}) {
        SCOPED_TRACE(q);
        const RunResult r = run_alnkit({"bedcov", "-Q", std::to_string(q), bed, a_, b_});
        ASSERT_EQ(r.status, 0) << r.err;
        // Builds the tail of an output line, one sum per input in command-line order, using the
        // mapping-quality limit of the current pass.
        auto sums = [&](int tid, int beg, int end) {
            return "\t" + std::to_string(direct_bedcov(reads_a_, tid, beg, end, q)) + "\t" +
                   std::to_string(direct_bedcov(reads_b_, tid, beg, end, q)) + "\n";
        };
        // Input columns are echoed, extra ones included, but the carriage return is gone. The last
        // line keeps its 100000 although the sum stops at the reference end, 400.
        EXPECT_EQ(r.out, "chr1\t100\t200\tname\textra" + sums(0, 100, 200) + "chr1\t200\t100\t0\t0\n" +
                             "chr2\t500\t450\t0\t0\n" + "chr2\t0\t400" + sums(1, 0, 400) + "chr2\t350\t100000" +
                             sums(1, 350, 400));
        // Rejected lines, the empty one included, are reported in input order and give no output
        // line, yet the status stays 0.
        EXPECT_EQ(r.err, "Errors in BED line 'chr1 5 10'\nErrors in BED line ''\nErrors in BED line 'chrX\t1\t5'\n");
    }
}

TEST_F(DepthTest, BedcovFailures) {
    const std::string bed = dir_.file("r.bed");
    write_file(bed, "chr1\t1\t10\n");
    RunResult r = run_alnkit({"bedcov", bed});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Usage: alnkit bedcov <in.bed> <in1.bam> [...]\n"), std::string::npos);
    const std::string no_index = dir_.file("noidx.bam");
    // Copying just the BAM bytes to a new name leaves the index behind. This failure has status 2,
    // apart from the 1 for bad usage or an unreadable BED file.
    write_file(no_index, read_file(a_));
    r = run_alnkit({"bedcov", bed, a_, no_index});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("ERROR: fail to open index BAM file '" + no_index + "'\n"), std::string::npos) << r.err;
    r = run_alnkit({"bedcov", dir_.file("none.bed"), a_});
    EXPECT_EQ(r.status, 1);
}

}  // namespace
