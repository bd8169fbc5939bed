// The idxstats command: per-reference record counts read from the index.
#include <cstdio>

#include "commands/commands.h"
#include "commands/thread_option.h"
#include "index/bam_index.h"

namespace {

// The header only names and sizes the references; the counts come from
// the index, which must describe the same references.
bamHeaderPtr read_header(const char *fn, int n_threads) {
    BGZFPtr fp(bgzf_open(fn, "r"));
    if (!fp) {
        std::fprintf(stderr, "[%s] fail to open BAM.\n", "bam_idxstats");
        return nullptr;
    }
    bgzf_set_threads(fp.get(), n_threads);
    bamHeaderPtr h(bam_header_read(fp.get()));
    // The null header is still returned below, and the caller exits on it without a message of its
    // own.
    if (!h) std::fprintf(stderr, "[%s] fail to read the BAM header.\n", "bam_idxstats");
    return h;
}

// The counts are the pseudo-bin's second entry; a pseudo-bin without one
// is damage that would otherwise be read past its end.
bool index_fits_header(const bam_header_t *h, const bam_index_t *idx) {
    // Counts are looked up by reference number, so the two lists must be equally long for a name
    // and its counts to belong together.
    if (idx->n != h->n_targets) {
        std::fprintf(stderr,
                     "[bam_idxstats] the index has %d references but the BAM header %d: corrupt or foreign index.\n",
                     idx->n, h->n_targets);
        return false;
    }
    // All references are checked before the first line is printed, so a damaged index gives an
    // error instead of half a table. A missing pseudo-bin is accepted here and printed as zeros.
    for (int i = 0; i < h->n_targets; ++i) {
        const bam_binlist_t *pseudo = bam_index_pseudo_bin(idx, i);
        if (pseudo && pseudo->n < 2) {
            std::fprintf(stderr, "[bam_idxstats] corrupt index: no counts for reference %s.\n", h->target_name[i]);
            return false;
        }
    }
    return true;
}

// One line holds name, length, mapped count and unmapped count. The access to list[1] relies on
// index_fits_header having accepted the index.
void print_reference(const bam_header_t *h, const bam_index_t *idx, int i) {
    std::printf("%s\t%d", h->target_name[i], static_cast<int>(h->target_len[i]));
    const bam_binlist_t *pseudo = bam_index_pseudo_bin(idx, i);
    if (pseudo)
        std::printf("\t%llu\t%llu", static_cast<unsigned long long>(pseudo->list[1].u),
                    static_cast<unsigned long long>(pseudo->list[1].v));
    else
        std::printf("\t0\t0");
    std::putchar('\n');
}

}  // namespace

// The header is loaded first, then the index, then the two are compared; printing starts only when
// all three steps succeed.
int bam_idxstats(int argc, char *argv[]) {
    int n_threads = 1;
    const int first = parse_thread_option(argc, argv, &n_threads);
    if (first < 0 || first == argc) {
        std::fprintf(stderr, "Usage: alnkit idxstats <in.bam>\n");
        std::fprintf(stderr, "Option: -@ INT   threads inflating the input beside the reading one (1: none) [1]\n");
        return 1;
    }
    const char *fn = argv[first];
    bamHeaderPtr h = read_header(fn, n_threads);
    if (!h) return 1;
    bamIndexPtr idx(bam_index_load(fn));
    if (!idx) {
        std::fprintf(stderr, "[%s] fail to load the index.\n", "bam_idxstats");
        return 1;
    }
    if (!index_fits_header(h.get(), idx.get())) return 1;
    for (int i = 0; i < h->n_targets; ++i) print_reference(h.get(), idx.get(), i);
    // Reads without a coordinate belong to no reference, so they get a closing line named * whose
    // length and mapped count are fixed at 0.
    std::printf("*\t0\t0\t%llu\n", static_cast<unsigned long long>(idx->n_no_coor));
    // Buffered output can fail as late as this flush, and the exit status has to show it.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::perror("[bam_idxstats] fail to write the output");
        return 1;
    }
    return 0;
}
