// The grid shared by the HTML and text front ends, and how each prints it.
#include "tview/bam_tview_html.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// Stands in for a screen with a grid of cells in memory and prints it once. The draw functions
// clear the grid and run base_draw_aln, whose output comes back through the my_ callbacks; each
// cell takes the attribute bits that html_attron and html_attroff have left on. Only a draw that
// succeeded is printed. The text front end is the same object with another draw function.
html_tview_t *html_of(tview_t *tv) { return reinterpret_cast<html_tview_t *>(tv); }

[[noreturn]] void out_of_memory() { std::exit(1); }

// Leaves an empty grid that add_row can fill again, so both counts must go to 0 together with the
// pointer.
void free_rows(html_tview_t *ptr) {
    for (int i = 0; i < ptr->row_count; ++i) std::free(ptr->screen[i]);
    std::free(ptr->screen);
    ptr->screen = nullptr;
    ptr->row_count = ptr->m_rows = 0;
}

// Capacity goes 16, 32, 64. A row gets the mcol of the moment it is made, so mcol must not change
// while rows exist: html_mvaddch and the printers index by the current one.
void add_row(html_tview_t *ptr) {
    const int mcol = ptr->view.mcol;
    if (ptr->row_count == ptr->m_rows) {
        const int m = ptr->m_rows ? ptr->m_rows * 2 : 16;
        auto *rows = static_cast<tixel_t **>(std::realloc(ptr->screen, sizeof(tixel_t *) * m));
        if (!rows) out_of_memory();
        ptr->screen = rows;
        ptr->m_rows = m;
    }
    auto *row = static_cast<tixel_t *>(std::malloc(sizeof(tixel_t) * mcol));
    if (!row) out_of_memory();
    for (int i = 0; i < mcol; ++i) row[i] = {' ', 0};
    ptr->screen[ptr->row_count++] = row;
}

void html_destroy(tview_t *base) {
    html_tview_t *tv = html_of(base);
    free_rows(tv);
    base_tv_destroy(base);
    std::free(tv);
}

void html_mvaddch(tview_t *base, int y, int x, int ch) {
    html_tview_t *tv = html_of(base);
    // Columns outside the grid are dropped, but a row past the end makes the grid grow: y = 5 on
    // an empty grid adds rows 0 to 5.
    if (x < 0 || y < 0 || x >= base->mcol) return;
    while (y >= tv->row_count) add_row(tv);
    tv->screen[y][x] = {ch, tv->attributes};
}

__attribute__((format(printf, 4, 5))) void html_mvprintw(tview_t *base, int y, int x, const char *fmt, ...) {
    const size_t size = static_cast<size_t>(base->mcol) + 2;
    char *str = static_cast<char *>(std::malloc(size));
    if (!str) out_of_memory();
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(str, size, fmt, ap);
    va_end(ap);
    // n is the length of the uncut text, which may be more than str holds, so the end mark stops
    // the loop too: at 80 columns a text of 200 gives 81 characters.
    for (int i = 0; i < n && str[i]; ++i) html_mvaddch(base, y, x + i, static_cast<unsigned char>(str[i]));
    std::free(str);
}

void html_attron(tview_t *base, int attr) { html_of(base)->attributes |= attr; }
void html_attroff(tview_t *base, int attr) { html_of(base)->attributes &= ~attr; }

void html_clear(tview_t *base) {
    html_tview_t *tv = html_of(base);
    free_rows(tv);
    tv->attributes = 0;
}

// One bit for each pair, so a colour and underlining can be on together in one int: pair 3 is 8.
int html_colorpair(tview_t *, int n) { return 1 << n; }
int html_underline(tview_t *) { return html_underline_bit; }
int html_loop(tview_t *) { return 0; }

// Colour bits lie below the underline bit, so the colour is found when both are on: 8 + 1024 gives
// 3. No bit gives -1.
int lowest_bit(int attributes) {
    for (int b = 0; b < 31; ++b)
        if (attributes & (1 << b)) return b;
    return -1;
}

// Covers text between tags, the one place it is used; quotes pass unchanged, so an attribute value
// would need more.
void put_escaped(int c, FILE *out) {
    switch (c) {
    case '<': std::fputs("&lt;", out); break;
    case '>': std::fputs("&gt;", out); break;
    case '&': std::fputs("&amp;", out); break;
    default: std::fputc(c, out); break;
    }
}

void put_escaped(const char *s, FILE *out) {
    for (; *s; ++s) put_escaped(static_cast<unsigned char>(*s), out);
}

// Both front ends draw once; a failed write ends the command with an error.
int finish_output(tview_t *base, FILE *out) {
    // Output is buffered, so a full disk may show only at the flush; ferror catches a write that
    // failed earlier.
    if (std::fflush(out) != 0 || std::ferror(out)) {
        base->draw_error = tv_write_failed;
        return -1;
    }
    return 0;
}

int html_drawaln(tview_t *base, int tid, int pos) {
    html_tview_t *tv = html_of(base);
    base->my_clear(base);
    if (base_draw_aln(base, tid, pos) < 0) return -1;
    html_print_grid(tv, tv->out);
    return finish_output(base, tv->out);
}

int text_drawaln(tview_t *base, int tid, int pos) {
    html_tview_t *tv = html_of(base);
    base->my_clear(base);
    if (base_draw_aln(base, tid, pos) < 0) return -1;
    text_print_grid(tv, tv->out, isatty(fileno(tv->out)) != 0);
    return finish_output(base, tv->out);
}

