// The viewer core drawn through the text front end into memory: the
// display toggles a user switches (dots, names, insertion columns, skips,
// rows scrolled off), the attributes of the colour modes, and HTML escaping
// of what a file brings.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "tview/bam_tview_html.h"
#include "tview/tview_fixture.h"

using namespace tview_test;

namespace {

// A text or HTML view of a file, drawing into memory.
class MemoryView {
public:
    MemoryView(const std::string &bam, const std::string &fa, bool html = false) {
        setenv("COLUMNS", "80", 1);
        tv_ = html ? html_tv_init(bam.c_str(), fa.c_str(), nullptr) : text_tv_init(bam.c_str(), fa.c_str(), nullptr);
        out_ = open_memstream(&buf_, &len_);
        grid()->out = out_;
    }
    ~MemoryView() {
        tv_->my_destroy(tv_);
        std::fclose(out_);
        std::free(buf_);
    }
    MemoryView(const MemoryView &) = delete;
    MemoryView &operator=(const MemoryView &) = delete;

    tview_t *tv() { return tv_; }
    html_tview_t *grid() { return reinterpret_cast<html_tview_t *>(tv_); }
    // What one draw printed.
    std::string draw(int tid, int pos) {
        std::fflush(out_);
        const size_t from = len_;
        EXPECT_EQ(tv_->my_drawaln(tv_, tid, pos), 0);
        std::fflush(out_);
        return std::string(buf_ + from, len_ - from);
    }
    int attr(int y, int x) { return grid()->screen[y][x].attributes; }

private:
    tview_t *tv_;
    FILE *out_;
    char *buf_ = nullptr;
    size_t len_ = 0;
};

std::vector<std::string> lines_of(const std::string &s) {
    std::vector<std::string> out;
    size_t b = 0;
    for (size_t e; (e = s.find('\n', b)) != std::string::npos; b = e + 1) out.push_back(s.substr(b, e - b));
    return out;
}

struct ToggleCase {
    const char *what;
    std::function<void(tview_t *)> set;
    std::vector<std::string> reads;  // rows 3 on, before padding
};

TEST(TviewCore, DisplayToggles) {
    Fixture fx;
    const ToggleCase cases[] = {
        {"dots", [](tview_t *) {},
         {"...G...***...   ....>>>>>>>>>>....", "  ,,,,,ttt,,,,,       ..C.......", "    ...*****....."}},
        {"letters", [](tview_t *tv) { tv->is_dot = 0; },
         {"ACGGACG***TAC   AACC>>>>>>>>>>TACG", "  gtacgttttacgt       GGCTTACGTA", "    ACG*****CGTAA"}},
        // One letter per query position; the inserted bases of bravo are
        // past the end of its name.
        {"names", [](tview_t *tv) { tv->show_name = 1; },
         {"ALPHA  ***      DELT>>>>>>>>>>A", "  bravo               ECHO", "    CHA*****RLIE"}},
        {"skips drawn as deletions", [](tview_t *tv) { tv->no_skip = 1; },
         {"...G...***...   ....**********....", "  ,,,,,ttt,,,,,       ..C.......", "    ...*****....."}},
        {"no insertion columns", [](tview_t *tv) { tv->ins = 0; },
         {"...G......   ....>>>>>>>>>>....", "  ,,,,,,,,,,       ..C.......", "    ...**....."}},
        {"first row scrolled off", [](tview_t *tv) { tv->row_shift = 1; },
         {"  ,,,,,ttt,,,,,       ..C.......", "    ...*****....."}},
    };
    for (const ToggleCase &c : cases) {
        MemoryView view(fx.bam, fx.fa);
        c.set(view.tv());
        const std::vector<std::string> lines = lines_of(view.draw(0, 0));
        ASSERT_EQ(lines.size(), 3 + c.reads.size()) << c.what;
        for (size_t i = 0; i < c.reads.size(); ++i) EXPECT_EQ(lines[3 + i], pad(c.reads[i], 80)) << c.what;
    }
}

TEST(TviewCore, InsertionColumnsOnlyWhenShown) {
    Fixture fx;
    MemoryView view(fx.bam, fx.fa);
    EXPECT_EQ(lines_of(view.draw(0, 0))[1], kChr1.substr(0, 7) + "***" + kChr1.substr(7) + std::string(17, 'N'));
    view.tv()->ins = 0;
    EXPECT_EQ(lines_of(view.draw(0, 0))[1], kChr1 + std::string(20, 'N'));
}

constexpr int U = html_underline_bit;
constexpr int pair_bit(int n) { return 1 << n; }

struct AttrCase {
    int color_for;
    int y, x;
    int attr;
};

TEST(TviewCore, ColourModes) {
    Fixture fx;
    const AttrCase cases[] = {
        // Mapping quality: alpha 60, bravo 20, charlie 5, delta 40 and orphaned.
        {0, 3, 0, pair_bit(4)},
        {0, 4, 2, pair_bit(3)},
        {0, 5, 4, pair_bit(1)},
        {0, 3, 16, pair_bit(4) | U},
        // Base quality: alpha 40, bravo 10 (in its inserted columns too),
        // charlie 20, delta 7.
        {1, 3, 0, pair_bit(4)},
        {1, 4, 8, pair_bit(2)},
        {1, 5, 4, pair_bit(3)},
        {1, 3, 16, pair_bit(1) | U},
        // Nucleotide at the read's position: A, the mismatching G, bravo's G
        // before its insertion (also in the inserted columns), the C after
        // charlie's deletion.
        {2, 3, 0, pair_bit(5)},
        {2, 3, 3, pair_bit(7)},
        {2, 4, 8, pair_bit(7)},
        {2, 5, 10, pair_bit(6)},
        // Without colour-space tags the colour-space modes fall back.
        {3, 3, 1, pair_bit(6)},
        {4, 3, 0, pair_bit(4)},
        // The consensus is underlined in the colour of its quality: the
        // reference A at 1 called with 33, the G at 4 with 0, whatever the mode.
        {0, 2, 0, U | pair_bit(4)},
        {2, 2, 3, U | pair_bit(1)},
        // The reference: a base plain, an inserted column's "*" red.
        {0, 1, 0, 0},
        {0, 1, 7, pair_bit(8)},
    };
    for (const AttrCase &c : cases) {
        MemoryView view(fx.bam, fx.fa);
        view.tv()->color_for = c.color_for;
        view.draw(0, 0);
        EXPECT_EQ(view.attr(c.y, c.x), c.attr) << "mode " << c.color_for << " at " << c.y << "," << c.x;
    }
}

// A two-base encoded read: its colours (CS, after the primer base T) and
// their qualities (CQ) shown and coloured instead of its bases. The third
// colour disagrees with the bases; a read without the tags keeps its bases
// and falls back to its base qualities and nucleotides.
TEST(TviewCore, ColourSpace) {
    TempDir dir;
    const std::string bam = dir.file("cs.bam"), fa = dir.file("cs.fa");
    make_indexed_bam(dir.file("cs.sam"),
                     "@SQ\tSN:c\tLN:20\n"
                     "solid\t0\tc\t1\t60\t5M\t*\t0\t0\tACGTA\t#####\tCS:Z:T31213\tCQ:Z:+5?I#\n"
                     "plain\t0\tc\t1\t60\t5M\t*\t0\t0\tACGTA\t#####\n",
                     bam);
    write_file(fa, ">c\nACGTACGTACGTACGTACGT\n");
    ASSERT_EQ(run_alnkit({"faidx", fa}).status, 0);
    struct Case {
        int base_for, is_dot, color_for;
        std::string solid, plain;
        std::vector<int> solid_pairs, plain_pairs;
    };
    const Case cases[] = {
        {1, 1, 3, "..2..", ".....", {8, 6, 7, 6, 8}, {5, 6, 7, 8, 5}},
        {1, 0, 3, "31213", "ACGTA", {8, 6, 7, 6, 8}, {5, 6, 7, 8, 5}},
        // Colour qualities are characters, so every one is in the top band;
        // the plain read's qualities are 2.
        {1, 1, 4, "..2..", ".....", {4, 4, 4, 4, 4}, {1, 1, 1, 1, 1}},
        {0, 1, 3, ".....", ".....", {8, 6, 7, 6, 8}, {5, 6, 7, 8, 5}},
    };
    for (const Case &c : cases) {
        MemoryView view(bam, fa);
        view.tv()->base_for = c.base_for;
        view.tv()->is_dot = c.is_dot;
        view.tv()->color_for = c.color_for;
        const std::vector<std::string> lines = lines_of(view.draw(0, 0));
        ASSERT_EQ(lines.size(), 5u);
        EXPECT_EQ(lines[3], pad(c.solid, 80)) << c.base_for << c.is_dot << c.color_for;
        EXPECT_EQ(lines[4], pad(c.plain, 80)) << c.base_for << c.is_dot << c.color_for;
        for (int x = 0; x < 5; ++x) {
            EXPECT_EQ(view.attr(3, x), pair_bit(c.solid_pairs[x])) << c.color_for << " solid " << x;
            EXPECT_EQ(view.attr(4, x), pair_bit(c.plain_pairs[x])) << c.color_for << " plain " << x;
        }
    }
}

// Read names, reference names and bases come from files; in HTML they are
// text, never markup.
TEST(TviewCore, HtmlEscapesWhatFilesBring) {
    TempDir dir;
    const std::string bam = dir.file("w.bam"), fa = dir.file("w.fa");
    make_indexed_bam(dir.file("w.sam"),
                     "@SQ\tSN:c<i>&\tLN:20\n"
                     "<b>&x\t0\tc<i>&\t2\t30\t5M\t*\t0\t0\tACGTA\tIIIII\n",
                     bam);
    write_file(fa, ">c<i>&\nA<s>&CGTACGTACGTACGT\n");
    ASSERT_EQ(run_alnkit({"faidx", fa}).status, 0);
    MemoryView view(bam, fa, true);
    view.tv()->show_name = 1;
    const std::string html = view.draw(0, 0);
    EXPECT_NE(html.find("<title>c&lt;i&gt;&amp;:1</title>"), std::string::npos) << html;
    EXPECT_NE(html.find("<div class='tviewtitle'>c&lt;i&gt;&amp;:1</div>"), std::string::npos) << html;
    EXPECT_NE(html.find("<span>A&lt;s&gt;&amp;CGTACGTACGTACGT"), std::string::npos) << html;
    EXPECT_NE(html.find("<span class='tviewc4'>&lt;B&gt;&amp;X</span>"), std::string::npos) << html;
    for (const char *raw : {"<i>", "<s>", "<b>", "<B>", "&C", "&X"}) EXPECT_EQ(html.find(raw), std::string::npos) << raw;

    // Text is printed as it is.
    MemoryView text(bam, fa);
    text.tv()->show_name = 1;
    const std::vector<std::string> lines = lines_of(text.draw(0, 0));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1], "A<s>&CGTACGTACGTACGT" + std::string(60, 'N'));
    EXPECT_EQ(lines[3], pad(" <B>&X", 80));
}

}  // namespace
