// Builds alignment records and headers from readable fields, and BAM files
// from them, for tests that need BAM input made at test time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bam/bam.h"

// The fields of one record as SAM text would give them. "*" (or "") for
// cigar, seq or qual means none; qual is Phred+33 text of seq's length.
// `aux` is the raw aux section (see aux_i/aux_z/aux_a below).
struct BamFields {
    std::string name = "r";
    uint16_t flag = 0;
    int32_t tid = -1;
    int32_t pos = -1;
    uint8_t mapq = 0;
    std::string cigar = "*";
    int32_t mtid = -1;
    int32_t mpos = -1;
    int32_t isize = 0;
    std::string seq = "*";
    std::string qual = "*";
    std::string aux{};
};

// A record with the given fields; `bin` is computed from pos and the CIGAR
// as the SAM reader does. Throws std::invalid_argument on a malformed CIGAR
// or a quality string whose length differs from the sequence's.
bam1Ptr make_bam(const BamFields &f);
bam1Ptr make_bam(const std::string &name, uint16_t flag, int32_t tid, int32_t pos, uint8_t mapq,
                 const std::string &cigar, int32_t mtid, int32_t mpos, int32_t isize, const std::string &seq,
                 const std::string &qual, const std::string &aux = "");

// "5S10M2I" -> packed CIGAR words; "*" or "" -> none.
std::vector<uint32_t> parse_cigar(std::string_view cigar);

// Raw aux entries as a record holds them in memory (host byte order).
std::string aux_i(const char tag[3], int32_t v);     // type 'i'
std::string aux_z(const char tag[3], std::string_view v);  // type 'Z'
std::string aux_a(const char tag[3], char v);        // type 'A'

// Readable views of a record's sections.
std::string bam_name_of(const bam1_t *b);
std::string bam_cigar_of(const bam1_t *b);  // "*" when there is none
std::string bam_seq_of(const bam1_t *b);    // letters of "=ACMGRSVTWYHKDBN"
std::vector<uint8_t> bam_qual_of(const bam1_t *b);
std::string bam_aux_of(const bam1_t *b);    // raw aux bytes
// n bases from "ACGT" drawn by a fixed linear congruential rule, so that
// records built from them do not compress away.
std::string pseudo_random_bases(unsigned seed, int n);

// The bytes bam_write1 writes for the record: the name without its padding.
int bam_file_size(const bam1_t *b);

// Every field of a record in one string: equal strings, equal records.
std::string bam_record_bytes(const bam1_t *b);

struct RefSeq {
    std::string name;
    uint32_t len;
};
// A header with these references and this text.
bamHeaderPtr make_header(const std::vector<RefSeq> &refs, const std::string &text = "");

// Writes a BAM file through bgzf_open / bam_header_write / bam_write1 /
// bgzf_close; false when any step fails.
bool write_bam(const std::string &path, const bam_header_t *h, const std::vector<const bam1_t *> &records,
               const char *mode = "w");
bool write_bam(const std::string &path, const std::vector<RefSeq> &refs, const std::string &text,
               const std::vector<bam1Ptr> &records, const char *mode = "w");

// Everything bam_read1 returns from a BAM file: the header (null when it
// could not be read), the records, and the result of the last bam_read1
// call (-1 at a clean end).
struct BamContents {
    bamHeaderPtr header;
    std::vector<bam1Ptr> records;
    int last = 0;
};
BamContents read_bam(const std::string &path);
