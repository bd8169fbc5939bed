// alnsim: writes a synthetic genome and simulated paired-end alignments to
// it, as FASTA, SAM text and BAM. The same options always give the same
// bytes.
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <queue>
#include <string>
#include <vector>

#include "sim_genome.h"
#include "sim_output.h"
#include "sim_reads.h"
#include "sim_rng.h"

namespace {

// A fragment's start is drawn from 0 up to the chromosome's length minus this, so 500 bases are
// left from any start. On a chromosome of 1000 bases the last start is 500.
constexpr int32_t kMaxFragment = 500;
// Has to stay at or above kMaxFragment: parse_lengths refuses shorter chromosomes, which keeps the
// last start from going negative.
constexpr int32_t kMinChromosome = 1000;
// In parts per million: 15000 is a 1.5% chance that a pair repeats the fragment before it.
constexpr uint32_t kDuplicatePpm = 15000;

struct Options {
    uint64_t n_pairs = 100000;
    std::vector<int32_t> lengths{5000000, 4000000, 3000000};
    uint64_t seed = 1;
    bool sorted = true;
    // BamWriter::open puts a level digit in its mode only for 0 to 9, so -1 leaves the level to
    // the BGZF writer's default.
    int level = -1;
    int threads = 1;
    std::string fasta, sam, bam;
};

void usage() {
    std::fprintf(stderr,
                 "Usage: alnsim [options]\n"
                 "  -n INT    read pairs to simulate [100000]\n"
                 "  -L LIST   chromosome lengths, comma-separated (each >= %d) [5000000,4000000,3000000]\n"
                 "  -s INT    random seed [1]\n"
                 "  -u        unsorted: mates side by side in simulation order\n"
                 "  -f FILE   write the reference as FASTA\n"
                 "  -o FILE   write the alignments as SAM text (\"-\" for standard output)\n"
                 "  -b FILE   write the alignments as BAM (\"-\" for standard output)\n"
                 "  -l INT    BAM compression level, 0-9 [6]\n"
                 "  -@ INT    threads compressing the BAM output [1]\n",
                 kMinChromosome);
}

// Replaces the default lengths, reading the list from left to right; on false, out may hold the
// values read so far. "2000,3000," gives two lengths, since the list may end after a comma, while
// "2000,,3000" fails where strtol finds no digits.
bool parse_lengths(const char *arg, std::vector<int32_t> &out) {
    out.clear();
    const char *p = arg;
    while (*p) {
        char *end;
        const long v = std::strtol(p, &end, 10);
        if (end == p || v < kMinChromosome || v > INT32_MAX) return false;
        out.push_back(static_cast<int32_t>(v));
        if (*end == ',') ++end;
        else if (*end) return false;
        p = end;
    }
    return !out.empty();
}

bool parse_uint(const char *arg, uint64_t &out) {
    char *end;
    // strtoull sets errno on overflow but does not clear it, so an older error would make a good
    // number fail.
    errno = 0;
    const unsigned long long v = std::strtoull(arg, &end, 10);
    // The minus sign needs its own test because strtoull accepts it and wraps: "-1" would become
    // 18446744073709551615. out changes only on success.
    if (end == arg || *end || errno || arg[0] == '-') return false;
    out = v;
    return true;
}

// The options that decide the data, for the header's @PG line; output names
// are left out so that the same data always has the same header.
std::string data_command_line(const Options &o) {
    std::string cl = "alnsim -n " + std::to_string(o.n_pairs) + " -L ";
    for (size_t i = 0; i < o.lengths.size(); ++i) cl += (i ? "," : "") + std::to_string(o.lengths[i]);
    cl += " -s " + std::to_string(o.seed);
    // -u belongs to the data, as it changes which pairs are drawn as well as their order.
    if (!o.sorted) cl += " -u";
    return cl;
}

// Passes each record to the outputs that were asked for. open must come first, as it sets the
// flags that write and close go by. The genome is held by reference and has to outlive this
// object.
class Outputs {
public:
    Outputs(const SimGenome &g) : g_(g) {}
    bool open(const Options &o) {
        const std::string text = sim_header_text(g_, o.sorted, data_command_line(o));
        if (!o.sam.empty()) {
            if (!sam_.open(o.sam, text)) return fail("open", o.sam);
            has_sam_ = true;
        }
        if (!o.bam.empty()) {
            if (!bam_.open(o.bam, g_, text, o.level, o.threads)) return fail("open", o.bam);
            has_bam_ = true;
        }
        return true;
    }
    void write(const SimRead &r) {
        if (has_sam_) sam_.write(r, g_);
        // A failed write is only remembered here; the simulation goes on, and close turns it into
        // an error.
        if (has_bam_ && !bam_.write(r)) bam_ok_ = false;
    }
    bool close(const Options &o) {
        bool ok = true;
        if (has_sam_ && !sam_.close()) ok = fail("write", o.sam);
        // bam_.close() is tested first so that the file is closed even when an earlier write
        // failed. A SAM failure above does not skip this step either.
        if (has_bam_ && (!bam_.close() || !bam_ok_)) ok = fail("write", o.bam);
        return ok;
    }

private:
    static bool fail(const char *what, const std::string &name) {
        std::fprintf(stderr, "[alnsim] failed to %s '%s'\n", what, name.c_str());
        return false;
    }
    const SimGenome &g_;
    SamTextWriter sam_;
    BamWriter bam_;
    bool has_sam_ = false, has_bam_ = false, bam_ok_ = true;
};

// Holds simulated records until every record still to come sorts after
// them; slots are reused so the strings keep their capacity.
class CoordinateQueue {
public:
    // A free slot, taken out of the free list until it is pushed.
    uint32_t acquire() {
        if (free_.empty()) {
            // Growing the pool can move its records, so a reference from at() holds only until the
            // next acquire.
            pool_.emplace_back();
            return static_cast<uint32_t>(pool_.size() - 1);
        }
        const uint32_t i = free_.back();
        free_.pop_back();
        return i;
    }
    SimRead &at(uint32_t i) { return pool_[i]; }
    // Queues a filled slot under its record's coordinate.
    void push(uint32_t i) {
        const SimRead &r = pool_[i];
        // A record with a negative tid gets INT32_MAX as its key, which sorts it after the
        // chromosomes, so it stays queued until drain.
        heap_.push(Key{r.tid < 0 ? INT32_MAX : r.tid, r.pos, order_++, i});
    }
    // Writes every record that sorts before (tid, pos).
    void release_before(int32_t tid, int32_t pos, Outputs &out) {
        while (!heap_.empty() && (heap_.top().tid < tid || (heap_.top().tid == tid && heap_.top().pos < pos))) pop(out);
    }
    void drain(Outputs &out) {
        while (!heap_.empty()) pop(out);
    }

private:
    struct Key {
        int32_t tid, pos;
        uint64_t order;
        uint32_t slot;
        // With std::greater the smallest key is on top. A heap does not keep equal keys in order,
        // so the push count breaks ties: records at one coordinate come out in the order they went
        // in.
        bool operator>(const Key &o) const {
            if (tid != o.tid) return tid > o.tid;
            if (pos != o.pos) return pos > o.pos;
            return order > o.order;
        }
    };
    void pop(Outputs &out) {
        // The slot number is copied before the key is popped, and the slot becomes free only after
        // its record is written.
        const uint32_t i = heap_.top().slot;
        heap_.pop();
        out.write(pool_[i]);
        free_.push_back(i);
    }
    std::vector<SimRead> pool_;
    std::vector<uint32_t> free_;
    std::priority_queue<Key, std::vector<Key>, std::greater<Key>> heap_;
    uint64_t order_ = 0;
};

// Returns either a fresh fragment at start or, by chance, a copy of the last fresh one, in which
// case start goes unused. prev keeps the fresh fragment, unmarked, so it can be repeated more than
// once.
SimFragment next_fragment(const SimGenome &g, int32_t tid, int32_t start, SimFragment &prev, bool &have_prev,
                          SimRng &rng) {
    // The chance is drawn only when there is a fragment on the same chromosome to repeat. The
    // order of these tests decides how many random numbers are used, and so the data that follows.
    if (have_prev && prev.tid == tid && rng.chance_ppm(kDuplicatePpm)) {
        SimFragment dup = prev;
        dup.duplicate = true;
        return dup;
    }
    const int32_t len = static_cast<int32_t>(g.chroms[static_cast<size_t>(tid)].bases.size());
    prev = SimFragment{tid, start, draw_fragment_length(rng, len), false};
    have_prev = true;
    return prev;
}

// Fixes the number of pairs per chromosome, then makes each chromosome's fragments in order of
// start, so that the queue holds only records near the current start and those without a
// chromosome.
void simulate_sorted(const Options &o, const SimGenome &g, SimRng &rng, Outputs &out) {
    const uint64_t total = g.total_length();
    std::vector<uint64_t> counts(g.chroms.size());
    uint64_t assigned = 0;
    for (size_t t = 0; t < g.chroms.size(); ++t) {
        // Rounds each share down. With 100 pairs and the default lengths the shares are 41, 33 and
        // 25, and the loop below gives the one pair left over to the first chromosome.
        counts[t] = o.n_pairs * g.chroms[t].bases.size() / total;
        assigned += counts[t];
    }
    for (size_t t = 0; assigned < o.n_pairs; t = (t + 1) % counts.size(), ++assigned) ++counts[t];

    CoordinateQueue queue;
    std::vector<int32_t> starts;
    uint64_t index = 0;
    SimFragment prev{};
    bool have_prev = false;
    for (size_t t = 0; t < g.chroms.size(); ++t) {
        const int32_t tid = static_cast<int32_t>(t);
        const int32_t last_start = static_cast<int32_t>(g.chroms[t].bases.size()) - kMaxFragment;
        starts.resize(counts[t]);
        for (int32_t &s : starts) s = rng.range(0, last_start);
        std::sort(starts.begin(), starts.end());
        for (int32_t s : starts) {
            const SimFragment frag = next_fragment(g, tid, s, prev, have_prev, rng);
            // Uses the fragment's own start, not s: after a fragment at 100, a duplicate drawn for
            // s = 140 starts at 100 again, and releasing up to 140 could write a record at 120
            // ahead of it. The order also relies on simulate_pair placing no mapped read before
            // the fragment's start.
            queue.release_before(tid, frag.start, out);
            // Both slots are taken before at() is called, since the second acquire may move the
            // first record.
            const uint32_t i1 = queue.acquire(), i2 = queue.acquire();
            simulate_pair(g, frag, index++, rng, queue.at(i1), queue.at(i2));
            queue.push(i1);
            queue.push(i2);
        }
    }
    queue.drain(out);
}

// Picks a chromosome for each pair in turn, so it uses the random numbers in another order than
// simulate_sorted: the same seed gives other pairs, not the same ones reordered.
void simulate_unsorted(const Options &o, const SimGenome &g, SimRng &rng, Outputs &out) {
    const uint64_t total = g.total_length();
    SimRead r1, r2;
    SimFragment prev{};
    bool have_prev = false;
    for (uint64_t i = 0; i < o.n_pairs; ++i) {
        // A point in the joined chromosomes, so that longer ones are picked more often. With the
        // default lengths, 6000000 passes the first 5000000 and lands in tid 1; the start is then
        // drawn separately.
        uint64_t at = (rng.next() >> 11) % total;
        int32_t tid = 0;
        while (at >= g.chroms[static_cast<size_t>(tid)].bases.size()) at -= g.chroms[static_cast<size_t>(tid++)].bases.size();
        const int32_t last_start = static_cast<int32_t>(g.chroms[static_cast<size_t>(tid)].bases.size()) - kMaxFragment;
        const SimFragment frag = next_fragment(g, tid, rng.range(0, last_start), prev, have_prev, rng);
        simulate_pair(g, frag, i, rng, r1, r2);
        out.write(r1);
        out.write(r2);
    }
}

}  // namespace

