/*
 * Compresses data into blocks that can be entered independently, and reads such files, ordinary
 * gzip or plain data by uncompressed offset. Opening for reading inspects the first buffer, picks
 * a file type and, for the indexed kind, loads the flush points from the file's tail. Reads, skips
 * and seeks in compressed data share one loop, consume, which drains outbuf and calls refill once
 * it is empty. Writing cuts its input at block boundaries; closing then appends the gzip trailer,
 * index and sizes, so the file is complete only after razf_close. `in` counts bytes on the file
 * side, `out` uncompressed bytes.
 */
#include "io/razf.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr int kGzipFixedHeader = 10;
// Header, CRC-32 and ISIZE of the gzip member, then index count and the
// 16-byte size trailer: the least a RAZF file can hold around its data.
constexpr int kSizeTrailer = 16;

// Ten fixed gzip bytes with the FEXTRA flag, the two-byte extra length 7, then seven extra bytes:
// 10 + 2 + 7 = 19. The last two, 0x80 0x00, are RZ_BLOCK_SIZE (32768) in big-endian order, and
// razf_open_r compares them at offsets 17 and 18, so changing the block size means changing both
// places.
constexpr unsigned char kRazfHeader[] = {0x1f, 0x8b, 0x08, 0x04, 0, 0, 0, 0, 0, 3,
                                         7,    0,    'R',  'A',  'Z', 'F', 1, 0x80, 0x00};
constexpr int kRazfHeaderSize = sizeof kRazfHeader;
static_assert(kRazfHeaderSize == 19);

// The index and size trailer are big-endian, while gzip's own CRC and length fields are
// little-endian, hence the two byte orders among these helpers.
uint64_t load_be(const unsigned char *p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
}

void store_be(unsigned char *p, uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<unsigned char>(v);
}

void store_le(unsigned char *p, uint64_t v, int n) {
    for (int i = 0; i < n; ++i, v >>= 8) p[i] = static_cast<unsigned char>(v);
}

// A short count fails just as an error does, so a cut-off trailer or index is rejected as a whole.
bool read_exact(knetFile *fp, void *buf, int64_t n) { return knet_read(fp, buf, n) == n; }

// Length of the gzip header at the start of p, or -1 when p does not start
// with one that fits in its n bytes. *xlen receives the extra-field length.
int parse_gzip_header(const unsigned char *p, int n, int *xlen) {
    *xlen = 0;
    if (n < 2 || p[0] != 0x1f || p[1] != 0x8b) return -1;
    // The top three flag bits are reserved in gzip; a header that sets one may have fields this
    // parser cannot step over.
    if (n < 4 || p[2] != Z_DEFLATED || (p[3] & 0xE0) != 0) return -1;
    const int flags = p[3];
    int pos = kGzipFixedHeader;
    if (n < pos) return -1;
    if (flags & 0x04) {  // FEXTRA
        if (n < 12) return -1;
        *xlen = p[10] | p[11] << 8;
        // The extra length is little-endian and excludes its own two bytes: 7 gives pos = 19, the
        // first byte after the RAZF field.
        pos = 12 + *xlen;
        if (pos > n) return -1;
    }
    // The name precedes the comment in a gzip header, so the flags must be tested in this order.
    // Reaching n before the zero byte means the header does not fit.
    for (int bit : {0x08, 0x10}) {  // FNAME, FCOMMENT: zero-terminated
        if ((flags & bit) == 0) continue;
        while (pos < n && p[pos] != 0) ++pos;
        if (pos >= n) return -1;
        ++pos;
    }
    if (flags & 0x02) {  // FHCRC
        if (n - pos < 2) return -1;
        pos += 2;
    }
    return pos;
}

// Hands the bytes read for detection to the reader as if refill_plain had just fetched them;
// otherwise the start of the file would be lost. Empty input gives buf_len 0, and the first refill
// then finds the end.
void make_plain(RAZF *rz, int n) {
    rz->file_type = FILE_TYPE_PLAIN;
    std::copy_n(rz->inbuf.begin(), n, rz->outbuf.begin());
    rz->buf_off = 0;
    rz->buf_len = n;
    rz->in = n;
    rz->stream.reset();
}

