// What a pileup should produce, worked out by walking every record's CIGAR
// from its first operation, and the faces of the engine driven over a
// list of records, each giving its columns in the same form.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bam/bam.h"
#include "pileup/bam_pileup.h"

namespace pileup_test {

struct Entry {
    std::string name;
    int qpos, indel;
    bool is_del, is_refskip, is_head, is_tail;
    // Every byte of the record, at the read's first and last column only:
    // the engine's copy must still be the pushed record at its end.
    std::string record;
    // The read stores no base for qpos to index: no sequence, or one whose
    // length differs from its CIGAR's query length.
    bool no_bases;
    bool operator==(const Entry &) const = default;
};

struct Column {
    int tid, pos;
    std::vector<Entry> entries;
    bool operator==(const Column &) const = default;
};

// Query bases a CIGAR written as text consumes.
int query_length(const std::string &cigar);

std::string describe(const Column &c);
std::string describe(const std::vector<Column> &cols);

Column column_of(int tid, int pos, int n, const bam_pileup1_t *plp);

// Every column the records give, in order, with the entries of the reads
// in record order. `mask` is the flag mask in force.
std::vector<Column> model_columns(const std::vector<const bam1_t *> &recs, int mask = BAM_PLP_DEFAULT_MASK);

// The engine's faces over the same records.
std::vector<Column> push_pull_columns(const std::vector<const bam1_t *> &recs, unsigned drain_seed, int mask = -1);
std::vector<Column> auto_columns(const std::vector<const bam1_t *> &recs, int mask = -1);
std::vector<Column> plbuf_columns(const std::vector<const bam1_t *> &recs, int mask = -1);

// Feeds a record list to auto mode: returns the records in turn, then
// `last` (-1 is the end of input; anything else a read error).
struct RecordFeed {
    const std::vector<const bam1_t *> *recs;
    size_t next = 0;
    int last = -1;
};
int feed_records(void *data, bam1_t *b);

// The columns of one call of bam_mplp_auto: the position and, per input,
// its column (absent inputs have none).
struct MultiColumn {
    int tid, pos;
    std::vector<std::vector<Entry>> per_input;
    bool operator==(const MultiColumn &) const = default;
};
std::vector<MultiColumn> model_multi(const std::vector<std::vector<const bam1_t *>> &inputs);
std::vector<MultiColumn> mplp_columns(const std::vector<std::vector<const bam1_t *>> &inputs);

}  // namespace pileup_test
