// Alignment records turned into text by worker threads and written in
// input order: the threaded form of a loop that reads records, drops some
// and prints lines for the others (SAM lines, FASTQ entries, or nothing but
// a count).
//
// The driving thread reads each record into the slot next() gives and
// push()es it; records travel in batches through the workers, which run the
// format function on them, and the driver writes the batches' text in the
// order the records came, while it goes on reading. Nothing is written after
// a record whose text could not be made or after a failed write.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "bam/bam.h"
#include "base/kstring.h"
#include "io/batch_pipeline.h"

class record_text_writer {
public:
    // On a worker, for every record in input order within its batch: append
    // the record's text to `out` and return 0 (kept), 1 (dropped), or -1 when
    // the text cannot be made, which ends the run at that record. It may
    // change the record.
    using format_fn = std::function<int(bam1_t *b, kstring_t *out)>;
    // On the driver, in input order: write the text; false ends the run.
    using write_fn = std::function<bool(const char *text, size_t n)>;

    // Records per batch at most, and record bytes after which a batch is
    // handed on: a batch is worth a hand-over, and all batches in flight
    // stay a few MiB.
    static constexpr int BATCH_RECORDS = 4096;
    static constexpr int64_t BATCH_BYTES = 256 * 1024;

    // false when no worker thread could be started.
    bool start(int n_workers, format_fn format, write_fn write);
    // The record to fill next, or null once the run has ended.
    bam1_t *next();
    // Adds the record last given by next() to the run.
    void push();
    // Writes the text of every record pushed so far; false when the run
    // ended (then nothing more is written). Either way no batch is in
    // flight afterwards, so what the format function uses may go.
    bool drain();
    // Whether push_bam accepts a record, from its core; on the driver.
    using accept_fn = std::function<bool(const bam1_core_t &c)>;
    // Feeds the records of the BAM stream fp (the header read) to the
    // workers without copying or decoding them on this thread: the inflated
    // blocks themselves travel in the batches, and this thread only finds
    // where each record ends and checks its lengths and its core with
    // `accept`. The same records reach the format function as bam_read1
    // would read, stopping where it would fail. Returns -1 at the end of the
    // stream, bam_read1's code (below -1) for a truncated or corrupt record,
    // 1 when `accept` refused a record (then decoded into *refused, and not
    // pushed), or 0 when the run ended. What was pushed is not yet drained.
    int push_bam(BGZF *fp, const accept_fn &accept, bam1_t *refused);

    // Records kept (format returned 0) among those written so far.
    int64_t kept() const { return kept_; }
    bool failed() const { return failed_; }

    // Bytes of inflated blocks in a batch: data[begin, end) of a buffer the
    // batch owns.
    struct span {
        uint8_t *data;
        int begin, end;
    };
    struct batch {
        std::vector<bam1Ptr> recs;
        int n = 0;
        // From push_bam: record images in spans, one after another (a record
        // may continue in the next span), in place of recs; every buffer
        // the batch holds, in use by a span or spare.
        std::vector<span> spans;
        std::vector<uint8_t *> buffers;
        size_t spare = 0;  // buffers[spare..] are not in use
        std::vector<uint8_t> image;  // a record gathered from two spans
        batch() = default;
        batch(const batch &) = delete;
        batch &operator=(const batch &) = delete;
        ~batch();
        int64_t bytes = 0;
        KString text;
        int64_t n_kept = 0;
        bool failed = false;  // a record's text could not be made
    };

private:
    struct stream_cursor;
    void format_batch(batch &b);
    void format_spans(batch &b);
    // Appends rec (null when it could not be decoded) to b's text; false,
    // with the batch failed and its text as it was, when the run stops.
    bool format_one(batch &b, bam1_t *rec);
    bool open_batch();
    uint8_t *spare_buffer();
    void write_batch(batch &b);
    bool take_oldest();
    void submit_current();

    format_fn format_;
    write_fn write_;
    batch *cur_ = nullptr;
    int64_t kept_ = 0;
    bool failed_ = false;
    batch_pipeline<batch> pipe_;  // last: its threads stop first
};