// INT64_MAX stands for "unknown" in both limits: refill_inflate then reads on until inflate
// reports the end of the stream, and razf_seek finds the size by reading through the data.
void forget_trailer(RAZF *rz) {
    rz->seekable = 0;
    rz->end = INT64_MAX;
    rz->src_end = INT64_MAX;
    rz->index.reset();
}

// Reads the flush-point index at rz->end and checks that it accounts for
// exactly the bytes between there and the size trailer, and that every
// flush point lies inside the compressed data in order. A trailer that
// fails any check is garbage (or a truncated file) and must not steer seeks.
std::unique_ptr<ZBlockIndex> read_index(RAZF *rz, int64_t file_size) {
    knetFile *fp = rz->x.fpr;
    unsigned char b4[4];
    if (knet_seek(fp, rz->end, SEEK_SET) != 0 || knet_tell(fp) != rz->end) return nullptr;
    if (!read_exact(fp, b4, 4)) return nullptr;
    const auto n = static_cast<int32_t>(load_be(b4, 4));
    // The writer records one point after each full block, so the count follows from the size:
    // 70000 bytes have two full blocks and therefore n = 2.
    if (n < 0 || n != rz->src_end / RZ_BLOCK_SIZE) return nullptr;
    // Must match the bin count in finish_write, which keeps a bin even when no cell falls in it: n
    // = 131072 gives two bins.
    const int64_t n_bins = (n >> 17) + 1;
    // Count, bins, cells and size trailer must fill the tail exactly; for n = 2 that is 4 + 8 + 8
    // + 16 = 36 bytes after rz->end. Testing this before the allocation below also keeps the
    // table's size within that of the file.
    if (rz->end + 4 + 8 * n_bins + 4 * static_cast<int64_t>(n) + kSizeTrailer != file_size) return nullptr;

    auto idx = std::make_unique<ZBlockIndex>();
    std::vector<unsigned char> raw(static_cast<size_t>(8 * n_bins + 4 * static_cast<int64_t>(n)));
    if (!read_exact(fp, raw.data(), static_cast<int64_t>(raw.size()))) return nullptr;
    idx->bin_offsets.resize(static_cast<size_t>(n_bins));
    idx->cell_offsets.resize(static_cast<size_t>(n));
    for (int64_t k = 0; k < n_bins; ++k)
        idx->bin_offsets[k] = static_cast<int64_t>(load_be(&raw[8 * k], 8));
    const unsigned char *cells = raw.data() + 8 * n_bins;
    int64_t prev = rz->header_size;
    for (int32_t i = 0; i < n; ++i) {
        idx->cell_offsets[i] = static_cast<uint32_t>(load_be(cells + 4 * static_cast<int64_t>(i), 4));
        const int64_t bin = idx->bin_offsets[i >> 17];
        // The range test on the bin comes before the addition, so a wild 64-bit base cannot
        // overflow it.
        if (bin < rz->header_size || bin > rz->end) return nullptr;
        const int64_t at = bin + idx->cell_offsets[i];
        if (at < prev || at > rz->end) return nullptr;
        prev = at;
    }
    idx->size = idx->cap = n;
    return idx;
}

