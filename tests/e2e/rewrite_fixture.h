// Helpers shared by the end-to-end tests of the commands that rewrite an
// alignment file record by record (rmdup, fixmate, calmd): BAM inputs made
// from SAM text by the real binary, outputs read back as SAM lines.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/view_fixture.h"
#include "support/bgzf_bytes.h"
#include "support/run.h"

// Writes the SAM text to <name>.sam and converts it to <name>.bam; returns
// the BAM path.
inline std::string sam_to_bam(const TempDir &dir, const std::string &name, const std::string &sam) {
    const std::string sam_path = dir.file(name + ".sam"), bam_path = dir.file(name + ".bam");
    write_file(sam_path, sam);
    const RunResult r = run_alnkit({"view", "-Sb", "-o", bam_path, sam_path});
    EXPECT_EQ(r.status, 0) << r.err;
    return bam_path;
}

// The alignment lines of a BAM file, as `view` prints them.
inline std::vector<std::string> bam_lines(const std::string &path) {
    const RunResult r = run_alnkit({"view", path});
    EXPECT_EQ(r.status, 0) << path << ": " << r.err;
    return sam_records(r.out);
}

// The tab-separated fields of one SAM line.
inline std::vector<std::string> sam_fields(const std::string &line) {
    std::vector<std::string> f;
    size_t b = 0;
    for (size_t e; (e = line.find('\t', b)) != std::string::npos; b = e + 1) f.push_back(line.substr(b, e - b));
    f.push_back(line.substr(b));
    return f;
}

// True when the file is BGZF ending with the end-of-file marker, which only
// a complete output carries.
inline bool has_eof_marker(const std::string &path) {
    const std::vector<std::string> blocks = bgzf_blocks(read_file(path));
    return !blocks.empty() && is_eof_block(blocks.back());
}

// The lines of text that start with `prefix`, in order.
inline std::vector<std::string> lines_starting(const std::string &text, const std::string &prefix) {
    std::vector<std::string> out;
    size_t p = 0;
    while (p < text.size()) {
        size_t nl = text.find('\n', p);
        if (nl == std::string::npos) nl = text.size();
        if (text.compare(p, prefix.size(), prefix) == 0) out.push_back(text.substr(p, nl - p));
        p = nl + 1;
    }
    return out;
}
