// The VCF 4.2 text that `call` writes: the header with the input's
// reference and contig lines and a definition of every key, and one line
// per called site.
#pragma once

#include <string>

#include "base/kstring.h"
#include "bcf/bcf.h"
#include "commands/call/genotype_model.h"
#include "commands/call/site_info.h"

// The input's FORMAT slots that the output draws on; -1 when absent.
struct call_slots_t {
    int pl = -1, dp = -1, dv = -1;
};
call_slots_t call_find_slots(const bcf1_t *b);

// The header: file format, program and command line, the input's
// ##reference line and contig lines (one for every reference of the
// header; values percent-encoded when `encode` is set, as a BCF's text
// holds them raw), the definitions and the #CHROM line.
void call_vcf_header(kstring_t *s, const bcf_hdr_t *h, bool encode, const std::string &command_line);

// One site's line: CHROM, POS, REF and the ALTs kept, QUAL, INFO (INDEL
// and IS for an indel, DP, DP4, MQ, VDB, RPB, AC, AN) and per sample GT,
// GQ, the PL of the kept alleles' genotypes and, where the input has them,
// DP and AD.
void call_vcf_record(kstring_t *s, const bcf_hdr_t *h, const bcf1_t *b, const call_slots_t &slots,
                     const site_info_t &info, const call_site_t &site);
