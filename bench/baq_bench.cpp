// baq_bench: a BAQ pass over every record of a coordinate-sorted BAM file
// against its FASTA reference, as a pileup's read filter does it: each
// reference is fetched whole once, then bam_prob_realn_core runs on every
// mapped record (and, with -C, bam_cap_mapQ). Prints "records seconds" for
// the pass (reading and BAQ, reference fetches excluded) and, on stderr,
// (with -b, through bam_prob_realn_batch on that many records at a time)
// how many records each result code had and a checksum of the records after
// BAQ, so that a faster build can be shown to give the same bytes.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <memory>
#include <vector>

#include "bam/bam.h"
#include "index/faidx.h"
#include "pileup/bam_cap_mapq.h"
#include "pileup/bam_prob_realn.h"

namespace {

void usage() {
    std::fprintf(stderr,
                 "Usage: baq_bench [options] <ref.fa> <in.bam>\n"
                 "  -m INT    BAQ mode: 1 apply, 2 extended, 4 redo, summed [3]\n"
                 "  -C INT    also cap mapping qualities at INT [off]\n"
                 "  -b INT    realign INT records at a time [1]\n");
}

struct FreeDeleter {
    void operator()(char *p) const { std::free(p); }
};

}  // namespace

int main(int argc, char *argv[]) {
    int mode = 3, cap = -1, batch = 1, c;
    while ((c = getopt(argc, argv, "m:C:b:")) >= 0) {
        switch (c) {
            case 'b': batch = std::max(1, std::atoi(optarg)); break;
            case 'm': mode = std::atoi(optarg); break;
            case 'C': cap = std::atoi(optarg); break;
            default: usage(); return 1;
        }
    }
    if (optind + 2 != argc) {
        usage();
        return 1;
    }
    faidx_ptr fai(fai_load(argv[optind]));
    BGZFPtr fp(bgzf_open(argv[optind + 1], "r"));
    if (!fai || !fp) {
        std::fprintf(stderr, "[baq_bench] cannot open the inputs\n");
        return 1;
    }
    bamHeaderPtr h(bam_header_read(fp.get()));
    if (!h) return 1;
    std::vector<bam1Ptr> held;
    for (int i = 0; i < batch; ++i) held.emplace_back(bam_init1());
    std::vector<bam1_t *> pending;
    std::vector<int> results(static_cast<size_t>(batch));
    std::unique_ptr<char, FreeDeleter> ref;
    int ref_tid = -1, ref_len = 0, r;
    long long records = 0, done = 0, nothing = 0, already = 0, capped = 0, dropped = 0;
    uint64_t checksum = 14695981039346656037ull;  // FNV-1a over the data of every record
    std::chrono::duration<double> fetching{0};
    // The pending records, realigned together, then capped and summed in order.
    auto flush = [&] {
        bam_prob_realn_batch(pending.data(), static_cast<int>(pending.size()), ref.get(), ref_len, mode,
                             results.data());
        for (size_t i = 0; i < pending.size(); ++i) {
            bam1_t *x = pending[i];
            switch (results[i]) {
                case 0: ++done; break;
                case -3: ++already; break;
                default: ++nothing; break;
            }
            if (cap > 10) {
                const int q = bam_cap_mapQ(x, ref.get(), ref_len, cap);
                if (q < 0) ++dropped;
                else if (q < static_cast<int>(x->core.qual)) ++capped;
            }
            for (int k = 0; k < x->data_len; ++k) checksum = (checksum ^ x->data[k]) * 1099511628211ull;
        }
        pending.clear();
    };
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        bam1_t *b = held[pending.size()].get();
        if ((r = bam_read1(fp.get(), b)) < 0) break;
        ++records;
        const int tid = b->core.tid;
        if (tid < 0 || tid >= h->n_targets || (b->core.flag & BAM_FUNMAP)) continue;
        if (tid != ref_tid) {
            std::swap(held[pending.size()], held[0]);  // keep the new record out of the flush
            b = held[0].get();
            flush();
            const auto t0 = std::chrono::steady_clock::now();
            ref.reset(fai_fetch(fai.get(), h->target_name[tid], &ref_len));
            fetching += std::chrono::steady_clock::now() - t0;
            ref_tid = tid;
        }
        if (!ref) continue;
        pending.push_back(b);
        if (pending.size() == static_cast<size_t>(batch)) flush();
    }
    flush();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start - fetching;
    if (r < -1) {
        std::fprintf(stderr, "[baq_bench] truncated or corrupt input\n");
        return 1;
    }
    std::fprintf(stderr, "[baq_bench] %lld records: %lld realigned, %lld unchanged, %lld already done", records,
                 done, nothing, already);
    if (cap > 10) std::fprintf(stderr, "; mapping quality capped %lld, unreliable %lld", capped, dropped);
    std::fprintf(stderr, "; checksum %016llx\n", static_cast<unsigned long long>(checksum));
    std::printf("%lld %.6f\n", records, took.count());
    return 0;
}
