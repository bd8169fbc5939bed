// The read-group list of `view -R`: names read from a file into a set, and
// the header's "@RG" lines cut down to the listed groups.
#pragma once

#include <deque>
#include <string>

#include "commands/view_filter.h"
#include "bam/bam.h"

namespace samview {

// The names and the set that points into them; `names` never moves its
// strings, so the set's keys stay valid while this lives.
struct read_group_set {
    std::deque<std::string> names;
    kh_ptr<kh_rg_t> set;
};

// Reads whitespace-separated names. False, after a message, when the file
// cannot be opened or read, or holds a name longer than 1023 characters.
bool read_group_set_load(const char *fn, read_group_set &rgs);

// Rewrites the header text: lines up to the first one shorter than three
// characters, without the "@RG" lines whose ID is not in the set.
bool header_keep_read_groups(bam_header_t *h, const kh_rg_t *set);

}  // namespace samview
