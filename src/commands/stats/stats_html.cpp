/*
 * Renders a finished report as one HTML page, built up in a string and written in a single call.
 * The summary comes first, then the plotted tables as figures, then the remaining tables as rows.
 * Text from the report passes through html_escape() before it enters the markup, and new output
 * should keep to that.
 */
#include <string>

#include "commands/stats/stats_writers.h"
#include "commands/stats/svg_plot.h"

namespace {

// No script, and nothing may be fetched: the page is all there is.
constexpr const char *kHead =
    "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
    "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">\n";

// Has to stay inline, as the policy in kHead admits no linked style sheet. The class names must
// match those written below.
constexpr const char *kStyle =
    "<style>\n"
    "body { font-family: sans-serif; margin: 1.5em; color: #222; }\n"
    "h1 { font-size: 1.4em; } h2 { font-size: 1.1em; margin-top: 1.5em; }\n"
    "table { border-collapse: collapse; font-size: 0.9em; }\n"
    "td, th { border: 1px solid #ccc; padding: 2px 8px; } td.n { text-align: right; }\n"
    "th { background: #f0f0f0; text-align: left; }\n"
    ".plots { display: flex; flex-wrap: wrap; gap: 1em; }\n"
    "figure { margin: 0; } figcaption { margin: 0.3em 0; }\n"
    "svg.plot { background: #fff; border: 1px solid #ddd; }\n"
    "svg .grid { stroke: #eee; } svg .axis { stroke: #444; }\n"
    "svg text { font-size: 12px; fill: #222; } svg .xlabel, svg .ylabel { font-size: 13px; }\n"
    "svg .nodata { fill: #999; font-size: 16px; }\n"
    "</style>\n";

std::string cell(const stats_cell &c) {
    // A missing value is shown as NA, aligned like the numbers so that columns stay even.
    if (c.kind == stats_cell::NONE) return "<td class=\"n\">NA</td>";
    return std::string(c.kind == stats_cell::NUMBER ? "<td class=\"n\">" : "<td>") + html_escape(c.text) + "</td>";
}

std::string html_table(const stats_table &t) {
    // The prefix gives each table an anchor in the page derived from its id.
    std::string s = "<table class=\"data\" id=\"table-" + html_escape(t.id) + "\">\n<tr>";
    for (const std::string &c : t.columns) s += "<th>" + html_escape(c) + "</th>";
    s += "</tr>\n";
    for (const auto &row : t.rows) {
        s += "<tr>";
        for (const stats_cell &c : row) s += cell(c);
        s += "</tr>\n";
    }
    return s + "</table>\n";
}

}  // namespace

bool write_stats_html(const stats_report &rep, FILE *out) {
    const std::string input = html_escape(rep.input);
    std::string s = kHead;
    s += "<title>alnkit stats: " + input + "</title>\n" + kStyle + "</head>\n<body>\n";
    s += "<h1>alnkit stats: " + input + "</h1>\n<h2>Summary</h2>\n<table class=\"summary\">\n";
    for (const stats_line &l : rep.summary) s += "<tr><th>" + html_escape(l.key) + "</th>" + cell(l.value) + "</tr>\n";
    s += "</table>\n<h2>Distributions</h2>\n<div class=\"plots\">\n";
    // Plots and tables need two passes over the same list, because the figures share one div and
    // must all come before it closes. The SVG goes in unescaped, being markup itself.
    for (const stats_table &t : rep.tables)
        if (t.plotted) s += "<figure>\n<figcaption><b>" + html_escape(t.title) + "</b></figcaption>\n" + svg_plot(t) + "</figure>\n";
    s += "</div>\n";
    for (const stats_table &t : rep.tables)
        if (!t.plotted) s += "<h2>" + html_escape(t.title) + "</h2>\n" + html_table(t);
    s += "</body>\n</html>\n";
    // True only says that the stream took all the bytes; buffered data can still fail to reach the
    // file, so the caller must check the flush or close too.
    return std::fwrite(s.data(), 1, s.size(), out) == s.size();
}
