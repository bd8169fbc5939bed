// A piece of SAM alignment text cut just after a newline, and the records
// a worker thread parsed from it, for the threaded SAM reader.
//
// A record never spans a newline (a line end before its last mandatory
// field is an error, and its aux fields stop at one), so the records of a
// chunk are exactly those the one-record reader would read from the same
// bytes. What the reader would print while parsing is kept with the record
// and printed when the record is handed out, in its place and with its line
// number, which only the thread handing records out in order knows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bam/bam.h"
#include "bam/sam_reader.h"

// A message of the record reader.
struct sam_diag {
    enum kind_t : uint8_t {
        NO_CIGAR,         // a mapped record without CIGAR
        INT_OUT_OF_RANGE, // `value`
        SEQ_LENGTH,       // the sequence has `a` bases, the CIGAR `b`
        UNKNOWN_REF,      // `name` read as "*"
    };
    kind_t kind = NO_CIGAR;
    int record = 0;  // chunks: the record's index in the chunk
    long long value = 0;
    int a = 0, b = 0;
    std::string name;
};
// Prints the message as the reader does at line `line`.
void sam_print_diag(const sam_diag &d, long long line);

struct sam_chunk {
    std::vector<char> text;  // size() > len: one byte past the text is scratch
    size_t len = 0;
    // The text runs to the end of the input. `end_token`: the input's length
    // is a multiple of the one-record reader's buffer, so at the very end
    // that reader finds one more, empty, field before it sees the end.
    bool last = false;
    bool end_token = false;

    // Results of sam_read1_checked, one per record; the last one is the
    // only one that may be negative (a record cut short, or malformed).
    std::vector<bam1Ptr> recs;
    std::vector<int> results;
    int n = 0;
    sam_parse_error_t error;  // for a result of SAM_PARSE_ERROR (line unset)
    std::vector<sam_diag> diags;  // in the order they were met
    std::vector<uint32_t> cigar;  // scratch
};

// Parses the chunk's text into its records; `header` is only read (its
// name hash must exist).
void sam_parse_chunk(sam_chunk &c, const bam_header_t *header);
// What a malformed record leaves of the record it was read into.
void sam_clear_failed(bam1_t *b);