// Steps 5a-5g of opening: the size trailer and index of a RAZF file. Any
// failure leaves a RAZF handle that reads sequentially without an index.
// Returns false only when the input cannot be put back where reading
// continues, which leaves the handle unusable.
bool load_trailer(RAZF *rz, int *n) {
    knetFile *fp = rz->x.fpr;
    // The seek disturbs the input position, so the paths below that continue must return to *n,
    // the end of what inbuf already holds.
    if (knet_seek(fp, -kSizeTrailer, SEEK_END) != 0) return true;  // e.g. over HTTP
    const int64_t file_size = knet_tell(fp) + kSizeTrailer;
    unsigned char b16[kSizeTrailer];
    bool ok = read_exact(fp, b16, kSizeTrailer);
    if (ok) {
        rz->seekable = 1;
        rz->src_end = static_cast<int64_t>(load_be(b16, 8));
        // The 12 bytes are the smallest index, a count and one bin. Tiny files can fail the size
        // comparison: with no data, src_end is 0 but end already covers the 19-byte header, so the
        // file is read without an index.
        rz->end = static_cast<int64_t>(load_be(b16 + 8, 8));
        // Beyond the counts themselves, the uncompressed size is not believed
        // below the compressed end.
        ok = rz->end >= rz->header_size && rz->end <= file_size - kSizeTrailer - 12 && rz->src_end >= rz->end;
    }
    if (ok && rz->load_index) {
        rz->index = read_index(rz, file_size);
        ok = rz->index != nullptr;
    }
    if (!ok) {
        forget_trailer(rz);
        return knet_seek(fp, *n, SEEK_SET) == 0;
    }
    // With end = 1000 and a 1036-byte file read whole, avail_in drops by 36 and the input is put
    // back at 1000, so index bytes are not fed to inflate.
    if (*n > rz->end) {  // the first read ran past the compressed data
        rz->stream->avail_in -= static_cast<uInt>(*n - rz->end);
        *n = static_cast<int>(rz->end);
    }
    return knet_seek(fp, *n, SEEK_SET) == 0;
}

// Sorts the input into plain, gzip or RAZF from its first buffer. On null the caller keeps fp; on
// success the handle owns it.
RAZF *razf_open_r(knetFile *fp, int load_index) {
    auto rz = std::make_unique<RAZF>();
    rz->mode = 'r';
    rz->x.fpr = fp;
    rz->load_index = load_index;
    rz->inbuf.resize(RZ_BUFFER_SIZE);
    rz->outbuf.resize(RZ_BUFFER_SIZE);
    rz->stream.reset(new z_stream{});

    int64_t got = knet_read(fp, rz->inbuf.data(), RZ_BUFFER_SIZE);
    int n = static_cast<int>(std::max<int64_t>(got, 0));
    int xlen = 0;
    const int hsize = parse_gzip_header(rz->inbuf.data(), n, &xlen);
    // Negative window bits select raw deflate, because the gzip header has been parsed here and
    // inflate must start right after it.
    if (hsize < 0 || inflateInit2(rz->stream.get(), -15) != Z_OK) {
        make_plain(rz.get(), n);
        return rz.release();
    }
    // Set only once inflateInit2 has succeeded, so that the deleter does not end a state that was
    // not set up.
    rz->stream.get_deleter().kind = RazfZstreamDeleter::kInflate;
    rz->header_size = hsize;
    rz->stream->next_in = rz->inbuf.data() + hsize;
    rz->stream->avail_in = static_cast<uInt>(n - hsize);
    rz->file_type = FILE_TYPE_GZ;
    // `in` starts at the header's end, not at n: it counts what inflate has consumed. Once
    // avail_in is 0 it therefore equals the input's file position, which refill_inflate relies on.
    rz->in = rz->block_pos = rz->next_block_pos = hsize;
    rz->block_off = 0;

    const unsigned char *p = rz->inbuf.data();
    // An extra field of at least seven bytes guarantees that offsets 12 to 18 lie inside the
    // parsed header.
    if (xlen > 6 && std::memcmp(p + 12, "RAZF", 4) == 0) {
        if (p[17] != 0x80 || p[18] != 0x00) {
            std::fprintf(stderr, " -- WARNING: RZ_BLOCK_SIZE is not %d, treat source as gz file.  in %s -- %s:%d --\n",
                         RZ_BLOCK_SIZE, "razf_open_r", "razf", 402);
        } else {
            rz->file_type = FILE_TYPE_RZ;
            if (!load_trailer(rz.get(), &n)) {
                std::perror("[razf_open] seek");
                rz->x.fpr = nullptr;  // the caller still owns fp
                return nullptr;
            }
        }
    }
    return rz.release();
}

// ---- reading ---------------------------------------------------------------

void report_read_error(RAZF *rz) {
    std::perror("[_razf_read] read");
    rz->z_err = 1;
}

