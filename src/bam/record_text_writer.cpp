#include "bam/record_text_writer.h"

#include <algorithm>

#include <cstdlib>
#include <cstring>

#include "bam/bam_endian.h"

bool record_text_writer::start(int n_workers, format_fn format, write_fn write) {
    format_ = std::move(format);
    write_ = std::move(write);
    return pipe_.start(n_workers, [this](batch &b) { format_batch(b); });
}

record_text_writer::batch::~batch() {
    for (uint8_t *p : buffers) std::free(p);
}

// Makes cur_ an empty batch; false once the run has ended.
bool record_text_writer::open_batch() {
    while (!failed_ && !cur_) {
        cur_ = pipe_.acquire();
        if (cur_) {
            cur_->n = 0;
            cur_->bytes = 0;
            cur_->spans.clear();
            cur_->spare = 0;
        } else if (!take_oldest()) {
            failed_ = true;  // a ring without slots: cannot happen once started
        }
    }
    return !failed_;
}

bam1_t *record_text_writer::next() {
    if (!open_batch()) return nullptr;
    auto &recs = cur_->recs;
    if (static_cast<size_t>(cur_->n) == recs.size()) {
        recs.emplace_back(bam_init1());
        if (!recs.back()) {
            recs.pop_back();
            failed_ = true;
            return nullptr;
        }
    }
    return recs[static_cast<size_t>(cur_->n)].get();
}

void record_text_writer::push() {
    const bam1_t *b = cur_->recs[static_cast<size_t>(cur_->n)].get();
    cur_->bytes += static_cast<int64_t>(sizeof b->core) + b->data_len;
    if (++cur_->n == BATCH_RECORDS || cur_->bytes >= BATCH_BYTES) submit_current();
}

bool record_text_writer::drain() {
    submit_current();
    while (take_oldest()) {
    }
    return !failed_;
}

void record_text_writer::submit_current() {
    if (!cur_) return;
    pipe_.submit(cur_);
    // The batch now belongs to the pipeline; clearing the pointer makes next() acquire another.
    cur_ = nullptr;
}

bool record_text_writer::take_oldest() {
    batch *b = pipe_.take();
    if (!b) return false;
    write_batch(*b);
    pipe_.release(b);
    return true;
}

void record_text_writer::format_batch(batch &b) {
    kstring_t *text = b.text.get();
    text->l = 0;
    b.n_kept = 0;
    b.failed = false;
    if (!b.spans.empty()) return format_spans(b);
    for (int i = 0; i < b.n; ++i)
        if (!format_one(b, b.recs[static_cast<size_t>(i)].get())) break;
}

bool record_text_writer::format_one(batch &b, bam1_t *rec) {
    kstring_t *text = b.text.get();
    const size_t mark = text->l;
    const int r = rec ? format_(rec, text) : -1;
    if (r == 0) ++b.n_kept;
    if (r >= 0) return true;
    text->l = mark;
    b.failed = true;
    return false;
}

// ---- records straight from the inflated blocks ----

// A position in the spans of a batch, over which bytes are read in order;
// a record that continues in the next span is gathered into `image`.
struct record_text_writer::stream_cursor {
    batch *b;
    size_t span = 0;
    int at = 0;

    bool at_end() const { return span >= b->spans.size(); }
    int left() const { return b->spans[span].end - at; }
    // Moves past exhausted spans; false when there is nothing more.
    bool settle() {
        while (!at_end() && at >= b->spans[span].end) {
            ++span;
            if (!at_end()) at = b->spans[span].begin;
        }
        return !at_end();
    }
    // Copies up to n bytes to out (null: skips them); how many there were.
    int64_t take(uint8_t *out, int64_t n) {
        int64_t got = 0;
        while (got < n && settle()) {
            const int64_t k = std::min<int64_t>(n - got, left());
            if (out) std::memcpy(out + got, b->spans[span].data + at, static_cast<size_t>(k));
            at += static_cast<int>(k);
            got += k;
        }
        return got;
    }
};

uint8_t *record_text_writer::spare_buffer() {
    if (cur_->spare == cur_->buffers.size()) {
        auto *p = static_cast<uint8_t *>(std::malloc(BGZF_MAX_BLOCK_SIZE));
        if (!p) return nullptr;
        cur_->buffers.push_back(p);
    }
    return cur_->buffers[cur_->spare];
}

