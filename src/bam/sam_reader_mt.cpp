// SAM text parsed on worker threads. The reading thread cuts the text into
// chunks just after a newline and hands them to the workers; each worker
// parses a whole chunk into records; sam_read1 hands the records out in
// input order, counting the lines and printing each record's messages as
// the one-record reader would at that point. A record that ends the input
// early or is malformed is the last one handed out.
#include "bam/sam_reader_mt.h"

#include <cassert>
#include <cstring>
#include <utility>
#include <vector>

#include "bam/sam_chunk.h"
#include "io/batch_pipeline.h"

namespace {

// Text per chunk: worth a hand-over to a worker, and all chunks in flight
// (with their records) stay a few tens of MiB.
constexpr size_t CHUNK_BYTES = 256 * 1024;

}  // namespace

struct sam_mt_reader {
    int n_threads = 0;
    size_t chunk_bytes = CHUNK_BYTES;
    bool started = false;
    const bam_header_t *header = nullptr;
    gzFile input = nullptr;
    std::vector<char> carry;  // text after the last newline read so far
    bool input_done = false;  // the end of the input was read
    bool all_filled = false;  // the chunk with the end of the text was filled
    // The one-record reader's view of the end (sam_chunk::end_token): it had
    // met the end before the threads took over, or the bytes read since.
    bool stream_at_end = false;
    uint64_t read_since = 0;
    int bufsize = 0;
    sam_chunk *cur = nullptr;  // the chunk whose records are handed out
    int next = 0;              // its next record
    size_t next_diag = 0;      // and its next message
    bool stopped = false;      // the last record was handed out
    batch_pipeline<sam_chunk> pipe;  // last: its threads stop first
};

