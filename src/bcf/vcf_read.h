// Reading the VCF 4.2 text that `mpileup --vcf` writes back into the BCF
// header and records, so that whatever reads records handles both forms
// alike. The ##contig lines name the references, the #CHROM line the
// samples; a record's fields go into the text block as the BCF writer lays
// them out (<X> back to X, "." to an empty field) and its per-sample values
// into the FORMAT slots by the BCF size table.
#pragma once

#include <memory>

#include "bcf/bcf.h"

struct vcf_reader;

// Opens a plain-text VCF ("-" is standard input); null (after a message)
// when it cannot be opened.
vcf_reader *vcf_open(const char *fn);
void vcf_close(vcf_reader *vr);
// Reads the meta lines and the #CHROM line: the header, synced, with every
// ## line in txt; null (after a message) when it is malformed.
bcf_hdr_t *vcf_hdr_read(vcf_reader *vr);
// The next record into b (its buffers are reused), synced for the header's
// samples; the same results as bcf_read: the bytes of the line, -1 at the
// end, -2 (after a message naming the line) for a malformed record or a
// contig that the header does not declare.
int vcf_read(vcf_reader *vr, const bcf_hdr_t *h, bcf1_t *b);

struct vcfReaderCloser {
    void operator()(vcf_reader *vr) const { vcf_close(vr); }
};
using vcfReaderPtr = std::unique_ptr<vcf_reader, vcfReaderCloser>;
