// Records decoded by the BAM codec and, once they pass the checks every
// command's reader makes, counted the way `stats` counts them: MD tags
// walked against arbitrary CIGARs, bases compared with a reference, cycles
// of clipped and reversed reads, coverage steps; the figures then merged.
#include <string>

#include "bam/bam.h"
#include "commands/stats/depth_sweep.h"
#include "commands/stats/stats_accum.h"
#include "fuzz_input.h"
#include "fuzz_target.h"

namespace {

constexpr char kHeaderText[] = "@SQ\tSN:chr1\tLN:100\n@SQ\tSN:chr2\tLN:50\n";

std::string bam_prefix() {
    constexpr fuzz_ref refs[] = {{"chr1", 100}, {"chr2", 50}};
    return fuzz_bam_header({kHeaderText, sizeof kHeaderText - 1}, refs);
}

}  // namespace

ALNKIT_FUZZ_TARGET(stats_record) {
    MemFile file("");
    fuzz_write_bgzf(file, bam_prefix() + std::string(fuzz_bytes(data, size)));
    BGZFPtr fp(bgzf_open(file.path(), "r"));
    FUZZ_CHECK(fp);
    bamHeaderPtr h(bam_header_read(fp.get()));
    FUZZ_CHECK(h && h->n_targets == 2);
    const std::string ref(100, 'A');
    stats_accum by_md, by_ref;
    depth_sweep sweep(2);
    sweep.begin(0, 0, 100);
    bam1Ptr b(bam_init1());
    while (bam_read1(fp.get(), b.get()) >= 0) {
        if (!bam_validate1(h.get(), b.get())) continue;
        stats_add(by_md, b.get(), {});
        stats_add(by_ref, b.get(), {ref.data(), b->core.tid == 0 ? 100 : 50});
        if (b->core.tid == 0 && stats_read_covers(b->core)) sweep.add(b.get());
    }
    sweep.end();
    int64_t positions = 0;
    for (const int64_t n : sweep.totals().hist) positions += n;
    FUZZ_CHECK(positions == 100);
    stats_merge(by_md, by_ref);
    FUZZ_CHECK(by_md.records == 2 * by_ref.records);
}
