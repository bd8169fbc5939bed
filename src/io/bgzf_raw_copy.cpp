/*
 * Passes compressed BGZF data from a reader's file to a writer's file without the codec. Bytes
 * already inflated go through the normal writer first and are flushed, because raw writes bypass
 * its buffer and need it empty. The rest is read straight from the input handle, either as a plain
 * byte stream whose last bytes are held back or block by block with headers checked. Both ways end
 * in the same raw write.
 */
#include "io/bgzf_raw_copy.h"

#include <cassert>
#include <cstdio>
#include <cstring>
#include <vector>

#include "io/bgzf_internal.h"

namespace {

constexpr int64_t kChunk = 65536;
// Reaches through bytes 16 and 17, the size field, so a block's length is known before its body is
// read.
constexpr size_t kBlockHeader = 18;

uint32_t le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// The length of the block starting at p (kBlockHeader bytes readable), or
// 0 when p does not start a block as BGZF lays them out.
size_t block_length(const uint8_t *p) {
    if (p[0] != 31 || p[1] != 139 || p[2] != 8 || (p[3] & 4) == 0) return 0;
    if ((p[10] | p[11] << 8) != 6 || p[12] != 'B' || p[13] != 'C' || (p[14] | p[15] << 8) != 2) return 0;
    // The field stores the length minus one: bytes 27, 0 give 28, and the largest block is 65536.
    const size_t total = static_cast<size_t>(p[16] | p[17] << 8) + 1;
    return total < static_cast<size_t>(BGZF_BLOCK_OVERHEAD) ? 0 : total;
}

}  // namespace

int bgzf_copy_loaded_rest(BGZF *in, BGZF *out) {
    assert(!in->is_write && out->is_write);
    if (in->block_offset < in->block_length) {
        const int64_t n = in->block_length - in->block_offset;
        if (bgzf_write(out, in->uncompressed_block + in->block_offset, n) != n) return BGZF_COPY_WRITE_ERROR;
        in->block_offset = in->block_length;
    }
    // Flushed even when nothing was unread, as out may still buffer earlier bytes that must
    // precede the raw ones.
    return bgzf_flush(out) == 0 ? 0 : BGZF_COPY_WRITE_ERROR;
}

int bgzf_write_raw(BGZF *out, std::span<const uint8_t> bytes) {
    assert(out->is_write && out->mt == nullptr && out->block_offset == 0);
    if (bytes.empty()) return 0;
    if (std::fwrite(bytes.data(), 1, bytes.size(), static_cast<FILE *>(out->fp)) != bytes.size()) {
        out->errcode |= BGZF_ERR_IO;  // and so no end-of-file marker at close
        return BGZF_COPY_WRITE_ERROR;
    }
    // Raw bytes bypass the writer's own accounting, so the address of its next block is advanced
    // here.
    out->block_address += static_cast<int64_t>(bytes.size());
    return 0;
}

int64_t bgzf_copy_raw(BGZF *in, BGZF *out, std::span<uint8_t> tail) {
    assert(!in->is_write);
    auto *kf = static_cast<knetFile *>(in->fp);
    const int64_t hold = static_cast<int64_t>(tail.size());
    // The held bytes stay at the front, so that each read lands right after
    // them and the newest `hold` bytes are always the last of the buffer,
    // however short the read that brought them.
    std::vector<uint8_t> buf(static_cast<size_t>(hold + kChunk));
    int64_t held = 0;
    for (;;) {
        const int64_t n = knet_read(kf, buf.data() + held, kChunk);
        if (n < 0) {
            in->errcode |= BGZF_ERR_IO;
            return BGZF_COPY_READ_ERROR;
        }
        if (n == 0) break;
        const int64_t total = held + n;
        // With hold 28, a first read of 65536 passes 65508 and keeps 28; a further 10 bytes make
        // 38, so the oldest 10 pass.
        const int64_t pass = total > hold ? total - hold : 0;
        if (bgzf_write_raw(out, std::span<const uint8_t>(buf.data(), static_cast<size_t>(pass))) != 0)
            return BGZF_COPY_WRITE_ERROR;
        held = total - pass;
        std::memmove(buf.data(), buf.data() + pass, static_cast<size_t>(held));
    }
    // An empty tail may have a null data pointer, which memcpy must not get even for zero bytes.
    if (held > 0) std::memcpy(tail.data(), buf.data(), static_cast<size_t>(held));
    in->block_address = knet_tell(kf);
    in->block_offset = in->block_length = 0;
    return held;
}

int bgzf_copy_blocks(BGZF *in, int64_t from, BGZF *out, std::vector<bgzf_block_info> *blocks) {
    // Read-ahead workers would move the same input position that this function seeks and reads.
    assert(!in->is_write && in->ra == nullptr);
    auto *kf = static_cast<knetFile *>(in->fp);
    in->block_offset = in->block_length = 0;
    if (knet_seek(kf, from, SEEK_SET) != 0) return BGZF_COPY_READ_ERROR;
    constexpr size_t kBuffer = 1 << 20;
    std::vector<uint8_t> buf(kBuffer);
    size_t held = 0;       // bytes in buf
    int64_t at = from;     // file offset of buf[0]
    bool last_empty = false, eof_marker = false;
    bool end = false;
    while (!end || held > 0) {
        if (!end && held < buf.size()) {
            const int64_t n = knet_read(kf, buf.data() + held, static_cast<int64_t>(buf.size() - held));
            if (n < 0) return BGZF_COPY_READ_ERROR;
            if (n == 0) end = true;
            held += static_cast<size_t>(n);
        }
        // Whole blocks at the front of the buffer; a run of non-empty ones is
        // written at once.
        size_t pos = 0, run = 0;
        while (held - pos >= kBlockHeader) {
            const size_t len = block_length(buf.data() + pos);
            if (len == 0) return BGZF_COPY_NOT_BGZF;
            // The rest of this block comes with the next read; the buffer far exceeds the largest
            // block, so there is room once the front is cleared.
            if (held - pos < len) break;
            const uint32_t isize = le32(buf.data() + pos + len - 4);
            last_empty = isize == 0;
            eof_marker = len == sizeof BGZF_EOF_MARKER &&
                         std::memcmp(buf.data() + pos, BGZF_EOF_MARKER, sizeof BGZF_EOF_MARKER) == 0;
            if (isize == 0) {
                // Blocks of 100, 28 (empty) and 200 bytes: the first 100 are written here, run
                // becomes 128, and the write after the loop takes 128 to 328.
                if (bgzf_write_raw(out, std::span<const uint8_t>(buf.data() + run, pos - run)) != 0)
                    return BGZF_COPY_WRITE_ERROR;
                run = pos + len;
            } else if (blocks != nullptr) {
                // Offsets are those of the input; in out they differ once an empty block is
                // dropped.
                blocks->push_back({at + static_cast<int64_t>(pos), isize});
            }
            pos += len;
        }
        if (bgzf_write_raw(out, std::span<const uint8_t>(buf.data() + run, pos - run)) != 0)
            return BGZF_COPY_WRITE_ERROR;
        // No more input can complete what is left, and without this return the loop would never
        // end.
        if (end && pos == 0 && held > 0) return BGZF_COPY_TRUNCATED;  // a block cut short
        std::memmove(buf.data(), buf.data() + pos, held - pos);
        held -= pos;
        at += static_cast<int64_t>(pos);
        if (end && held == 0) break;
    }
    in->block_address = knet_tell(kf);
    // Both flags describe the last whole block, so a marker in mid-stream does not count and an
    // input without blocks is truncated.
    return last_empty && eof_marker ? 0 : BGZF_COPY_TRUNCATED;
}
