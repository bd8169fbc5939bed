/*
 * Checks the FASTA index through its whole life: building it from a file, reading and saving its
 * text, loading it beside its FASTA, and fetching bases by region or by coordinates. Expected
 * index lines are written out by hand, while fetched bases are compared with a model parsed from
 * the same text. Build and fetch cases run over plain, gzip and RAZF copies, which must behave
 * alike. Messages on stderr are part of what is tested, so calls are wrapped in a capture, and
 * each capture has to be closed before the next one starts.
 */
#include "index/faidx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "index/fasta_fixture.h"
#include "support/run.h"

namespace {

using namespace fasta_fixture;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// The flag separates a missing sequence from an empty one: region "empty" is found with no bases,
// "chrX" is not found.
struct Fetched {
    bool found;
    std::string bases;
};

Fetched fetch(const faidx_t *fai, const std::string &region) {
    // Starts at -1 so that a call which leaves the length unset is noticed; a null result must set
    // it to 0.
    int len = -1;
    char *s = fai_fetch(fai, region.c_str(), &len);
    if (s == nullptr) {
        EXPECT_EQ(len, 0);
        return {false, ""};
    }
    std::string out(s);
    EXPECT_EQ(len, static_cast<int>(out.size()));
    // The returned string is heap memory that belongs to the caller, hence the copy into out
    // before it is freed.
    std::free(s);
    return {true, out};
}

// Each message occurs in `err`, one after the other (lower layers may add
// their own lines between them).
bool in_order(const std::string &err, const std::vector<std::string> &msgs) {
    size_t at = 0;
    for (const auto &m : msgs) {
        at = err.find(m, at);
        if (at == std::string::npos) {
            ADD_FAILURE() << "missing " << m << " in " << err;
            return false;
        }
        // The search goes on behind the match, so a message listed twice must also occur twice.
        at += m.size();
    }
    return true;
}

// Builds the index of `text` and returns the .fai text, or nullopt when the
// build failed; `err` receives what was printed.
std::optional<std::string> build(const TempDir &dir, const std::string &text, std::string *err) {
    const std::string fa = dir.file("ref.fa");
    // Removes an index left by an earlier build, so that one found after a failure could only come
    // from this call. It is no error if there is none.
    std::filesystem::remove(fa + ".fai");
    write_file(fa, text);
    CaptureStderr();
    const int ret = fai_build(fa.c_str());
    *err = GetCapturedStderr();
    if (ret != 0) {
        // A failed build must not leave a partial index behind, because a later fai_load would use
        // it instead of building a new one.
        EXPECT_FALSE(std::filesystem::exists(fa + ".fai"));
        return std::nullopt;
    }
    return read_file(fa + ".fai");
}

// ---- building --------------------------------------------------------------

struct BuildCase {
    // Becomes part of the test name, so it must be unique and may hold only letters, digits and
    // underscores.
    const char *what;
    std::string fasta;
    std::string fai;    // expected index text, when the build succeeds
    // Decides which outcome is expected: empty means success, even when fai is empty too, as for
    // the empty file.
    std::string error;  // expected message, when it fails
};

std::vector<BuildCase> build_cases() {
    const std::string b130 = random_bases(130, 1), b25 = random_bases(25, 2);
    // The columns are name, number of bases, offset of the first base, bases per line and bytes
    // per line with the line end. For the two-sequence case, ">a desc" and its newline take 8
    // bytes, so a starts at 8. Its 130 bases and 3 newlines end at 141, and 3 bytes of header put
    // b at 144. CRLF adds one byte to the header and to each full line, giving 7 and 62. An empty
    // first sequence has no line to measure and gets -1 for both widths.
    return {
        {"sixty_base_lines_and_a_short_last_line", record("chr1", b130, 60), "chr1\t130\t6\t60\t61\n", ""},
        {"crlf_line_ends", record("chr1", b130, 60, "\r\n"), "chr1\t130\t7\t60\t62\n", ""},
        {"each_sequence_has_its_own_layout", record("a desc", b130, 60) + record("b", b25, 7),
         "a\t130\t8\t60\t61\n"
         "b\t25\t144\t7\t8\n",
         ""},
        {"final_line_without_newline", ">a\nACGT\nAC", "a\t6\t3\t4\t5\n", ""},
        {"blank_lines_after_header_move_the_offset", ">a\n\n\nACGT\nAC\n", "a\t6\t5\t4\t5\n", ""},
        {"blank_lines_before_first_header", "\n\n>a\nAC\n", "a\t2\t5\t2\t3\n", ""},
        {"blank_line_after_short_last_line", ">a\nACGT\nAC\n\n>b\nG\n", "a\t6\t3\t4\t5\nb\t1\t15\t1\t2\n", ""},
        {"empty_first_sequence", ">e\n>b\nACG\n", "e\t0\t3\t-1\t-1\nb\t3\t6\t3\t4\n", ""},
        {"empty_sequence_takes_previous_layout", ">a\nACGT\n>e\n>b\nAC\n",
         "a\t4\t3\t4\t5\ne\t0\t11\t4\t5\nb\t2\t14\t2\t3\n", ""},
        {"empty_last_sequence", ">a\nAC\n>e\n", "a\t2\t3\t2\t3\ne\t0\t9\t2\t3\n", ""},
        {"duplicate_name_lists_later_values_twice", ">a\nACGT\n>a\nGG\n", "a\t2\t11\t2\t3\na\t2\t11\t2\t3\n", ""},
        {"empty_file", "", "", ""},
        {"shorter_line_then_bases", ">a\nACGT\nAC\nACGT\n", "",
         "[fai_build_core] different line length in sequence 'a'.\n"},
        {"blank_line_inside_sequence", ">a\nACGT\n\nACGT\nACGT\n", "",
         "[fai_build_core] different line length in sequence 'a'.\n"},
        {"blank_line_after_break_then_bases", ">a\nACGT\nAC\n \nACGT\n", "",
         "[fai_build_core] inlined empty line is not allowed in sequence 'a'.\n"},
        {"two_empty_lines_after_break", ">a\nACGT\nAC\n \n\n", "",
         "[fai_build_core] inlined empty line is not allowed in sequence 'a'.\n"},
        {"header_ends_the_file", ">a\nACGT\n>b", "", "[fai_build_core] the last entry has no sequence\n"},
        {"sequence_before_first_header", "ACGT\n>a\nAC\n", "",
         "[fai_build_core] sequence text before the first header line is not allowed.\n"},
    };
}

// Lets GoogleTest print the case by its label rather than as raw bytes.
void PrintTo(const BuildCase &c, std::ostream *os) { *os << c.what; }

class FaiBuildTest : public ::testing::TestWithParam<BuildCase> {
protected:
    TempDir dir;
};

TEST_P(FaiBuildTest, IndexTextOrError) {
    const BuildCase &c = GetParam();
    std::string err;
    const auto fai = build(dir, c.fasta, &err);
    if (c.error.empty()) {
        ASSERT_TRUE(fai.has_value()) << err;
        EXPECT_EQ(*fai, c.fai);
        // A successful build must also be silent.
        EXPECT_EQ(err, "");
    } else {
        EXPECT_FALSE(fai.has_value());
        EXPECT_EQ(err, c.error);
    }
}

// Offsets are positions in the uncompressed data, and layout errors are
// found alike, whatever the file kind.
TEST_P(FaiBuildTest, CompressedCopiesGiveTheSameResult) {
    const BuildCase &c = GetParam();
    for (bool razf : {false, true}) {
        SCOPED_TRACE(razf ? "razf" : "gzip");
        const std::string fa = dir.file(razf ? "ref.fa.rz" : "ref.fa.gz");
        // The index name is the compressed file's name plus .fai, so the two kinds do not share an
        // index.
        ASSERT_TRUE(razf ? write_razf_file(fa, c.fasta) : write_gzip_file(fa, c.fasta));
        CaptureStderr();
        const int ret = fai_build(fa.c_str());
        // Compared for success as well, where the expected message is empty.
        EXPECT_EQ(GetCapturedStderr(), c.error);
        ASSERT_EQ(ret, c.error.empty() ? 0 : -1);
        if (ret == 0) {
            EXPECT_EQ(read_file(fa + ".fai"), c.fai);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FaiBuildTest, ::testing::ValuesIn(build_cases()),
                         [](const auto &info) { return std::string(info.param.what); });

TEST(FaiBuild, MissingFastaAndUnwritableIndexAreReported) {
    TempDir dir;
    const std::string absent = dir.file("absent.fa");
    CaptureStderr();
    EXPECT_EQ(fai_build(absent.c_str()), -1);
    // Searched for rather than compared whole, since lower layers may print lines of their own.
    EXPECT_NE(GetCapturedStderr().find("[fai_build] fail to open the FASTA file " + absent + "\n"), std::string::npos);

    const std::string fa = dir.file("ref.fa");
    write_file(fa, ">a\nAC\n");
    std::filesystem::create_directory(fa + ".fai");  // cannot be opened for writing
    CaptureStderr();
    EXPECT_EQ(fai_build(fa.c_str()), -1);
    // The FASTA itself is readable and well formed here, so the failure can come only from writing
    // the index.
    EXPECT_EQ(GetCapturedStderr(), "[fai_build] fail to write FASTA index " + fa + ".fai\n");
}

// ---- reading .fai text -----------------------------------------------------

TEST(FaiRead, LengthsAndOffsetsBeyond32BitsRoundTrip) {
    TempDir dir;
    // Both numbers of the first line exceed 4294967295, the largest value that fits in 32 bits.
    const std::string text = "big\t5000000000\t6000000000\t60\t61\nsmall\t3\t7\t3\t4\n";
    write_file(dir.file("x.fai"), text);
    FILE *fp = std::fopen(dir.file("x.fai").c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    faidx_ptr fai(fai_read(fp));
    // The stream stays the caller's to close, and the index is used after that, so it must not
    // depend on the stream.
    std::fclose(fp);
    ASSERT_NE(fai, nullptr);
    EXPECT_EQ(faidx_fetch_nseq(fai.get()), 2);
    const khiter_t k = kh_get(fai->hash, "big");
    ASSERT_NE(k, kh_end(fai->hash));
    // The stored fields are checked directly, because a value cut short both on reading and on
    // saving might go unnoticed in the count of sequences.
    EXPECT_EQ(kh_val(fai->hash, k).len, 5000000000LL);
    EXPECT_EQ(kh_val(fai->hash, k).offset, 6000000000ULL);
    fp = std::fopen(dir.file("y.fai").c_str(), "wb");
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(fai_save(fai.get(), fp), 0);
    std::fclose(fp);
    // Equal text also means that the sequences are saved in the order they were read, not in hash
    // order.
    EXPECT_EQ(read_file(dir.file("y.fai")), text);
}

TEST(FaiRead, MalformedLinesAreRejected) {
    struct Case {
        const char *line;
    };
    const Case cases[] = {
        {"a\t4\t3\t4\n"},                // a field missing
        {"a\tx\t3\t4\t5\n"},             // not a number
        {"a\t-1\t3\t4\t5\n"},            // negative length
        {"a\t4\t-3\t4\t5\n"},            // negative offset
        {"a\t4\t3\t4\t5\tjunk\n"},       // trailing text
        {"a\t4\t3\t4\t99999999999\n"},   // bytes per line beyond 32 bits
        {"a\t99999999999999999999\t3\t4\t5\n"},  // beyond 64 bits
        {"\n"},
        {"a4\n"},
    };
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        // The valid first line shows that lines are counted from 1 and that entries already read
        // are dropped: the result is null, not an index holding just "ok".
        write_file(dir.file("x.fai"), std::string("ok\t1\t3\t1\t2\n") + c.line);
        FILE *fp = std::fopen(dir.file("x.fai").c_str(), "rb");
        ASSERT_NE(fp, nullptr);
        CaptureStderr();
        faidx_ptr fai(fai_read(fp));
        const std::string err = GetCapturedStderr();
        std::fclose(fp);
        EXPECT_EQ(fai, nullptr);
        EXPECT_EQ(err, "[fai_read] malformed line 2 in the FASTA index.\n");
    }
}

// ---- loading -------------------------------------------------------------------

TEST(FaiLoad, BuildsAMissingIndexAndUsesAnExistingOne) {
    TempDir dir;
    const std::string fa = dir.file("ref.fa");
    write_file(fa, ">a\nACGT\n>b\nGG\n");
    CaptureStderr();
    // No index exists yet, so this call builds one, writes it beside the FASTA and then loads it.
    faidx_ptr fai(fai_load(fa.c_str()));
    EXPECT_EQ(GetCapturedStderr(), "[fai_load] build FASTA index.\n");
    ASSERT_NE(fai, nullptr);
    EXPECT_EQ(faidx_fetch_nseq(fai.get()), 2);
    EXPECT_EQ(read_file(fa + ".fai"), "a\t4\t3\t4\t5\nb\t2\t11\t2\t3\n");

    // This index leaves out a, so a count of 1 afterwards proves that it was read and not rebuilt.
    write_file(fa + ".fai", "b\t2\t11\t2\t3\n");  // an existing index is trusted as it is
    CaptureStderr();
    fai.reset(fai_load(fa.c_str()));
    EXPECT_EQ(GetCapturedStderr(), "");
    ASSERT_NE(fai, nullptr);
    EXPECT_EQ(faidx_fetch_nseq(fai.get()), 1);
    // The stored offset 11 skips 8 bytes for sequence a and 3 for the header of b.
    EXPECT_EQ(fetch(fai.get(), "b").bases, "GG");
}

TEST(FaiLoad, FailuresAreReported) {
    TempDir dir;
    const std::string absent = dir.file("absent.fa");
    CaptureStderr();
    EXPECT_EQ(fai_load(absent.c_str()), nullptr);
    // Loading tries to build the absent index first, so the messages follow the failure outwards
    // from the build to the load.
    EXPECT_TRUE(in_order(GetCapturedStderr(), {"[fai_load] build FASTA index.\n",
                                               "[fai_build] fail to open the FASTA file " + absent + "\n",
                                               "[fai_load] fail to open FASTA index.\n"}));

    const std::string fa = dir.file("ref.fa");
    write_file(fa, ">a\nAC\n");
    // Two of the five columns are missing. An index that exists but cannot be parsed is an error
    // and does not lead to a rebuild, as the single message shows.
    write_file(fa + ".fai", "a\t2\t3\n");
    CaptureStderr();
    EXPECT_EQ(fai_load(fa.c_str()), nullptr);
    EXPECT_EQ(GetCapturedStderr(), "[fai_read] malformed line 1 in the FASTA index.\n");

    // With a valid index and no FASTA, loading gets past the index and fails only at opening the
    // sequence file.
    std::filesystem::remove(fa);
    write_file(fa + ".fai", "a\t2\t3\t2\t3\n");
    CaptureStderr();
    EXPECT_EQ(fai_load(fa.c_str()), nullptr);
    EXPECT_NE(GetCapturedStderr().find("[fai_load] fail to open FASTA file.\n"), std::string::npos);
}

TEST(FaiLoad, UnreachableRemoteIndexIsReported) {
    CaptureStderr();
    EXPECT_EQ(fai_load("http://127.0.0.1:1/ref.fa"), nullptr);
    // The message names the index, not the FASTA, so for a remote file the index is what is asked
    // for first. No build is expected here.
    EXPECT_NE(GetCapturedStderr().find("[fai_load] failed to open remote FASTA index http://127.0.0.1:1/ref.fa.fai\n"),
              std::string::npos);
}

// ---- fetching ----------------------------------------------------------------

// Sequences with different layouts, names with ':' and an empty sequence;
// "big" spans several RAZF blocks.
std::string fetch_fasta() {
    // Line widths differ between the sequences and chr3 uses CRLF, so applying the layout of one
    // entry to another gives wrong bases. Different seeds keep the contents apart as well.
    return record("chr1 first", random_bases(2500, 3), 60) + record("chr2", random_bases(25, 4), 7) +
           record("chr3", random_bases(40, 5), 10, "\r\n") + record("chrUn:123", random_bases(20, 6), 8) +
           record("weird:x", random_bases(9, 7), 4) + ">empty\n" + record("big", random_bases(200000, 8), 70);
}

struct FetchCase {
    const char *region;
    const char *name;  // null: not found
    int64_t beg, end;  // expected 0-based half-open interval
};

// Regions are 1-based with both ends included, so "3-9" becomes 2 to 9 here. Commas and spaces are
// ignored. A missing start means the first base and a missing dash means up to the end, but "100-"
// has an empty end that reads as 0 and yields nothing. Values past the end are clamped:
// "3000-3100" gives the empty interval at 2500. A name that contains a colon is matched whole
// before its last colon is taken as a separator, so "chrUn:123" is a sequence and not a position.
const FetchCase kFetchCases[] = {
    {"chr1", "chr1", 0, 2500},
    {"chr1:1,000-2,000", "chr1", 999, 2000},
    {"chr1:1000", "chr1", 999, 2500},
    {"chr1:-200", "chr1", 0, 200},
    {"chr1:0-10", "chr1", 0, 10},
    {"chr1:1-1", "chr1", 0, 1},
    {"chr1:", "chr1", 0, 2500},
    {" chr1 : 5 - 8 ", "chr1", 4, 8},
    {"chr1:2400-9999", "chr1", 2399, 2500},
    {"chr1:2500", "chr1", 2499, 2500},
    {"chr1:3000-3100", "chr1", 2500, 2500},
    {"chr1:99999999999999999999", "chr1", 2500, 2500},
    {"chr1:200-100", "chr1", 100, 100},
    {"chr1:100-", "chr1", 0, 0},
    {"chr2:3-9", "chr2", 2, 9},
    {"chr2:7-8", "chr2", 6, 8},
    {"chr3:5-15", "chr3", 4, 15},
    {"chr3:31", "chr3", 30, 40},
    {"chrUn:123", "chrUn:123", 0, 20},
    {"chrUn:123:5-10", "chrUn:123", 4, 10},
    {"weird:x", "weird:x", 0, 9},
    {"empty", "empty", 0, 0},
    {"empty:1-10", "empty", 0, 0},
    {"big:32760-32780", "big", 32759, 32780},
    {"big:1-10", "big", 0, 10},
    {"big:150000-150100", "big", 149999, 150100},
    {"big:199990", "big", 199989, 200000},
    {"big:65530-65540", "big", 65529, 65540},
    {"chrX", nullptr, 0, 0},
    {"chrX:1-10", nullptr, 0, 0},
    {"chr1:1-2-3", nullptr, 0, 0},
    {"chr1 first", nullptr, 0, 0},
};

struct FileKind {
    const char *name;
    // Returns false when the file could not be written.
    bool (*write)(const std::string &, const std::string &);
};

void PrintTo(const FileKind &k, std::ostream *os) { *os << k.name; }

// Adapts write_file to the signature that FileKind needs.
bool write_plain(const std::string &p, const std::string &d) {
    write_file(p, d);
    return true;
}

const FileKind kFileKinds[] = {{"plain", write_plain}, {"gzip", write_gzip_file}, {"razf", write_razf_file}};

class FaiFetchTest : public ::testing::TestWithParam<FileKind> {
protected:
    void SetUp() override {
        // The endings are "plain", "gzip" and "razf", not the usual .gz or .rz, so the file name
        // gives no customary hint of the compression.
        fa = dir.file(std::string("ref.") + GetParam().name);
        ASSERT_TRUE(GetParam().write(fa, text));
        // The index is built on each first load, and the message about that is captured and
        // dropped to keep the test output quiet.
        CaptureStderr();
        fai.reset(fai_load(fa.c_str()));
        GetCapturedStderr();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use fai
        // without checking it.
        ASSERT_NE(fai, nullptr);
    }

    void check(const FetchCase &c) {
        SCOPED_TRACE(c.region);
        CaptureStderr();
        const Fetched got = fetch(fai.get(), c.region);
        const std::string err = GetCapturedStderr();
        // Leaves before the check for silence, because an unknown name without a colon prints a
        // warning.
        if (c.name == nullptr) {
            EXPECT_FALSE(got.found);
            return;
        }
        EXPECT_EQ(err, "");
        ASSERT_TRUE(got.found);
        // A start equal to the sequence length is valid for substr and gives an empty string,
        // which the cases behind the end rely on.
        EXPECT_EQ(got.bases, model.at(c.name).substr(c.beg, c.end - c.beg));
    }

    // Members are destroyed in reverse order, so fai is released before the directory that holds
    // its files.
    TempDir dir;
    std::string text = fetch_fasta();
    // Parsed from text, which must therefore be declared before it.
    std::map<std::string, std::string> model = parse(text);
    std::string fa;
    faidx_ptr fai;
};

TEST_P(FaiFetchTest, RegionsInTableOrder) {
    // One loaded index serves all the regions, so each fetch has to find its own position whatever
    // the previous one left behind.
    for (const FetchCase &c : kFetchCases) check(c);
}

TEST_P(FaiFetchTest, RegionsInReverseAndShuffledOrder) {
    std::vector<FetchCase> cases(std::begin(kFetchCases), std::end(kFetchCases));
    // Going backwards makes the reader return to earlier data, which in a compressed file is
    // harder than reading on.
    std::reverse(cases.begin(), cases.end());
    for (const FetchCase &c : cases) check(c);
    std::mt19937 rng(5);
    for (int round = 0; round < 3; ++round) {
        std::shuffle(cases.begin(), cases.end(), rng);
        for (const FetchCase &c : cases) check(c);
    }
}

TEST_P(FaiFetchTest, UnknownNameWarnsOnlyWithoutColon) {
    CaptureStderr();
    EXPECT_FALSE(fetch(fai.get(), "chrX").found);
    EXPECT_EQ(GetCapturedStderr(),
              "[fai_fetch] Warning - Reference chrX not found in FASTA file, returning empty sequence\n");
    CaptureStderr();
    EXPECT_FALSE(fetch(fai.get(), "chrX:1-5").found);
    EXPECT_EQ(GetCapturedStderr(), "");
}

TEST_P(FaiFetchTest, FetchByCoordinatesClampsIntoTheSequence) {
    struct Case {
        const char *name;
        int beg, end;
        int64_t want_beg, want_end;  // half-open
    };
    // Both ends are 0-based and included, so 10 to 19 gives the half-open 10 to 20. When the start
    // lies after the end it is lowered to it: 19 to 10 gives the one base at 10. Unlike a region
    // string, a start beyond the sequence yields its last base, 2499 for chr1, and not an empty
    // result. The largest int as the end must be clamped without overflowing. In chr3, bases 9 and
    // 10 lie on either side of a CRLF.
    const Case cases[] = {
        {"chr1", 10, 19, 10, 20},     {"chr1", 19, 10, 10, 11},    {"chr1", -5, 3, 0, 4},
        {"chr1", 0, 0x7fffffff, 0, 2500}, {"chr1", 5000, 6000, 2499, 2500}, {"chr3", 9, 10, 9, 11},
        {"big", 32767, 32768, 32767, 32769}, {"empty", 0, 10, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.beg) + " " + std::to_string(c.end));
        int len = -1;
        char *s = faidx_fetch_seq(fai.get(), c.name, c.beg, c.end, &len);
        // An empty sequence must still give an empty string here, because null stands for an
        // unknown name.
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(std::string(s), model.at(c.name).substr(c.want_beg, c.want_end - c.want_beg));
        EXPECT_EQ(len, static_cast<int>(c.want_end - c.want_beg));
        std::free(s);
    }
    int len = -1;
    EXPECT_EQ(faidx_fetch_seq(fai.get(), "chrX", 0, 10, &len), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FaiFetchTest, ::testing::ValuesIn(kFileKinds),
                         [](const auto &info) { return std::string(info.param.name); });

// The index promises more than the file holds: never a silent short result.
TEST(FaiFetch, TruncatedFastaIsAnError) {
    TempDir dir;
    const std::string fa = dir.file("ref.fa");
    const std::string text = record("a", random_bases(300, 9), 60);
    write_file(fa, text);
    ASSERT_EQ(fai_build(fa.c_str()), 0);
    // The index still describes 300 bases. Base 100 sits at offset 3 + 61 + 39 = 103, inside the
    // remaining 200 bytes, but base 250 would be at 3 + 4 * 61 + 9 = 256, so the read starts well
    // and then runs out.
    write_file(fa, text.substr(0, 200));
    faidx_ptr fai(fai_load(fa.c_str()));
    ASSERT_NE(fai, nullptr);
    CaptureStderr();
    EXPECT_FALSE(fetch(fai.get(), "a:100-250").found);
    EXPECT_EQ(GetCapturedStderr(), "[fai_fetch] fail to read sequence 'a' from the FASTA file.\n");
    // The failed read must not spoil the handle: bases before the cut can still be fetched.
    EXPECT_EQ(fetch(fai.get(), "a:1-10").bases, parse(text).at("a").substr(0, 10));
}

// An entry without bases per line cannot locate a base; it must not be
// divided by.
TEST(FaiFetch, EntryWithoutLineLayoutIsAnError) {
    TempDir dir;
    const std::string fa = dir.file("ref.fa");
    write_file(fa, ">a\nACGT\n");
    // Entry a has 0 bases per line, and b has the -1 that a build writes for an empty first
    // sequence, here with a length that claims bases.
    write_file(fa + ".fai", "a\t4\t3\t0\t5\nb\t4\t3\t-1\t-1\n");
    faidx_ptr fai(fai_load(fa.c_str()));
    ASSERT_NE(fai, nullptr);
    for (const char *region : {"a", "b:2-3"}) {
        SCOPED_TRACE(region);
        CaptureStderr();
        EXPECT_FALSE(fetch(fai.get(), region).found);
        EXPECT_NE(GetCapturedStderr().find("fail to read sequence"), std::string::npos);
    }
}

// Numbers in a damaged index can place a base past any file offset; the
// position must not wrap round to one that exists (2^62 x 4 is 2^64, i.e.
// offset 3 of this file once wrapped).
TEST(FaiFetch, PositionBeyondAnyFileOffsetIsAnError) {
    TempDir dir;
    const std::string fa = dir.file("ref.fa");
    write_file(fa, ">a\nACGT\n");
    // Each entry overflows at a different step: a when the line number is multiplied by the bytes
    // per line, b likewise but with a far larger product, and c only in the final addition. For
    // base 50 of c, 12 full lines of 5 bytes and 1 more base add 61 to an offset that is already
    // the largest signed 64-bit value.
    write_file(fa + ".fai",
               "a\t4611686018427387910\t3\t1\t4\n"
               "b\t9223372036854775000\t3\t1\t2147483647\n"
               "c\t100\t9223372036854775807\t4\t5\n");
    faidx_ptr fai(fai_load(fa.c_str()));
    ASSERT_NE(fai, nullptr);
    // The regions lie within the claimed lengths, so clamping does not hide the overflow, and each
    // spans just two bases, so the size of the result cannot be the cause of the failure.
    for (const char *region : {"a:4611686018427387905-4611686018427387906", "b:9223372036854770000-9223372036854770001",
                               "c:50-51"}) {
        SCOPED_TRACE(region);
        CaptureStderr();
        EXPECT_FALSE(fetch(fai.get(), region).found);
        EXPECT_NE(GetCapturedStderr().find("fail to read sequence"), std::string::npos);
    }
}

}  // namespace
