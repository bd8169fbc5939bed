#include "io/bgzf_raw_copy.h"

#include <cassert>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr int64_t kChunk = 65536;

}  // namespace

int bgzf_copy_loaded_rest(BGZF *in, BGZF *out) {
    assert(!in->is_write && out->is_write);
    if (in->block_offset < in->block_length) {
        const int64_t n = in->block_length - in->block_offset;
        if (bgzf_write(out, in->uncompressed_block + in->block_offset, n) != n) return BGZF_COPY_WRITE_ERROR;
        in->block_offset = in->block_length;
    }
    return bgzf_flush(out) == 0 ? 0 : BGZF_COPY_WRITE_ERROR;
}

int bgzf_write_raw(BGZF *out, std::span<const uint8_t> bytes) {
    assert(out->is_write && out->mt == nullptr && out->block_offset == 0);
    if (bytes.empty()) return 0;
    if (std::fwrite(bytes.data(), 1, bytes.size(), static_cast<FILE *>(out->fp)) != bytes.size()) {
        out->errcode |= BGZF_ERR_IO;  // and so no end-of-file marker at close
        return BGZF_COPY_WRITE_ERROR;
    }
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
        const int64_t pass = total > hold ? total - hold : 0;
        if (bgzf_write_raw(out, std::span<const uint8_t>(buf.data(), static_cast<size_t>(pass))) != 0)
            return BGZF_COPY_WRITE_ERROR;
        held = total - pass;
        std::memmove(buf.data(), buf.data() + pass, static_cast<size_t>(held));
    }
    if (held > 0) std::memcpy(tail.data(), buf.data(), static_cast<size_t>(held));
    in->block_address = knet_tell(kf);
    in->block_offset = in->block_length = 0;
    return held;
}
