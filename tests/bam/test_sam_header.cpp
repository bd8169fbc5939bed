// Header text dictionary: parsing "@" lines, and the tables, lists, rows and
// walks built over the result.
#include "bam/sam_header.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

// Feeds short header texts to the parser and checks the linked list of lines it returns, then runs
// the lookups that read such a list: a key-to-value table, arrays of one tag's values, rows of
// several tags, and a walk resumed from line to line. Parse cases are rows in an array; the list
// is flattened to one string and stderr is compared exactly. The lookup tests mostly share one
// text whose lines lack different tags. Dictionaries and tables sit in owning pointers, while
// arrays and rows are released with free.
struct DictDeleter {
    void operator()(HeaderDict *d) const { sam_header_free(d); }
};
using DictPtr = std::unique_ptr<HeaderDict, DictDeleter>;

// unique_ptr does not call its deleter on a null pointer, so the null case of sam_tbl_destroy
// needs its own direct call in a test below.
struct TblDeleter {
    void operator()(kh_str_t *t) const { sam_tbl_destroy(t); }
};
using TblPtr = std::unique_ptr<kh_str_t, TblDeleter>;

// "TY{K1=v1;K2=v2}" per line, lines joined by " ", so a whole dictionary
// compares as one string.
std::string render(const HeaderDict *dict) {
    // A null dictionary skips the loop and renders as an empty string, which differs from a line
    // without tags, rendered as "HD{}".
    std::string out;
    for (const list_t *l = dict; l; l = l->next) {
        const auto *line = static_cast<const HeaderLine *>(l->data);
        if (!out.empty()) out += ' ';
        // The explicit length of 2 means no terminator after the type is relied on; the tag key
        // below is copied the same way.
        out.append(line->type, 2);
        out += '{';
        for (const list_t *t = line->tags; t; t = t->next) {
            const auto *tag = static_cast<const HeaderTag *>(t->data);
            // Comparing with the first node, not testing out for emptiness, because out already
            // holds the type and any earlier lines.
            if (t != line->tags) out += ';';
            // Free-text lines carry one tag whose key is two spaces, so "@CO\tend" renders as "CO{
            // =end}".
            out.append(tag->key, 2);
            out += '=';
            out += tag->value;
        }
        out += '}';
    }
    return out;
}

struct ParseCase {
    const char *name;
    const char *text;
    const char *dict;    // rendered; nullptr when the parse must fail
    // Checked for successful parses too, where an empty string means that nothing may be printed.
    const char *stderr_text;  // exact diagnostics
};

// Test names and failure messages show the case by its name, not its bytes.
void PrintTo(const ParseCase &c, std::ostream *os) { *os << c.name; }

// In the "multiple tabs" messages the number in parentheses is the count of tabs found where one
// is required: 0 for "@HD" alone, 2 for "@HD\t\tVN:1". One bad line fails the whole text, even
// after good lines, whereas a duplicate tag only warns and both values stay.
const ParseCase kParseCases[] = {
    {"typed_fields", "@HD\tVN:1.0\tSO:coordinate\n", "HD{VN=1.0;SO=coordinate}", ""},
    {"free_text_keeps_inner_tab", "@CO\tsome\tfree text\n", "CO{  =some\tfree text}", ""},
    {"unknown_type_is_free_text", "@XY\tab:c\td\n", "XY{  =ab:c\td}", ""},
    {"several_lines_in_order", "@HD\tVN:1\n@SQ\tSN:c1\tLN:10\n@SQ\tSN:c2\tLN:20\n",
     "HD{VN=1} SQ{SN=c1;LN=10} SQ{SN=c2;LN=20}", ""},
    {"crlf_like_lf", "@HD\tVN:1.0\r\n@SQ\tSN:c\tLN:5\r\n", "HD{VN=1.0} SQ{SN=c;LN=5}", ""},
    {"no_final_newline", "@HD\tVN:1\n@CO\tend", "HD{VN=1} CO{  =end}", ""},
    {"trailing_tabs_accepted", "@HD\tVN:1\t\t\n", "HD{VN=1}", ""},
    {"type_and_tab_only", "@HD\t\n@CO\t\n", "HD{} CO{}", ""},
    {"third_char_not_checked", "@SQ\tSN=x\tLN:3\n", "SQ{SN=x;LN=3}", ""},
    {"empty_value", "@RG\tID:\n", "RG{ID=}", ""},
    {"duplicate_tag_kept_with_warning", "@RG\tID:a\tID:b\n", "RG{ID=a;ID=b}",
     "The tag 'ID' present (at least) twice on line [@RG\tID:a\tID:b]\n"},
    {"no_tab_after_type", "@HD\n", nullptr, "[sam_header_line_parse] multiple tabs on line [@HD] (0)\n"},
    {"two_tabs_after_type", "@HD\t\tVN:1\n", nullptr, "[sam_header_line_parse] multiple tabs on line [@HD\t\tVN:1] (2)\n"},
    {"two_tabs_between_fields", "@HD\tVN:1\n@SQ\tSN:a\t\tLN:1\n", nullptr,
     "[sam_header_line_parse] multiple tabs on line [@SQ\tSN:a\t\tLN:1] (2)\n"},
    {"missing_at", "@HD\tVN:1\nSQ\tSN:a\n", nullptr, "[sam_header_line_parse] expected '@', got [SQ\tSN:a]\n"},
    {"blank_line_inside", "@HD\tVN:1\n\n@CO\tx\n", nullptr, "[sam_header_line_parse] expected '@', got []\n"},
    {"lone_cr_leaves_empty_line", "@HD\tVN:1\r@CO\tx\n", nullptr, "[sam_header_line_parse] expected '@', got []\n"},
    {"three_letter_type", "@HDX\tVN:1\n", nullptr,
     "[sam_header_line_parse] expected '@XY', got [@HDX\tVN:1]\nHint: The header tags must be tab-separated.\n"},
    {"space_separated", "@HD VN:1\n", nullptr,
     "[sam_header_line_parse] expected '@XY', got [@HD VN:1]\nHint: The header tags must be tab-separated.\n"},
    {"field_too_short", "@SQ\tSN:a\tLN\n", nullptr,
     "[sam_header_line_parse] tag without value on line [@SQ\tSN:a\tLN]\n"},
    {"empty_text", "", nullptr, ""},
};

