// Simulated read pairs: Illumina-like names, qualities and errors, soft
// clips, short indels, and the flags and mate fields an aligner would set.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim_genome.h"
#include "sim_rng.h"

constexpr int kSimReadLength = 150;
constexpr int kSimReadGroups = 2;
extern const char *const kSimReadGroupIds[kSimReadGroups];

// One alignment record as the simulator knows it; both writers format it.
struct SimRead {
    std::string name;
    uint16_t flag = 0;
    int32_t tid = -1, pos = -1;
    uint8_t mapq = 0;
    std::vector<uint32_t> cigar;  // length << 4 | operation
    int32_t mtid = -1, mpos = -1, isize = 0;
    std::string seq;   // bases on the forward strand of the reference
    std::string qual;  // Phred values without offset, same order as seq
    bool aligned = false;  // has NM, MD and AS
    int32_t nm = 0, as = 0;
    std::string md;
    int read_group = 0;
};

// Where a pair's fragment lies; `duplicate` marks a pair that repeats an
// earlier fragment.
struct SimFragment {
    int32_t tid;
    int32_t start;
    int32_t length;
    bool duplicate;
};

// The sequencing error model shared by the simulators: substitution
// errors grow from 0.1% at the first cycle to 2% at the last; a correct
// base's quality falls slowly with the cycle, an error's is low.
uint32_t sim_error_ppm(int cycle);
uint8_t sim_base_quality(int cycle, bool is_error, SimRng &rng);
// A base other than b, uniformly.
char sim_other_base(char b, SimRng &rng);

// A fragment length of about 350 +- 35 that fits on a chromosome of the
// given length (which must hold at least a read and a bit).
int32_t draw_fragment_length(SimRng &rng, int32_t chrom_length);

// Fills r1 and r2 (first and second read of pair number `index`) for the
// fragment. Most pairs are proper pairs; a few have one or both reads
// unmapped, have mates on different chromosomes, or fail QC.
void simulate_pair(const SimGenome &g, const SimFragment &frag, uint64_t index, SimRng &rng, SimRead &r1,
                   SimRead &r2);
