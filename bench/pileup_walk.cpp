// pileup_walk: walks every column of a coordinate-sorted BAM file through
// the multi-input pileup with one input, counting depth the way the depth
// command does (entries that are neither deletions nor reference skips and
// whose base quality passes the threshold, 0 here). Prints
// "records columns depth_sum allocations steady_allocations": the calls to
// malloc, calloc, realloc and operator new made by alnkit code over the
// whole run, and those made after the first 2^20 columns, by when the
// buffers have grown to what a typical column needs (a deeper pile or a
// longer record later still grows them, rarely).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "bam/bam.h"
#include "io/bgzf.h"
#include "pileup/bam_pileup.h"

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

}  // namespace

int main(int argc, char *argv[]) {
    if (argc != 2) {
        std::fprintf(stderr, "Usage: pileup_walk <in.bam>\n");
        return 1;
    }
    BGZFPtr fp(bgzf_open(argv[1], "r"));
    if (!fp) {
        std::fprintf(stderr, "pileup_walk: cannot open %s\n", argv[1]);
        return 1;
    }
    bamHeaderPtr h(bam_header_read(fp.get()));
    if (!h) return 1;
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
        depth += depth_of(n_plp[0], plp[0], 0);
        if (columns == kWarmColumns) steady_from = g_allocs;
    }
    if (ret < 0) {
        std::fprintf(stderr, "pileup_walk: %s: the pileup failed (read result %d)\n", argv[1], in.ret);
        return 1;
    }
    const uint64_t steady = steady_from == UINT64_MAX ? 0 : g_allocs - steady_from;
    std::printf("%llu %llu %llu %llu %llu\n", static_cast<unsigned long long>(in.records),
                static_cast<unsigned long long>(columns), static_cast<unsigned long long>(depth),
                static_cast<unsigned long long>(g_allocs), static_cast<unsigned long long>(steady));
    return 0;
}