// Reads straight into outbuf, since plain data need no second buffer. An error sets z_eof as well
// as z_err.
int refill_plain(RAZF *rz) {
    int64_t n = knet_read(rz->x.fpr, rz->outbuf.data(), RZ_BUFFER_SIZE);
    if (n <= 0) {
        if (n < 0) report_read_error(rz);
        rz->z_eof = 1;
        return 0;
    }
    rz->in += n;
    return static_cast<int>(n);
}

void report_inflate_error(const z_stream *s, int code) {
    std::fprintf(stderr, "[_razf_read] inflate error: %d %s (at %s:%d)\n", code, s->msg ? s->msg : "", "razf", 605);
}

// Inflates into outbuf, stopping early at the end of a deflate block so
// that block boundaries can be tracked.
int refill_inflate(RAZF *rz) {
    z_stream *s = rz->stream.get();
    s->next_out = rz->outbuf.data();
    s->avail_out = RZ_BUFFER_SIZE;
    while (s->avail_out > 0) {
        if (s->avail_in == 0) {
            // The limit keeps reads out of the index that follows the compressed data.
            if (rz->in >= rz->end) {
                rz->z_eof = 1;
                break;
            }
            const int64_t want = std::min<int64_t>(rz->end - rz->in, RZ_BUFFER_SIZE);
            const int64_t n = knet_read(rz->x.fpr, rz->inbuf.data(), want);
            if (n <= 0) {
                if (n < 0) report_read_error(rz);
                rz->z_eof = 1;
                break;
            }
            s->next_in = rz->inbuf.data();
            s->avail_in = static_cast<uInt>(n);
        }
        const uInt in_before = s->avail_in, out_before = s->avail_out;
        // Z_BLOCK makes inflate return at deflate block boundaries instead of running on until a
        // buffer is exhausted.
        const int ret = inflate(s, Z_BLOCK);
        rz->in += in_before - s->avail_in;
        if (ret == Z_STREAM_END) {
            rz->z_eof = 1;
            break;
        }
        // zlib's Z_BUF_ERROR is not fatal in itself; it counts as an error here when the call
        // neither took input nor gave output, since the loop would then spin.
        const bool stuck = ret == Z_BUF_ERROR && in_before == s->avail_in && out_before == s->avail_out;
        if (ret == Z_NEED_DICT || ret == Z_DATA_ERROR || ret == Z_MEM_ERROR || ret == Z_STREAM_ERROR || stuck) {
            report_inflate_error(s, ret);
            rz->z_err = 1;
            break;
        }
        // In data_type, 128 means inflate stopped at a block boundary and 64 that the last block
        // is being decoded. The new position is parked in next_block_pos because outbuf may still
        // hold bytes of the old block.
        if ((s->data_type & 128) && !(s->data_type & 64)) {
            rz->buf_flush = 1;
            rz->next_block_pos = rz->in;
            break;
        }
    }
    return RZ_BUFFER_SIZE - static_cast<int>(s->avail_out);
}

int refill(RAZF *rz) {
    if (rz->z_eof || rz->z_err) return 0;
    return rz->file_type == FILE_TYPE_PLAIN ? refill_plain(rz) : refill_inflate(rz);
}

// Delivers up to size bytes into dst, or discards them when dst is null.
int64_t consume(RAZF *rz, unsigned char *dst, int64_t size) {
    int64_t done = 0;
    while (done < size) {
        if (rz->buf_len > 0) {
            const int k = static_cast<int>(std::min<int64_t>(rz->buf_len, size - done));
            if (dst) std::memcpy(dst + done, rz->outbuf.data() + rz->buf_off, static_cast<size_t>(k));
            rz->buf_off += k;
            rz->buf_len -= k;
            rz->block_off += k;
            done += k;
            continue;
        }
        if (rz->buf_flush) {  // the next byte starts a new deflate block
            rz->block_pos = rz->next_block_pos;
            rz->block_off = 0;
            rz->buf_flush = 0;
        }
        if (rz->z_eof || rz->z_err) break;
        rz->buf_len = refill(rz);
        rz->buf_off = 0;
    }
    rz->out += done;
    return done;
}

