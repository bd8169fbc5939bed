// samfile_t: one handle for reading or writing alignments as SAM text or
// BAM, chosen by a mode string. The handle owns its header and stream.
//
// Mode letters, in any order: r read (wins over w), w write, b BAM; for BAM
// output u (uncompressed) or the first digit 0-9 (compression level); for
// SAM output h (write the header text first), x (hexadecimal flags) and X
// (flag letters, wins over x).
#pragma once

#include <cstdio>
#include <memory>

#include "bam/bam.h"
#include "base/kstring.h"
#include "bam/sam_reader.h"

enum : int {
    TYPE_BAM = 1,
    TYPE_READ = 2,
};

struct samfile_t {
    int type;  // TYPE_BAM | TYPE_READ | (flag rendering of SAM output) << 2
    union {
        tamFile tamr;  // SAM reading
        bamFile bam;   // BAM reading or writing
        FILE *tamw;    // SAM writing
    } x;
    bam_header_t *header;  // owned
    kstring_t line;        // SAM writing: the line buffer, reused for every record
};

// "-" is standard input or output. For reading SAM, aux is a reference-list
// file name (or null) used when the text has no "@SQ" lines; for writing,
// aux is the header to write (copied; null writes an empty one). Null when
// the file cannot be opened, the mode has neither r nor w, or the header
// cannot be written. A BAM reader whose header failed to read has a null
// header, which callers check.
samfile_t *samopen(const char *fn, const char *mode, const void *aux);
// 0, or negative when closing lost output (a failed BGZF close, flush or
// fclose). Standard output is closed too. A null handle gives 0.
int samclose(samfile_t *fp);
// Closes a writer whose output is known to be incomplete: BAM output gets
// no end-of-file marker, so that readers see it as truncated. Always -1
// (0 for a null handle); a reader is simply closed.
int samabandon(samfile_t *fp);
// >= 0 for a record, -1 at the end, other negative values for errors; -1
// for a null handle or a writer.
int samread(samfile_t *fp, bam1_t *b);
// BAM: the result of bam_write1. SAM: the line length plus 1; -1 for a
// null handle, a reader or a failed write; -2 for a record whose reference
// ids lie outside the header's reference list.
int samwrite(samfile_t *fp, const bam1_t *b);
// SAM output formatted away from the handle, for worker threads: samformat
// appends to `text` the line and newline that samwrite would write for the
// record (the line length plus 1; -1 for a handle that is not a SAM writer
// or when `text` cannot grow; -2, without a message, for reference ids
// outside the header). It only reads the handle, so threads may format at
// once. samwrite_text writes such lines from the thread that owns the
// handle: 0, or -1 on failure.
int samformat(const samfile_t *fp, const bam1_t *b, kstring_t *text);
int samwrite_text(samfile_t *fp, const char *text, size_t n);
// Switches a BAM writer to compression on worker threads: 0, or -1 for any
// other kind of handle or when the threads cannot be started.
int samthreads(samfile_t *fp, int n_threads, int n_sub_blks);
struct samfile_closer {
    void operator()(samfile_t *fp) const { samclose(fp); }
};
// Owner for handles whose close status does not matter (readers); writers
// must call samclose themselves and check its result.
using samfile_ptr = std::unique_ptr<samfile_t, samfile_closer>;
