// The figures of a pass laid out once for every writer: the summary as
// key/value lines and each distribution as a table with named columns and
// what to plot. The text, JSON and HTML writers only render this, so they
// cannot disagree.
#pragma once

#include <string>
#include <vector>

#include "bam/bam.h"
#include "commands/stats/stats_pass.h"

struct stats_cell {
    enum kind_t { NUMBER, TEXT, NONE } kind = NONE;  // NONE: not defined (nothing to average)
    std::string text;                                // as printed; empty for NONE
};

struct stats_line {
    std::string key;
    stats_cell value;
};

struct stats_plot {
    int x = 0, y = 1;    // columns
    int series = -1;     // column naming the series, or -1
    std::string x_label, y_label;  // with units
};

struct stats_table {
    std::string id;     // the text section's line tag, e.g. "RL"
    std::string title;  // e.g. "read length"
    std::vector<std::string> columns;
    std::vector<std::vector<stats_cell>> rows;
    bool plotted = true;
    stats_plot plot;
};

struct stats_report {
    std::string input;  // the file name as given
    std::vector<stats_line> summary;
    std::vector<stats_table> tables;
};

struct stats_report_context {
    const char *input;
    const bam_header_t *header;
    bool with_reference;  // -f given
};

stats_report make_stats_report(const stats_result &r, const stats_report_context &ctx);
