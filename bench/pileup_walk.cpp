// pileup_walk: walks every column of a coordinate-sorted BAM file through
// the multi-input pileup with one input, counting depth the way the depth
// command does (entries that are neither deletions nor reference skips and
// whose base quality passes the threshold, 0 here). With -f ref.fa it
// computes the SNP likelihoods of every column instead (each sample's
// entries through bcf_call_glfgen, then bcf_call_combine), and the depth
// sum is of the observations the likelihoods used; -s N splits the reads
// into N samples by read group and position, looking the read group up for
// every entry of every column as a caller with several samples must.
// Prints "records columns depth_sum allocations steady_allocations": the calls to
// malloc, calloc, realloc and operator new made by alnkit code over the
// whole run, and those made after the first 2^20 columns, by when the
// buffers have grown to what a typical column needs (a deeper pile or a
// longer record later still grows them, rarely).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <unistd.h>
#include <vector>

#include "bam/bam.h"
#include "base/khash.h"
#include "index/faidx.h"
#include "io/bgzf.h"
#include "pileup/bam2bcf.h"
#include "pileup/bam_pileup.h"
#include "pileup/bam_sample.h"

// The executable links with --wrap for the three C allocators, so every
// call from alnkit_lib lands here first.
namespace {
uint64_t g_allocs = 0;
}

extern "C" {
void *__real_malloc(size_t n);
void *__real_calloc(size_t n, size_t size);
void *__real_realloc(void *p, size_t n);
void *__wrap_malloc(size_t n) {
    ++g_allocs;
    return __real_malloc(n);
}
void *__wrap_calloc(size_t n, size_t size) {
    ++g_allocs;
    return __real_calloc(n, size);
}
void *__wrap_realloc(void *p, size_t n) {
    ++g_allocs;
    return __real_realloc(p, n);
}
}

// Every replaceable form but the aligned ones (which alnkit does not use),
// so that each allocation is freed by the family that made it.
namespace {
void *counted_new(size_t n) {
    ++g_allocs;
    return __real_malloc(n ? n : 1);
}
void *throwing_new(size_t n) {
    if (void *p = counted_new(n)) return p;
    throw std::bad_alloc();
}
}  // namespace

void *operator new(size_t n) { return throwing_new(n); }
void *operator new[](size_t n) { return throwing_new(n); }
void *operator new(size_t n, const std::nothrow_t &) noexcept { return counted_new(n); }
void *operator new[](size_t n, const std::nothrow_t &) noexcept { return counted_new(n); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, size_t) noexcept { std::free(p); }
void operator delete[](void *p, size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }

namespace {

struct Input {
    BGZF *fp;
    uint64_t records;
    int ret;  // the last bam_read1 result
};

int read_record(void *data, bam1_t *b) {
    auto *in = static_cast<Input *>(data);
    in->ret = bam_read1(in->fp, b);
    if (in->ret >= 0) ++in->records;
    return in->ret;
}

int depth_of(int n, const bam_pileup1_t *plp, int min_baseq) {
    int d = 0;
    for (int j = 0; j < n; ++j) {
        const bam_pileup1_t &p = plp[j];
        if (p.is_del || p.is_refskip) continue;
        if (bam1_qual(p.b)[p.qpos] >= min_baseq) ++d;
    }
    return d;
}

// SNP likelihoods of each column for n_smpl samples.
class Caller {
public:
    Caller(const faidx_t *fai, const bam_header_t *h, int n_smpl)
        : fai_(fai), h_(h), bca_(bcf_call_init(-1, 13)), per_sample_(static_cast<size_t>(n_smpl)),
          r_(static_cast<size_t>(n_smpl)) {}
    ~Caller() {
        std::free(ref_);
        std::free(call_.PL);
    }
    bool ok() const { return bca_ != nullptr; }