// Adds no state; it only ties the parameter type to the test so that GetParam returns a ParseCase.
class ParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, BuildsLinesOrFails) {
    const ParseCase &c = GetParam();
    testing::internal::CaptureStderr();
    DictPtr dict(sam_header_parse2(c.text));
    // The capture ends before any assertion, since a failing ASSERT returns from the test and
    // would otherwise leave stderr captured.
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.dict) {
        ASSERT_NE(dict, nullptr);
        EXPECT_EQ(render(dict.get()), c.dict);
    } else {
        EXPECT_EQ(dict, nullptr);
    }
    EXPECT_EQ(err, c.stderr_text);
}

// The lambda turns the case name into the test name suffix, so names must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(SamHeader, ParseTest, testing::ValuesIn(kParseCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(SamHeader, NullTextGivesNullDictionary) {
    EXPECT_EQ(sam_header_parse2(nullptr), nullptr);
    // Passes simply by returning; there is no result to check.
    sam_header_free(nullptr);
}

TEST(SamHeader, LastNodeTracksAppends) {
    DictPtr dict(sam_header_parse2("@HD\tVN:1\n@CO\ta\n@CO\tb\n"));
    ASSERT_NE(dict, nullptr);
    // Finds the final node by following next, independently of the last field it is compared with.
    // Only the head node's last is checked.
    const list_t *l = dict.get();
    while (l->next) l = l->next;
    EXPECT_EQ(dict->last, l);
}

// The gaps drive the expected results: g2 has no LB, g3 has no SM, the second @SQ has no SN, and
// only chr3 has M5. An @RG line sits between the @SQ lines, so lookups must filter by type rather
// than stop at the first other line.
const char kRgText[] =
    "@HD\tVN:1.0\n"
    "@RG\tID:g1\tLB:libA\tSM:s1\n"
    "@RG\tID:g2\tSM:s2\n"
    "@SQ\tSN:chr1\tLN:100\n"
    "@RG\tID:g3\tLB:libC\n"
    "@SQ\tLN:50\n"
    "@SQ\tSN:chr3\tLN:30\tM5:abc\n";

