// SAM text input (plain or gzip-compressed): the "@" header lines, one
// alignment record per line, and plain reference lists such as a FASTA
// index for SAM input without "@SQ" lines.
//
// Malformed record text ends the process: "Parse error at line N: ..." on
// standard error and an abnormal termination, as a corrupt input stream
// cannot be resumed meaningfully.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <zlib.h>

#include "bam/bam.h"
#include "base/kseq.h"
#include "base/kstring.h"

struct sam_mt_reader;

struct tamFile_t {
    gzFile fp;          // owned
    kstream_t *ks;      // over fp, owned
    kstring_t *str;     // the current field, owned
    uint64_t n_lines;   // header lines and records read so far
    int is_first;       // str holds the first field of the first record
    int first_dret;     // the byte that ended that field
    std::vector<uint32_t> cigar;  // aligned scratch for the CIGAR of a record
    sam_mt_reader *mt = nullptr;  // owned: parsing on worker threads
};
using tamFile = tamFile_t *;

// Flag letters "pPuUrR12sfd" -> their bits; every other byte -> 0.
extern const std::array<uint16_t, 256> bam_char2flag_table;

// Opens text input, plain or gzip-compressed, in binary read mode; "-" is
// standard input (which stays open after gzclose). Null on failure.
gzFile sam_gzopen(const char *fn);

// "-" reads standard input. Null when the file cannot be opened.
tamFile sam_open(const char *fn);
void sam_close(tamFile fp);

struct tamFileDeleter {
    void operator()(tamFile fp) const { sam_close(fp); }
};
using tamFilePtr = std::unique_ptr<tamFile_t, tamFileDeleter>;

// Reads the leading "@" lines into a new header (never null) and derives
// its references from the "@SQ" lines. Call once, before sam_read1.
bam_header_t *sam_header_read(tamFile fp);
// Rebuilds the reference list from the "@SQ" lines of the header text;
// returns the number of references.
int sam_header_parse(bam_header_t *h);
// A header with the references of a name/length list ("-" = standard
// input) and no text; null when it cannot be opened or repeats a name.
bam_header_t *sam_header_read2(const char *fn);

// >= 0: characters consumed by the record's fields, each counted with its
// separator; -1 at the end of input; -2 to -6 when the input ends inside a
// record: -2 up to the mapping quality, -3 at the CIGAR, -4 up to the
// template length, -5 at the sequence, -6 at the qualities.
int sam_read1(tamFile fp, bam_header_t *header, bam1_t *b);

// Parses records on n_threads worker threads (0 or fewer: none) ahead of
// sam_read1, which still hands them out one at a time in input order with
// the results, line numbers and messages it gives without threads. Call
// after sam_header_read and before the first sam_read1; every sam_read1
// must then pass the same header, which must stay unchanged. 0, or -1 for
// a null handle.
int sam_set_threads(tamFile fp, int n_threads);

// A malformed record as sam_read1_checked reports it.
inline constexpr int SAM_PARSE_ERROR = -7;
struct sam_parse_error_t {
    const char *msg = nullptr;    // static text, as after "Parse error at line N: "
    bool missing_header = false;  // a reference name with no references known
    uint64_t line = 0;            // line of the record
};
// sam_read1 for callers that must outlive bad input (sam_read1 itself ends
// the process): a malformed record returns SAM_PARSE_ERROR and fills
// `error` (may be null); the record is left empty and the input in the
// middle of the line, so the caller should stop reading. Messages printed
// before the failure (such as the sequence-length line) are printed alike.
int sam_read1_checked(tamFile fp, bam_header_t *header, bam1_t *b, sam_parse_error_t *error);
