// Helpers shared by the end-to-end tests of `alnkit view`.
#pragma once

#include <sstream>
#include <string>
#include <vector>

// The alignment lines of SAM text (header lines dropped).
inline std::vector<std::string> sam_records(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line[0] != '@') lines.push_back(line);
    return lines;
}

// Column `col` (0-based) of every alignment line, joined by spaces.
inline std::string sam_column(const std::string &text, int col) {
    std::string out;
    for (const std::string &line : sam_records(text)) {
        size_t b = 0;
        for (int i = 0; i < col && b != std::string::npos; ++i) {
            b = line.find('\t', b);
            if (b != std::string::npos) ++b;
        }
        if (b == std::string::npos) continue;
        if (!out.empty()) out += ' ';
        out += line.substr(b, line.find('\t', b) - b);
    }
    return out;
}

inline std::string sam_names(const std::string &text) { return sam_column(text, 0); }

inline std::string sam_header_lines(const std::string &text) {
    std::string out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line[0] == '@') out += line + "\n";
    return out;
}
