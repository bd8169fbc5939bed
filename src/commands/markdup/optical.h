// Optical duplicates: copies of one cluster read again next to it on the
// flow cell. Read names of the form "...:tile:x:y" tell where a cluster
// was.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

// Where on the flow cell a read was: `tile` stands for the whole name up
// to and including the tile field (so lanes and flow cells stay apart);
// `known` is false for names not of that form.
struct tile_position {
    uint64_t tile = 0;
    int32_t x = 0;
    int32_t y = 0;
    bool known = false;
};

// The tile and coordinates from the last three ':'-separated fields of the
// name; y may be followed by a suffix that is not a digit ("#0/1").
tile_position parse_tile_position(std::string_view name);

// Of the reads of one duplicate set, how many are optical copies of
// another: reads on the same tile with x and y each within `distance` are
// linked, and every linked cluster of k reads holds k - 1 optical copies.
// Reorders `reads`.
int64_t count_optical(std::span<tile_position> reads, int distance);
