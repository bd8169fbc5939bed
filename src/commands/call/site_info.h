// What `call` takes from a likelihood record's INFO field: the depth, the
// observation sums (I16), the indel flag with its read support (IS) and
// the two bias scores, which it carries over as they stand.
#pragma once

#include <string_view>

struct site_info_t {
    long dp = -1;             // DP; -1 when absent
    bool has_i16 = false;
    double i16[16] = {};      // reference and other observations by strand, then the sums
    bool indel = false;       // INDEL
    long support = -1;        // IS: most reads of one sample carrying an indel; -1 when absent
    std::string_view is;      // IS as written
    std::string_view vdb, rpb;  // their values as written; empty when absent
};

// True when INFO holds the flag `key` (an entry without a value).
bool info_has_flag(std::string_view info, std::string_view key);
// Parses the entries it knows and skips the others; false when a known
// entry's value is malformed.
bool parse_site_info(std::string_view info, site_info_t *out);