// Restarts inflation at compressed offset cpos, which holds uncompressed
// offset upos (the data start, or a flush point).
bool reset_to(RAZF *rz, int64_t cpos, int64_t upos) {
    if (knet_seek(rz->x.fpr, cpos, SEEK_SET) != 0) return false;
    inflateReset(rz->stream.get());
    // Drops input buffered from the old position; the next refill reads from cpos.
    rz->stream->avail_in = 0;
    rz->stream->next_in = rz->inbuf.data();
    rz->in = rz->block_pos = rz->next_block_pos = cpos;
    rz->out = upos;
    rz->block_off = 0;
    rz->buf_flush = rz->z_err = rz->z_eof = rz->buf_off = rz->buf_len = 0;
    return true;
}

bool has_index(const RAZF *rz) { return rz->seekable && rz->load_index && rz->index != nullptr; }

// Cell k marks the start of block k + 1, hence the block - 1: block 131072 uses cell 131071, still
// in bin 0. Block 0 has no cell and starts after the header. Requires an index and a block no
// greater than its size.
int64_t flush_point_offset(const RAZF *rz, int64_t block) {
    if (block == 0) return rz->header_size;
    const ZBlockIndex &idx = *rz->index;
    return idx.bin_offsets[(block - 1) >> 17] + idx.cell_offsets[block - 1];
}

int64_t seek_compressed(RAZF *rz, int64_t target) {
    if (target == rz->out) return rz->out;
    if (has_index(rz)) {
        // A target past the end leaves the position unmoved and returns it; this also keeps the
        // block number within the index.
        if (target > rz->src_end) return rz->out;
        const int64_t block = target / RZ_BLOCK_SIZE;
        const int64_t block_start = block * RZ_BLOCK_SIZE;
        // Jumps only to go back or when a later block start lies ahead. From out = 40000, target
        // 50000 is in block 1 (start 32768), so reading simply goes on; target 100000 is in block
        // 3, so it restarts at 98304 and discards 1696 bytes.
        if (target < rz->out || block_start > rz->out) {
            if (!reset_to(rz, flush_point_offset(rz, block), block_start)) return -1;
        }
    } else if (target < rz->out) {
        // Without flush points the only way back is the start of the data.
        if (!reset_to(rz, rz->header_size, 0)) return -1;
    }
    // By now out is at or before target. If the data end first, the position returned is smaller
    // than the one asked for.
    consume(rz, nullptr, target - rz->out);
    return rz->out;
}

// ---- writing ---------------------------------------------------------------

bool write_all(RAZF *rz, const unsigned char *p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(rz->x.fpw, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            std::perror("[razf_write] write");
            rz->z_err = 1;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
        rz->in += w;
    }
    return true;
}

bool deflate_chunk(RAZF *rz, const unsigned char *data, int size, int flush) {
    z_stream *s = rz->stream.get();
    s->next_in = const_cast<unsigned char *>(data);
    s->avail_in = static_cast<uInt>(size);
    // Runs at least once, since a flush or finish comes with no input, and repeats while the
    // output buffer came back full, because deflate may then hold more.
    do {
        s->next_out = rz->outbuf.data();
        s->avail_out = RZ_BUFFER_SIZE;
        const int ret = deflate(s, flush);
        if (ret == Z_STREAM_ERROR) {
            std::fprintf(stderr, "[razf_write] deflate error: %d\n", ret);
            rz->z_err = 1;
            return false;
        }
        if (!write_all(rz, rz->outbuf.data(), RZ_BUFFER_SIZE - s->avail_out)) return false;
    } while (s->avail_out == 0);
    return true;
}

// Records the compressed offset where the next block starts.
bool add_flush_point(RAZF *rz) {
    ZBlockIndex &idx = *rz->index;
    if (idx.size == INT32_MAX) return false;
    if (idx.size % RZ_BIN_SIZE == 0) idx.bin_offsets.push_back(rz->in);
    const int64_t cell = rz->in - idx.bin_offsets.back();
    // The last cell of a bin can lie 131071 blocks past its base, 4294934528 uncompressed bytes
    // and just 32767 short of UINT32_MAX, so data that do not compress can overflow it.
    if (cell > UINT32_MAX) return false;
    idx.cell_offsets.push_back(static_cast<uint32_t>(cell));
    ++idx.size;
    idx.cap = static_cast<int>(std::min<size_t>(idx.cell_offsets.capacity(), INT32_MAX));
    return true;
}

