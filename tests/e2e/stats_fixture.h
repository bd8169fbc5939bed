// Inputs and readers shared by the tests of `alnkit stats`: a small file of
// hand-built records whose every figure the tests work out, the reference
// its MD tags were made from, and readers for the text and JSON reports.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/run.h"

namespace stats_test {

// chr1: 1-5 A, 6-10 C, 11-15 G, 16-20 T, then the same again (40 bases).
// chr2: ACGT repeated (30 bases).
inline std::string chr1() { return "AAAAACCCCCGGGGGTTTTTAAAAACCCCCGGGGGTTTTT"; }
inline std::string chr2() { return "ACGTACGTACGTACGTACGTACGTACGTAC"; }
inline std::string fasta() { return ">chr1\n" + chr1() + "\n>chr2\n" + chr2() + "\n"; }

// Qualities: 'A'..'H' are Phred 32..39, 'I' 40, '!' 0.
inline std::string records_sam() {
    return "@HD\tVN:1.0\tSO:coordinate\n@SQ\tSN:chr1\tLN:40\n@SQ\tSN:chr2\tLN:30\n"
           // Inward pair, insert 20: read 1 forward, 2 clipped bases and a
           // substitution at its 6th cycle; read 2 reverse with one at its
           // last stored base, its 1st cycle.
           "a\t99\tchr1\t1\t60\t2S6M\t=\t13\t20\tGGAAATAC\tABCDEFGH\tMD:Z:3A2\tNM:i:1\n"
           "a\t147\tchr1\t13\t60\t8M\t=\t1\t-20\tGGGTTTTA\tABCDEFGH\tMD:Z:7T0\tNM:i:1\n"
           // Outward pair: read 1 reverse before its forward mate.
           "c\t81\tchr1\t21\t60\t5M\t=\t31\t15\tAAAAA\tIIIII\tMD:Z:5\tNM:i:0\n"
           // Unpaired, reverse, MAPQ 0, one hard-clipped base at its 5' end.
           "d\t16\tchr1\t26\t0\t4M1H\t*\t0\t0\tCCCC\tABCD\tMD:Z:4\tNM:i:0\n"
           "h\t2048\tchr1\t30\t60\t3M\t*\t0\t0\tCGG\tIII\tMD:Z:3\tNM:i:0\n"
           "c\t161\tchr1\t31\t60\t5M\t=\t21\t-15\tGGGGG\tIIIII\tMD:Z:5\tNM:i:0\n"
           "e\t512\tchr1\t35\t60\t3M\t*\t0\t0\tGTT\tIII\tMD:Z:3\tNM:i:0\n"
           // First read with its mate on chr2.
           "g\t65\tchr1\t38\t60\t2M\tchr2\t28\t0\tTT\tII\tMD:Z:2\tNM:i:0\n"
           // Same-strand pair with an insertion and a deletion.
           "i\t65\tchr2\t1\t60\t4M1I3M\t=\t11\t16\tACGTTACG\tIIIIIIII\tMD:Z:7\tNM:i:1\n"
           "l\t1024\tchr2\t6\t30\t3M\t*\t0\t0\tCGT\tIII\tMD:Z:3\tNM:i:0\n"
           "i\t129\tchr2\t11\t60\t3M2D3M\t=\t1\t-16\tGTATAC\tIIIIII\tMD:Z:3^CG3\tNM:i:2\n"
           "k\t256\tchr2\t20\t60\t4M\t*\t0\t0\tTACG\tIIII\tMD:Z:4\tNM:i:0\n"
           "m\t4\t*\t0\t0\t*\t*\t0\t0\tNNNN\t!!!!\n";
}

// The same records without MD and NM tags.
inline std::string records_sam_untagged() {
    std::string out, sam = records_sam();
    size_t b = 0;
    for (size_t e; (e = sam.find('\n', b)) != std::string::npos; b = e + 1) {
        std::string line = sam.substr(b, e - b);
        const size_t md = line.find("\tMD:Z:");
        if (md != std::string::npos) line.resize(md);
        out += line + "\n";
    }
    return out;
}

// Writes SAM text and converts it to BAM with the real binary; the BAM path.
inline std::string make_bam_file(const TempDir &dir, const std::string &name, const std::string &sam) {
    const std::string sam_path = dir.file(name + ".sam"), bam_path = dir.file(name + ".bam");
    write_file(sam_path, sam);
    const RunResult r = run_alnkit({"view", "-Sb", "-o", bam_path, sam_path});
    EXPECT_EQ(r.status, 0) << r.err;
    return bam_path;
}

inline std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> f;
    size_t b = 0;
    for (size_t e; (e = s.find(sep, b)) != std::string::npos; b = e + 1) f.push_back(s.substr(b, e - b));
    f.push_back(s.substr(b));
    return f;
}

// The text report read back: SN values by key; each section's column names
// (from its header comment) and rows.
struct text_report {
    std::map<std::string, std::string> sn;
    std::map<std::string, std::vector<std::string>> columns;
    std::map<std::string, std::vector<std::vector<std::string>>> rows;

