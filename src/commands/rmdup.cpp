// rmdup: drops likely PCR duplicates from a coordinate-sorted BAM file.
// Both engines keep, of each set of duplicates, the read with the highest
// sum of base qualities, and work per library: reads of different
// libraries never duplicate each other.
#include "commands/rmdup.h"

#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "bam/bam.h"
#include "bam/bam_library.h"
#include "base/khash.h"
#include "commands/commands.h"
#include "commands/record_check.h"
#include "io/file_identity.h"

namespace {

constexpr khint_t kDelSetBuckets = 1048576;
constexpr size_t kQueueFlushSize = 1048576;
constexpr int kEndMark = INT_MAX;

int usage() {
    std::fprintf(stderr, "\n");
    std::fprintf(stderr, "Usage:  alnkit rmdup [-sS] <input.srt.bam> <output.bam>\n\n");
    std::fprintf(stderr, "Option: -s    rmdup for SE reads\n");
    std::fprintf(stderr, "        -S    treat PE reads as SE in rmdup (force -s)\n\n");
    return 1;
}

int out_of_memory(const char *who) {
    std::fprintf(stderr, "[%s] out of memory.\n", who);
    return -1;
}

int sum_qual(const bam1_t *b) {
    const uint8_t *q = bam1_qual(b);
    uint32_t s = 0;
    for (int32_t i = 0; i < b->core.l_qseq; ++i) s += q[i];
    return static_cast<int>(s);
}

// Reads without a library share the one named by a tab.
const char *library_of(bam_header_t *h, const bam1_t *b) {
    const char *lib = bam_get_library(h, b);
    return lib ? lib : "\t";
}

const char *ref_name(const bam_header_t *h, int32_t tid) { return tid < 0 ? "*" : h->target_name[tid]; }

// Both engines compare a read only with the reads of its own position and
// reference held back so far, which is sound only for coordinate order as
// sort writes it (unplaced reads last); input that breaks it is refused.
class coordinate_order {
public:
    bool accept(const bam_header_t *h, const bam1_t *b, const char *who) {
        const int32_t tid = b->core.tid, pos = b->core.pos;
        const bool back = seen_ && (rank(tid) < rank(tid_) || (tid == tid_ && tid >= 0 && pos < pos_));
        if (back) {
            std::fprintf(stderr,
                         "[%s] the input is not sorted by coordinate: '%s' at %s:%lld comes after %s:%lld.\n", who,
                         bam1_qname(b), ref_name(h, tid), pos + 1LL, ref_name(h, tid_), pos_ + 1LL);
            return false;
        }
        seen_ = true;
        tid_ = tid;
        pos_ = pos;
        return true;
    }

private:
    static int64_t rank(int32_t tid) { return tid < 0 ? INT64_MAX : tid; }
    bool seen_ = false;
    int32_t tid_ = 0, pos_ = 0;
};

// Per-library counters and best maps, keyed by an owned copy of the library
// name. Walking it follows the hash table, which orders the summary lines.
template <typename Aux>
class library_table {
public:
    using map_t = khash_map<kh_cstr_t, Aux>;
    library_table() : h_(kh_init<map_t>()) {}
    ~library_table() {
        for (khint_t k = kh_begin(h_.get()); k != kh_end(h_.get()); ++k)
            if (kh_exist(h_.get(), k)) std::free(const_cast<char *>(kh_key(h_.get(), k)));
    }
    library_table(const library_table &) = delete;
    library_table &operator=(const library_table &) = delete;