// The order is the file format: end of the deflate stream, CRC and length, index, size trailer.
// After an earlier error nothing is appended.
bool finish_write(RAZF *rz) {
    if (rz->z_err || !deflate_chunk(rz, nullptr, 0, Z_FINISH)) return false;
    unsigned char b8[8];
    store_le(b8, rz->crc, 4);
    // The gzip length field holds the size modulo 2^32; the full 64-bit size goes into the trailer
    // below.
    store_le(b8 + 4, static_cast<uint64_t>(rz->out), 4);
    if (!write_all(rz, b8, 8)) return false;
    // Taken after the eight gzip trailer bytes, so the recorded end includes them and is where
    // read_index finds the count.
    const int64_t t = rz->in;
    ZBlockIndex &idx = *rz->index;
    // A bin that starts after the last flush point holds no cells; its
    // offset is never read, so it names the end of the compressed data.
    const size_t n_bins = static_cast<size_t>((idx.size >> 17) + 1);
    while (idx.bin_offsets.size() < n_bins) idx.bin_offsets.push_back(t);
    std::vector<unsigned char> tail(4 + 8 * n_bins + 4 * idx.cell_offsets.size() + kSizeTrailer);
    unsigned char *p = tail.data();
    store_be(p, static_cast<uint32_t>(idx.size), 4);
    p += 4;
    for (int64_t b : idx.bin_offsets) store_be(p, static_cast<uint64_t>(b), 8), p += 8;
    for (uint32_t c : idx.cell_offsets) store_be(p, c, 4), p += 4;
    store_be(p, static_cast<uint64_t>(rz->out), 8);
    store_be(p + 8, static_cast<uint64_t>(t), 8);
    return write_all(rz, tail.data(), tail.size());
}

}  // namespace

void RazfZstreamDeleter::operator()(z_stream *s) const {
    if (kind == kInflate) inflateEnd(s);
    if (kind == kDeflate) deflateEnd(s);
    delete s;
}

RAZF *razf_open(const char *filename, const char *mode) {
    if (std::strchr(mode, 'r') != nullptr) {
        knetFile *fp = knet_open(filename, "r");
        if (fp == nullptr) {
            std::fprintf(stderr, "[_razf_open] fail to open %s\n", filename);
            return nullptr;
        }
        RAZF *rz = razf_open_r(fp, 1);
        // razf_open_r leaves fp to its caller on failure, whereas razf_dopen closes its descriptor
        // itself, so the write path below needs no cleanup.
        if (rz == nullptr) knet_close(fp);
        return rz;
    }
    if (std::strchr(mode, 'w') != nullptr) {
        int fd = ::open(filename, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd == -1) {
            std::fprintf(stderr, "[_razf_open] fail to open %s\n", filename);
            return nullptr;
        }
        return razf_dopen(fd, mode);
    }
    std::fprintf(stderr, "[_razf_open] unsupported mode %s\n", mode);
    return nullptr;
}