namespace {

// Takes over the text the token reader holds: the first field of the first
// record (which the header reader read) with the byte that ended it, and
// whatever is left in its buffer.
void take_over(tamFile fp, sam_mt_reader &mt) {
    kstream_t *ks = fp->ks;
    if (fp->is_first) {
        fp->is_first = 0;
        mt.carry.assign(fp->str->s, fp->str->s + fp->str->l);
        if (fp->first_dret != 0) mt.carry.push_back(static_cast<char>(fp->first_dret));
    }
    // A field that ran to the end of the buffer leaves begin one past it.
    if (ks->begin < ks->end) mt.carry.insert(mt.carry.end(), ks->buf + ks->begin, ks->buf + ks->end);
    ks->begin = ks->end;
    mt.stream_at_end = ks->is_eof != 0;
    mt.input_done = mt.stream_at_end;
    mt.bufsize = ks->bufsize;
    mt.input = fp->fp;
}

// Reads into c.text after its first `len` bytes; false at the end of input.
bool read_more(sam_mt_reader &mt, sam_chunk &c, size_t &len) {
    const size_t want = c.text.size() - 1 - len;
    const int n = gzread(mt.input, c.text.data() + len, static_cast<unsigned>(want));
    // A read error ends the input like its end, as for the token reader.
    const size_t got = n > 0 ? static_cast<size_t>(n) : 0;
    len += got;
    mt.read_since += got;
    return got == want;
}

// The next chunk: the text carried over, then input up to the last newline
// read; a line longer than the chunk makes it grow until the line fits.
void fill(sam_mt_reader &mt, sam_chunk &c) {
    if (c.text.size() < mt.chunk_bytes + 1) c.text.resize(mt.chunk_bytes + 1);
    if (c.text.size() < mt.carry.size() + 2) c.text.resize(2 * mt.carry.size() + 2);
    size_t len = mt.carry.size();
    if (len > 0) std::memcpy(c.text.data(), mt.carry.data(), len);
    size_t searched = 0;
    for (;;) {
        if (!mt.input_done && !read_more(mt, c, len)) mt.input_done = true;
        if (mt.input_done) {
            c.len = len;
            c.last = true;
            c.end_token = !mt.stream_at_end && mt.read_since % static_cast<uint64_t>(mt.bufsize) == 0;
            mt.carry.clear();
            mt.all_filled = true;
            return;
        }
        const void *nl = memrchr(c.text.data() + searched, '\n', len - searched);
        if (nl) {
            c.len = static_cast<size_t>(static_cast<const char *>(nl) - c.text.data()) + 1;
            c.last = false;
            mt.carry.assign(c.text.data() + c.len, c.text.data() + len);
            return;
        }
        searched = len;
        c.text.resize(2 * c.text.size());
    }
}

// Keeps every free chunk filled and with the workers.
void fill_free(sam_mt_reader &mt) {
    for (sam_chunk *c; !mt.all_filled && (c = mt.pipe.acquire());) {
        fill(mt, *c);
        mt.pipe.submit(c);
    }
}

bool start(tamFile fp, sam_mt_reader &mt, const bam_header_t *header) {
    mt.started = true;
    mt.header = header;
    sam_mt_reader *self = &mt;
    if (!mt.pipe.start(mt.n_threads, [self](sam_chunk &c) { sam_parse_chunk(c, self->header); })) return false;
    take_over(fp, mt);
    fill_free(mt);
    return true;
}

// Moves to the next chunk in order; false when there is none.
bool next_chunk(sam_mt_reader &mt) {
    if (mt.cur) {
        const bool last = mt.cur->last;
        mt.pipe.release(mt.cur);
        mt.cur = nullptr;
        if (last) return false;
    }
    fill_free(mt);
    mt.cur = mt.pipe.take();
    mt.next = 0;
    mt.next_diag = 0;
    return mt.cur != nullptr;
}

// Record i of the current chunk, as the one-record reader returns it.
int hand_out(tamFile fp, sam_mt_reader &mt, bam1_t *b, sam_parse_error_t *error) {
    sam_chunk &c = *mt.cur;
    const int i = mt.next++;
    ++fp->n_lines;
    for (; mt.next_diag < c.diags.size() && c.diags[mt.next_diag].record == i; ++mt.next_diag)
        sam_print_diag(c.diags[mt.next_diag], static_cast<long long>(fp->n_lines));
    const int r = c.results[static_cast<size_t>(i)];
    if (r < 0) mt.stopped = true;
    if (r == SAM_PARSE_ERROR) {
        sam_clear_failed(b);
        if (error) *error = {c.error.msg, c.error.missing_header, fp->n_lines};
        return r;
    }
    // The caller's buffer goes to the chunk for a later record.
    std::swap(*b, *c.recs[static_cast<size_t>(i)]);
    return r;
}

}  // namespace

int sam_set_threads_chunked(tamFile fp, int n_threads, size_t chunk_bytes) {
    if (!fp) return -1;
    if (n_threads < 1 || fp->mt) return 0;
    fp->mt = new sam_mt_reader;
    fp->mt->n_threads = n_threads;
    fp->mt->chunk_bytes = chunk_bytes > 0 ? chunk_bytes : 1;
    return 0;
}

int sam_set_threads(tamFile fp, int n_threads) { return sam_set_threads_chunked(fp, n_threads, CHUNK_BYTES); }

int sam_mt_read1(tamFile fp, const bam_header_t *header, bam1_t *b, sam_parse_error_t *error) {
    sam_mt_reader &mt = *fp->mt;
    if (!mt.started && !start(fp, mt, header)) {
        // No thread could be started: read without them.
        sam_mt_destroy(fp->mt);
        fp->mt = nullptr;
        return sam_read1_checked(fp, const_cast<bam_header_t *>(header), b, error);
    }
    assert(header == mt.header);
    while (!mt.stopped) {
        if (mt.cur && mt.next < mt.cur->n) return hand_out(fp, mt, b, error);
        if (!next_chunk(mt)) mt.stopped = true;
    }
    return -1;
}

void sam_mt_destroy(sam_mt_reader *mt) { delete mt; }
