// sort: records are read into memory up to a budget; full batches are
// split among threads that sort their shares and write them to temporary
// files while the next batch is read, and the files are merged into the
// output at the end. Input within the budget is sorted by the same threads
// and merged in memory.
#include "sort/bam_sort.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "io/thread_split.h"
#include "sort/bam_merge.h"
#include "sort/record_arena.h"
#include "sort/sort_records.h"
#include "sort/sort_spill.h"
#include "sort/sort_temp_files.h"

namespace {

// Memory charged per record besides what it takes in the arena: its item
// in the batch plus the merge-sort scratch.
constexpr size_t kRecordOverhead = 2 * sizeof(SortItem);
constexpr size_t kInitialSlots = 65536;

int write_buffer(const char *fn, const char *mode, size_t l, const SortItem *buf, const bam_header_t *h,
                 int n_threads) {
    BGZF *fp = bgzf_open_cli(fn, mode);
    if (!fp) {
        std::fprintf(stderr, "[bam_sort_core] fail to create file %s\n", fn);
        return -1;
    }
    if (!sort_write_records(fp, l, buf, h, n_threads)) {
        std::fprintf(stderr, "[bam_sort_core] fail to write file %s\n", fn);
        return -1;
    }
    return 0;
}

// One batch in input order: the records themselves in the half's arena,
// which keeps its chunks from batch to batch; the pointer array only grows.
struct RecordBuffer {
    std::vector<SortItem> slots;
    RecordArena arena;
    size_t k = 0;      // records in the batch
    uint64_t mem = 0;  // memory charged for them

    // Stores a copy of b as record k; false when memory runs out.
    bool store(const bam1_t *b) {
        if (k == slots.size()) slots.resize(slots.empty() ? kInitialSlots : slots.size() << 1, SortItem{0, nullptr});
        slots[k].b = arena.store(b);
        return slots[k].b != nullptr;
    }
    void clear() {
        k = 0;
        mem = 0;
        arena.clear();
    }
};

uint64_t batch_limit(size_t max_mem, int n_threads) {
    const auto n = static_cast<uint64_t>(n_threads);
    const auto m = static_cast<uint64_t>(max_mem);
    return m > UINT64_MAX / n ? UINT64_MAX : m * n;
}

// Reading fills one batch while the threads sort and write the one before,
// so a batch gets half the budget. The first batch is held back until the
// second has filled the rest of the budget: input within the budget never
// goes to temporary files, and once it does, the held batch is written
// while reading waits, the only time it does.
class SortBatches {
public:
    // n_threads shares per batch; `inflating` of the n_threads workers read
    // the input meanwhile, the others sort and write the shares.
    SortBatches(uint64_t limit, int n_threads, int inflating, const char *prefix, const bam_header_t *h,
                TempFiles &temps)
        : limit_(limit), cap_(limit / 2), n_threads_(n_threads), inflating_(inflating), spill_(prefix, h, temps) {}

    // Adds a copy of the record; false after a message (no memory, or a
    // failed spill).
    bool add(const bam1_t *rec) {
        RecordBuffer &b = buf_[cur_];
        if (!b.store(rec)) {
            std::fprintf(stderr, "[bam_sort_core] out of memory\n");
            return false;
        }
        ++b.k;
        b.mem += RecordArena::footprint(rec) + kRecordOverhead;
        return b.mem < cap_ || close_batch();
    }
    bool spilled() const { return spilled_; }
    // Without a spill: every record in input order (k of them), and scratch
    // for sorting them.
    SortItem *in_memory(size_t &k);
    SortItem *scratch() { return scratch_.data(); }
    // After a spill: the last batch, even an empty one, goes to temporary
    // files as well. The number of files, or -1.
    int finish();
    // Frees every record once the files hold them.
    void release() {
        buf_[0] = RecordBuffer{};
        buf_[1] = RecordBuffer{};
        scratch_ = std::vector<SortItem>{};
    }

private:
    bool close_batch();
    void hand(RecordBuffer &b);
    bool wait() { return !spill_.running() || (n_files_ = spill_.finish()) >= 0; }
    void fit_scratch(size_t n) {
        if (scratch_.size() < n) scratch_.resize(std::max(n, scratch_.size() * 2));
    }

