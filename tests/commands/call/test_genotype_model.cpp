// The genotype model against the enumeration of every genotype of every
// sample, on random sites of one to five samples; and the shortcut that
// -v takes against the full computation.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "commands/call/genotype_model.h"
#include "support/genotype_enumeration.h"

namespace {

TEST(GenotypeModel, RandomSitesMatchTheEnumeration) {
    std::mt19937 rng(26);
    call_model_work w;
    call_site_t site;
    int variants = 0;
    for (int trial = 0; trial < 400; ++trial) {
        const int n = 1 + trial % 5;
        const double theta = trial % 2 ? 1.1e-3 : 1e-4;
        std::vector<std::array<int, 3>> pl(static_cast<size_t>(n));
        std::vector<uint8_t> bytes;
        for (auto &row : pl) {
            // A best genotype at 0 and the others anywhere up to 255.
            const int best = static_cast<int>(rng() % 3);
            for (int g = 0; g < 3; ++g) row[static_cast<size_t>(g)] = g == best ? 0 : static_cast<int>(rng() % 256);
            bytes.insert(bytes.end(), row.begin(), row.end());
        }
        SCOPED_TRACE(trial);
        const Enumerated e = enumerate_genotypes(pl, theta);
        call_genotypes(bytes.data(), n, 2, -1, theta, false, &w, &site);
        bool carrier = false;
        for (int s = 0; s < n; ++s) {
            const int gt = e.gt[static_cast<size_t>(s)];
            carrier |= gt > 0;
            const call_sample_t &cs = site.samples[static_cast<size_t>(s)];
            // A two-allele site keeps its allele only where it is carried.
            EXPECT_EQ(cs.gt[0] + cs.gt[1], gt) << s;
            // GQ rounds the phred value; values on the edge of a rounding
            // step are left out, as the two computations may round apart.
            const double raw = -10 * std::log10(e.wrong[static_cast<size_t>(s)]);
            const double past_step = raw + 0.5 - std::floor(raw + 0.5);
            if (raw >= 99.5) {
                EXPECT_EQ(cs.gq, 99) << s;
            } else if (past_step > 1e-6 && past_step < 1 - 1e-6) {
                EXPECT_EQ(cs.gq, static_cast<int>(std::floor(raw + 0.5))) << s;
            }
        }
        EXPECT_EQ(site.variant, carrier);
        EXPECT_NEAR(site.qual, e.qual, 1e-6 * std::max(1.0, e.qual));
        variants += carrier;

        // -v leaves early only where nothing is carried.
        call_site_t quick;
        call_genotypes(bytes.data(), n, 2, -1, theta, true, &w, &quick);
        EXPECT_EQ(quick.variant, carrier);
    }
    EXPECT_GT(variants, 50);   // both kinds of site were drawn
    EXPECT_LT(variants, 350);
}

// A sample whose PL are all equal has no data: no genotype, and it takes
// no part in the others' prior.
TEST(GenotypeModel, SamplesWithoutData) {
    const std::vector<uint8_t> with_empty = {40, 0, 90, 0, 0, 0};
    const std::vector<uint8_t> alone = {40, 0, 90};
    call_model_work w;
    call_site_t a, b;
    call_genotypes(with_empty.data(), 2, 2, -1, 1.1e-3, false, &w, &a);
    call_genotypes(alone.data(), 1, 2, -1, 1.1e-3, false, &w, &b);
    EXPECT_EQ(a.samples[1].gt[0], -1);
    EXPECT_EQ(a.samples[1].gq, -1);
    EXPECT_EQ(a.samples[0].gt[1], b.samples[0].gt[1]);
    EXPECT_EQ(a.samples[0].gq, b.samples[0].gq);
    EXPECT_DOUBLE_EQ(a.qual, b.qual);
}

}  // namespace
