// k-way merge of sorted BAM files over a heap holding the next record of
// every input; the merge command and the last step of sort.
#pragma once

#include <cstdint>
#include <functional>

#include "bam/bam.h"

// The merge command: argv[0] is the command word; returns the exit status.
int bam_merge(int argc, char *argv[]);

// One heap entry per input.
struct heap1_t {
    int i;         // the input's number in argument order
    uint64_t pos;  // coordinate key of b (bam_pos_key)
    uint64_t idx;  // number of b among all records read so far
    bam1_t *b;     // the input's current record, owned by the entry
    // Set once the input has no further record. A state of its own, not a
    // key value, because every key value can belong to a real record.
    bool exhausted;
};

// Flags of bam_merge_core2.
enum : int {
    MERGE_RG = 1,        // attach RG tags named after the input files
    MERGE_UNCOMP = 2,    // uncompressed output
    MERGE_LEVEL1 = 4,    // compression level 1
    MERGE_FORCE = 8,     // overwrite the output (the command looks at it)
};

// Merges the n sorted BAM files fn into `out` ("-": standard output).
// headers: SAM file whose header text replaces the output's, or null.
// reg: region to restrict the merge to (every input needs an index), or
// null. 0, or -1 after a message. An output that is one of the inputs is
// refused before anything is opened.
int bam_merge_core2(int by_qname, const char *out, const char *headers, int n, char *const *fn, int flag,
                    const char *reg, int n_threads, int level);
int bam_merge_core(int by_qname, const char *out, const char *headers, int n, char *const *fn, int flag,
                   const char *reg);

// The same merge into a stream made by `open_output` once every input is
// open and the output header is settled; a null stream fails the merge (the
// opener prints why). The stream is closed here, and a failed close fails
// the merge. Compression flags and threads are the opener's business;
// with n_threads > 0 that many workers inflate ahead for all the inputs.
using bam_merge_opener = std::function<BGZF *()>;
int bam_merge_into(int by_qname, const bam_merge_opener &open_output, const char *headers, int n,
                   char *const *fn, int flag, const char *reg, int n_threads = 1);

// Of -@ N workers in all for a merge into compressed output, those that
// inflate the inputs (the rest compress).
int merge_inflating_threads(int n_threads);

// True when writing `out` ("-": standard output) would overwrite the input
// `in` ("-": standard input): both are the same existing regular file.
bool bam_output_is_input(const char *out, const char *in);