int main(int argc, char *argv[]) {
    Options o;
    int c;
    while ((c = getopt(argc, argv, "n:L:s:uf:o:b:l:@:")) >= 0) {
        bool ok = true;
        switch (c) {
        case 'n': ok = parse_uint(optarg, o.n_pairs); break;
        case 'L': ok = parse_lengths(optarg, o.lengths); break;
        case 's': ok = parse_uint(optarg, o.seed); break;
        case 'u': o.sorted = false; break;
        case 'f': o.fasta = optarg; break;
        case 'o': o.sam = optarg; break;
        case 'b': o.bam = optarg; break;
        case 'l': o.level = std::atoi(optarg); break;
        case '@': o.threads = std::atoi(optarg); break;
        default: ok = false; break;
        }
        if (!ok) {
            usage();
            return 1;
        }
    }
    if (optind != argc || (o.fasta.empty() && o.sam.empty() && o.bam.empty())) {
        usage();
        return 1;
    }
    // One generator serves the genome first and then the reads, so a change in how the genome is
    // drawn changes the reads too.
    SimRng rng(o.seed);
    const SimGenome g = make_genome(o.lengths, rng);
    if (!o.fasta.empty() && !write_fasta(g, o.fasta)) {
        std::fprintf(stderr, "[alnsim] failed to write '%s'\n", o.fasta.c_str());
        return 1;
    }
    Outputs out(g);
    if (!out.open(o)) return 1;
    if (o.sorted) simulate_sorted(o, g, rng, out);
    else simulate_unsorted(o, g, rng, out);
    // Write errors surface only here, so the exit status depends on close.
    return out.close(o) ? 0 : 1;
}
