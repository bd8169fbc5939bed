/*
 * Walks each sorted stream of the scan once, gathers neighbours with equal keys into a group and
 * marks the members that are not kept. Pairs are decided first, then fragments, which are merged
 * against the stream of pair ends. Both steps share one marker, which fills the caller's marks.
 * The name hashes are collected unsorted and put in order at the end, so they can be looked up
 * only after dup_decide has returned 0.
 */
#include "commands/markdup/dup_decide.h"

#include <algorithm>
#include <cstdio>

namespace {

class marker {
public:
    marker(const dup_scan &scan, dup_marks &marks) : scan_(scan), marks_(marks) {
        // Rounds up to whole 64-bit words: 65 records take two, none take zero.
        marks_.records.assign((scan.n_records + 63) / 64, 0);
        marks_.other_alignments.clear();
    }

    void mark(uint64_t record, uint64_t mate_record, uint64_t name_hash) {
        set(record);
        if (mate_record != kNoRecord) set(mate_record);
        // The scan's hashes must be sorted for this search. Keeping only those found there spares
        // the second pass hashes that no secondary or supplementary record could ask for.
        if (std::binary_search(scan_.other_alignments.begin(), scan_.other_alignments.end(), name_hash))
            marks_.other_alignments.push_back(name_hash);
    }

private:
    // Record 70 is bit 6 of word 1.
    void set(uint64_t i) { marks_.records[i >> 6] |= uint64_t{1} << (i & 63); }
    const dup_scan &scan_;
    dup_marks &marks_;
};

// Index of the best score in a group in input order: the first of equals.
template <class T>
size_t best_of(const std::vector<T> &group) {
    size_t best = 0;
    for (size_t k = 1; k < group.size(); ++k)
        if (group[k].score > group[best].score) best = k;
    return best;
}

void decide_pairs(dup_scan &scan, int optical_distance, marker &mark) {
    std::vector<pair_template> group;
    std::vector<tile_position> where;
    pair_template p;
    bool more = scan.pairs.next(p);
    while (more) {
        group.assign(1, p);
        // When the key changes, p already holds the first pair of the next group, so the outer
        // loop starts from it without reading again.
        while ((more = scan.pairs.next(p)) && p.library == group[0].library && p.first == group[0].first &&
               p.second == group[0].second)
            group.push_back(p);
        if (group.size() == 1) continue;
        const size_t best = best_of(group);
        dup_metrics &m = scan.libraries[group[0].library];
        where.clear();
        // The kept pair's position goes in as well, since the others may be optical duplicates of
        // it.
        for (size_t k = 0; k < group.size(); ++k) {
            where.push_back(group[k].where);
            if (k == best) continue;
            ++m.read_pair_duplicates;
            mark.mark(group[k].record, group[k].mate_record, group[k].name_hash);
        }
        m.read_pair_optical_duplicates += count_optical(where, optical_distance);
    }
}

void decide_fragments(dup_scan &scan, marker &mark) {
    std::vector<fragment_template> group;
    pair_end e{};
    bool more_ends = scan.pair_ends.next(e);
    fragment_template f;
    bool more = scan.fragments.next(f);
    const pair_end_order before;
    while (more) {
        group.assign(1, f);
        while ((more = scan.fragments.next(f)) && f.library == group[0].library && f.end == group[0].end)
            group.push_back(f);
        const pair_end key{group[0].library, group[0].end};
        while (more_ends && before(e, key)) more_ends = scan.pair_ends.next(e);
        const bool at_a_pair = more_ends && !before(key, e);
        if (group.size() == 1 && !at_a_pair) continue;
        // At a pair's end best is an index no member has, so all are marked. Otherwise scores 30,
        // 42, 42 keep index 1.
        const size_t best = at_a_pair ? group.size() : best_of(group);
        dup_metrics &m = scan.libraries[group[0].library];
        for (size_t k = 0; k < group.size(); ++k) {
            if (k == best) continue;
            ++m.unpaired_read_duplicates;
            mark.mark(group[k].record, group[k].mate_record, group[k].name_hash);
        }
    }
}

}  // namespace

bool dup_marks::other_alignment(uint64_t name_hash) const {
    return std::binary_search(other_alignments.begin(), other_alignments.end(), name_hash);
}

int dup_decide(dup_scan &scan, int optical_distance, dup_marks &marks) {
    marker mark(scan, marks);
    decide_pairs(scan, optical_distance, mark);
    decide_fragments(scan, mark);
    if (scan.pairs.failed() || scan.fragments.failed() || scan.pair_ends.failed()) {
        std::fprintf(stderr, "[markdup] fail to read a temporary file.\n");
        return -1;
    }
    // Two templates can share a hash, so repeats are dropped after sorting brings them together.
    std::sort(marks.other_alignments.begin(), marks.other_alignments.end());
    marks.other_alignments.erase(std::unique(marks.other_alignments.begin(), marks.other_alignments.end()),
                                 marks.other_alignments.end());
    return 0;
}
