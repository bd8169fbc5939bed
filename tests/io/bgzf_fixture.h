// Helpers for the BGZF tests: an independent block parser and gzip decoder
// (zlib, not the code under test) and deterministic test data.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "io/bgzf.h"
#include "support/run.h"

namespace bgzf_test {

inline uint32_t le(const std::string &s, size_t at, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(s[at + i]);
    return v;
}

struct RawBlock {
    size_t offset = 0;  // file offset of the block's first byte
    size_t total = 0;   // whole block length
    uint32_t isize = 0;
    std::string data;   // inflated with zlib
};

// Splits a BGZF file into its blocks, checking every header and footer
// field that this writer sets; any deviation fails the calling test.
inline std::vector<RawBlock> parse_blocks(const std::string &file) {
    static const unsigned char magic[16] = {0x1f, 0x8b, 8, 4, 0, 0, 0, 0, 0, 0xff, 6, 0, 'B', 'C', 2, 0};
    std::vector<RawBlock> blocks;
    size_t at = 0;
    while (at < file.size()) {
        RawBlock b;
        b.offset = at;
        EXPECT_GE(file.size() - at, 26u) << "short block at " << at;
        if (file.size() - at < 26) break;
        EXPECT_EQ(std::memcmp(file.data() + at, magic, 16), 0) << "header at " << at;
        b.total = le(file, at + 16, 2) + 1;
        EXPECT_LE(at + b.total, file.size()) << "block past the end at " << at;
        if (at + b.total > file.size()) break;
        b.isize = le(file, at + b.total - 4, 4);
        uint32_t crc = le(file, at + b.total - 8, 4);

        z_stream zs{};
        EXPECT_EQ(inflateInit2(&zs, -15), Z_OK);
        std::string out(65536, '\0');
        zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(file.data() + at + 18));
        zs.avail_in = static_cast<uInt>(b.total - 26);
        zs.next_out = reinterpret_cast<Bytef *>(out.data());
        zs.avail_out = static_cast<uInt>(out.size());
        EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END) << "deflate data at " << at;
        EXPECT_EQ(zs.avail_in, 0u) << "trailing bytes in the deflate data at " << at;
        out.resize(zs.total_out);
        inflateEnd(&zs);
        b.data = out;
        EXPECT_EQ(b.isize, b.data.size()) << "ISIZE at " << at;
        EXPECT_EQ(crc, crc32(0, reinterpret_cast<const Bytef *>(out.data()), static_cast<uInt>(out.size())))
            << "CRC32 at " << at;
        blocks.push_back(std::move(b));
        at += blocks.back().total;
    }
    return blocks;
}

// Decodes a multi-member gzip stream with zlib; fails the test on any
// error, which proves the file is valid gzip with correct CRCs.
inline std::string gunzip(const std::string &file) {
    std::string out;
    if (file.empty()) return out;
    z_stream zs{};
    EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(file.data()));
    zs.avail_in = static_cast<uInt>(file.size());
    char buf[65536];
    for (;;) {
        zs.next_out = reinterpret_cast<Bytef *>(buf);
        zs.avail_out = sizeof buf;
        int r = inflate(&zs, Z_NO_FLUSH);
        out.append(buf, sizeof buf - zs.avail_out);
        if (r == Z_STREAM_END) {
            if (zs.avail_in == 0) break;
            inflateReset(&zs);
            continue;
        }
        EXPECT_EQ(r, Z_OK) << "gzip stream broken";
        if (r != Z_OK) break;
    }
    inflateEnd(&zs);
    return out;
}

inline std::vector<size_t> block_sizes(const std::vector<RawBlock> &blocks) {
    std::vector<size_t> sizes;
    for (const auto &b : blocks) sizes.push_back(b.isize);
    return sizes;
}

inline const std::string &eof_marker() {
    static const std::string m(reinterpret_cast<const char *>(BGZF_EOF_MARKER), sizeof BGZF_EOF_MARKER);
    return m;
}

// Text-like runs mixed with random bytes, so blocks neither vanish nor
// stay incompressible.
inline std::string test_data(size_t n, unsigned seed = 1) {
    std::mt19937 rng(seed);
    std::string s;
    s.reserve(n);
    static const char words[][8] = {"ACGT", "read", "\t60\t", "chr1", "NNNN", "=*", "\n"};
    while (s.size() < n) {
        if (rng() % 4 == 0) {
            s.push_back(static_cast<char>(rng()));
        } else {
            s += words[rng() % 7];
        }
    }
    s.resize(n);
    return s;
}

// Opens a writer, writes `data`, closes; the close status must be 0.
inline void write_bgzf(const std::string &path, const char *mode, const std::string &data) {
    BGZF *fp = bgzf_open(path.c_str(), mode);
    ASSERT_NE(fp, nullptr);
    ASSERT_EQ(bgzf_write(fp, data.data(), static_cast<int64_t>(data.size())), static_cast<int64_t>(data.size()));
    ASSERT_EQ(bgzf_close(fp), 0);
}

// Reads a whole stream through bgzf_read in pieces of `chunk` bytes.
inline std::string read_all(BGZF *fp, size_t chunk = 4096) {
    std::string out;
    std::string buf(chunk, '\0');
    for (;;) {
        int64_t n = bgzf_read(fp, buf.data(), static_cast<int64_t>(chunk));
        EXPECT_GE(n, 0);
        if (n <= 0) break;
        out.append(buf.data(), static_cast<size_t>(n));
    }
    return out;
}

}  // namespace bgzf_test
