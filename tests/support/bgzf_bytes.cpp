/*
 * Reads and writes BGZF data through the library, and separately cuts the compressed bytes into
 * blocks using only their headers. Bytes in memory are inflated by way of a scratch file, since
 * the reader opens paths.
 */
#include "support/bgzf_bytes.h"

#include <cstring>

#include "io/bgzf.h"
#include "support/run.h"

std::string inflate_file(const std::string &path) {
    BGZFPtr fp(bgzf_open(path.c_str(), "r"));
    std::string out;
    if (!fp) return out;
    char buf[4096];
    int64_t n;
    while ((n = bgzf_read(fp.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
}

std::string inflate_bytes(const std::string &bgzf) {
    TempDir dir;
    const std::string path = dir.file("bytes.gz");
    write_file(path, bgzf);
    return inflate_file(path);
}

bool write_bgzf_file(const std::string &path, const std::string &data, const char *mode) {
    BGZF *fp = bgzf_open(path.c_str(), mode);
    if (fp == nullptr) return false;
    const bool ok = bgzf_write(fp, data.data(), static_cast<int64_t>(data.size())) ==
                    static_cast<int64_t>(data.size());
    // The close runs even after a short write, and its result counts because buffered data may
    // only reach the file then.
    return bgzf_close(fp) == 0 && ok;
}

std::vector<std::string> bgzf_blocks(const std::string &bgzf) {
    std::vector<std::string> blocks;
    size_t at = 0;
    while (at < bgzf.size()) {
        size_t len = bgzf.size() - at;
        if (len >= 18) {
            const auto *h = reinterpret_cast<const unsigned char *>(bgzf.data() + at);
            // Bytes 16 and 17 hold the block's total size minus one, low byte first: 27 and 0 mean
            // 28 bytes. The added one keeps the loop moving, and the minimum stops a cut block at
            // the end of the input. Fewer than 18 remaining bytes become the last element.
            len = std::min(len, static_cast<size_t>(h[16] | h[17] << 8) + 1);
        }
        blocks.push_back(bgzf.substr(at, len));
        at += len;
    }
    return blocks;
}

bool is_eof_block(const std::string &block) {
    return block.size() == sizeof BGZF_EOF_MARKER &&
           std::memcmp(block.data(), BGZF_EOF_MARKER, sizeof BGZF_EOF_MARKER) == 0;
}
