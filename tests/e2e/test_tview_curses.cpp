// `alnkit tview` in a real terminal: the viewer runs inside tmux at a fixed
// size, keys go in with send-keys and the screen comes back with
// capture-pane. The key table as a sequence of (keys, expected rows); the
// goto prompt and the help window; resizing; and the terminal handed back
// as it was on q, on a signal and after a truncated file.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/bam_fixture.h"
#include "support/run.h"
#include "tview/tview_fixture.h"

using namespace tview_test;

namespace {

bool have_tmux() { return run_shell("command -v tmux >/dev/null").status == 0; }

std::string rtrim(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// One tmux server of its own with one pane running a command.
class Terminal {
public:
    Terminal(const TempDir &dir, int width, int height, const std::vector<std::string> &tview_args)
        : tmux_("tmux -S " + shell_quote(dir.file("tmux.sock")) + " "), status_(dir.file("status")) {
        std::filesystem::remove(status_);
        const std::string conf = dir.file("tmux.conf");
        // The pane stays after the viewer exits, so its screen and status
        // can be read; no status line takes a row.
        write_file(conf, "set -g remain-on-exit on\nset -g status off\nset -g default-terminal tmux-256color\n");
        std::vector<std::string> args = {"tview"};
        args.insert(args.end(), tview_args.begin(), tview_args.end());
        // COLUMNS and LINES would override the terminal's own size. The
        // shell outlives a ctrl-C to the viewer and keeps its exit status.
        const std::string cmd = "trap : INT; env -u COLUMNS -u LINES " + alnkit_command_line(args) + "; echo $? > " +
                                shell_quote(status_);
        const RunResult r = run_shell(tmux_ + "-f " + shell_quote(conf) + " new-session -d -s tv -x " +
                                      std::to_string(width) + " -y " + std::to_string(height) + " " + shell_quote(cmd));
        EXPECT_EQ(r.status, 0) << r.err;
    }
    ~Terminal() { run_shell(tmux_ + "kill-server"); }
    Terminal(const Terminal &) = delete;
    Terminal &operator=(const Terminal &) = delete;

    void keys(const std::vector<std::string> &keys) {
        for (const std::string &k : keys) {
            // A lone word is a key name; -l sends text literally.
            const bool literal = k.size() > 1 && k.find_first_of(":=") != std::string::npos;
            ASSERT_EQ(run_shell(tmux_ + "send-keys -t tv " + (literal ? "-l " : "") + shell_quote(k)).status, 0) << k;
        }
    }
    std::vector<std::string> screen(bool escapes = false) {
        const RunResult r = run_shell(tmux_ + "capture-pane -p " + (escapes ? "-e " : "") + "-t tv");
        std::vector<std::string> rows;
        size_t b = 0;
        for (size_t e; (e = r.out.find('\n', b)) != std::string::npos; b = e + 1)
            rows.push_back(rtrim(r.out.substr(b, e - b)));
        return rows;
    }
    std::string format(const std::string &f) {
        const RunResult r = run_shell(tmux_ + "display-message -p -t tv " + shell_quote(f));
        return r.out.substr(0, r.out.find('\n'));
    }
    void resize(int width, int height) {
        ASSERT_EQ(run_shell(tmux_ + "resize-window -t tv -x " + std::to_string(width) + " -y " +
                            std::to_string(height))
                      .status,
                  0);
    }
    // Waits until the given rows read as expected (trailing blanks aside);
    // false, with the last screen in *last, when they do not within 10 s.
    bool wait_for(const std::map<int, std::string> &rows, std::vector<std::string> *last) {
        for (int tries = 0; tries < 200; ++tries) {
            *last = screen();
            bool all = true;
            for (const auto &[y, text] : rows)
                if (y >= static_cast<int>(last->size()) || (*last)[y] != rtrim(text)) all = false;
            if (all) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // The viewer's exit status once it has ended (128 + n for signal n);
    // empty when it is still running after 10 s.
    std::string wait_status() {
        for (int tries = 0; tries < 200; ++tries) {
            const std::string s = read_file(status_);
            if (!s.empty() && s.back() == '\n') return s.substr(0, s.size() - 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return "";
    }
    // The viewer's process: the only child of the pane's shell.
    std::string viewer_pid() {
        const std::string shell = format("#{pane_pid}");
        std::string children = read_file("/proc/" + shell + "/task/" + shell + "/children");
        return children.substr(0, children.find(' '));
    }

private:
    std::string tmux_;
    std::string status_;
};

std::string dump(const std::vector<std::string> &rows) {
    std::string s;
    for (const std::string &r : rows) s += "|" + r + "\n";
    return s;
}

// The rows that differ from what was expected, for a failure message.
std::string differences(const std::map<int, std::string> &rows, const std::vector<std::string> &screen) {
    std::string s;
    for (const auto &[y, text] : rows) {
        const std::string got = y < static_cast<int>(screen.size()) ? screen[y] : "(no row)";
        if (got != rtrim(text)) s += "row " + std::to_string(y) + ": expected |" + rtrim(text) + "|\n        got |" + got + "|\n";
    }
    return s;
}

const std::string kRefAt0 = kChr1.substr(0, 7) + "***" + kChr1.substr(7);
const std::map<int, std::string> kFirstScreen = {
    {0, ruler(100, {{0, "1"}, {13, "11"}, {23, "21"}, {33, "31"}, {43, "41"}, {53, "51"}, {63, "61"}, {73, "71"},
                    {83, "81"}})},
    {1, kRefAt0 + std::string(37, 'N')},
    {2, "...G...   .......KKKK...C.......K."},
    {3, "...G...***...   ....>>>>>>>>>>...."},
    {4, "  ,,,,,ttt,,,,,       ..C......."},
    {5, "    ...*****....."},
    {6, ""},
};
// One column to the right: bravo's insertion follows position 7, now at column 5.
const std::map<int, std::string> kAt1 = {
    {0, ruler(100, {{12, "11"}, {22, "21"}, {32, "31"}, {42, "41"}, {52, "51"}, {62, "61"}, {72, "71"}, {82, "81"}})},
    {1, kRefAt0.substr(1) + std::string(38, 'N')},
    {3, "..G...***...   ....>>>>>>>>>>...."},
};
// Position 21: delta inside its skip, echo from its second base.
const std::map<int, std::string> kAt20 = {
    {0, ruler(100, {{0, "21"}, {10, "31"}, {20, "41"}, {30, "51"}, {40, "61"}, {50, "71"}, {60, "81"}, {70, "91"},
                    {80, "101"}, {90, "111"}})},
    {1, kChr1.substr(20) + std::string(60, 'N')},
    {3, ">>>>>>>...."},
    {4, ".C......."},
    {5, ""},
};
// Scrolling stops just past the end of the reference.
const std::map<int, std::string> kPastEnd = {
    {0, ruler(100, {{0, "61"}, {10, "71"}, {20, "81"}, {30, "91"}, {40, "101"}, {50, "111"}, {60, "121"}, {70, "131"},
                    {80, "141"}, {90, "151"}})},
    {1, std::string(100, 'N')},
    {3, ""},
};
const std::map<int, std::string> kAt10 = {
    {0, ruler(100, {{0, "11"}, {10, "21"}, {20, "31"}, {30, "41"}, {40, "51"}, {50, "61"}, {60, "71"}, {70, "81"},
                    {80, "91"}, {90, "101"}})},
    {1, kChr1.substr(10) + std::string(50, 'N')},
    {3, ",, ....>>>>>>>>>>...."},
};

// The goto prompt drawn over row 11, with the text typed so far.
std::string prompt_row(const std::string &text) {
    return "     | Goto: " + pad(text, 41) + "|";
}

struct Step {
    const char *what;
    std::vector<std::string> keys;
    std::map<int, std::string> rows;
};

TEST(TviewCurses, KeyTable) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    Fixture fx;
    Terminal term(fx.dir, 100, 40, {fx.bam, fx.fa});
    const std::vector<Step> steps = {
        {"first screen", {}, kFirstScreen},
        {"l", {"l"}, kAt1},
        {"h", {"h"}, kFirstScreen},
        {"Right", {"Right"}, kAt1},
        {"Left", {"Left"}, kFirstScreen},
        {"L", {"L"}, kAt20},
        {"H", {"H"}, kFirstScreen},
        {"S-Right", {"S-Right"}, kAt20},
        {"S-Left", {"S-Left"}, kFirstScreen},
        {"space", {"Space"}, kPastEnd},
        {"backspace", {"BSpace"}, kFirstScreen},
        {"ctrl-L", {"C-l"}, kPastEnd},
        {"ctrl-H", {"C-h"}, kFirstScreen},
        {"J and K are not bound", {"J", "K", "l"}, kAt1},
        {"back", {"h"}, kFirstScreen},
        {"goto prompt", {"g", "chr1:21"}, {{10, "     +" + std::string(48, '-') + "+"}, {11, prompt_row("chr1:21")}}},
        {"goto a region", {"Enter"}, kAt20},
        {"goto =N", {"g", "=11", "Enter"}, kAt10},
        {"=1 is refused", {"/", "=1", "Enter"}, {{11, prompt_row("=1")}, {1, kAt10.at(1)}}},
        {"backspace and ctrl-W edit", {"BSpace", "2", "C-w", "chr", "BSpace"}, {{11, prompt_row("ch")}}},
        {"the text stops at 40 characters", {"C-w", "chr1:" + std::string(40, '1')},
         {{11, prompt_row("chr1:" + std::string(35, '1'))}}},
        {"escape closes the prompt", {"Escape"}, kAt10},
        {"another reference", {"g", "chr2:5", "Enter"},
         {{0, ruler(100, {{6, "11"}, {16, "21"}, {26, "31"}, {36, "41"}, {46, "51"}, {56, "61"}, {66, "71"},
                          {76, "81"}, {86, "91"}})},
          {1, kChr2.substr(4) + std::string(74, 'N')},
          {3, "......"}}},
        {"back to the start", {"g", "chr1", "Enter"}, kFirstScreen},
        {"help",
         {"?"},
         {{5, "    .+" + std::string(38, '-') + "+"},
          {6, "     |         -=-    Help    -=-           |"},
          {8, "     | ?          This window               |"},
          {28, "     | q          Exit                      |"},
          {32, "     | Yellow: 20-29   White: >=30          |"},
          {33, "     +" + std::string(38, '-') + "+"}}},
        {"any key closes the help", {"x"}, kFirstScreen},
        {"dots off", {"."},
         {{3, "ACGGACG***TAC   AACC>>>>>>>>>>TACG"}, {4, "  gtacgttttacgt       GGCTTACGTA"}, {5, "    ACG*****CGTAA"}}},
        {"dots on", {"."}, kFirstScreen},
        {"names", {"r"}, {{3, "ALPHA  ***      DELT>>>>>>>>>>A"}, {4, "  bravo               ECHO"}, {5, "    CHA*****RLIE"}}},
        {"bases", {"r"}, kFirstScreen},
        {"no insertion columns", {"i"},
         {{1, kChr1 + std::string(40, 'N')}, {3, "...G......   ....>>>>>>>>>>...."}, {4, "  ,,,,,,,,,,       ..C......."}}},
        {"insertion columns", {"i"}, kFirstScreen},
        {"skips as deletions", {"s"}, {{3, "...G...***...   ....**********...."}}},
        {"skips", {"s"}, kFirstScreen},
        {"k scrolls a row off", {"k"}, {{3, "  ,,,,,ttt,,,,,       ..C......."}, {4, "    ...*****....."}, {5, ""}}},
        {"j brings it back", {"j"}, kFirstScreen},
        {"j stops at the first row", {"j", "Up", "l"}, kAt1},
        {"Down and Up", {"Down"}, {{3, " ,,,,,ttt,,,,,       ..C......."}}},
        {"", {"Up", "h"}, kFirstScreen},
    };
    std::vector<std::string> last;
    for (const Step &s : steps) {
        term.keys(s.keys);
        ASSERT_TRUE(term.wait_for(s.rows, &last)) << s.what << "\n" << differences(s.rows, last) << dump(last);
    }
}

bool row_has(const std::string &row, const char *sgr) { return row.find(sgr) != std::string::npos; }

// The colour keys change the colours of the same letters: alpha and delta
// (row 3) are white by mapping quality; by nucleotide A is green and C
// cyan; by base quality delta's 7 is blue.
TEST(TviewCurses, ColourKeys) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    Fixture fx;
    Terminal term(fx.dir, 100, 40, {fx.bam, fx.fa});
    std::vector<std::string> last;
    ASSERT_TRUE(term.wait_for(kFirstScreen, &last)) << dump(last);
    auto row3 = [&] { return term.screen(true).at(3); };
    const std::string by_mapq = row3();
    EXPECT_FALSE(row_has(by_mapq, "\033[32m")) << by_mapq;
    EXPECT_FALSE(row_has(by_mapq, "\033[34m")) << by_mapq;

    struct Mode {
        const char *key;
        std::vector<const char *> present, absent;
    };
    const Mode modes[] = {
        {"n", {"\033[32m", "\033[36m", "\033[33m"}, {"\033[34m"}},
        {"b", {"\033[34m"}, {"\033[32m"}},
        {"m", {}, {"\033[32m", "\033[34m", "\033[36m"}},
    };
    for (const Mode &m : modes) {
        term.keys({m.key});
        std::string row;
        bool ok = false;
        for (int tries = 0; tries < 100 && !ok; ++tries) {
            row = row3();
            ok = true;
            for (const char *p : m.present) ok = ok && row_has(row, p);
            for (const char *a : m.absent) ok = ok && !row_has(row, a);
            if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(ok) << m.key << ": " << row;
    }
}

// The window follows the terminal: a narrower one fetches and draws fewer
// columns, a lower one fewer read rows.
TEST(TviewCurses, FollowsResizes) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    Fixture fx;
    Terminal term(fx.dir, 100, 40, {fx.bam, fx.fa});
    std::vector<std::string> last;
    ASSERT_TRUE(term.wait_for(kFirstScreen, &last)) << dump(last);
    term.resize(60, 20);
    ASSERT_TRUE(term.wait_for({{0, ruler(60, {{0, "1"}, {13, "11"}, {23, "21"}, {33, "31"}, {43, "41"}})},
                               {1, kRefAt0.substr(0, 60)},
                               {5, "    ...*****....."}},
                              &last))
        << dump(last);
    term.resize(60, 5);
    ASSERT_TRUE(term.wait_for({{3, "...G...***...   ....>>>>>>>>>>...."}, {4, "  ,,,,,ttt,,,,,       ..C......."}}, &last))
        << dump(last);
    EXPECT_EQ(last.size(), 5u) << dump(last);
}

// Leaving by q, Escape or a signal hands the terminal back: the alternate
// screen and the keypad's application mode are off again.
TEST(TviewCurses, TerminalRestoredOnEveryExit) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    Fixture fx;
    struct Exit {
        const char *what;
        std::vector<std::string> keys;  // empty: SIGTERM to the viewer
    };
    const Exit exits[] = {{"q", {"q"}}, {"escape", {"Escape"}}, {"ctrl-C", {"C-c"}}, {"SIGTERM", {}}};
    for (const Exit &e : exits) {
        Terminal term(fx.dir, 100, 40, {fx.bam, fx.fa});
        std::vector<std::string> last;
        ASSERT_TRUE(term.wait_for(kFirstScreen, &last)) << e.what << "\n" << dump(last);
        EXPECT_EQ(term.format("#{alternate_on} #{keypad_cursor_flag}"), "1 1") << e.what;
        if (e.keys.empty()) {
            const std::string pid = term.viewer_pid();
            ASSERT_FALSE(pid.empty());
            ASSERT_EQ(run_shell("kill -TERM " + pid).status, 0);
        } else {
            term.keys(e.keys);
        }
        // A key leaves with status 0; a signal still ends the viewer by
        // that signal once the terminal is restored.
        const char *status = e.keys.empty() ? "143" : e.keys[0] == "C-c" ? "130" : "0";
        EXPECT_EQ(term.wait_status(), status) << e.what;
        EXPECT_EQ(term.format("#{alternate_on} #{keypad_cursor_flag} #{keypad_flag}"), "0 0 0") << e.what;
        const std::vector<std::string> rows = term.screen();
        EXPECT_TRUE(rows.empty() || rows[0].find("11") == std::string::npos) << e.what << "\n" << dump(rows);
    }
}

// A file cut short after it was indexed: the first window still reads, a
// window further on meets the cut; the viewer ends curses, says why and
// exits with status 1.
TEST(TviewCurses, TruncatedFile) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    TempDir dir;
    const std::string bam = dir.file("cut.bam");
    make_indexed_bam(dir.file("cut.sam"), tiled_reads_sam(), bam);
    std::filesystem::resize_file(bam, std::filesystem::file_size(bam) / 2);

    Terminal term(dir, 100, 30, {bam});
    std::vector<std::string> last;
    ASSERT_TRUE(term.wait_for({{0, ruler(100, {{0, "1"}, {10, "11"}, {20, "21"}, {30, "31"}, {40, "41"}, {50, "51"},
                                              {60, "61"}, {70, "71"}, {80, "81"}, {90, "91"}})}},
                              &last))
        << dump(last);
    term.keys({"g", "chr1:90000", "Enter"});
    EXPECT_EQ(term.wait_status(), "1") << dump(term.screen());
    EXPECT_EQ(term.format("#{alternate_on}"), "0");
    const std::vector<std::string> rows = term.screen();
    bool said = false;
    for (const std::string &r : rows) said = said || r.find("[bam_tview] the alignments of '" + bam) != std::string::npos;
    EXPECT_TRUE(said) << dump(rows);
}

}  // namespace
