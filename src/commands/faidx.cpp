// faidx: index a FASTA file, or print regions of it.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "commands/commands.h"
#include "index/faidx.h"

namespace {

constexpr int kLineWidth = 60;

// The fetched sequence is a malloc'ed buffer and has to go back through free.
struct FreeDeleter {
    void operator()(char *p) const { std::free(p); }
};

// A length of 130 gives lines of 60, 60 and 10; a length of 0 prints nothing.
void print_wrapped(const char *seq, int len) {
    for (int i = 0; i < len; i += kLineWidth) {
        const int n = len - i < kLineWidth ? len - i : kLineWidth;
        std::fwrite(seq + i, 1, static_cast<size_t>(n), stdout);
        std::fputc('\n', stdout);
    }
}

}  // namespace

int faidx_main(int argc, char *argv[]) {
    if (argc == 1) {
        std::fprintf(stderr, "Usage: faidx <in.fasta> [<reg> [...]]\n");
        return 1;
    }
    // A file name alone means building the index.
    if (argc == 2) return fai_build(argv[1]) == 0 ? 0 : 1;
    faidx_ptr fai(fai_load(argv[1]));
    if (fai == nullptr) return 1;
    int status = 0;
    for (int i = 2; i < argc; ++i) {
        // Printed before the fetch, so a region that fails still leaves its header line in the
        // output.
        std::printf(">%s\n", argv[i]);
        int len = 0;
        std::unique_ptr<char, FreeDeleter> seq(fai_fetch(fai.get(), argv[i], &len));
        if (seq == nullptr) {
            std::fprintf(stderr, "[faidx] fail to fetch region %s\n", argv[i]);
            // The remaining regions are still printed; the failure shows only in the exit status.
            status = 1;
            continue;
        }
        print_wrapped(seq.get(), len);
    }
    // Catches the unchecked writes above, since the stream keeps its error flag.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::perror("[faidx] write");
        return 1;
    }
    return status;
}
