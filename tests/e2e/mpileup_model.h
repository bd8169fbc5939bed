// Inputs for the mpileup tests built at test time (a FASTA reference, BAM
// files of random sorted reads) and what the text pileup of them must be,
// worked out by walking each read's CIGAR on its own.
#pragma once

#include <climits>
#include <set>
#include <string>
#include <vector>

#include "bam/bam.h"
#include "support/bam_fixture.h"

namespace mpileup_test {

// Reference names and header lengths, and the bases the FASTA holds (chr1's
// FASTA sequence is shorter than its header length, so reads run past it).
struct Genome {
    std::vector<RefSeq> refs;
    std::vector<std::string> seqs;
    std::string header_text(const std::string &extra = "") const;
};
Genome make_genome(unsigned seed);
// Writes the FASTA and its index; the file name.
std::string write_fasta(const std::string &path, const Genome &g);

// Sorted random reads over the genome: forward and reverse, paired or not,
// every CIGAR operation the pileup shows (clips, insertions, deletions,
// skips, =/X, a deletion at either end), bases mostly matching the
// reference, some N and '=', raw qualities 0..70, mapping qualities up to
// 255, some secondary, duplicate or QC-failed, some with an RG tag of rgs.
std::vector<bam1Ptr> random_reads(const Genome &g, unsigned seed, int n, const std::vector<std::string> &rgs = {});
// Writes the records as a BAM file (and its index); the file name.
std::string write_input(const std::string &path, const Genome &g, const std::vector<bam1Ptr> &recs,
                        const std::string &extra_header = "");

struct Interval {
    int tid, beg, end;
};

// What the text pileup is asked for; records are taken as given (BAQ and
// capping already applied by the caller when the run has them).
struct TextOptions {
    bool with_ref = false;  // -f
    int min_baseQ = 13, min_mq = 0;
    bool count_orphans = false;  // -A
    int rf = 0, ff = 0;
    bool mapq = false, positions = false;  // -s, -O
    int reg_tid = -1, reg_beg = 0, reg_end = INT_MAX;
    std::vector<Interval> bed;  // -l
    std::set<std::string> excluded_rg;  // -G
};

// The reads of an input that reach the pileup under these options.
std::vector<const bam1_t *> kept_reads(const std::vector<const bam1_t *> &recs, const TextOptions &o);

std::string model_text(const Genome &g, const std::vector<std::vector<const bam1_t *>> &inputs,
                       const TextOptions &o);

// The first line where two outputs differ, for a readable failure.
std::string first_difference(const std::string &got, const std::string &want);

std::vector<const bam1_t *> raw(const std::vector<bam1Ptr> &recs);
std::vector<bam1Ptr> copies(const std::vector<bam1Ptr> &recs);

}  // namespace mpileup_test
