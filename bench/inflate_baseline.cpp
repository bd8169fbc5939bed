// bgzf_inflate_baseline: inflates every BGZF block of a file with libdeflate
// and does nothing else. The floor that any reader of the file pays, to
// compare a command's throughput with.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <libdeflate.h>

namespace {

// The header is a 12-byte gzip header with its extra-field length, plus the 6-byte BC field; the
// footer holds the CRC and the uncompressed size. A block inflates to at most 65536 bytes.
constexpr size_t kHeader = 18, kFooter = 8, kMaxBlock = 65536;

struct DecompressorFree {
    void operator()(libdeflate_decompressor *d) const { libdeflate_free_decompressor(d); }
};

// A read buffer that always holds at least one whole block when one is left.
class BlockReader {
public:
    // The 4 MiB buffer is far larger than a block. need relies on that: a request beyond the
    // buffer's size could not be met.
    explicit BlockReader(int fd) : fd_(fd), buf_(4 << 20) {}
    // Makes n bytes available at data(); false at the end or on an error.
    bool need(size_t n) {
        // Moves the unread bytes to the front, then reads until n are there. The move means that a
        // pointer from data() is good only until the next need.
        while (end_ - begin_ < n) {
            if (begin_ > 0) {
                std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
                end_ -= begin_;
                begin_ = 0;
            }
            const ssize_t k = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
            if (k < 0 && errno == EINTR) continue;
            if (k < 0) error_ = true;
            // At the end of the input the bytes already read stay in place, so left() shows
            // whether a partial block remains.
            if (k <= 0) return false;
            end_ += static_cast<size_t>(k);
        }
        return true;
    }
    const uint8_t *data() const { return buf_.data() + begin_; }
    // The caller must have had these n bytes granted by need, as nothing is checked here.
    void consume(size_t n) { begin_ += n; }
    size_t left() const { return end_ - begin_; }
    bool error() const { return error_; }

private:
    int fd_;
    std::vector<uint8_t> buf_;
    size_t begin_ = 0, end_ = 0;
    bool error_ = false;
};

}  // namespace

int main(int argc, char *argv[]) {
    if (argc != 2) {
        std::fprintf(stderr, "Usage: bgzf_inflate_baseline <file.bgzf>\n");
        return 1;
    }
    const int fd = std::strcmp(argv[1], "-") == 0 ? 0 : ::open(argv[1], O_RDONLY);
    if (fd < 0) {
        std::perror(argv[1]);
        return 1;
    }
    std::unique_ptr<libdeflate_decompressor, DecompressorFree> d(libdeflate_alloc_decompressor());
    BlockReader in(fd);
    std::vector<uint8_t> out(kMaxBlock);
    uint64_t blocks = 0, bytes = 0;
    while (in.need(kHeader)) {
        const uint8_t *h = in.data();
        // The extra field must be the BC field and nothing else, which puts the compressed data at
        // a fixed offset of 18.
        if (h[0] != 31 || h[1] != 139 || h[2] != 8 || !(h[3] & 4) || h[10] != 6 || h[11] != 0 || h[12] != 'B' ||
            h[13] != 'C') {
            std::fprintf(stderr, "[bgzf_inflate_baseline] bad block header at block %llu\n",
                         static_cast<unsigned long long>(blocks));
            return 1;
        }
        // The field stores the block's size minus one, low byte first: 27 and 0 mean 28 bytes.
        const size_t total = static_cast<size_t>(h[16] | h[17] << 8) + 1;
        // The lower bound keeps the subtraction below from wrapping around. After this need, h may
        // point at moved data, so in.data() is asked for again.
        if (total < kHeader + kFooter || !in.need(total)) {
            std::fprintf(stderr, "[bgzf_inflate_baseline] truncated block %llu\n",
                         static_cast<unsigned long long>(blocks));
            return 1;
        }
        size_t n = 0;
        const libdeflate_result r = libdeflate_deflate_decompress(d.get(), in.data() + kHeader, total - kHeader - kFooter,
                                                                  out.data(), out.size(), &n);
        if (r != LIBDEFLATE_SUCCESS) {
            std::fprintf(stderr, "[bgzf_inflate_baseline] corrupt block %llu\n", static_cast<unsigned long long>(blocks));
            return 1;
        }
        in.consume(total);
        ++blocks;
        bytes += n;
    }
    // The loop also ends on a read error or on fewer than 18 bytes, so a clean end is told apart
    // here.
    if (in.error() || in.left() != 0) {
        std::fprintf(stderr, "[bgzf_inflate_baseline] read error or trailing bytes\n");
        return 1;
    }
    std::printf("%llu blocks, %llu bytes inflated\n", static_cast<unsigned long long>(blocks),
                static_cast<unsigned long long>(bytes));
    if (fd != 0) ::close(fd);
    return 0;
}
