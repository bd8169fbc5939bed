/*
 * Turns a stats table into one self-contained SVG string. Rows are first grouped into named series
 * of points, then one pass over those points finds the data range and whether the values are
 * whole, from which the tick axes follow. Two lambdas map data to pixels through these axes, so
 * both axes must be settled before anything is drawn. Elements are appended back to front: grid
 * and axes, labels, then the lines with their markers and legend entries. Table text passes
 * through the escaper on its way into the markup.
 */
#include "commands/stats/svg_plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr double kWidth = 700, kHeight = 320;
// Margins in pixels around the plot area. The right one holds the legend and shrinks to 30 when
// there is none.
constexpr double kLeft = 80, kRight = 130, kTop = 20, kBottom = 55;
constexpr const char *kColours[] = {"#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e", "#8c564b"};

struct series {
    std::string name;
    std::vector<std::pair<double, double>> points;
};

// Both ends are multiples of step and hi lies above lo, so scaling by hi - lo does not divide by
// zero.
struct axis {
    double lo, hi, step;
};

// Ticks at 1, 2 or 5 times a power of ten, about five of them; whole
// numbers only for whole-numbered data.
axis nice_axis(double lo, double hi, bool whole) {
    // A single value has no width to divide. Whole data at 5 becomes 4 to 6, with the point in the
    // middle; fractional data gets one unit above the value.
    if (!(hi > lo)) {
        lo -= whole ? 1 : 0;
        hi = lo + (whole ? 2 : 1);
    }
    const double raw = (hi - lo) / 5;
    const double mag = std::pow(10.0, std::floor(std::log10(raw)));
    double step = mag;
    // Takes the first candidate not below the raw step: for 0 to 37, raw is 7.4 and mag 1, so 1, 2
    // and 5 are too small and the step is 10, giving an axis from 0 to 40.
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (m * mag >= raw) {
            step = m * mag;
            break;
        }
    if (whole) step = std::max(step, 1.0);
    return {std::floor(lo / step) * step, std::ceil(hi / step) * step, step};
}

// Tick label text. Rounding to six decimals hides the error of repeated addition, so a tick that
// lands on 2.8e-17 reads 0; 1234567 reads 1.23e+06.
std::string num(double v) {
    char buf[32];
    if (std::fabs(v) >= 1e6) std::snprintf(buf, sizeof buf, "%.3g", v);
    else std::snprintf(buf, sizeof buf, "%.10g", std::round(v * 1e6) / 1e6);
    return buf;
}

std::string coord(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

// Series come out in order of first appearance and points in row order, which is the order the
// line joins them. A series whose rows all lack a numeric x or y does not appear at all. The x and
// y column indexes must be valid, as they are used unchecked.
std::vector<series> collect(const stats_table &t) {
    std::vector<series> out;
    for (const auto &row : t.rows) {
        const stats_cell &x = row[static_cast<size_t>(t.plot.x)], &y = row[static_cast<size_t>(t.plot.y)];
        if (x.kind != stats_cell::NUMBER || y.kind != stats_cell::NUMBER) continue;
        const std::string name = t.plot.series >= 0 ? row[static_cast<size_t>(t.plot.series)].text : t.title;
        auto it = std::find_if(out.begin(), out.end(), [&](const series &s) { return s.name == name; });
        if (it == out.end()) {
            out.push_back({name, {}});
            // push_back may reallocate, so the iterator has to be taken afresh.
            it = out.end() - 1;
        }
        it->points.emplace_back(std::strtod(x.text.c_str(), nullptr), std::strtod(y.text.c_str(), nullptr));
    }
    return out;
}

}  // namespace

