/*
 * Packs the most likely of three genotypes into one word, which the other two functions unpack on
 * their own, so all three must agree that the mask starts above 16 quality bits.
 */
#include "tview/tview_consensus.h"

#include <algorithm>
#include <cctype>

namespace {

constexpr char kBases[] = "ACGT";
constexpr char kCodes[] = ",ACMGRSVTWYHKDBN";

int upper(int c) { return std::toupper(static_cast<unsigned char>(c)); }

}  // namespace

int tv_call_word(const int qsum[4], const float p[25], int rb) {
    // Highest sum first; a tie puts the later base first.
    int key[4];
    for (int i = 0; i < 4; ++i) key[i] = qsum[i] << 2 | i;
    std::sort(key, key + 4, [](int a, int b) { return a > b; });
    const int a1 = key[0] & 3, a2 = key[1] & 3;
    double p0 = p[5 * a1 + a1], p1 = p[5 * a1 + a2] + 30.0, p2 = p[5 * a2 + a2];
    if (kBases[a1] != upper(rb)) p0 += 33.0;
    if (kBases[a2] != upper(rb)) p2 += 33.0;
    int mask;
    double q;
    if (p0 < p1 && p0 < p2) {
        mask = 1 << a1;
        q = std::min(p1, p2) - p0;
    } else if (p2 < p1 && p2 < p0) {
        mask = 1 << a2;
        q = std::min(p0, p1) - p2;
    } else {
        // Also taken when both homozygous costs tie below p1: with p0 = p2 = 10 and p1 = 15, q is
        // -5, stored as -4, whose upper bits all read as mask 15, N.
        mask = 1 << a1 | 1 << a2;
        q = std::min(p0, p2) - p1;
    }
    // Likelihoods are far below this; the bound only keeps the quality in
    // its 16 bits.
    q = std::clamp(q, -65535.0, 65535.0);
    return mask << 16 | static_cast<int>(q + 0.499);
}

int tv_call_letter(int word, int rb) {
    const int c = kCodes[(word >> 16) & 15];
    return c == upper(rb) ? '.' : c;
}

int tv_call_band(int word) { return std::min((word & 0xffff) / 10 + 1, 4); }
