// The input of `call`: the BCF that `mpileup -g` or `-u` writes or the VCF
// text of `mpileup --vcf`, told apart by their first byte (a BGZF block
// starts with the gzip magic, VCF text with '#'), from a file or from
// standard input without consuming it.
#pragma once

#include "bcf/bcf.h"
#include "bcf/vcf_read.h"

class call_input {
public:
    // Opens fn ("-" is standard input) and reads its header; false after a
    // message.
    bool open(const char *fn);
    const bcf_hdr_t *header() const { return h_.get(); }
    bool is_bcf() const { return bcf_ != nullptr; }
    // The next record: >= 0, -1 at the end, -2 after a message.
    int read(bcf1_t *b);

private:
    bcfPtr bcf_;
    vcfReaderPtr vcf_;
    bcfHdrPtr h_;
};
