/*
 * Draws the random reference base by base from the caller's generator and saves it as FASTA; the
 * generator moves on by one draw per base, which affects whatever is drawn after it.
 */
#include "sim_genome.h"

#include <cstdio>
#include <memory>

uint64_t SimGenome::total_length() const {
    uint64_t n = 0;
    for (const SimChromosome &c : chroms) n += c.bases.size();
    return n;
}

SimGenome make_genome(const std::vector<int32_t> &lengths, SimRng &rng) {
    SimGenome g;
    for (size_t i = 0; i < lengths.size(); ++i) {
        SimChromosome c;
        c.name = "chr" + std::to_string(i + 1);
        c.bases.resize(static_cast<size_t>(lengths[i]));
        for (char &b : c.bases) {
            const uint32_t r = rng.below(1000);
            // Of 1000 values, A and T get 295 each, C and G 205 each; 600 gives G.
            b = r < 295 ? 'A' : r < 500 ? 'C' : r < 705 ? 'G' : 'T';
        }
        g.chroms.push_back(std::move(c));
    }
    return g;
}

bool write_fasta(const SimGenome &g, const std::string &path) {
    struct Closer {
        void operator()(FILE *f) const { std::fclose(f); }
    };
    std::unique_ptr<FILE, Closer> f(std::fopen(path.c_str(), "w"));
    if (!f) return false;
    for (const SimChromosome &c : g.chroms) {
        std::fprintf(f.get(), ">%s\n", c.name.c_str());
        for (size_t i = 0; i < c.bases.size(); i += 60) {
            std::fwrite(c.bases.data() + i, 1, std::min<size_t>(60, c.bases.size() - i), f.get());
            std::fputc('\n', f.get());
        }
    }
    // The flush brings out errors on buffered data, and release leaves the one fclose, whose
    // result counts, to this line.
    bool ok = std::fflush(f.get()) == 0 && !std::ferror(f.get());
    return std::fclose(f.release()) == 0 && ok;
}
