// The non-interactive front ends: one window drawn into a character grid
// and printed once, as an HTML page or as text (coloured by ANSI escapes
// on a terminal).
#pragma once

#include <cstdio>

#include "tview/bam_tview.h"

struct Tixel {
    int ch;
    int attributes;  // the attribute bits on when it was drawn
};
using tixel_t = Tixel;

struct HtmlTview {
    tview_t view;
    int row_count;     // rows of the grid, each mcol cells
    tixel_t **screen;
    FILE *out;
    int attributes;    // bits switched on now
    int m_rows;        // capacity of screen
};
using html_tview_t = HtmlTview;

// Colour pair n is bit n; underlining is bit 10.
constexpr int html_underline_bit = 1 << 10;
// The widest grid COLUMNS may ask for.
constexpr int html_max_columns = 10000;

// The width COLUMNS asks for: 80 without it or below 10, at most html_max_columns.
int html_columns(const char *env);
// The grid as an HTML page or as text lines (escapes when on_terminal).
void html_print_grid(const html_tview_t *tv, FILE *out);
void text_print_grid(const html_tview_t *tv, FILE *out, bool on_terminal);
