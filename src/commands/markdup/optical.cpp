/*
 * Reads a cluster's place out of a read name and counts the optical copies within one duplicate
 * set. Positions parsed here are what the counting takes: it sorts them so that candidates for a
 * link lie side by side, then joins near ones with a union-find kept in a vector of parent
 * indices. Names that do not parse stay in the set but never link.
 */
#include "commands/markdup/optical.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <numeric>
#include <vector>

namespace {

// A field of one to nine digits as a number, or -1.
int64_t whole_number(std::string_view s) {
    // Nine digits at most keep the value below 2^31, so the casts to int32_t in
    // parse_tile_position lose nothing.
    if (s.empty() || s.size() > 9) return -1;
    int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return -1;
        v = v * 10 + (c - '0');
    }
    return v;
}

// Halves the path as it climbs, which keeps later lookups short.
int find_root(std::vector<int> &parent, int i) {
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
}

}  // namespace

tile_position parse_tile_position(std::string_view name) {
    tile_position t;
    const size_t c3 = name.rfind(':');
    if (c3 == std::string_view::npos || c3 == 0) return t;
    const size_t c2 = name.rfind(':', c3 - 1);
    if (c2 == std::string_view::npos || c2 == 0) return t;
    const size_t c1 = name.rfind(':', c2 - 1);
    const size_t tile_begin = c1 == std::string_view::npos ? 0 : c1 + 1;
    std::string_view y = name.substr(c3 + 1);
    y = y.substr(0, std::find_if(y.begin(), y.end(), [](char c) { return c < '0' || c > '9'; }) - y.begin());
    const int64_t tile = whole_number(name.substr(tile_begin, c2 - tile_begin));
    const int64_t x = whole_number(name.substr(c2 + 1, c3 - c2 - 1)), yv = whole_number(y);
    if (tile < 0 || x < 0 || yv < 0) return t;
    // For "A:1:1101:500:700#0/1" this hashes "A:1:1101", with x 500 and y 700.
    t.tile = std::hash<std::string_view>{}(name.substr(0, c2));
    t.x = static_cast<int32_t>(x);
    t.y = static_cast<int32_t>(yv);
    t.known = true;
    return t;
}

int64_t count_optical(std::span<tile_position> reads, int distance) {
    if (reads.size() < 2) return 0;
    // Unknown positions go last and end both loops; ascending x within a tile lets the inner loop
    // stop at the first read too far away.
    std::sort(reads.begin(), reads.end(), [](const tile_position &a, const tile_position &b) {
        if (a.known != b.known) return a.known;
        if (a.tile != b.tile) return a.tile < b.tile;
        return a.x < b.x;
    });
    std::vector<int> parent(reads.size());
    std::iota(parent.begin(), parent.end(), 0);
    int64_t links = 0;
    for (size_t i = 0; i < reads.size() && reads[i].known; ++i) {
        for (size_t j = i + 1; j < reads.size() && reads[j].known && reads[j].tile == reads[i].tile &&
                               static_cast<int64_t>(reads[j].x) - reads[i].x <= distance;
             ++j) {
            if (std::llabs(static_cast<int64_t>(reads[j].y) - reads[i].y) > distance) continue;
            const int a = find_root(parent, static_cast<int>(i)), b = find_root(parent, static_cast<int>(j));
            // Already joined through other reads; counting this link too would exceed k - 1.
            if (a == b) continue;
            parent[b] = a;
            ++links;  // each merge of two clusters adds one copy
        }
    }
    return links;
}
