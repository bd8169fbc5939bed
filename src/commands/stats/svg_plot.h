// One table drawn as an inline SVG line plot: one line per series (the
// plot's series column, or a single line), axes with ticks and labels with
// units, a legend when there are several series. Text is escaped.
#pragma once

#include <string>
#include <string_view>

#include "commands/stats/stats_report.h"

// Text and attribute values made safe for HTML and SVG.
std::string html_escape(std::string_view s);

std::string svg_plot(const stats_table &t);