RAZF *razf_dopen(int fd, const char *mode) {
    if (std::strchr(mode, 'w') == nullptr) {
        std::fprintf(stderr, "[razf_dopen] unsupported mode %s\n", mode);
        ::close(fd);
        return nullptr;
    }
    auto rz = std::make_unique<RAZF>();
    rz->mode = 'w';
    rz->x.fpw = fd;
    rz->file_type = FILE_TYPE_RZ;
    rz->outbuf.resize(RZ_BUFFER_SIZE);
    rz->index = std::make_unique<ZBlockIndex>();
    rz->stream.reset(new z_stream{});
    if (deflateInit2(rz->stream.get(), Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        std::fprintf(stderr, "[razf_dopen] fail to initialise compression\n");
        ::close(fd);
        return nullptr;
    }
    rz->stream.get_deleter().kind = RazfZstreamDeleter::kDeflate;
    rz->header_size = kRazfHeaderSize;
    rz->crc = static_cast<uint32_t>(crc32(0L, Z_NULL, 0));
    // Written before any data, which puts `in` at 19, the header_size that block 0 starts from.
    if (!write_all(rz.get(), kRazfHeader, kRazfHeaderSize)) {
        ::close(fd);
        return nullptr;
    }
    return rz.release();
}

// Splits the data at block boundaries. With block_fill at 30000, 40000 bytes go in as 2768, 32768
// and 4464, with a flush and an index entry after each of the first two; the rest waits for more
// data or finish_write. An error is sticky: later calls return -1.
int razf_write(RAZF *rz, const void *data, int size) {
    if (rz->mode != 'w' || rz->z_err) return -1;
    const auto *p = static_cast<const unsigned char *>(data);
    int left = size;
    while (left > 0) {
        const int take = std::min(left, RZ_BLOCK_SIZE - rz->block_fill);
        if (!deflate_chunk(rz, p, take, Z_NO_FLUSH)) return -1;
        rz->crc = static_cast<uint32_t>(crc32(rz->crc, p, static_cast<uInt>(take)));
        rz->block_fill += take;
        rz->out += take;
        p += take;
        left -= take;
        if (rz->block_fill == RZ_BLOCK_SIZE) {
            if (!deflate_chunk(rz, nullptr, 0, Z_FULL_FLUSH)) return -1;
            if (!add_flush_point(rz)) {
                std::fprintf(stderr, "[razf_write] the data are too large for the block index\n");
                rz->z_err = 1;
                return -1;
            }
            rz->block_fill = 0;
        }
    }
    return size;
}

// An error shows as a short count, not as -1; z_err tells it from the end of the data.
int razf_read(RAZF *rz, void *data, int size) {
    if (size <= 0) return 0;
    return static_cast<int>(consume(rz, static_cast<unsigned char *>(data), size));
}

int64_t razf_skip(RAZF *rz, int64_t size) {
    if (size <= 0) return 0;
    return consume(rz, nullptr, size);
}

int64_t razf_seek(RAZF *rz, int64_t pos, int where) {
    if (rz->mode != 'r') return -1;
    // Cleared so that reading can resume after the end was reached; z_err is left for reset_to to
    // clear.
    rz->z_eof = 0;
    int64_t target = pos;
    if (where == SEEK_CUR) {
        if (__builtin_add_overflow(rz->out, pos, &target)) return -1;
    } else if (where == SEEK_END) {
        if (rz->file_type == FILE_TYPE_PLAIN) {
            if (knet_seek(rz->x.fpr, 0, SEEK_END) != 0) return -1;
            target = knet_tell(rz->x.fpr);
        } else if (rz->src_end == INT64_MAX) {
            // Afterwards out is the total size, and a negative pos makes seek_compressed start
            // again from the beginning, as there is no index.
            consume(rz, nullptr, INT64_MAX);  // the size is known only at the end
            target = rz->out;
        } else {
            target = rz->src_end;
        }
        if (__builtin_add_overflow(target, pos, &target)) return -1;
    } else if (where != SEEK_SET) {
        return -1;
    }
    if (target < 0) return -1;
    if (rz->file_type == FILE_TYPE_PLAIN) {
        if (knet_seek(rz->x.fpr, target, SEEK_SET) != 0) return -1;
        // The buffered bytes belong to the old position and would otherwise be delivered first.
        rz->buf_off = rz->buf_len = 0;
        rz->in = rz->out = knet_tell(rz->x.fpr);
        return rz->out;
    }
    return seek_compressed(rz, target);
}

int razf_close(RAZF *rz) {
    if (rz == nullptr) return 0;
    std::unique_ptr<RAZF> owner(rz);
    if (rz->mode == 'w') {
        bool ok = finish_write(rz);
        // The descriptor is closed even if finishing failed, and a failing close counts too, since
        // a delayed write error may first appear there.
        if (::close(rz->x.fpw) != 0) {
            std::perror("[razf_close] close");
            ok = false;
        }
        return ok ? 0 : -1;
    }
    knet_close(rz->x.fpr);
    return 0;
}
