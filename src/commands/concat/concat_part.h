// One input of concat: which of the three formats it is, its header taken
// apart into what must match across the inputs, and the positions of its
// first and last records.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bcf/bcf.h"
#include "io/bgzf.h"
#include "io/bgzf_raw_copy.h"

enum class concat_format { vcf, vcf_bgzf, bcf };

const char *concat_format_name(concat_format f);

// The header lines that must be the same in every input. Lines that
// identify the run rather than the data ("##fileDate=" and every
// "##alnkit...=" line, such as the program version) are left out.
struct concat_header {
    std::vector<std::string> contigs;  // BCF reference names, then "##contig=" lines
    std::vector<std::string> samples;
    std::vector<std::string> meta;     // the other lines, in order
    std::map<std::string, int> contig_index;  // contig name -> rank in the header's order
};

// True for a line that identifies the run, not the data.
bool concat_run_line(const std::string &line);

// Where a record lies: the contig's rank in the header (-1 when the header
// does not list it) and the 0-based position.
struct concat_key {
    std::string chrom;
    int tid = -1;
    int64_t pos = 0;
};
// -1, 0 or 1 as a lies before, with or after b; records on contigs the
// header does not list compare equal unless on the same contig.
int concat_key_compare(const concat_key &a, const concat_key &b);
std::string concat_key_text(const concat_key &k);

struct FileCloser {
    void operator()(FILE *fp) const { std::fclose(fp); }
};

struct concat_part {
    std::string path;
    concat_format format = concat_format::vcf;
    concat_header header;
    std::string vcf_header;  // VCF: the header text as in the file
    bcfHdrPtr bcf_header;    // BCF: the header as read
    // BGZF inputs: the stream, positioned just after the header, and the
    // virtual offset of the first record.
    BGZFPtr bgzf;
    bcf_t bcf{};  // BCF reads go through this view of `bgzf`
    int64_t data_voffset = 0;
    // Plain VCF: the file, positioned just after the header.
    std::unique_ptr<FILE, FileCloser> text;
};

// Opens an input and reads its header. False after a message.
bool concat_part_open(concat_part *p, const char *path);

// Why the header of b cannot follow that of a (null when it can), with the
// lines concerned in *detail.
const char *concat_header_mismatch(const concat_header &a, const concat_header &b, std::string *detail);

// The key of a VCF record line; false when the line has no CHROM and POS.
bool concat_vcf_key(const concat_header &h, const std::string &line, concat_key *key);

// BGZF inputs, after their blocks have been walked: the first and the last
// record. `blocks` are the blocks after the header's (in file order), and
// `header_block_isize` the uncompressed length of the block the header
// ends in when it ends inside one (0 when it ends a block). *has is false
// for a part without records. False after a message.
bool concat_bgzf_first_last(concat_part *p, const std::vector<bgzf_block_info> &blocks, int header_block_isize,
                            bool *has, concat_key *first, concat_key *last);
