// FASTA fixtures for the index tests, and an independent reading of FASTA
// text (name -> bases) to compare fetched regions with.
#pragma once

#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <zlib.h>

#include "io/razf.h"

namespace fasta_fixture {

inline std::string random_bases(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, 'A');
    for (auto &c : s) c = "ACGTNacgt"[rng() % 9];
    return s;
}

// One record: header line and bases wrapped at `width`, with `eol` ends.
inline std::string record(const std::string &header, const std::string &bases, size_t width,
                          const std::string &eol = "\n") {
    std::string s = ">" + header + eol;
    for (size_t i = 0; i < bases.size(); i += width) s += bases.substr(i, width) + eol;
    return s;
}

// Every header's name (up to white space) with the graphic characters of
// the lines that follow it.
inline std::map<std::string, std::string> parse(const std::string &text) {
    std::map<std::string, std::string> out;
    std::string *cur = nullptr;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos) eol = text.size();
        const std::string line = text.substr(pos, eol - pos);
        if (!line.empty() && line[0] == '>') {
            const size_t ws = line.find_first_of(" \t\r", 1);
            cur = &out[line.substr(1, ws == std::string::npos ? std::string::npos : ws - 1)];
            cur->clear();
        } else if (cur != nullptr) {
            for (char c : line)
                if (c > ' ' && c < 127) cur->push_back(c);
        }
        pos = eol + 1;
    }
    return out;
}

inline bool write_razf_file(const std::string &path, const std::string &data) {
    RAZF *rz = razf_open(path.c_str(), "w");
    if (rz == nullptr) return false;
    bool ok = razf_write(rz, data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size());
    return razf_close(rz) == 0 && ok;
}

inline bool write_gzip_file(const std::string &path, const std::string &data) {
    gzFile f = gzopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = gzwrite(f, data.data(), static_cast<unsigned>(data.size())) == static_cast<int>(data.size());
    return gzclose(f) == Z_OK && ok;
}

}  // namespace fasta_fixture