    RecordBuffer buf_[2];
    std::vector<SortItem> scratch_;  // shared: one batch is sorted at a time
    int cur_ = 0;                    // the buffer being filled
    bool held_ = false;              // the other buffer is full but not handed on
    bool spilled_ = false;
    uint64_t limit_, cap_;           // the budget; the charge that ends this batch
    int n_threads_, inflating_;
    int n_files_ = 0;
    SortSpill spill_;  // last: its threads stop before the records go
};

void SortBatches::hand(RecordBuffer &b) {
    fit_scratch(b.k);
    spill_.start(n_files_, b.k, b.slots.data(), scratch_.data(), n_threads_, n_threads_ - inflating_);
    spilled_ = true;
}

bool SortBatches::close_batch() {
    RecordBuffer &b = buf_[cur_];
    if (!spilled_ && !held_ && b.mem < limit_) {
        held_ = true;
        cap_ = limit_ - b.mem;
        cur_ ^= 1;
        return true;
    }
    if (held_) {
        hand(buf_[cur_ ^ 1]);
        held_ = false;
    }
    if (!wait()) return false;
    hand(b);
    cur_ ^= 1;
    buf_[cur_].clear();
    cap_ = limit_ / 2;
    return true;
}

SortItem *SortBatches::in_memory(size_t &k) {
    RecordBuffer &b = buf_[cur_];
    if (!held_) {
        k = b.k;
        fit_scratch(k);
        return b.slots.data();
    }
    RecordBuffer &first = buf_[cur_ ^ 1];
    first.slots.resize(std::max(first.slots.size(), first.k + b.k));
    std::copy(b.slots.begin(), b.slots.begin() + static_cast<std::ptrdiff_t>(b.k),
              first.slots.begin() + static_cast<std::ptrdiff_t>(first.k));
    k = first.k + b.k;
    fit_scratch(k);
    return first.slots.data();
}

int SortBatches::finish() {
    if (!wait()) return -1;
    hand(buf_[cur_]);
    return wait() ? n_files_ : -1;
}

}  // namespace

std::string sort_temp_name(const char *prefix, int i) {
    char num[16];
    std::snprintf(num, sizeof num, "%.4d", i);
    return std::string(prefix) + "." + num + ".bam";
}

std::vector<size_t> sort_share_sizes(size_t k, int n_threads) {
    size_t n = n_threads < 1 ? 1 : static_cast<size_t>(n_threads);
    if (k < 64 * n) n = 1;
    std::vector<size_t> shares(n);
    size_t left = k;
    for (size_t i = 0; i < n; ++i) {
        shares[i] = left / (n - i);
        left -= shares[i];
    }
    return shares;
}

void change_SO(bam_header_t *h, const char *so) {
    const std::string_view text(h->text ? h->text : "", h->text ? h->l_text : 0);
    std::string fixed;
    if (text.size() > 3 && text.substr(0, 3) == "@HD") {
        const size_t eol = text.find('\n');
        if (eol == std::string_view::npos) return;
        const std::string_view line = text.substr(0, eol);
        const size_t tag = line.find("\tSO:");
        if (tag != std::string_view::npos) {
            const size_t val = tag + 4;
            // Compared over the length of the rest of the line, so a value
            // that is a prefix of `so` (or empty) counts as equal.
            const std::string_view rest = text.substr(val, eol - val);
            if (std::string_view(so).substr(0, rest.size()) == rest) return;
            size_t end = val;
            while (end < text.size() && text[end] != '\t' && text[end] != '\n') ++end;
            fixed = std::string(text.substr(0, val)) + so + std::string(text.substr(end));
        } else {
            fixed = std::string(line) + "\tSO:" + so + std::string(text.substr(eol));
        }
    } else {
        fixed = std::string("@HD\tVN:1.3\tSO:") + so + "\n" + std::string(text);
    }
    char *t = static_cast<char *>(std::malloc(fixed.size() + 1));
    if (!t) return;
    std::memcpy(t, fixed.c_str(), fixed.size() + 1);
    std::free(h->text);
    h->text = t;
    h->l_text = static_cast<uint32_t>(fixed.size());
}

