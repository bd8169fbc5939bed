// The templates duplicate marking compares, as the first pass collects
// them: read pairs with both reads mapped, and fragments (a mapped read
// whose mate is unmapped or absent, or an unpaired read). Each remembers
// the input positions (record numbers) of its primary records, so that
// the second pass can mark them, and a hash of its name, which links its
// secondary and supplementary records to it.
#pragma once

#include <cstdint>
#include <tuple>

#include "commands/markdup/dup_keys.h"
#include "commands/markdup/optical.h"

constexpr uint64_t kNoRecord = UINT64_MAX;

struct pair_template {
    int32_t library;
    read_end first, second;  // first <= second
    uint32_t score;          // both reads' base-quality scores
    uint64_t record;         // the template's first primary record
    uint64_t mate_record;    // its other one
    uint64_t name_hash;
    tile_position where;
};

struct fragment_template {
    int32_t library;
    read_end end;
    uint32_t score;
    uint64_t record;       // the template's first primary record
    uint64_t mate_record;  // the other one (an unmapped mate), or kNoRecord
    uint64_t name_hash;
};

// One end of a pair: a fragment with this end is a duplicate.
struct pair_end {
    int32_t library;
    read_end end;
};

// Keys first, then input order: among equal keys the first template in
// the input comes first.
struct pair_order {
    bool operator()(const pair_template &a, const pair_template &b) const {
        return std::tie(a.library, a.first, a.second, a.record) < std::tie(b.library, b.first, b.second, b.record);
    }
};
struct fragment_order {
    bool operator()(const fragment_template &a, const fragment_template &b) const {
        return std::tie(a.library, a.end, a.record) < std::tie(b.library, b.end, b.record);
    }
};
struct pair_end_order {
    bool operator()(const pair_end &a, const pair_end &b) const {
        return std::tie(a.library, a.end) < std::tie(b.library, b.end);
    }
};