    // The observations used.
    uint64_t column(int tid, int pos, int n, const bam_pileup1_t *plp) {
        if (tid != ref_tid_) fetch(tid);
        const int ref_base = pos < ref_len_ ? bam_nt16_table[static_cast<unsigned char>(ref_[pos])] : 15;
        const int n_smpl = static_cast<int>(per_sample_.size());
        for (auto &v : per_sample_) v.clear();
        for (int j = 0; j < n; ++j) per_sample_[static_cast<size_t>(sample_of(plp[j].b, n_smpl))].push_back(plp[j]);
        uint64_t used = 0;
        for (int s = 0; s < n_smpl; ++s) {
            const auto &v = per_sample_[static_cast<size_t>(s)];
            const int d = bcf_call_glfgen(static_cast<int>(v.size()), v.data(), ref_base, bca_.get(),
                                          &r_[static_cast<size_t>(s)]);
            if (d > 0) used += static_cast<uint64_t>(d);
        }
        bcf_call_combine(n_smpl, r_.data(), bca_.get(), ref_base, &call_);
        return used;
    }

private:
    void fetch(int tid) {
        std::free(ref_);
        ref_ = fai_fetch(fai_, h_->target_name[tid], &ref_len_);
        ref_tid_ = tid;
    }
    // The read group, then the read's position: the simulated file uses
    // one read group, so the position spreads its reads over the samples.
    static int sample_of(const bam1_t *b, int n_smpl) {
        if (n_smpl == 1) return 0;
        const char *rg = bam_smpl_read_group(b);
        const uint32_t h = (rg ? kh_str_hash_func(rg) : 0) + static_cast<uint32_t>(b->core.pos) * 2654435761u;
        return static_cast<int>((h >> 16) % static_cast<uint32_t>(n_smpl));
    }

    const faidx_t *fai_;
    const bam_header_t *h_;
    bcfCallauxPtr bca_;
    std::vector<std::vector<bam_pileup1_t>> per_sample_;
    std::vector<bcf_callret1_t> r_;
    bcf_call_t call_{};
    char *ref_ = nullptr;
    int ref_len_ = 0, ref_tid_ = -1;
};

}  // namespace

int main(int argc, char *argv[]) {
    const char *fasta = nullptr;
    int n_smpl = 1, c;
    while ((c = getopt(argc, argv, "f:s:")) >= 0) {
        if (c == 'f') fasta = optarg;
        else if (c == 's') n_smpl = std::atoi(optarg);
        else return 1;
    }
    if (optind + 1 != argc || n_smpl < 1) {
        std::fprintf(stderr, "Usage: pileup_walk [-f ref.fa [-s samples]] <in.bam>\n");
        return 1;
    }
    const char *path = argv[optind];
    BGZFPtr fp(bgzf_open(path, "r"));
    if (!fp) {
        std::fprintf(stderr, "pileup_walk: cannot open %s\n", path);
        return 1;
    }
    bamHeaderPtr h(bam_header_read(fp.get()));
    if (!h) return 1;
    faidx_ptr fai;
    std::unique_ptr<Caller> caller;
    if (fasta) {
        fai.reset(fai_load(fasta));
        if (!fai) return 1;
        caller = std::make_unique<Caller>(fai.get(), h.get(), n_smpl);
        if (!caller->ok()) return 1;
    }
    Input in{fp.get(), 0, 0};
    void *data[] = {&in};
    bamMplpPtr iter(bam_mplp_init(1, read_record, data));
    if (!iter) return 1;

    constexpr uint64_t kWarmColumns = 1 << 20;
    uint64_t columns = 0, depth = 0, steady_from = UINT64_MAX;
    int tid, pos, n_plp[1], ret;
    const bam_pileup1_t *plp[1];
    while ((ret = bam_mplp_auto(iter.get(), &tid, &pos, n_plp, plp)) > 0) {
        ++columns;
        depth += caller ? caller->column(tid, pos, n_plp[0], plp[0]) : depth_of(n_plp[0], plp[0], 0);
        if (columns == kWarmColumns) steady_from = g_allocs;
    }
    if (ret < 0) {
        std::fprintf(stderr, "pileup_walk: %s: the pileup failed (read result %d)\n", path, in.ret);
        return 1;
    }
    const uint64_t steady = steady_from == UINT64_MAX ? 0 : g_allocs - steady_from;
    std::printf("%llu %llu %llu %llu %llu\n", static_cast<unsigned long long>(in.records),
                static_cast<unsigned long long>(columns), static_cast<unsigned long long>(depth),
                static_cast<unsigned long long>(g_allocs), static_cast<unsigned long long>(steady));
    return 0;
}