    // The library's entry, made on first use; valid until the next call.
    // Null when memory runs out.
    Aux *get(const char *name) {
        khint_t k = kh_get(h_.get(), name);
        if (k != kh_end(h_.get())) return &kh_val(h_.get(), k);
        char *copy = strdup(name);
        if (!copy) return nullptr;
        int ret;
        k = kh_put(h_.get(), copy, &ret);
        Aux &a = kh_val(h_.get(), k);
        a = Aux{};
        if (!a.init()) return nullptr;
        return &a;
    }
    template <typename F>
    void for_each(F f) {
        for (khint_t k = kh_begin(h_.get()); k != kh_end(h_.get()); ++k)
            if (kh_exist(h_.get(), k)) f(kh_key(h_.get(), k), kh_val(h_.get(), k));
    }

private:
    kh_ptr<map_t> h_;
};

template <typename Aux>
void print_summary(library_table<Aux> &libs, const char *who) {
    libs.for_each([who](const char *name, const Aux &a) {
        std::fprintf(stderr, "[%s] %lld / %lld = %.4lf in library '%s'\n", who, static_cast<long long>(a.n_removed),
                     static_cast<long long>(a.n_checked),
                     static_cast<double>(a.n_removed) / static_cast<double>(a.n_checked), name);
    });
}

// ---- paired-end engine ----------------------------------------------------

namespace paired {

constexpr const char *kWho = "bam_rmdup_core";

// Pair key -> index of the held record.
using kh_pos_t = khash_map<uint64_t, int>;

struct lib_aux_t {
    uint64_t n_checked = 0, n_removed = 0;
    kh_ptr<kh_pos_t> best_hash;
    bool init() {
        best_hash.reset(kh_init<kh_pos_t>());
        return best_hash != nullptr;
    }
};

// The names whose other mate is still to come and must be dropped; the set
// owns its copies.
class name_set {
public:
    explicit name_set(khint_t buckets) : h_(kh_init<set_t>()) { kh_resize(h_.get(), buckets); }
    ~name_set() { clear(); }
    name_set(const name_set &) = delete;
    name_set &operator=(const name_set &) = delete;

    khint_t size() const { return kh_size(h_.get()); }
    // 1 added, 0 already present, -1 out of memory.
    int insert(const char *name) {
        if (kh_get(h_.get(), name) != kh_end(h_.get())) return 0;
        char *copy = strdup(name);
        if (!copy) return -1;
        int ret;
        kh_put(h_.get(), copy, &ret);
        return 1;
    }
    bool erase(const char *name) {
        const khint_t k = kh_get(h_.get(), name);
        if (k == kh_end(h_.get())) return false;
        std::free(const_cast<char *>(kh_key(h_.get(), k)));
        kh_del(h_.get(), k);
        return true;
    }
    void clear() {
        for (khint_t k = kh_begin(h_.get()); k != kh_end(h_.get()); ++k)
            if (kh_exist(h_.get(), k)) std::free(const_cast<char *>(kh_key(h_.get(), k)));
        kh_clear(h_.get());
    }

private:
    using set_t = khash_set<kh_cstr_t>;
    kh_ptr<set_t> h_;
};

// A leftmost read kept as the best of its key at the current position.
struct held_t {
    bam1_t *b;
    int score;
    kh_pos_t *map;
    uint64_t key;
};

// The held records in the order they became best. Their records are reused
// from position to position.
struct tmp_stack_t {
    std::vector<bam1Ptr> pool;
    std::vector<held_t> held;