int bam_sort_core_ext(int is_by_qname, const char *fn, const char *prefix, size_t max_mem, int is_stdout,
                      int n_threads, int level, int full_path) {
    if (n_threads <= 0) n_threads = 1;
    sort_set_order(is_by_qname != 0);
    const std::string fnout = is_stdout ? std::string("-") : std::string(prefix) + (full_path ? "" : ".bam");
    if (!is_stdout && bam_output_is_input(fnout.c_str(), fn)) {
        std::fprintf(stderr, "[bam_sort_core] the output '%s' is the input. Abort.\n", fnout.c_str());
        return -1;
    }
    BGZFPtr fp(bgzf_open_cli(fn, "r"));
    if (!fp) {
        std::fprintf(stderr, "[bam_sort_core] fail to open file %s\n", fn);
        return -1;
    }
    // -@ N: N workers in all. While reading, some inflate and the others
    // sort and write the full batches (level 1, several times the work).
    const int inflating = first_stage_threads(n_threads, 1, 3);
    start_read_ahead(fp.get(), inflating);
    bamHeaderPtr header(bam_header_read(fp.get()));
    if (!header) {
        std::fprintf(stderr, "[bam_sort_core] fail to read the header of %s\n", fn);
        return -1;
    }
    change_SO(header.get(), is_by_qname ? "queryname" : "coordinate");

    TempFiles temps;
    SortBatches batches(batch_limit(max_mem, n_threads), n_threads, inflating, prefix, header.get(), temps);
    bam1Ptr rec(bam_init1());
    if (!rec) return -1;
    int ret;
    while ((ret = bam_read1(fp.get(), rec.get())) >= 0)
        if (!batches.add(rec.get())) return -1;
    if (ret != -1) std::fprintf(stderr, "[bam_sort_core] truncated file. Continue anyway.\n");
    fp.reset();

    if (!batches.spilled()) {
        size_t k;
        SortItem *recs = batches.in_memory(k);
        const SortItem *sorted = sort_batch(k, recs, batches.scratch(), n_threads);
        std::string mode = "w";
        if (level >= 0) mode += static_cast<char>('0' + (level > 9 ? 9 : level));
        // The input is closed: all N workers compress.
        return write_buffer(fnout.c_str(), mode.c_str(), k, sorted, header.get(), compressing_threads(n_threads, 0));
    }
    const int n_files = batches.finish();
    if (n_files < 0) return -1;
    batches.release();  // the merge holds one record per file, not the batches
    return merge_temp_files(is_by_qname != 0, n_files, prefix, fnout.c_str(), n_threads, level, temps);
}

int bam_sort_core(int is_by_qname, const char *fn, const char *prefix, size_t max_mem) {
    return bam_sort_core_ext(is_by_qname, fn, prefix, max_mem, 0, 1, -1, 0);
}

namespace {

int sort_usage() {
    std::fprintf(stderr, "\n");
    std::fprintf(stderr, "Usage:   alnkit sort [options] <in.bam> <out.prefix>\n\n");
    std::fprintf(stderr, "Options: -n        sort by read name\n");
    std::fprintf(stderr, "         -f        use <out.prefix> as full file name instead of prefix\n");
    std::fprintf(stderr, "         -o        final output to stdout\n");
    std::fprintf(stderr, "         -l INT    compression level, from 0 to 9 [-1]\n");
    std::fprintf(stderr, "         -@ INT    number of sorting and compression threads [1]\n");
    std::fprintf(stderr, "         -m INT    max memory per thread; suffix K/M/G recognized [768M]\n");
    std::fprintf(stderr, "\n");
    return 1;
}


}  // namespace

size_t parse_mem(const char *s) {
    char *q;
    auto x = static_cast<size_t>(std::strtol(s, &q, 0));
    if (*q == 'k' || *q == 'K')
        x <<= 10;
    else if (*q == 'm' || *q == 'M')
        x <<= 20;
    else if (*q == 'g' || *q == 'G')
        x <<= 30;
    return x;
}

int bam_sort(int argc, char *argv[]) {
    size_t max_mem = 768 << 20;
    int c, is_by_qname = 0, is_stdout = 0, n_threads = 0, level = -1, full_path = 0;
    while ((c = getopt(argc, argv, "fnom:@:l:")) >= 0) {
        switch (c) {
        case 'f': full_path = 1; break;
        case 'o': is_stdout = 1; break;
        case 'n': is_by_qname = 1; break;
        case 'm': max_mem = parse_mem(optarg); break;
        case '@': n_threads = static_cast<int>(std::strtol(optarg, nullptr, 0)); break;
        case 'l': level = std::atoi(optarg); break;
        default: break;
        }
    }
    if (optind + 2 > argc) return sort_usage();
    const int ret = bam_sort_core_ext(is_by_qname, argv[optind], argv[optind + 1], max_mem, is_stdout, n_threads,
                                      level, full_path);
    return ret < 0 ? 1 : 0;
}
