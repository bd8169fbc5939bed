// Reading SAM text written to a scratch file, for the reader tests.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bam/bam.h"
#include "bam/sam_reader.h"
#include "support/run.h"

inline void write_gzip(const std::string &path, const std::string &data) {
    gzFile f = gzopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(gzwrite(f, data.data(), static_cast<unsigned>(data.size())), static_cast<int>(data.size()));
    ASSERT_EQ(gzclose(f), Z_OK);
}

// Everything the reader gives for one input: the header, each record with
// its sam_read1 result, the final (negative) result and the diagnostics.
struct SamContents {
    bamHeaderPtr header;
    std::vector<bam1Ptr> records;
    std::vector<int> results;
    int last = 0;
    std::string err;
};

inline SamContents read_sam_file(const std::string &path) {
    SamContents out;
    testing::internal::CaptureStderr();
    tamFilePtr fp(sam_open(path.c_str()));
    if (fp) {
        out.header.reset(sam_header_read(fp.get()));
        for (;;) {
            bam1Ptr b(bam_init1());
            out.last = sam_read1(fp.get(), out.header.get(), b.get());
            if (out.last < 0) break;
            out.results.push_back(out.last);
            out.records.push_back(std::move(b));
        }
    }
    out.err = testing::internal::GetCapturedStderr();
    return out;
}

inline SamContents read_sam_text(const std::string &text, bool gzip = false) {
    TempDir dir;
    const std::string path = dir.file(gzip ? "in.sam.gz" : "in.sam");
    if (gzip)
        write_gzip(path, text);
    else
        write_file(path, text);
    return read_sam_file(path);
}

inline std::string header_text(const bam_header_t *h) { return h->text ? std::string(h->text, h->l_text) : ""; }