// Indexed by pair number, with 0 for no pair. Pair 4, white on the curses screen, is black here,
// where the page is white.
const char *const kColours[10] = {"black", "blue", "green", "yellow", "black",
                                  "green", "cyan",  "yellow", "red",  "blue"};

// Leaves pre, div and body open for html_print_grid to close. pos counts from 1.
void print_head(const char *name, int pos, FILE *out) {
    std::fputs("<html><head><title>", out);
    put_escaped(name, out);
    std::fprintf(out, ":%d</title>", pos);
    std::fputs("<style type='text/css'>\n", out);
    std::fputs(".tviewbody { margin:5px; background-color:white;text-align:center;}\n", out);
    std::fputs(".tviewtitle {text-align:center;}\n", out);
    std::fputs(".tviewpre { margin:5px; background-color:white;}\n", out);
    for (int n = 0; n < 10; ++n)
        std::fprintf(out, ".tviewc%d {color:%s;}\n.tviewcu%d {color:%s;text-decoration:underline;}\n", n,
                     kColours[n], n, kColours[n]);
    std::fputs("</style></head><body>", out);
    std::fputs("<div class='tviewbody'><div class='tviewtitle'>", out);
    put_escaped(name, out);
    std::fprintf(out, ":%d</div>", pos);
    std::fputs("<pre class='tviewpre'>", out);
}

// Neighbours with equal attributes share one span: cells with 0, 0, 8, 8, 0 give three spans, the
// second of class tviewc3. The inner loop takes at least the cell that attr came from, so x moves
// on each round.
void print_html_row(const tixel_t *row, int mcol, FILE *out) {
    for (int x = 0; x < mcol;) {
        const int attr = row[x].attributes;
        std::fputs("<span", out);
        if (attr != 0)
            std::fprintf(out, " class='tviewc%s%d'", (attr & html_underline_bit) ? "u" : "", lowest_bit(attr));
        std::fputc('>', out);
        for (; x < mcol && row[x].attributes == attr; ++x) put_escaped(row[x].ch, out);
        std::fputs("</span>", out);
    }
}

// Pair 4 and cells without a pair get no escape and keep the terminal's own colour.
const char *colour_escape(int attributes) {
    switch (lowest_bit(attributes)) {
    case 1: case 9: return "\033[34m";
    case 2: case 5: return "\033[32m";
    case 3: case 7: return "\033[33m";
    case 6: return "\033[36m";
    case 8: return "\033[31m";
    default: return "";
    }
}

void print_text_cell(const tixel_t &c, FILE *out) {
    const bool underline = (c.attributes & html_underline_bit) != 0;
    // Each cell sets its own colour and ends with a reset, so nothing runs into the next cell.
    std::fputs(colour_escape(c.attributes), out);
    if (underline) std::fputs("\033[4m", out);
    std::fputc(c.ch, out);
    std::fputs(underline ? "\033[0m\033[0m" : "\033[0m", out);
}

}  // namespace

// Text that is not a number reads as 0 and so gives 80; "120" gives 120 and "20000" gives 10000.
int html_columns(const char *env) {
    if (!env) return 80;
    const long v = std::strtol(env, nullptr, 10);
    if (v < 10) return 80;
    return v > html_max_columns ? html_max_columns : static_cast<int>(v);
}

void html_print_grid(const html_tview_t *tv, FILE *out) {
    const tview_t &v = tv->view;
    print_head(v.header->target_name[v.curr_tid], v.left_pos + 1, out);
    for (int y = 0; y < tv->row_count; ++y) {
        if (y > 0) std::fputs("<br/>", out);
        print_html_row(tv->screen[y], v.mcol, out);
    }
    std::fputs("</pre></div></body></html>", out);
}

void text_print_grid(const html_tview_t *tv, FILE *out, bool on_terminal) {
    for (int y = 0; y < tv->row_count; ++y) {
        const tixel_t *row = tv->screen[y];
        for (int x = 0; x < tv->view.mcol; ++x) {
            if (on_terminal)
                print_text_cell(row[x], out);
            else
                std::fputc(row[x].ch, out);
        }
        std::fputc('\n', out);
    }
}

tview_t *html_tv_init(const char *fn, const char *fn_fa, const char *samples) {
    const int columns = html_columns(std::getenv("COLUMNS"));
    auto *tv = static_cast<html_tview_t *>(std::calloc(1, sizeof(html_tview_t)));
    if (!tv) {
        std::fprintf(stderr, "Calloc failed\n");
        return nullptr;
    }
    tv->out = stdout;
    tview_t *base = &tv->view;
    base_tv_init(base, fn, fn_fa, samples);
    base->my_destroy = html_destroy;
    base->my_mvprintw = html_mvprintw;
    base->my_mvaddch = html_mvaddch;
    base->my_attron = html_attron;
    base->my_attroff = html_attroff;
    base->my_clear = html_clear;
    base->my_colorpair = html_colorpair;
    base->my_drawaln = html_drawaln;
    base->my_loop = html_loop;
    base->my_underline = html_underline;
    // Must follow base_tv_init, which sets mcol to 80, and come before the first draw.
    base->mcol = columns;
    base->mrow = 99999;
    return base;
}

tview_t *text_tv_init(const char *fn, const char *fn_fa, const char *samples) {
    tview_t *tv = html_tv_init(fn, fn_fa, samples);
    if (tv) tv->my_drawaln = text_drawaln;
    return tv;
}