    const std::string &at(const std::string &key) const {
        static const std::string missing = "<missing>";
        const auto it = sn.find(key);
        return it == sn.end() ? missing : it->second;
    }
    // Rows of a section as "f1 f2 ..." strings, for compact comparisons.
    std::vector<std::string> lines(const std::string &id) const {
        std::vector<std::string> out;
        const auto it = rows.find(id);
        if (it == rows.end()) return out;
        for (const auto &r : it->second) {
            std::string s;
            for (const auto &f : r) s += (s.empty() ? "" : " ") + f;
            out.push_back(s);
        }
        return out;
    }
};

inline text_report parse_text(const std::string &text) {
    text_report t;
    for (const std::string &line : split(text, '\n')) {
        if (line.empty()) continue;
        std::vector<std::string> f = split(line, '\t');
        if (line.rfind("# ", 0) == 0) {
            f[0] = f[0].substr(2);
            if (f.size() > 1) t.columns[f[0]] = std::vector<std::string>(f.begin() + 1, f.end());
            continue;
        }
        if (f[0] == "SN") {
            EXPECT_EQ(f.size(), 3u) << line;
            if (f.size() == 3) t.sn[f[1]] = f[2];
            continue;
        }
        const std::string id = f[0];
        EXPECT_EQ(f.size(), t.columns[id].size() + 1) << "row of section " << id << " has another width than its header: "
                                                      << line;
        t.rows[id].emplace_back(f.begin() + 1, f.end());
    }
    return t;
}

// A JSON value: null, true and false, numbers (kept as their text),
// strings, arrays and objects (keys in order).
struct json {
    enum kind_t { NUL, BOOL, NUMBER, STRING, ARRAY, OBJECT } kind = NUL;
    std::string text;  // "true" or "false", number text or string value
    std::vector<json> items;
    std::vector<std::pair<std::string, json>> members;

    const json &operator[](const std::string &key) const {
        static const json none;
        for (const auto &[k, v] : members)
            if (k == key) return v;
        return none;
    }
};

class json_parser {
public:
    explicit json_parser(const std::string &s) : s_(s) {}
    // Fails the test on malformed JSON or anything after the value.
    json parse() {
        json v = value();
        space();
        EXPECT_EQ(p_, s_.size()) << "text after the JSON value";
        return v;
    }

private:
    void space() {
        while (p_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[p_]))) ++p_;
    }
    bool take(char c) {
        space();
        if (p_ < s_.size() && s_[p_] == c) {
            ++p_;
            return true;
        }
        return false;
    }
    std::string string() {
        std::string out;
        EXPECT_TRUE(take('"')) << "expected a string at " << p_;
        while (p_ < s_.size() && s_[p_] != '"') {
            char c = s_[p_++];
            if (c == '\\' && p_ < s_.size()) {
                c = s_[p_++];
                if (c == 'u') {
                    out += static_cast<char>(std::strtol(s_.substr(p_, 4).c_str(), nullptr, 16));
                    p_ += 4;
                    continue;
                }
                if (c == 'n') c = '\n';
                else if (c == 't') c = '\t';
            }
            out += c;
        }
        ++p_;
        return out;
    }
    json value() {
        json v;
        space();
        if (p_ >= s_.size()) {
            ADD_FAILURE() << "JSON ends early";
            return v;
        }
        const char c = s_[p_];
        if (c == '{') {
            v.kind = json::OBJECT;
            ++p_;
            if (take('}')) return v;
            do {
                space();
                std::string k = string();
                EXPECT_TRUE(take(':'));
                v.members.emplace_back(k, value());
            } while (take(','));
            EXPECT_TRUE(take('}')) << "unclosed object at " << p_;
        } else if (c == '[') {
            v.kind = json::ARRAY;
            ++p_;
            if (take(']')) return v;
            do v.items.push_back(value());
            while (take(','));
            EXPECT_TRUE(take(']')) << "unclosed array at " << p_;
        } else if (c == '"') {
            v.kind = json::STRING;
            v.text = string();
        } else if (s_.compare(p_, 4, "null") == 0) {
            p_ += 4;
        } else if (s_.compare(p_, 4, "true") == 0 || s_.compare(p_, 5, "false") == 0) {
            v.kind = json::BOOL;
            v.text = s_[p_] == 't' ? "true" : "false";
            p_ += v.text.size();
        } else {
            v.kind = json::NUMBER;
            const size_t b = p_;
            while (p_ < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[p_])) || s_[p_] == '-' ||
                                      s_[p_] == '.' || s_[p_] == 'e' || s_[p_] == 'E' || s_[p_] == '+'))
                ++p_;
            v.text = s_.substr(b, p_ - b);
            EXPECT_FALSE(v.text.empty()) << "unexpected character at " << b;
            char *end = nullptr;
            std::strtod(v.text.c_str(), &end);
            EXPECT_EQ(*end, '\0') << "not a number: " << v.text;
        }
        return v;
    }

    const std::string &s_;
    size_t p_ = 0;
};

inline json parse_json(const std::string &s) { return json_parser(s).parse(); }

}  // namespace stats_test
