// The interactive front end: the window drawn on the terminal with curses,
// and the keys that move it, switch its modes, ask for a position and show
// the help.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "bam/bam_region.h"
#include "tview/bam_tview.h"

// Last: the curses header defines macros that clash with C++ names.
#include <curses.h>

namespace {

// Keeps one window on the terminal and redraws it after each key that has an effect.
// curses_tv_init loads the inputs before it starts curses, so a load error prints on a normal
// terminal. curses_loop holds the place as tid and pos, lets apply_key change them or the modes in
// view, bounds the result and draws again through the my_ callbacks. g_curses_on tells the
// destroy, exit and signal paths whether the terminal still has to be put back.
struct CursesTview {
    tview_t view;
    WINDOW *wgoto;
    WINDOW *whelp;
    SCREEN *screen;
};
using curses_tview_t = CursesTview;

// Works only because view is the first member of CursesTview, so both pointers hold the same
// address; a member put before it would break the cast.
curses_tview_t *curses_of(tview_t *tv) { return reinterpret_cast<curses_tview_t *>(tv); }

// The terminal goes back to how it was on every way out: the user
// leaving, an error exit, or a signal.
bool g_curses_on = false;

// The flag drops before endwin, so a second call, such as the one from atexit after
// curses_destroy, does nothing and does not touch a deleted screen.
void restore_terminal() {
    if (g_curses_on) {
        g_curses_on = false;
        endwin();
    }
}

void on_signal(int sig) {
    restore_terminal();
    // With the default action back, raising the signal again ends the process by that signal, so
    // the parent sees the real cause instead of a plain exit status.
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

void curses_destroy(tview_t *base) {
    curses_tview_t *tv = curses_of(base);
    if (tv->wgoto) delwin(tv->wgoto);
    if (tv->whelp) delwin(tv->whelp);
    // endwin needs the screen, so this comes before delscreen. After a failed newterm the flag is
    // off and the call does nothing.
    restore_terminal();
    if (tv->screen) delscreen(tv->screen);
    base_tv_destroy(base);
    std::free(tv);
}

__attribute__((format(printf, 4, 5))) void curses_mvprintw(tview_t *tv, int y, int x, const char *fmt, ...) {
    // Room for mcol + 1 characters and the end mark; vsnprintf cuts longer text there.
    const size_t size = static_cast<size_t>(tv->mcol) + 2;
    char *str = static_cast<char *>(std::malloc(size));
    if (!str) std::exit(1);
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(str, size, fmt, ap);
    va_end(ap);
    mvaddstr(y, x, str);
    std::free(str);
}

void curses_mvaddch(tview_t *, int y, int x, int ch) {
    // A move off the screen fails and the character is dropped. The unsigned char cast keeps a
    // negative value from spreading sign bits into the attribute bits.
    if (move(y, x) == OK) addch(static_cast<chtype>(static_cast<unsigned char>(ch)));
}

void curses_attron(tview_t *, int attr) { attron(attr); }
void curses_attroff(tview_t *, int attr) { attroff(attr); }
void curses_clear(tview_t *) { clear(); }
int curses_colorpair(tview_t *, int n) { return static_cast<int>(COLOR_PAIR(n)); }
int curses_underline(tview_t *) { return static_cast<int>(A_UNDERLINE); }
int curses_drawaln(tview_t *tv, int tid, int pos) { return base_draw_aln(tv, tid, pos); }

// A window of the wanted size at the wanted place, moved and cut to fit a
// smaller screen.
WINDOW *fitted_window(WINDOW *w, int rows, int cols, int y, int x) {
    // On a screen of 24 by 80 the help window, 29 by 40 wanted at (5, 5), gets 24 rows, moves up
    // to row 0 and keeps column 5.
    rows = std::min(rows, LINES);
    cols = std::min(cols, COLS);
    y = std::max(0, std::min(y, LINES - rows));
    x = std::max(0, std::min(x, COLS - cols));
    if (w) {
        int h, wd, by, bx;
        getmaxyx(w, h, wd);
        getbegyx(w, by, bx);
        // A window that already fits is reused. Otherwise w is freed here, so the caller must
        // replace its old pointer with the result, null included.
        if (h == rows && wd == cols && by == y && bx == x) return w;
        delwin(w);
    }
    if (rows <= 0 || cols <= 0) return nullptr;
    w = newwin(rows, cols, y, x);
    if (w) keypad(w, TRUE);
    return w;
}

void draw_border(WINDOW *w) { wborder(w, '|', '|', '-', '-', '+', '+', '+', '+'); }

constexpr int kGotoMax = 40;

// The text of the prompt resolved to a place; false keeps the prompt open.
bool goto_target(tview_t *tv, const char *str, int *tid, int64_t *pos) {
    // '=' and a number stays on the current reference and counts from 1: "=100" gives position 99.
    if (str[0] == '=') {
        const long n = std::strtol(str + 1, nullptr, 10);
        if (n - 1 <= 0) return false;
        *pos = tv_clamp_pos(tv, *tid, n - 1);
        return true;
    }
    int id = -1, beg = 0, end = 0;
    bam_parse_region(tv->header, str, &id, &beg, &end);
    if (id < 0) return false;
    *tid = id;
    *pos = tv_clamp_pos(tv, id, beg);
    return true;
}

void tv_win_goto(curses_tview_t *tv, int *tid, int64_t *pos) {
    tv->wgoto = fitted_window(tv->wgoto, 3, 50, 10, 5);
    WINDOW *w = tv->wgoto;
    if (!w) return;
    char str[kGotoMax + 1] = "";
    int i = 0;
    draw_border(w);
    mvwprintw(w, 1, 2, "Goto: ");
    for (;;) {
        const int c = wgetch(w);
        wrefresh(w);
        if (c == ERR && errno != EINTR) return;  // no more input
        switch (c) {
        case KEY_BACKSPACE:
        case 8:
        case 127:
            if (i > 0) str[--i] = '\0';
            break;
        case KEY_ENTER:
        case '\n':
        case '\r':
            if (goto_target(&tv->view, str, tid, pos)) return;
            break;
        case 23:
            str[i = 0] = '\0';
            break;
        case 27:
            return;
        default:
            // The bound of 256 keeps curses key codes away from isgraph, which takes only unsigned
            // char values; the bound on i leaves the last byte of str for the end mark.
            if (c > 0 && c < 256 && std::isgraph(c) && i < kGotoMax) {
                str[i++] = static_cast<char>(c);
                str[i] = '\0';
            }
            break;
        }
        // Blanks all 40 cells of the field, columns 8 to 47, so that a shortened text leaves no
        // old characters behind. The 48 goes with kGotoMax.
        for (int x = 8; x < 48; ++x) mvwaddch(w, 1, x, ' ');
        mvwprintw(w, 1, 8, "%s", str);
    }
}

// Its 27 lines and two border rows make the 29 rows asked of fitted_window in tv_win_help and
// curses_tv_init; a line added here needs both changed.
const char *const kHelp[] = {
    "        -=-    Help    -=- ",
    "",
    "?          This window",
    "Arrows     Small scroll movement",
    "h,j,k,l    Small scroll movement",
    "H,J,K,L    Large scroll movement",
    "ctrl-H     Scroll 1k left",
    "ctrl-L     Scroll 1k right",
    "space      Scroll one screen",
    "backspace  Scroll back one screen",
    "g          Go to specific location",
    "m          Color for mapping qual",
    "n          Color for nucleotide",
    "b          Color for base quality",
    "c          Color for cs color",
    "z          Color for cs qual",
    ".          Toggle on/off dot view",
    "s          Toggle on/off ref skip",
    "r          Toggle on/off rd name",
    "N          Turn on nt view",
    "C          Turn on cs view",
    "i          Toggle on/off ins",
    "q          Exit",
    "",
    "Underline:      Secondary or orphan",
    "Blue:    0-9    Green: 10-19",
    "Yellow: 20-29   White: >=30",
};

void tv_win_help(curses_tview_t *tv) {
    tv->whelp = fitted_window(tv->whelp, 29, 40, 5, 5);
    WINDOW *w = tv->whelp;
    if (!w) return;
    draw_border(w);
    for (size_t r = 0; r < std::size(kHelp); ++r)
        if (kHelp[r][0]) mvwprintw(w, static_cast<int>(r) + 1, 2, "%s", kHelp[r]);
    wrefresh(w);
    wgetch(w);
}

// Applies key c; false for a key that has no effect (and no redraw).
bool apply_key(curses_tview_t *ctv, int c, int *tid, int64_t *pos) {
    tview_t *tv = &ctv->view;
    // Steps are added without bounds here: pos may fall below 0 or pass the end, and row_shift may
    // reach -1, until curses_loop corrects them.
    switch (c) {
    case 'h': case KEY_LEFT: *pos -= 1; break;
    case 'l': case KEY_RIGHT: *pos += 1; break;
    case 'H': case KEY_SLEFT: *pos -= 20; break;
    case 'L': case KEY_SRIGHT: *pos += 20; break;
    case 8: *pos -= 1000; break;
    case 12: *pos += 1000; break;
    case ' ': *pos += tv->mcol; break;
    case 127: case KEY_BACKSPACE: *pos -= tv->mcol; break;
    case 'j': case KEY_UP: --tv->row_shift; break;
    case 'k': case KEY_DOWN: ++tv->row_shift; break;
    // A resize while a window is open ends up there, so the size is read
    // again after it.
    case 'g': case '/': tv_win_goto(ctv, tid, pos); getmaxyx(stdscr, tv->mrow, tv->mcol); break;
    case '?': tv_win_help(ctv); getmaxyx(stdscr, tv->mrow, tv->mcol); break;
    case '.': tv->is_dot = !tv->is_dot; break;
    case 'i': tv->ins = !tv->ins; break;
    case 'r': tv->show_name = !tv->show_name; break;
    case 's': tv->no_skip = !tv->no_skip; break;
    case 'm': tv->color_for = 0; break;
    case 'b': tv->color_for = 1; break;
    case 'n': tv->color_for = 2; break;
    case 'c': tv->color_for = 3; break;
    case 'z': tv->color_for = 4; break;
    case 'N': tv->base_for = 0; break;
    case 'C': tv->base_for = 1; break;
    case KEY_RESIZE: getmaxyx(stdscr, tv->mrow, tv->mcol); break;
    default: return false;
    }
    return true;
}

int curses_loop(tview_t *tv) {
    curses_tview_t *ctv = curses_of(tv);
    int tid = tv->curr_tid;
    int64_t pos = tv->left_pos;
    for (;;) {
        // getch also refreshes stdscr, which is what puts the last drawn window on the terminal.
        const int c = getch();
        if (c == 'q' || c == 27) return 0;
        // A read broken off by a signal goes on to apply_key, which has no case for ERR, so the
        // loop just waits again.
        if (c == ERR && errno != EINTR) return 0;  // no more input
        if (!apply_key(ctv, c, &tid, &pos)) continue;
        if (pos < 0) pos = 0;
        // Scrolling may pass the end of the reference, to a window that
        // shows no reads, but never so far that positions overflow.
        pos = std::min<int64_t>(pos, std::min<int64_t>(tv->header->target_len[tid], INT_MAX / 2));
        if (tv->row_shift < 0) tv->row_shift = 0;
        if (tv->my_drawaln(tv, tid, static_cast<int>(pos)) < 0) return -1;
    }
}

void start_colours() {
    start_color();
    static const short fg[] = {COLOR_BLUE,  COLOR_GREEN, COLOR_YELLOW, COLOR_WHITE, COLOR_GREEN,
                               COLOR_CYAN, COLOR_YELLOW, COLOR_RED,    COLOR_BLUE};
    // Pair 0 is the terminal's own default, so the pairs start at 1 and pair n takes fg[n - 1].
    for (short n = 1; n <= 9; ++n) init_pair(n, fg[n - 1], COLOR_BLACK);
}

}  // namespace

tview_t *curses_tv_init(const char *fn, const char *fn_fa, const char *samples) {
    // The memory must be zeroed: base_tv_init destroys a half-loaded view on failure, and members
    // not yet set have to be null for that.
    auto *tv = static_cast<curses_tview_t *>(std::calloc(1, sizeof(curses_tview_t)));
    if (!tv) {
        std::fprintf(stderr, "Calloc failed\n");
        return nullptr;
    }
    tview_t *base = &tv->view;
    base_tv_init(base, fn, fn_fa, samples);
    base->my_destroy = curses_destroy;
    base->my_mvprintw = curses_mvprintw;
    base->my_mvaddch = curses_mvaddch;
    base->my_attron = curses_attron;
    base->my_attroff = curses_attroff;
    base->my_clear = curses_clear;
    base->my_colorpair = curses_colorpair;
    base->my_drawaln = curses_drawaln;
    base->my_loop = curses_loop;
    base->my_underline = curses_underline;

    tv->screen = newterm(nullptr, stdout, stdin);
    if (!tv->screen) {
        std::fprintf(stderr, "[bam_tview] cannot use this terminal (TERM=%s).\n",
                     std::getenv("TERM") ? std::getenv("TERM") : "");
        curses_destroy(base);
        return nullptr;
    }
    g_curses_on = true;
    std::atexit(restore_terminal);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) std::signal(sig, on_signal);
    keypad(stdscr, TRUE);
    clear();
    noecho();
    cbreak();
    // Key 27 quits, but it also starts the sequences that arrow keys send; curses waits 25 ms to
    // tell them apart.
    set_escdelay(25);
    getmaxyx(stdscr, base->mrow, base->mcol);
    tv->wgoto = fitted_window(nullptr, 3, 50, 10, 5);
    tv->whelp = fitted_window(nullptr, 29, 40, 5, 5);
    start_colours();
    return base;
}
