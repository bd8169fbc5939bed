// A synthetic reference: named chromosomes of random bases.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim_rng.h"

struct SimChromosome {
    std::string name;
    std::string bases;  // upper-case A, C, G, T
};

struct SimGenome {
    std::vector<SimChromosome> chroms;
    uint64_t total_length() const;
};

// Chromosomes chr1, chr2, ... with the given lengths and a GC content of
// about 41%.
SimGenome make_genome(const std::vector<int32_t> &lengths, SimRng &rng);
// Writes the genome as FASTA with 60 bases per line; false on a write error.
bool write_fasta(const SimGenome &g, const std::string &path);
