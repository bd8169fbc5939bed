// flagstat: one pass over a BAM file, counting records by flag bits.
#include "commands/flagstat.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "commands/commands.h"
#include "commands/thread_option.h"

namespace {

// The report is allocated with calloc and handed to callers who release it with free(), so the
// smart pointer has to use free() as well; the default delete would not match the allocation.
struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
using FlagstatPtr = std::unique_ptr<bam_flagstat_t, FreeDeleter>;

// Adds one record to column w of the counters, 1 when the QC-fail bit is set and 0 otherwise. For
// example, flag 99 (paired, proper pair, mate reversed, read1) with both ends on one reference
// raises n_reads, n_pair_all, n_pair_good, n_read1, n_pair_map and n_mapped in column 0.
void count_record(bam_flagstat_t &s, const bam1_core_t &c) {
    const int w = (c.flag & BAM_FQCFAIL) ? 1 : 0;
    ++s.n_reads[w];
    if (c.flag & BAM_FPAIRED) {
        ++s.n_pair_all[w];
        if (c.flag & BAM_FPROPER_PAIR) ++s.n_pair_good[w];
        if (c.flag & BAM_FREAD1) ++s.n_read1[w];
        if (c.flag & BAM_FREAD2) ++s.n_read2[w];
        // Two bits give four cases. Only the mapped end of a half-mapped pair counts as a
        // singleton, so such a pair adds one, not two; an unmapped record falls to default
        // whatever its mate did.
        switch (c.flag & (BAM_FUNMAP | BAM_FMUNMAP)) {
        case BAM_FMUNMAP:
            ++s.n_sgltn[w];
            break;
        case 0:
            ++s.n_pair_map[w];
            if (c.mtid != c.tid) {
                ++s.n_diffchr[w];
                // The quality tested is this record's own, not the mate's: ends with qualities 30
                // and 0 on different references add 2 to n_diffchr but 1 to n_diffhigh.
                if (c.qual >= 5) ++s.n_diffhigh[w];
            }
            break;
        default:
            break;
        }
    }
    // Kept outside the paired block so that single-end reads count as mapped too.
    if (!(c.flag & BAM_FUNMAP)) ++s.n_mapped[w];
    if (c.flag & BAM_FDUP) ++s.n_dup[w];
}

// The ratio is taken in single precision on purpose: the report's last
// digits depend on it. A zero base gives nan, which is printed as is.
double percent(long long part, long long whole) {
    // Converting before the division keeps the fraction: 1 of 4 gives 25, where integer division
    // would give 0.
    return static_cast<float>(part) / static_cast<float>(whole) * 100.0;
}

void print_report(const bam_flagstat_t &s) {
    std::printf("%lld + %lld in total (QC-passed reads + QC-failed reads)\n", s.n_reads[0], s.n_reads[1]);
    std::printf("%lld + %lld duplicates\n", s.n_dup[0], s.n_dup[1]);
    std::printf("%lld + %lld mapped (%.2f%%:%.2f%%)\n", s.n_mapped[0], s.n_mapped[1],
                percent(s.n_mapped[0], s.n_reads[0]), percent(s.n_mapped[1], s.n_reads[1]));
    std::printf("%lld + %lld paired in sequencing\n", s.n_pair_all[0], s.n_pair_all[1]);
    std::printf("%lld + %lld read1\n", s.n_read1[0], s.n_read1[1]);
    std::printf("%lld + %lld read2\n", s.n_read2[0], s.n_read2[1]);
    // Proper pairs and singletons are percentages of the paired reads, while the mapped line above
    // uses all reads.
    std::printf("%lld + %lld properly paired (%.2f%%:%.2f%%)\n", s.n_pair_good[0], s.n_pair_good[1],
                percent(s.n_pair_good[0], s.n_pair_all[0]), percent(s.n_pair_good[1], s.n_pair_all[1]));
    std::printf("%lld + %lld with itself and mate mapped\n", s.n_pair_map[0], s.n_pair_map[1]);
    std::printf("%lld + %lld singletons (%.2f%%:%.2f%%)\n", s.n_sgltn[0], s.n_sgltn[1],
                percent(s.n_sgltn[0], s.n_pair_all[0]), percent(s.n_sgltn[1], s.n_pair_all[1]));
    std::printf("%lld + %lld with mate mapped to a different chr\n", s.n_diffchr[0], s.n_diffchr[1]);
    std::printf("%lld + %lld with mate mapped to a different chr (mapQ>=5)\n", s.n_diffhigh[0],
                s.n_diffhigh[1]);
}

int usage() {
    std::fprintf(stderr, "Usage: alnkit flagstat <in.bam>\n");
    std::fprintf(stderr, "Option: -@ INT   threads inflating the input beside the reading one (1: none) [1]\n");
    return 1;
}

}  // namespace

// The counters start from the zeros calloc leaves. A read result of -1 is the normal end; a lower
// one prints a warning, and the counts gathered so far are still returned.
bam_flagstat_t *bam_flagstat_core(bamFile fp) {
    FlagstatPtr s(static_cast<bam_flagstat_t *>(std::calloc(1, sizeof(bam_flagstat_t))));
    bam1Ptr b(bam_init1());
    if (!s || !b) return nullptr;
    int ret;
    while ((ret = bam_read1(fp, b.get())) >= 0) count_record(*s, b->core);
    if (ret != -1) std::fprintf(stderr, "[bam_flagstat_core] Truncated file? Continue anyway.\n");
    return s.release();
}

int bam_flagstat(int argc, char *argv[]) {
    int n_threads = 1;
    const int first = parse_thread_option(argc, argv, &n_threads);
    if (first < 0 || first == argc) return usage();
    const char *name = argv[first];
    BGZFPtr fp(bgzf_open_cli(name, "r"));
    if (!fp) {
        std::fprintf(stderr, "[bam_flagstat] fail to open '%s'\n", name);
        return 1;
    }
    // Without workers the stream simply reads on by itself.
    bgzf_set_threads(fp.get(), n_threads);
    // Reading the header also moves the stream to the first record, where bam_flagstat_core has to
    // start.
    bamHeaderPtr header(bam_header_read(fp.get()));
    if (!header) return 1;  // the header reader has said why
    FlagstatPtr s(bam_flagstat_core(fp.get()));
    if (!s) {
        std::fprintf(stderr, "[bam_flagstat] out of memory\n");
        return 1;
    }
    print_report(*s);
    // Standard output is buffered, so a full disk may show up only at this flush; ferror also
    // catches a write that failed earlier.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "[bam_flagstat] failed to write the report: %s\n", std::strerror(errno));
        return 1;
    }
    return 0;
}
