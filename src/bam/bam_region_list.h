// The regions of one run, in the order given: region strings (each `-r`) and
// region files, so that one job can cover several pieces of the genome.
//
// A region file holds one region a line. A line with a tab is BED: name,
// 0-based start and end, any further fields ignored. Any other line is a
// region string as on the command line ("chr1", "chr1:100-200"). Blank
// lines and lines starting with "#", "track" or "browser" are skipped.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "bam/bam.h"

// One region resolved against a header: 0-based, half-open.
struct bam_region_t {
    int tid, beg, end;
};

class RegionList {
public:
    // A region string, parsed later against the header.
    void add(const char *region);
    // The regions of a file, in its order. False after a message naming
    // the file (and line) when it cannot be read or a BED line is malformed.
    bool add_file(const char *cmd, const char *path);
    // The same for text held in memory; `origin` names it in messages.
    bool add_lines(const char *cmd, const char *origin, std::string_view text);
    // The regions of another list, after these.
    void append(const RegionList &other) {
        items_.insert(items_.end(), other.items_.begin(), other.items_.end());
        had_file_ = had_file_ || other.had_file_;
    }

    bool empty() const { return items_.empty(); }
    // True when regions were asked for, even if a region file held none: a
    // run over no region reads nothing, never the whole file.
    bool restricts() const { return !items_.empty() || had_file_; }
    size_t size() const { return items_.size(); }
    // The region as the user wrote it (a BED line as name:start+1-end), for
    // messages.
    std::string text(size_t i) const;

    // Resolves every region against the header, in order, with the region
    // string parser (a BED name is looked up as a whole). False after a
    // message "[cmd] malformatted region or wrong seqname: REGION" for the
    // first one that does not resolve.
    bool resolve(const char *cmd, bam_header_t *header, std::vector<bam_region_t> *out) const;
    // Region i alone, without a message: false when it does not resolve
    // (its fields are then what the parser left).
    bool resolve_one(bam_header_t *header, size_t i, bam_region_t *out) const;

private:
    struct item {
        std::string text;  // region string, or BED name
        bool bed = false;
        int beg = 0, end = 0;  // BED only
        std::string where;     // "file:line" of a line from a file
    };
    std::vector<item> items_;
    bool had_file_ = false;
};