int record_text_writer::push_bam(BGZF *fp, const accept_fn &accept, bam1_t *refused) {
    if (!open_batch()) return 0;
    stream_cursor cur{cur_};
    // The next block, as a span of the current batch: its bytes, 0 at the
    // end of the stream, -1 on error.
    const auto load = [&]() -> int {
        if (!spare_buffer()) return -1;
        uint8_t *&slot = cur_->buffers[cur_->spare];
        int begin = 0;
        const int n = bgzf_swap_block(fp, &slot, &begin);
        if (n <= 0) return n;
        ++cur_->spare;
        if (cur.at_end()) cur.at = begin;  // the cursor waits at the end
        cur_->spans.push_back({slot, begin, begin + n});
        return n;
    };
    // Reads n bytes (to out, or past them), loading blocks as needed; the
    // bytes there were, or -1 on error.
    const auto take = [&](uint8_t *out, int64_t n) -> int64_t {
        int64_t got = cur.take(out, n);
        while (got < n) {
            const int r = load();
            if (r <= 0) return r < 0 ? -1 : got;
            got += cur.take(out ? out + got : nullptr, n - got);
        }
        return got;
    };
    for (;;) {
        const stream_cursor start = cur;
        const size_t spans_at_start = cur_->spans.size();
        // Cuts the batch where this record starts: it holds whole records
        // only, and the blocks loaded for this one are dropped.
        const auto cut_here = [&] {
            if (start.span >= spans_at_start) {
                cur_->spans.resize(start.span);
            } else {
                cur_->spans.resize(start.span + 1);
                cur_->spans.back().end = start.at;
            }
        };
        uint8_t head[BAM_RECORD_HEAD];
        const int64_t got = take(head, BAM_RECORD_HEAD);
        if (got != BAM_RECORD_HEAD) {
            cut_here();
            return got == 0 ? -1 : got < 4 ? -2 : -3;
        }
        bam1_core_t c;
        const int data_len = bam_decode_head(head, &c);
        if (data_len < 0) {
            cut_here();
            return data_len;
        }
        // The name's last byte must be its NUL, as bam_read1 checks.
        uint8_t name_end = 0;
        if (take(nullptr, c.l_qname - 1) != c.l_qname - 1 || take(&name_end, 1) != 1 ||
            take(nullptr, data_len - c.l_qname) != data_len - c.l_qname || name_end != '\0') {
            cut_here();
            return -4;
        }
        if (!accept(c)) {
            // Gathered and decoded for the caller's message; the batch ends
            // before it.
            stream_cursor again = start;
            cur_->image.resize(static_cast<size_t>(BAM_RECORD_HEAD + data_len));
            again.take(cur_->image.data(), BAM_RECORD_HEAD + data_len);
            const int r = bam_decode1(cur_->image.data(), refused);
            cut_here();
            return r < 0 ? r : 1;
        }
        ++cur_->n;
        cur_->bytes += BAM_RECORD_HEAD + data_len;
        if (cur_->bytes < BATCH_BYTES) continue;
        // A batch ends with a block where it can, so that no block is
        // shared; a stream whose records straddle every block boundary has
        // the rest of the block copied to the next batch instead.
        const bool block_done = cur.settle() == false;
        if (!block_done && cur_->bytes < 4 * BATCH_BYTES) continue;
        batch *full = cur_;
        const span rest = block_done ? span{nullptr, 0, 0} : span{full->spans[cur.span].data, cur.at, full->spans[cur.span].end};
        if (!block_done) full->spans[cur.span].end = cur.at;
        submit_current();
        if (!open_batch()) return 0;
        cur = stream_cursor{cur_};
        if (rest.end > rest.begin) {
            uint8_t *p = spare_buffer();
            if (!p) return -4;
            std::memcpy(p, rest.data + rest.begin, static_cast<size_t>(rest.end - rest.begin));
            ++cur_->spare;
            cur_->spans.push_back({p, 0, rest.end - rest.begin});
            cur.at = 0;
        }
    }
}

// On a worker: every record of the spans, decoded into the batch's one
// record and formatted.
void record_text_writer::format_spans(batch &b) {
    if (b.recs.empty()) b.recs.emplace_back(bam_init1());
    bam1_t *rec = b.recs[0].get();
    stream_cursor cur{&b};
    if (!b.spans.empty()) cur.at = b.spans[0].begin;
    while (cur.settle()) {
        // A record that lies in one span is decoded where it is.
        uint8_t size_word[4];
        const stream_cursor start = cur;
        if (cur.take(size_word, 4) != 4) break;
        uint32_t block_size;
        std::memcpy(&block_size, size_word, 4);
        if (bam_is_be) block_size = bam_swap_endian_4(block_size);
        const int64_t total = 4 + static_cast<int64_t>(block_size);
        const uint8_t *p;
        if (start.left() >= total) {
            p = b.spans[start.span].data + start.at;
            cur.take(nullptr, total - 4);
        } else {
            b.image.resize(static_cast<size_t>(total));
            std::memcpy(b.image.data(), size_word, 4);
            cur.take(b.image.data() + 4, total - 4);
            p = b.image.data();
        }
        if (!format_one(b, rec && bam_decode1(p, rec) >= 0 ? rec : nullptr)) break;
    }
}

// After the run ended, later batches are only let go.
void record_text_writer::write_batch(batch &b) {
    if (failed_) return;
    kept_ += b.n_kept;
    kstring_t *text = b.text.get();
    if (text->l > 0 && !write_(text->s, text->l)) failed_ = true;
    // Set after the write, so the records ahead of the failing one still reach the output.
    if (b.failed) failed_ = true;
}
