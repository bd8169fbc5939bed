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
    // Records kept (format returned 0) among those written so far.
    int64_t kept() const { return kept_; }
    bool failed() const { return failed_; }

    struct batch {
        std::vector<bam1Ptr> recs;
        int n = 0;
        int64_t bytes = 0;
        KString text;
        int64_t n_kept = 0;
        bool failed = false;  // a record's text could not be made
    };

private:
    void format_batch(batch &b);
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
