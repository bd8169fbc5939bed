// The viewer's consensus call from quality sums and genotype likelihoods,
// worked out by hand: homozygous reference and alternative, heterozygous,
// the tie order of the bases and a negative call quality.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "tview/tview_consensus.h"

namespace {

// Genotype index over A, C, G, T, N.
int gt(int a, int b) { return 5 * a + b; }
enum { A, C, G, T };

struct CallCase {
    const char *what;
    int qsum[4];
    std::vector<std::pair<int, float>> p;  // non-zero likelihoods
    int rb;
    int word, letter, band;
};

TEST(TviewConsensus, CallWordLetterAndBand) {
    const CallCase cases[] = {
        // a1 = A, a2 = T (the latest of the tied zeros): P0 0, P1 50, P2 93.
        {"homozygous reference", {100, 0, 0, 0}, {{gt(A, T), 20}, {gt(T, T), 60}}, 'A', 1 << 16 | 50, '.', 4},
        // a1 = G: P0 0 + 33, P1 10 + 30, P2 80 + 33; the reference is compared in upper case.
        {"homozygous alternative", {0, 0, 90, 0}, {{gt(G, T), 10}, {gt(T, T), 80}}, 'a', 4 << 16 | 7, 'G', 1},
        // P0 40, P1 0 + 30, P2 40 + 33.
        {"heterozygous", {60, 0, 50, 0}, {{gt(A, A), 40}, {gt(G, G), 40}}, 'A', 5 << 16 | 10, 'R', 2},
        // Nothing seen: a1 = T, a2 = G; P0 33, P1 30, P2 33 -> T/G.
        {"ties order the later base first", {0, 0, 0, 0}, {}, 'C', 12 << 16 | 3, 'K', 1},
        // P0 = P2 = 33 below P1 = 80: heterozygous with quality 33 - 80.
        {"a negative quality sets the upper bits", {0, 10, 0, 5}, {{gt(C, T), 50}}, 'A', -46, 'N', 4},
    };
    for (const CallCase &c : cases) {
        float p[25] = {};
        for (const auto &[i, v] : c.p) p[i] = v;
        const int word = tv_call_word(c.qsum, p, c.rb);
        EXPECT_EQ(word, c.word) << c.what;
        EXPECT_EQ(tv_call_letter(word, c.rb), c.letter) << c.what;
        EXPECT_EQ(tv_call_band(word), c.band) << c.what;
    }
}

}  // namespace
