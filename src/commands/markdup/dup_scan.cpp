#include "commands/markdup/dup_scan.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "bam/bam_library.h"
#include "commands/record_check.h"

namespace {

constexpr const char *kWho = "markdup";
constexpr const char *kUnknownLibrary = "Unknown Library";

std::string_view name_of(const bam1_t *b) { return std::string_view(bam1_qname(b)); }

// Library names to the numbers templates carry; one entry in `metrics` per
// library, in the order they are first met.
class library_table {
public:
    library_table(bam_header_t *h, std::vector<dup_metrics> &metrics) : h_(h), metrics_(metrics) {}

    int32_t of(const bam1_t *b) {
        const char *lb = bam_get_library(h_, b);
        const auto hit = by_pointer_.find(lb);
        if (hit != by_pointer_.end()) return hit->second;
        const std::string name = lb ? lb : kUnknownLibrary;
        auto [at, added] = by_name_.try_emplace(name, static_cast<int32_t>(metrics_.size()));
        if (added) {
            metrics_.emplace_back();
            metrics_.back().library = name;
        }
        by_pointer_.emplace(lb, at->second);
        return at->second;
    }

private:
    bam_header_t *h_;
    std::vector<dup_metrics> &metrics_;
    std::unordered_map<const char *, int32_t> by_pointer_;  // the header owns the names
    std::unordered_map<std::string, int32_t> by_name_;      // libraries of several read groups
};

// Refuses a record that comes before the one read last; unplaced records
// (no reference) come last.
class coordinate_order {
public:
    bool accepts(const bam1_t *b, const bam_header_t *h) {
        const uint64_t key = (static_cast<uint64_t>(static_cast<uint32_t>(b->core.tid)) << 32) |
                             static_cast<uint32_t>(b->core.pos + 1);
        if (key < last_) {
            std::fprintf(stderr, "[%s] the input is not sorted by coordinate: '%s' at %s:%lld follows %s:%lld.\n",
                         kWho, bam1_qname(b), place(h, b->core.tid), static_cast<long long>(b->core.pos) + 1,
                         place(h, last_tid_), static_cast<long long>(last_pos_) + 1);
            return false;
        }
        last_ = key;
        last_tid_ = b->core.tid;
        last_pos_ = b->core.pos;
        return true;
    }

private:
    static const char *place(const bam_header_t *h, int32_t tid) { return tid < 0 ? "*" : h->target_name[tid]; }
    uint64_t last_ = 0;
    int32_t last_tid_ = -1;
    int32_t last_pos_ = -1;
};

// A primary record of a pair whose mate has not been read yet.
struct pending_read {
    uint64_t record;
    int32_t library;
    read_end end;
    uint32_t score;
    bool mapped;
};

struct name_hasher {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using pending_map = std::unordered_map<std::string, pending_read, name_hasher, std::equal_to<>>;

// Turns primary records into templates for the sorters.
class template_collector {
public:
    template_collector(dup_scan &scan) : scan_(scan) {}

    bool add_fragment(const pending_read &r, uint64_t mate_record, uint64_t name_hash) {
        ++scan_.libraries[r.library].unpaired_reads_examined;
        return scan_.fragments.add(fragment_template{r.library, r.end, r.score, r.record, mate_record, name_hash});
    }

    // Both primary records of a template: `first` was read first.
    bool add_template(const pending_read &first, const pending_read &second, const bam1_t *b) {
        if (!first.mapped && !second.mapped) return true;
        const uint64_t hash = dup_name_hash(b);
        if (!first.mapped || !second.mapped) {
            pending_read r = first.mapped ? first : second;
            r.record = first.record;  // input order is the template's
            return add_fragment(r, second.record, hash);
        }
        pair_template p{first.library, std::min(first.end, second.end), std::max(first.end, second.end),
                        first.score + second.score, first.record, second.record, hash,
                        parse_tile_position(name_of(b))};
        ++scan_.libraries[first.library].read_pairs_examined;
        return scan_.pairs.add(p) && scan_.pair_ends.add(pair_end{p.library, p.first}) &&
               scan_.pair_ends.add(pair_end{p.library, p.second});
    }

private:
    dup_scan &scan_;
};

int spill_failed() {
    std::fprintf(stderr, "[%s] fail to write a temporary file.\n", kWho);
    return -1;
}

}  // namespace

uint64_t dup_name_hash(const bam1_t *b) { return std::hash<std::string_view>{}(name_of(b)); }

int dup_scan_records(BGZF *in, bam_header_t *h, dup_scan &scan) {
    bam_init_library_table(h);
    library_table libraries(h, scan.libraries);
    coordinate_order order;
    template_collector templates(scan);
    pending_map pending;
    bam1Ptr rec(bam_init1());
    if (!rec) return -1;
    bam1_t *b = rec.get();
    int r;
    uint64_t i = 0;
    for (; (r = bam_read1_checked(in, h, b, kWho)) >= 0; ++i) {
        if (!order.accepts(b, h)) return -1;
        const uint16_t flag = b->core.flag;
        const int32_t lib = libraries.of(b);
        if (flag & (BAM_FSECONDARY | BAM_FSUPPLEMENTARY)) {
            ++scan.libraries[lib].secondary_or_supplementary;
            scan.other_alignments.push_back(dup_name_hash(b));
            continue;
        }
        const bool mapped = !(flag & BAM_FUNMAP) && b->core.tid >= 0;
        if (!mapped) ++scan.libraries[lib].unmapped_reads;
        pending_read read{i, lib, mapped ? read_end_of(b) : read_end{}, mapped ? base_quality_score(b) : 0, mapped};
        if (!(flag & BAM_FPAIRED)) {
            if (mapped && !templates.add_fragment(read, kNoRecord, dup_name_hash(b))) return spill_failed();
            continue;
        }
        const auto mate = pending.find(name_of(b));
        if (mate == pending.end()) {
            pending.emplace(std::string(name_of(b)), read);
            continue;
        }
        const pending_read first = mate->second;
        pending.erase(mate);
        if (!templates.add_template(first, read, b)) return spill_failed();
    }
    if (r < -1) return -1;
    scan.n_records = i;
    // Mates that never came: the mapped ones are fragments.
    for (const auto &[name, read] : pending)
        if (read.mapped &&
            !templates.add_fragment(read, kNoRecord, std::hash<std::string_view>{}(std::string_view(name))))
            return spill_failed();
    if (!scan.pairs.finish() || !scan.fragments.finish() || !scan.pair_ends.finish()) return spill_failed();
    std::sort(scan.other_alignments.begin(), scan.other_alignments.end());
    scan.other_alignments.erase(std::unique(scan.other_alignments.begin(), scan.other_alignments.end()),
                                scan.other_alignments.end());
    return 0;
}
