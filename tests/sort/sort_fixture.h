// Helpers shared by the sort and merge tests: records tagged with their
// input position, decompressed file contents, directory listings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bam/bam.h"
#include "support/bam_fixture.h"
#include "support/bgzf_bytes.h"

// A mapped (or, with tid < 0, unplaced) record whose XI tag holds `id`.
bam1Ptr tagged_record(int id, const std::string &name, int32_t tid, int32_t pos, uint16_t flag);

// The XI tags of the records, in order; -1 for a record without one.
std::vector<int> ids_of(const std::vector<bam1Ptr> &records);

// Names of the entries of a directory, sorted.
std::vector<std::string> files_in(const std::string &dir);
