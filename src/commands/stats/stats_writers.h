// The three renderings of a report. Each writes the whole report to an open
// stream and returns false when the stream reports a write error; the
// caller still flushes or closes it and checks that too.
#pragma once

#include <cstdio>

#include "commands/stats/stats_report.h"

// Cut-able text: "SN<TAB>key<TAB>value" lines, then one section per table,
// each led by a comment with its title and one naming its columns.
bool write_stats_text(const stats_report &rep, FILE *out);
// One JSON object: input, summary (key: value), tables (id: title, columns,
// rows). Undefined values are null.
bool write_stats_json(const stats_report &rep, FILE *out);
// One self-contained HTML page: the summary as a table, an SVG plot per
// plotted table, the rest as tables; every input-derived text escaped.
bool write_stats_html(const stats_report &rep, FILE *out);