    // Index of the held copy of b, or -1 when memory runs out.
    int push(const bam1_t *b, int score, kh_pos_t *map, uint64_t key) {
        if (held.size() == pool.size()) {
            pool.emplace_back(bam_init1());
            if (!pool.back()) return -1;
        }
        bam1_t *copy = pool[held.size()].get();
        if (!bam_copy1(copy, b)) return -1;
        held.push_back(held_t{copy, score, map, key});
        return static_cast<int>(held.size()) - 1;
    }
};

struct state_t {
    bam_header_t *header;
    samfile_t *out;
    library_table<lib_aux_t> libs{};
    name_set del_set{kDelSetBuckets};
    tmp_stack_t stack{};
};

uint64_t pair_key(const bam1_core_t &c) {
    return static_cast<uint64_t>(static_cast<uint32_t>(c.pos)) << 32 | static_cast<uint32_t>(c.isize);
}

// Writes the held records in held order. Their keys leave the best maps
// with them: only reads at the same position can match a key, so nothing
// is lost, and no entry is left to name a record that is reused.
int dump_best(state_t &s) {
    for (const held_t &h : s.stack.held) {
        if (samwrite_checked(s.out, h.b, kWho) < 0) return -1;
        kh_del(h.map, kh_get(h.map, h.key));
    }
    s.stack.held.clear();
    return 0;
}

// Adds the name of the losing read to the delete set.
int drop_mate_of(state_t &s, const char *loser, const bam1_t *b) {
    const int r = s.del_set.insert(loser);
    if (r < 0) return out_of_memory(kWho);
    if (r == 0)
        std::fprintf(stderr, "[%s] inconsistent BAM file for pair '%s'. Continue anyway.\n", kWho, bam1_qname(b));
    return 0;
}

// A leftmost read: held as the best of its key, or compared with the best.
int examine_leftmost(state_t &s, const bam1_t *b) {
    lib_aux_t *lib = s.libs.get(library_of(s.header, b));
    if (!lib) return out_of_memory(kWho);
    ++lib->n_checked;
    kh_pos_t *map = lib->best_hash.get();
    const uint64_t key = pair_key(b->core);
    int ret;
    const khint_t k = kh_put(map, key, &ret);
    const int score = sum_qual(b);
    if (ret != 0) {
        const int i = s.stack.push(b, score, map, key);
        if (i < 0) return out_of_memory(kWho);
        kh_val(map, k) = i;
        return 0;
    }
    ++lib->n_removed;
    held_t &best = s.stack.held[static_cast<size_t>(kh_val(map, k))];
    if (score <= best.score) return drop_mate_of(s, bam1_qname(b), b);
    if (drop_mate_of(s, bam1_qname(best.b), b) < 0) return -1;
    if (!bam_copy1(best.b, b)) return out_of_memory(kWho);
    best.score = score;
    return 0;
}

int examine(state_t &s, const bam1_t *b) {
    const bam1_core_t &c = b->core;
    if (!(c.flag & BAM_FPAIRED) || (c.flag & (BAM_FUNMAP | BAM_FMUNMAP)) || (c.mtid >= 0 && c.mtid != c.tid))
        return samwrite_checked(s.out, b, kWho);
    if (c.isize > 0) return examine_leftmost(s, b);
    if (s.del_set.erase(bam1_qname(b))) return 0;
    return samwrite_checked(s.out, b, kWho);
}

// Unplaced reads end a sorted file; they are copied as they are.
int copy_rest(samfile_t *in, state_t &s, bam1_t *b, coordinate_order &order) {
    int r;
    do {
        if (samwrite_checked(s.out, b, kWho) < 0) return -1;
    } while ((r = samread_checked(in, b, kWho)) >= 0 && order.accept(s.header, b, kWho));
    return r == -1 ? 0 : -1;
}

// A new position: the held records go out; a new reference also forgets the
// mates still expected.
void start_reference(state_t &s, int32_t tid) {
    if (s.del_set.size() > 0) {
        std::fprintf(stderr, "[%s] %llu unmatched pairs\n", kWho, static_cast<unsigned long long>(s.del_set.size()));
        s.del_set.clear();
    }
    if (tid >= 0) std::fprintf(stderr, "[%s] processing reference %s...\n", kWho, s.header->target_name[tid]);
}

}  // namespace paired

// ---- single-end engine ----------------------------------------------------

namespace single {

constexpr const char *kWho = "bam_rmdupse_core";

// A record that may be written, in input order. `gen` tells one use of the
// element from the next: it is 0 once the element has left the queue.
struct elem_t {
    int endpos;
    uint32_t score : 31, discarded : 1;
    bam1Ptr b;
    uint64_t gen;
};

// The best read of a key. It keeps its own copy of the element's end and
// score, which still count once the element has been written and reused.
struct best_t {
    elem_t *e;
    uint64_t gen;
    int endpos;
    uint32_t score;
    bool written() const { return e->gen != gen; }
};

using besthash_t = khash_map<uint32_t, best_t>;

struct lib_aux_t {
    uint64_t n_checked = 0, n_removed = 0;
    kh_ptr<besthash_t> left, rght;
    bool init() {
        left.reset(kh_init<besthash_t>());
        rght.reset(kh_init<besthash_t>());
        return left && rght;
    }
};

// First in, first out, with a pool of elements that are reused.
class queue_t {
public:
    size_t size() const { return fifo_.size(); }
    elem_t *front() const { return fifo_.front(); }
    void pop_front() {
        fifo_.front()->gen = 0;
        pool_.push_back(fifo_.front());
        fifo_.pop_front();
    }
    // The element now holding a copy of b, or null when memory runs out.
    elem_t *push(const bam1_t *b, int endpos, uint32_t score) {
        elem_t *e = take();
        if (!e || !bam_copy1(e->b.get(), b)) return nullptr;
        e->endpos = endpos;
        e->score = score;
        e->discarded = 0;
        e->gen = next_gen_++;
        fifo_.push_back(e);
        return e;
    }

private:
    elem_t *take() {
        if (!pool_.empty()) {
            elem_t *e = pool_.back();
            pool_.pop_back();
            return e;
        }
        auto e = std::make_unique<elem_t>();
        e->b.reset(bam_init1());
        if (!e->b) return nullptr;
        all_.push_back(std::move(e));
        return all_.back().get();
    }
    std::deque<elem_t *> fifo_;
    std::vector<elem_t *> pool_;
    std::vector<std::unique_ptr<elem_t>> all_;
    uint64_t next_gen_ = 1;
};

struct state_t {
    bam_header_t *header;
    samfile_t *out;
    bool force_se;
    library_table<lib_aux_t> libs{};
    queue_t queue{};
};

void drop_ended(besthash_t *h, int p) {
    for (khint_t k = kh_begin(h); k != kh_end(h); ++k)
        if (kh_exist(h, k) && kh_val(h, k).endpos <= p) kh_del(h, k);
}

// Writes the reads that can no longer be replaced: every element up to the
// first reverse read ending after p. Only at the end mark or when the queue
// has grown past its limit.
int flush(state_t &s, int p) {
    if (p != kEndMark && s.queue.size() <= kQueueFlushSize) return 0;
    while (s.queue.size() > 0) {
        const elem_t *e = s.queue.front();
        if (!e->discarded) {
            if (bam1_strand(e->b.get()) && e->endpos > p) break;
            if (samwrite_checked(s.out, e->b.get(), kWho) < 0) return -1;
        }
        s.queue.pop_front();
    }
    s.libs.for_each([p](const char *, lib_aux_t &a) {
        drop_ended(a.left.get(), p);
        drop_ended(a.rght.get(), p);
    });
    return 0;
}

int queue(state_t &s, const bam1_t *b, int endpos, uint32_t score, best_t *best) {
    elem_t *e = s.queue.push(b, endpos, score);
    if (!e) return out_of_memory(kWho);
    if (best) *best = best_t{e, e->gen, endpos, score};
    return 0;
}

// A duplicate of the best read of its key.
int replace_or_drop(lib_aux_t &lib, state_t &s, const bam1_t *b, int endpos, uint32_t score, best_t &best) {
    if (best.score >= score) {
        ++lib.n_removed;
        return 0;
    }
    // A best read already written stays; the better one is kept beside it.
    if (best.written()) return queue(s, b, endpos, score, &best);
    ++lib.n_removed;
    if (bam1_strand(b)) {
        best.e->discarded = 1;
        return queue(s, b, endpos, score, &best);
    }
    // A forward read takes the place of the one it replaces.
    if (!bam_copy1(best.e->b.get(), b)) return out_of_memory(kWho);
    best.e->score = best.score = score;
    best.e->endpos = best.endpos = endpos;
    return 0;
}

int examine(state_t &s, const bam1_t *b, int endpos) {
    const bam1_core_t &c = b->core;
    const uint32_t score = static_cast<uint32_t>(sum_qual(b)) & 0x7fffffffU;
    if ((c.flag & BAM_FUNMAP) || ((c.flag & BAM_FPAIRED) && !s.force_se)) return queue(s, b, endpos, score, nullptr);
    lib_aux_t *lib = s.libs.get(library_of(s.header, b));
    if (!lib) return out_of_memory(kWho);
    ++lib->n_checked;
    const bool reverse = bam1_strand(b);
    besthash_t *h = reverse ? lib->rght.get() : lib->left.get();
    int ret;
    const khint_t k = kh_put(h, static_cast<uint32_t>(reverse ? endpos : c.pos), &ret);
    if (ret != 0) return queue(s, b, endpos, score, &kh_val(h, k));
    return replace_or_drop(*lib, s, b, endpos, score, kh_val(h, k));
}

}  // namespace single

}  // namespace