// Looks at each input character once, so the ampersand of a replacement is not escaped again: a<b
// becomes a&lt;b.
std::string html_escape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (const char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string svg_plot(const stats_table &t) {
    const std::vector<series> all = collect(t);
    // These ranges stand when there are no points, so an empty table still gets axes from 0 to 1.
    double x_lo = 0, x_hi = 1, y_hi = 1;
    bool first = true, whole_x = true, whole_y = true;
    for (const series &s : all)
        for (const auto &[x, y] : s.points) {
            whole_x = whole_x && x == std::floor(x);
            whole_y = whole_y && y == std::floor(y);
            // The first point replaces the defaults; otherwise x values from 100 to 200 would be
            // stretched to start at 0.
            x_lo = first ? x : std::min(x_lo, x);
            x_hi = first ? x : std::max(x_hi, x);
            y_hi = first ? y : std::max(y_hi, y);
            first = false;
        }
    // The y axis starts at zero, not at the smallest y. Data that is zero throughout gets a top of
    // 1, which keeps nice_axis from widening the range below zero.
    const axis ax = nice_axis(x_lo, x_hi, whole_x), ay = nice_axis(0, y_hi > 0 ? y_hi : 1, whole_y);
    // A legend only when there are lines to tell apart.
    const bool legend = t.plot.series >= 0;
    const double pw = kWidth - kLeft - (legend ? kRight : 30), ph = kHeight - kTop - kBottom;
    auto px = [&](double x) { return kLeft + (x - ax.lo) / (ax.hi - ax.lo) * pw; };
    // SVG y grows downwards, hence the subtraction: ay.lo lands at 265 and ay.hi at 20.
    auto py = [&](double y) { return kTop + ph - (y - ay.lo) / (ay.hi - ay.lo) * ph; };

    std::string s = "<svg class=\"plot\" id=\"plot-" + html_escape(t.id) +
                    "\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" + coord(kWidth) + "\" height=\"" + coord(kHeight) +
                    "\" viewBox=\"0 0 " + coord(kWidth) + " " + coord(kHeight) + "\" role=\"img\">\n";
    s += "<title>" + html_escape(t.title) + "</title>\n";
    // Grid and ticks.
    for (double v = ay.lo; v <= ay.hi + ay.step / 2; v += ay.step) {
        const std::string y = coord(py(v));
        s += "<line class=\"grid\" x1=\"" + coord(kLeft) + "\" x2=\"" + coord(kLeft + pw) + "\" y1=\"" + y + "\" y2=\"" + y + "\"/>";
        s += "<text class=\"tick\" x=\"" + coord(kLeft - 6) + "\" y=\"" + y + "\" text-anchor=\"end\" dominant-baseline=\"middle\">" +
             num(v) + "</text>\n";
    }
    for (double v = ax.lo; v <= ax.hi + ax.step / 2; v += ax.step) {
        const std::string x = coord(px(v));
        s += "<line class=\"axis\" x1=\"" + x + "\" x2=\"" + x + "\" y1=\"" + coord(kTop + ph) + "\" y2=\"" + coord(kTop + ph + 5) + "\"/>";
        s += "<text class=\"tick\" x=\"" + x + "\" y=\"" + coord(kTop + ph + 18) + "\" text-anchor=\"middle\">" + num(v) + "</text>\n";
    }
    s += "<line class=\"axis\" x1=\"" + coord(kLeft) + "\" x2=\"" + coord(kLeft + pw) + "\" y1=\"" + coord(kTop + ph) +
         "\" y2=\"" + coord(kTop + ph) + "\"/>";
    s += "<line class=\"axis\" x1=\"" + coord(kLeft) + "\" x2=\"" + coord(kLeft) + "\" y1=\"" + coord(kTop) + "\" y2=\"" +
         coord(kTop + ph) + "\"/>\n";
    s += "<text class=\"xlabel\" x=\"" + coord(kLeft + pw / 2) + "\" y=\"" + coord(kHeight - 12) + "\" text-anchor=\"middle\">" +
         html_escape(t.plot.x_label) + "</text>\n";
    // The rotation turns about the translated origin, so the label stays centred on the plot's
    // height.
    s += "<text class=\"ylabel\" transform=\"translate(18 " + coord(kTop + ph / 2) + ") rotate(-90)\" text-anchor=\"middle\">" +
         html_escape(t.plot.y_label) + "</text>\n";

    if (all.empty())
        s += "<text class=\"nodata\" x=\"" + coord(kLeft + pw / 2) + "\" y=\"" + coord(kTop + ph / 2) +
             "\" text-anchor=\"middle\">no data</text>\n";
    for (size_t k = 0; k < all.size(); ++k) {
        // Colours repeat from the seventh series on.
        const char *colour = kColours[k % (sizeof kColours / sizeof *kColours)];
        std::string points;
        for (const auto &[x, y] : all[k].points) {
            if (!points.empty()) points += ' ';
            points += coord(px(x)) + "," + coord(py(y));
        }
        s += "<polyline class=\"series\" fill=\"none\" stroke=\"" + std::string(colour) + "\" stroke-width=\"1.5\" points=\"" +
             points + "\"><title>" + html_escape(all[k].name) + "</title></polyline>\n";
        // Few points: mark each, so that a single one shows.
        if (all[k].points.size() <= 60)
            for (const auto &[x, y] : all[k].points)
                s += "<circle cx=\"" + coord(px(x)) + "\" cy=\"" + coord(py(y)) + "\" r=\"2.5\" fill=\"" + colour + "\"/>";
        if (!legend) continue;
        // Legend rows are 18 pixels apart: the first at 32, the second at 50.
        const std::string ly = coord(kTop + 12 + 18 * static_cast<double>(k));
        s += "<line x1=\"" + coord(kLeft + pw + 12) + "\" x2=\"" + coord(kLeft + pw + 32) + "\" y1=\"" + ly + "\" y2=\"" + ly +
             "\" stroke=\"" + colour + "\" stroke-width=\"3\"/>";
        s += "<text class=\"legend\" x=\"" + coord(kLeft + pw + 38) + "\" y=\"" + ly + "\" dominant-baseline=\"middle\">" +
             html_escape(all[k].name) + "</text>\n";
    }
    s += "</svg>\n";
    return s;
}
