// Pileup columns made by the real engine from records built in the test,
// and the fields of the BCF records the likelihood code fills, for the
// SNP and indel calling tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bcf/bcf.h"
#include "pileup/bam_pileup.h"
#include "support/bam_fixture.h"

namespace call_test {

// A read as a test describes it: the sequence is copied from the
// reference under the read unless `seq` is given; quality and mapping
// quality are uniform.
struct Read {
    int pos;
    std::string cigar;
    std::string seq;  // "" copies the reference; "*" means none
    bool rev = false;
    int baseq = 30;
    int mapq = 60;
    std::string aux{};
};

// The bases a CIGAR would read from ref starting at pos (insertions are
// filled with `ins`, one character per inserted base, repeated).
std::string aligned_sequence(const std::string &ref, int pos, const std::string &cigar, const std::string &ins = "A");

std::vector<bam1Ptr> make_reads(const std::string &ref, const std::vector<Read> &reads);

// The engine's column at (0, pos) over the records (in coordinate order).
// Entries point at the engine's copies, valid while this object lives.
class ColumnAt {
public:
    ColumnAt(const std::vector<bam1Ptr> &records, int pos);
    ~ColumnAt();
    ColumnAt(const ColumnAt &) = delete;
    ColumnAt &operator=(const ColumnAt &) = delete;
    std::vector<bam_pileup1_t> entries;

private:
    bam_plp_t iter_;
};

// The parts of a synced record a test compares.
struct CallRecord {
    std::string ref, alt, flt, info, fmt;
    int n_alleles = 0;
    std::vector<std::vector<int>> pl;  // per sample
    std::vector<int> dp, dv, sp;       // per sample, when present
};
CallRecord call_record(const bcf1_t *b);

// The value of INFO key `key` ("" when absent).
std::string info_value(const std::string &info, const std::string &key);

}  // namespace call_test
