/*
 * Moves records through a ring of batches: next() and push() fill the current one, workers run
 * format_batch on it, and write_batch emits the text on the driving thread. When no batch is free,
 * next() takes and writes the oldest to get one back. Once failed_ is set nothing more is written,
 * but batches are still taken and released so that the pipeline empties.
 */
#include "bam/record_text_writer.h"

bool record_text_writer::start(int n_workers, format_fn format, write_fn write) {
    format_ = std::move(format);
    write_ = std::move(write);
    return pipe_.start(n_workers, [this](batch &b) { format_batch(b); });
}

bam1_t *record_text_writer::next() {
    while (!failed_ && !cur_) {
        cur_ = pipe_.acquire();
        if (cur_) {
            cur_->n = 0;
            cur_->bytes = 0;
        } else if (!take_oldest()) {
            failed_ = true;  // a ring without slots: cannot happen once started
        }
    }
    if (failed_) return nullptr;
    auto &recs = cur_->recs;
    if (static_cast<size_t>(cur_->n) == recs.size()) {
        // Record slots are allocated on first need and reused when the batch comes round again, so
        // recs may be longer than n.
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
    for (int i = 0; i < b.n; ++i) {
        const size_t mark = text->l;
        const int r = format_(b.recs[static_cast<size_t>(i)].get(), text);
        if (r == 0) {
            ++b.n_kept;
        } else if (r < 0) {
            // Cuts off what the failing record appended, so the text ends with the record before
            // it.
            text->l = mark;
            b.failed = true;
            break;
        }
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