int bam_rmdup_core(samfile_t *in, samfile_t *out) {
    using namespace paired;
    state_t s{in->header, out};
    coordinate_order order;
    bam1Ptr b(bam_init1());
    if (!b) return out_of_memory(kWho);
    int32_t last_tid = -1, last_pos = -1;
    int r;
    while ((r = samread_checked(in, b.get(), kWho)) >= 0) {
        if (!order.accept(s.header, b.get(), kWho)) return -1;
        const bam1_core_t &c = b->core;
        if (c.tid != last_tid || c.pos != last_pos) {
            if (dump_best(s) < 0) return -1;
            if (c.tid != last_tid) {
                start_reference(s, c.tid);
                if (c.tid == -1) {
                    if (copy_rest(in, s, b.get(), order) < 0) return -1;
                    break;
                }
            }
        }
        if (examine(s, b.get()) < 0) return -1;
        last_tid = c.tid;
        last_pos = c.pos;
    }
    if (r < -1 || dump_best(s) < 0) return -1;
    print_summary(s.libs, kWho);
    return 0;
}

int bam_rmdupse_core(samfile_t *in, samfile_t *out, int force_se) {
    using namespace single;
    state_t s{in->header, out, force_se != 0};
    coordinate_order order;
    bam1Ptr b(bam_init1());
    if (!b) return out_of_memory(kWho);
    int32_t last_tid = -2;
    int r;
    while ((r = samread_checked(in, b.get(), kWho)) >= 0) {
        if (!order.accept(s.header, b.get(), kWho)) return -1;
        const bam1_core_t &c = b->core;
        const int endpos = static_cast<int>(bam_calend(&c, bam1_cigar(b.get())));
        if (c.tid == last_tid) {
            if (flush(s, c.pos) < 0) return -1;
        } else {
            if (last_tid >= 0 && flush(s, kEndMark) < 0) return -1;
            last_tid = c.tid;
        }
        if (examine(s, b.get(), endpos) < 0) return -1;
    }
    if (r < -1 || flush(s, kEndMark) < 0) return -1;
    print_summary(s.libs, kWho);
    return 0;
}

