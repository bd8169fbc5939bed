// bgzf_write_bench: times writing a byte stream through a BGZF writer at a
// given level and thread count, or (-D) deflating it with libdeflate alone,
// the floor any writer of those bytes pays. The stream is the uncompressed
// content of a BGZF file (a BAM file, say), loaded into memory first so
// that only the writing is timed. Prints "bytes seconds".
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <libdeflate.h>

#include "io/bgzf.h"

namespace {

void usage() {
    std::fprintf(stderr,
                 "Usage: bgzf_write_bench [options] <in.bgzf>\n"
                 "  -l INT    compression level, 0-9 [6]\n"
                 "  -@ INT    threads compressing [1]\n"
                 "  -m INT    load at most INT MiB of the stream [1024]\n"
                 "  -D        deflate only, single-threaded, no BGZF\n");
}

// Appends up to max_bytes of uncompressed data; a shorter stream is loaded whole and is no error.
bool load(const char *fn, size_t max_bytes, std::vector<uint8_t> &data) {
    BGZFPtr fp(bgzf_open(fn, "r"));
    if (!fp) return false;
    std::vector<uint8_t> buf(1 << 20);
    while (data.size() < max_bytes) {
        // The last request is cut to the room left, so data never passes the limit.
        const int64_t n = bgzf_read(fp.get(), buf.data(), static_cast<int64_t>(std::min(buf.size(), max_bytes - data.size())));
        if (n < 0) return false;
        if (n == 0) break;
        data.insert(data.end(), buf.begin(), buf.begin() + n);
    }
    return true;
}

// Writes to /dev/null, so the time covers compression and the writer's own work but no disk.
bool write_bgzf(const std::vector<uint8_t> &data, int level, int threads) {
    const std::string mode = "w" + std::to_string(level);
    BGZF *fp = bgzf_open("/dev/null", mode.c_str());
    if (fp == nullptr) return false;
    if (threads > 1 && bgzf_mt(fp, threads, 256) != 0) {
        bgzf_close(fp);
        return false;
    }
    // Hands over 64 KiB at a time: 150000 bytes go as 65536, 65536 and 18928.
    for (size_t at = 0; at < data.size(); at += 65536) {
        const auto n = static_cast<int64_t>(std::min<size_t>(65536, data.size() - at));
        if (bgzf_write(fp, data.data() + at, n) != n) {
            bgzf_close(fp);
            return false;
        }
    }
    // Data still buffered is compressed and written by the close, so its result counts as much as
    // that of the writes, and its time belongs in the measurement.
    return bgzf_close(fp) == 0;
}

struct CompressorFree {
    void operator()(libdeflate_compressor *c) const { libdeflate_free_compressor(c); }
};

// Cuts the data at BGZF_BLOCK_SIZE and compresses each piece on its own with one reused
// compressor. Each result overwrites the last, as only the time matters.
bool deflate_only(const std::vector<uint8_t> &data, int level) {
    std::unique_ptr<libdeflate_compressor, CompressorFree> c(libdeflate_alloc_compressor(level));
    if (!c) return false;
    std::vector<uint8_t> out(BGZF_MAX_BLOCK_SIZE);
    for (size_t at = 0; at < data.size(); at += BGZF_BLOCK_SIZE) {
        const size_t n = std::min<size_t>(BGZF_BLOCK_SIZE, data.size() - at);
        // libdeflate returns 0 when the result does not fit in the output buffer.
        if (libdeflate_deflate_compress(c.get(), data.data() + at, n, out.data(), out.size()) == 0) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char *argv[]) {
    int level = 6, threads = 1, c;
    long max_mib = 1024;
    bool baseline = false;
    while ((c = getopt(argc, argv, "l:@:m:D")) >= 0) {
        switch (c) {
            case 'l': level = std::atoi(optarg); break;
            case '@': threads = std::atoi(optarg); break;
            case 'm': max_mib = std::atol(optarg); break;
            case 'D': baseline = true; break;
            default: usage(); return 1;
        }
    }
    // write_bgzf appends the level to the mode string, where it has to be a single digit.
    if (optind + 1 != argc || level < 0 || level > 9 || max_mib <= 0) {
        usage();
        return 1;
    }
    std::vector<uint8_t> data;
    // Loading finishes before the clock starts. The shift turns MiB into bytes: 3 becomes 3145728.
    if (!load(argv[optind], static_cast<size_t>(max_mib) << 20, data)) {
        std::fprintf(stderr, "[bgzf_write_bench] cannot read %s\n", argv[optind]);
        return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    // The thread count has no effect on the baseline, which runs on this thread alone.
    const bool ok = baseline ? deflate_only(data, level) : write_bgzf(data, level, threads);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!ok) {
        std::fprintf(stderr, "[bgzf_write_bench] writing failed\n");
        return 1;
    }
    // The size is that of the uncompressed data, so both modes can be compared as bytes per
    // second.
    std::printf("%zu %.6f\n", data.size(), took.count());
    return 0;
}
