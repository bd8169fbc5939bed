// .bai bytes loaded as the index of a fixed BAM file and queried through
// region iterators, as view and idxstats use an index.
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "bai_fixture.h"
#include "index/bam_index.h"
#include "index/bam_iter.h"
#include "fuzz_input.h"
#include "fuzz_target.h"

namespace {

// The loader finds an index by the BAM file's name, so both live in a
// directory of this process.
const std::string &fixture_dir() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/alnkit-fuzz-bai-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) std::abort();
        const std::string d = tmpl;
        if (!write_bai_fixture(d + "/in.sam", d + "/in.bam")) std::abort();
        return d;
    }();
    return dir;
}

}  // namespace

ALNKIT_FUZZ_TARGET(bai) {
    const std::string bam = fixture_dir() + "/in.bam";
    {
        FILE *f = std::fopen((bam + ".bai").c_str(), "wb");
        FUZZ_CHECK(f && std::fwrite(data, 1, size, f) == size && std::fclose(f) == 0);
    }
    bamIndexPtr idx(bam_index_load(bam.c_str()));
    if (!idx) return;
    BGZFPtr fp(bgzf_open(bam.c_str(), "r"));
    FUZZ_CHECK(fp);
    bamHeaderPtr h(bam_header_read(fp.get()));
    FUZZ_CHECK(h);
    bam1Ptr b(bam_init1());
    for (int tid = -1; tid <= idx->n; ++tid) {
        bam_index_pseudo_bin(idx.get(), tid);
        for (auto [beg, end] : {std::pair{0, 1 << 29}, std::pair{19000, 22100}, std::pair{99999, 100000}}) {
            bamIterPtr it(bam_iter_query(idx.get(), tid, beg, end));
            if (!it) continue;
            int r, n = 0;
            while ((r = bam_iter_read(fp.get(), it.get(), b.get())) >= 0) {
                // Only records of the region come back, whatever the index says.
                if (!it->from_first) FUZZ_CHECK(b->core.tid == tid);
                FUZZ_CHECK(++n <= 6);
            }
        }
    }
}