TEST(SamHeaderTable, KeysLinesWithBothTags) {
    DictPtr dict(sam_header_parse2(kRgText));
    ASSERT_NE(dict, nullptr);
    testing::internal::CaptureStderr();
    // Declared after dict, so the table is destroyed before the dictionary it was built from.
    TblPtr tbl(sam_header2tbl(dict.get(), "RG", "ID", "LB"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_NE(tbl, nullptr);
    // Three @RG lines give two entries: g2 is left out, not stored with a null value.
    EXPECT_EQ(kh_size(tbl.get()), 2u);
    EXPECT_STREQ(sam_tbl_get(tbl.get(), "g1"), "libA");
    EXPECT_STREQ(sam_tbl_get(tbl.get(), "g3"), "libC");
    EXPECT_EQ(sam_tbl_get(tbl.get(), "g2"), nullptr);  // no LB
    EXPECT_EQ(sam_tbl_get(tbl.get(), "libA"), nullptr);
}

TEST(SamHeaderTable, RepeatedKeyWarnsAndLastLineWins) {
    DictPtr dict(sam_header_parse2("@RG\tID:g\tLB:first\n@RG\tID:g\tLB:second\n"));
    ASSERT_NE(dict, nullptr);
    testing::internal::CaptureStderr();
    TblPtr tbl(sam_header2tbl(dict.get(), "RG", "ID", "LB"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[sam_header_lookup_table] They key g not unique.\n");
    // The later line replaces the value under the same key, so the warning does not stop the table
    // from being built.
    EXPECT_STREQ(sam_tbl_get(tbl.get(), "g"), "second");
}

TEST(SamHeaderTable, NullDictionaryGivesEmptyTable) {
    TblPtr tbl(sam_header2tbl(nullptr, "RG", "ID", "LB"));
    ASSERT_NE(tbl, nullptr);
    EXPECT_EQ(kh_size(tbl.get()), 0u);
    EXPECT_EQ(sam_tbl_get(tbl.get(), "g"), nullptr);
    sam_tbl_destroy(nullptr);
}

std::vector<std::string> to_strings(const char *const *a, int n) {
    std::vector<std::string> v;
    // Null entries become "(null)", because a std::string cannot be built from a null pointer.
    // With n at 0 the array is not touched.
    for (int i = 0; i < n; ++i) v.push_back(a[i] ? a[i] : "(null)");
    return v;
}

TEST(SamHeaderList, ValuesOfOneTagInLineOrder) {
    DictPtr dict(sam_header_parse2(kRgText));
    // Starts at -1 so that a count left unwritten by the call cannot pass for a real one.
    int n = -1;
    const char **names = sam_header2list(dict.get(), "SQ", "SN", &n);
    // The @SQ line without SN is skipped, not held as a gap. Names therefore has 2 entries and
    // lens has 3, and the same index in both need not mean the same line: names[1] is chr3 while
    // lens[1] is 50.
    EXPECT_EQ(to_strings(names, n), (std::vector<std::string>{"chr1", "chr3"}));
    std::free(names);
    const char **lens = sam_header2list(dict.get(), "SQ", "LN", &n);
    EXPECT_EQ(to_strings(lens, n), (std::vector<std::string>{"100", "50", "30"}));
    std::free(lens);
    EXPECT_EQ(sam_header2list(dict.get(), "PG", "ID", &n), nullptr);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(sam_header2list(nullptr, "SQ", "SN", &n), nullptr);
    EXPECT_EQ(n, 0);
}

TEST(SamHeaderRows, OneRowPerLineWithNullForMissingTags) {
    DictPtr dict(sam_header_parse2(kRgText));
    // The closing nullptr ends the tag list, as no count is passed; each row has one slot per tag
    // before it.
    const char *const tags[] = {"SN", "LN", "M5", nullptr};
    int n = -1;
    const char ***rows = sam_header2tbl_n(dict.get(), "SQ", tags, &n);
    // Must be an ASSERT, because the rows are indexed right after it.
    ASSERT_EQ(n, 3);
    EXPECT_EQ(to_strings(rows[0], 3), (std::vector<std::string>{"chr1", "100", "(null)"}));
    EXPECT_EQ(to_strings(rows[1], 3), (std::vector<std::string>{"(null)", "50", "(null)"}));
    EXPECT_EQ(to_strings(rows[2], 3), (std::vector<std::string>{"chr3", "30", "abc"}));
    // One free is the only release made for the whole result; the rows are not freed one by one.
    std::free(rows);
    EXPECT_EQ(sam_header2tbl_n(nullptr, "SQ", tags, &n), nullptr);
    EXPECT_EQ(n, 0);
}

// Collects "key=value" for each match by passing the returned node back in as the next starting
// point.
std::vector<std::string> walk(const HeaderDict *dict, const char *type, const char *key_tag, const char *value_tag) {
    std::vector<std::string> seen;
    const char *key = nullptr, *value = nullptr;
    for (const HeaderDict *it = dict; it;) {
        it = sam_header2key_val(it, type, key_tag, value_tag, &key, &value);
        // The end is told by a null key, not by the returned pointer: a match on the last line has
        // no following node to return, yet its key and value must still be recorded. The loop
        // condition then stops after that push.
        if (!key) break;
        seen.push_back(std::string(key) + "=" + value);
    }
    return seen;
}

TEST(SamHeaderWalk, VisitsLinesWithBothTagsIncludingTheLast) {
    DictPtr dict(sam_header_parse2(kRgText));
    EXPECT_EQ(walk(dict.get(), "RG", "ID", "SM"), (std::vector<std::string>{"g1=s1", "g2=s2"}));
    EXPECT_EQ(walk(dict.get(), "RG", "ID", "LB"), (std::vector<std::string>{"g1=libA", "g3=libC"}));
    EXPECT_EQ(walk(dict.get(), "SQ", "SN", "M5"), (std::vector<std::string>{"chr3=abc"}));
    EXPECT_EQ(walk(nullptr, "RG", "ID", "SM"), std::vector<std::string>{});
}

TEST(SamHeaderWalk, NoMatchClearsOutputs) {
    DictPtr dict(sam_header_parse2("@RG\tID:a\tSM:b\n@CO\tx\n"));
    const char *key = nullptr, *value = nullptr;
    const HeaderDict *it = sam_header2key_val(dict.get(), "RG", "ID", "SM", &key, &value);
    ASSERT_NE(it, nullptr);
    EXPECT_STREQ(key, "a");
    // Resumes after the @RG line, where only @CO is left. The outputs still hold "a" and "b" from
    // the first call, so the null checks below prove that a failed search overwrites them.
    EXPECT_EQ(sam_header2key_val(it, "RG", "ID", "SM", &key, &value), nullptr);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(value, nullptr);
}

}  // namespace
