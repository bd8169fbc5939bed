// Builds BCF headers, records and files from readable fields for tests
// that need them, and reads BCF files back into comparable form.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "bcf/bcf.h"

// A header with these reference and sample names and this meta text (its
// final NUL is added), synced.
bcfHdrPtr make_bcf_header(const std::vector<std::string> &refs, const std::vector<std::string> &samples,
                          const std::string &txt);

// The six text fields of a record: ID, REF, ALT, FILTER, INFO, FORMAT.
using BcfText = std::array<std::string, 6>;
// "id\0ref\0alt\0flt\0info\0fmt\0" as a record's text block holds it.
std::string bcf_text_block(const BcfText &f);

// A record whose text block is exactly `block` (no NUL added), synced for
// n_smpl samples when the block parses (`synced` tells), each value byte
// set from a fixed rule of its slot and offset.
bcf1Ptr make_bcf_record(int32_t tid, int32_t pos, const std::string &block, int n_smpl, bool *synced = nullptr);
bcf1Ptr make_bcf_record(int32_t tid, int32_t pos, const BcfText &f, int n_smpl);

// Every field a record carries in the file, in one string: equal strings,
// equal records. Values are taken for n_smpl samples.
std::string bcf_record_bytes(const bcf1_t *b, int n_smpl);

// The bytes bcf_hdr_write puts in the stream, built independently of it.
std::string bcf_header_layout(const std::vector<std::string> &refs, const std::vector<std::string> &samples,
                              const std::string &txt);

// Writes a header and records through bcf_open/bcf_hdr_write/bcf_write/
// bcf_close; false when any step fails.
bool write_bcf(const std::string &path, const bcf_hdr_t *h, const std::vector<const bcf1_t *> &records,
               const char *mode = "w");

// Everything bcf_read returns from a file, read into one reused record:
// the header (null when it could not be read), each record as
// bcf_record_bytes gives it, and the result of the last bcf_read call (-1
// at a clean end; 0 when the file could not be opened or the header read).
struct BcfContents {
    bcfHdrPtr header;
    std::vector<std::string> records;
    int last = 0;
};
BcfContents read_bcf(const std::string &path);