int bam_rmdup(int argc, char *argv[]) {
    // A reader of "-" that has gone away makes the next write fail, which is
    // reported, instead of ending the process silently.
    std::signal(SIGPIPE, SIG_IGN);
    bool is_se = false, force_se = false;
    int c;
    while ((c = getopt(argc, argv, "sS")) >= 0) {
        switch (c) {
        case 's': is_se = true; break;
        case 'S': is_se = force_se = true; break;
        default: break;
        }
    }
    if (optind + 2 > argc) return usage();
    const char *fn_in = argv[optind], *fn_out = argv[optind + 1];
    if (output_is_an_input(fn_out, {fn_in})) {
        std::fprintf(stderr, "[bam_rmdup] output file '%s' is the input file; it is left untouched.\n", fn_out);
        return 1;
    }

    samfile_ptr in(samopen(fn_in, "rb", nullptr));
    if (in && !in->header) {
        std::fprintf(stderr, "[bam_rmdup] fail to read the header of '%s'.\n", fn_in);
        return 1;
    }
    samfile_t *out = in ? samopen(fn_out, "wb", in->header) : nullptr;
    if (!out) {
        std::fprintf(stderr, "[bam_rmdup] fail to read/write input files\n");
        return 1;
    }

    const int r = is_se ? bam_rmdupse_core(in.get(), out, force_se) : bam_rmdup_core(in.get(), out);
    if (r != 0) {
        samabandon(out);
        return 1;
    }
    if (samclose(out) != 0) {
        std::fprintf(stderr, "[bam_rmdup] fail to write '%s'.\n", fn_out);
        return 1;
    }
    return 0;
}
