/*
 * Renders a report as tab-separated lines collected in one string, written out in large pieces.
 */
#include <string>

#include "commands/stats/stats_writers.h"

namespace {

// Undefined values print as "NA"; tabs or newlines inside a name would break
// the columns, so they become spaces.
std::string field(const stats_cell &c) {
    if (c.kind == stats_cell::NONE) return "NA";
    std::string s = c.text;
    for (char &ch : s)
        if (ch == '\t' || ch == '\n' || ch == '\r') ch = ' ';
    return s;
}

}  // namespace

bool write_stats_text(const stats_report &rep, FILE *out) {
    // The input name passes through field() as well, so a newline in it cannot break the comment
    // line.
    std::string s = "# alnkit stats " + field({stats_cell::TEXT, rep.input}) + "\n";
    s += "# summary\n# SN\tkey\tvalue\n";
    for (const stats_line &l : rep.summary) s += "SN\t" + l.key + "\t" + field(l.value) + "\n";
    for (const stats_table &t : rep.tables) {
        s += "# " + t.title + "\n# " + t.id;
        for (const std::string &c : t.columns) s += "\t" + c;
        s += "\n";
        for (const auto &row : t.rows) {
            s += t.id;
            for (const stats_cell &c : row) s += "\t" + field(c);
            s += "\n";
        }
        // Checked between tables, so the buffer can exceed 64 KiB by the size of a table.
        if (s.size() >= (1 << 16)) {
            if (std::fwrite(s.data(), 1, s.size(), out) != s.size()) return false;
            s.clear();
        }
    }
    // Writes the remainder; an empty one compares 0 with 0 and counts as success.
    return std::fwrite(s.data(), 1, s.size(), out) == s.size();
}
