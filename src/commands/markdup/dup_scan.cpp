#include "commands/markdup/dup_scan.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "bam/bam_library.h"
#include "commands/record_check.h"
#include "io/batch_pipeline.h"

namespace {

constexpr const char *kWho = "markdup";
constexpr const char *kUnknownLibrary = "Unknown Library";

std::string_view name_of(const bam1_t *b) { return std::string_view(bam1_qname(b)); }

// Library names (LB values, null for none) to the numbers templates carry;
// one entry in `metrics` per library, in the order they are first met.
class library_table {
public:
    explicit library_table(std::vector<dup_metrics> &metrics) : metrics_(metrics) {}

    int32_t of(const char *lb) {
        if (lb == last_ && last_id_ >= 0) return last_id_;
        const auto hit = by_pointer_.find(lb);
        int32_t id;
        if (hit != by_pointer_.end()) {
            id = hit->second;
        } else {
            const std::string name = lb ? lb : kUnknownLibrary;
            auto [at, added] = by_name_.try_emplace(name, static_cast<int32_t>(metrics_.size()));
            if (added) {
                metrics_.emplace_back();
                metrics_.back().library = name;
            }
            by_pointer_.emplace(lb, at->second);
            id = at->second;
        }
        last_ = lb;
        last_id_ = id;
        return id;
    }

private:
    std::vector<dup_metrics> &metrics_;
    std::unordered_map<const char *, int32_t> by_pointer_;  // the header owns the names
    std::unordered_map<std::string, int32_t> by_name_;      // libraries of several read groups
    const char *last_ = nullptr;
    int32_t last_id_ = -1;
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
    bool add_template(const pending_read &first, const pending_read &second, uint64_t hash,
                      const tile_position &where) {
        if (!first.mapped && !second.mapped) return true;
        if (!first.mapped || !second.mapped) {
            pending_read r = first.mapped ? first : second;
            r.record = first.record;  // input order is the template's
            return add_fragment(r, second.record, hash);
        }
        pair_template p{first.library, std::min(first.end, second.end), std::max(first.end, second.end),
                        first.score + second.score, first.record, second.record, hash, where};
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

// What the pass needs of one record beyond its core, worked out on a
// worker thread.
struct record_facts {
    const char *library;  // LB of its read group, or null
    read_end end;         // mapped primary records only
    uint32_t score;
    uint64_t name_hash;
    tile_position where;  // paired records only
};

bool is_other_alignment(const bam1_t *b) { return (b->core.flag & (BAM_FSECONDARY | BAM_FSUPPLEMENTARY)) != 0; }
bool is_mapped(const bam1_t *b) { return !(b->core.flag & BAM_FUNMAP) && b->core.tid >= 0; }

// Records read in a row, with their facts.
struct scan_batch {
    static constexpr size_t kRecords = 2048;
    std::vector<bam1Ptr> records;
    std::vector<record_facts> facts;
    size_t n = 0;
    int last = 0;  // 0 while there may be more, -1 at the end, -2 after an error

    // Reads up to kRecords records; fewer (or none) at the end of the
    // input or after an error.
    void fill(BGZF *in, const bam_header_t *h) {
        if (records.empty()) {
            for (size_t k = 0; k < kRecords; ++k) records.emplace_back(bam_init1());
            facts.resize(kRecords);
        }
        n = 0;
        last = 0;
        while (n < kRecords && (last = bam_read1_checked(in, h, records[n].get(), kWho)) >= 0) ++n;
        if (last > 0) last = 0;  // full, not ended
    }

    void analyse(bam_header_t *h) {
        for (size_t k = 0; k < n; ++k) {
            const bam1_t *b = records[k].get();
            record_facts &f = facts[k];
            f.library = bam_get_library(h, b);
            f.name_hash = dup_name_hash(name_of(b));
            const bool examined = !is_other_alignment(b) && is_mapped(b);
            f.end = examined ? read_end_of(b) : read_end{};
            f.score = examined ? base_quality_score(b) : 0;
            f.where = (b->core.flag & BAM_FPAIRED) ? parse_tile_position(name_of(b)) : tile_position{};
        }
    }
};

// The pass over the records in input order, on the reading thread.
class record_scanner {
public:
    record_scanner(const bam_header_t *h, dup_scan &scan) : h_(h), scan_(scan), libraries_(scan.libraries), templates_(scan) {}

    // 0, or -1 after a message.
    int take(const scan_batch &batch) {
        for (size_t k = 0; k < batch.n; ++k)
            if (take(batch.records[k].get(), batch.facts[k]) != 0) return -1;
        return 0;
    }

    // The templates whose mates never came; 0, or -1 after a message.
    int finish() {
        for (const auto &[name, read] : pending_)
            if (read.mapped && !templates_.add_fragment(read, kNoRecord, dup_name_hash(name)))
                return spill_failed();
        scan_.n_records = next_record_;
        return 0;
    }

private:
    int take(const bam1_t *b, const record_facts &f) {
        if (!order_.accepts(b, h_)) return -1;
        const uint64_t i = next_record_++;
        const uint16_t flag = b->core.flag;
        const int32_t lib = libraries_.of(f.library);
        if (is_other_alignment(b)) {
            ++scan_.libraries[lib].secondary_or_supplementary;
            scan_.other_alignments.push_back(f.name_hash);
            return 0;
        }
        const bool mapped = is_mapped(b);
        if (!mapped) ++scan_.libraries[lib].unmapped_reads;
        const pending_read read{i, lib, f.end, f.score, mapped};
        if (!(flag & BAM_FPAIRED)) {
            if (mapped && !templates_.add_fragment(read, kNoRecord, f.name_hash)) return spill_failed();
            return 0;
        }
        const auto mate = pending_.find(name_of(b));
        if (mate == pending_.end()) {
            pending_.emplace(std::string(name_of(b)), read);
            return 0;
        }
        const pending_read first = mate->second;
        pending_.erase(mate);
        return templates_.add_template(first, read, f.name_hash, f.where) ? 0 : spill_failed();
    }

    const bam_header_t *h_;
    dup_scan &scan_;
    library_table libraries_;
    template_collector templates_;
    coordinate_order order_;
    pending_map pending_;
    uint64_t next_record_ = 0;
};

// Reads, analyses and takes batch after batch; the analysis runs on
// n_workers workers beside the reading thread (on it for none). 0, or -1
// after a message.
int scan_batches(BGZF *in, bam_header_t *h, int n_workers, record_scanner &scanner) {
    batch_pipeline<scan_batch> pipe;
    if (n_workers < 1 || !pipe.start(n_workers, [h](scan_batch &b) { b.analyse(h); })) {
        scan_batch b;
        do {
            b.fill(in, h);
            b.analyse(h);
            if (scanner.take(b) != 0) return -1;
        } while (b.last == 0);
        return b.last < -1 ? -1 : 0;
    }
    bool filled_all = false;
    for (;;) {
        for (scan_batch *b; !filled_all && (b = pipe.acquire());) {
            b->fill(in, h);
            filled_all = b->last != 0;
            pipe.submit(b);
        }
        scan_batch *b = pipe.take();
        if (!b) return 0;
        const int r = scanner.take(*b) != 0 ? -1 : b->last < -1 ? -1 : 0;
        pipe.release(b);
        if (r != 0) return -1;
    }
}

}  // namespace

uint64_t dup_name_hash(std::string_view name) { return std::hash<std::string_view>{}(name); }

int dup_scan_records(BGZF *in, bam_header_t *h, int n_workers, dup_scan &scan) {
    // Threads look libraries up at the same time.
    bam_init_library_table(h);
    record_scanner scanner(h, scan);
    if (scan_batches(in, h, n_workers, scanner) != 0 || scanner.finish() != 0) return -1;
    if (!scan.pairs.finish() || !scan.fragments.finish() || !scan.pair_ends.finish()) return spill_failed();
    std::sort(scan.other_alignments.begin(), scan.other_alignments.end());
    scan.other_alignments.erase(std::unique(scan.other_alignments.begin(), scan.other_alignments.end()),
                                scan.other_alignments.end());
    return 0;
}
