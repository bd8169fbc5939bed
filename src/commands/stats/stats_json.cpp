/*
 * Writes a report as one JSON object holding the input name, the summary by key and the tables by
 * id, each table with its title, columns and rows. The text is assembled in memory and written at
 * once. Separators are put before each element but the first, so no trailing comma arises.
 */
#include <cstdio>
#include <string>

#include "commands/stats/stats_writers.h"

namespace {

void quoted(std::string &s, const std::string &v) {
    s += '"';
    // Read as unsigned: where char is signed, UTF-8 bytes from 0x80 up would be negative and be
    // escaped as control characters.
    for (const unsigned char c : v) {
        if (c == '"' || c == '\\') {
            s += '\\';
            s += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            s += buf;
        } else {
            s += static_cast<char>(c);
        }
    }
    s += '"';
}

void value(std::string &s, const stats_cell &c) {
    if (c.kind == stats_cell::NONE) s += "null";
    else if (c.kind == stats_cell::NUMBER) s += c.text;
    else quoted(s, c.text);
}

}  // namespace

bool write_stats_json(const stats_report &rep, FILE *out) {
    std::string s = "{\n  \"input\": ";
    quoted(s, rep.input);
    s += ",\n  \"summary\": {";
    for (size_t i = 0; i < rep.summary.size(); ++i) {
        s += i ? ",\n    " : "\n    ";
        quoted(s, rep.summary[i].key);
        s += ": ";
        value(s, rep.summary[i].value);
    }
    s += "\n  },\n  \"tables\": {";
    for (size_t k = 0; k < rep.tables.size(); ++k) {
        const stats_table &t = rep.tables[k];
        s += k ? ",\n    " : "\n    ";
        quoted(s, t.id);
        s += ": {\"title\": ";
        quoted(s, t.title);
        s += ", \"columns\": [";
        for (size_t i = 0; i < t.columns.size(); ++i) {
            if (i) s += ", ";
            quoted(s, t.columns[i]);
        }
        s += "], \"rows\": [";
        for (size_t r = 0; r < t.rows.size(); ++r) {
            s += r ? ",\n      [" : "\n      [";
            for (size_t i = 0; i < t.rows[r].size(); ++i) {
                if (i) s += ", ";
                value(s, t.rows[r][i]);
            }
            s += "]";
        }
        // An empty table closes on the same line, as "rows": [].
        s += t.rows.empty() ? "]}" : "\n    ]}";
    }
    s += "\n  }\n}\n";
    return std::fwrite(s.data(), 1, s.size(), out) == s.size();
}
