// bam2fq: every record of a BAM file as one FASTQ entry, reads on the
// reverse strand turned back to the orientation they were sequenced in.
#include <unistd.h>

#include <getopt.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commands/commands.h"
#include "commands/thread_option.h"
#include "bam/bam.h"
#include "bam/record_text_writer.h"
#include "base/kstring.h"

namespace {

// Complement of a 4-bit base code: the A and T bits trade places, and so do
// the C and G bits; ambiguity codes follow, "=" and N stay as they are.
constexpr unsigned char complement4(int c) {
    return static_cast<unsigned char>((c & 1) << 3 | (c & 2) << 1 | (c & 4) >> 1 | (c & 8) >> 3);
}

int usage() {
    std::fprintf(stderr, "Usage: alnkit bam2fq <in.bam>\n");
    std::fprintf(stderr, "Option: -@ INT   worker threads in all, inflating and formatting (1: none) [1]\n");
    return 1;
}

// Appends four lines: name with the mate suffix, bases, "+", qualities.
// Absent qualities are stored as 0xff and come out as (0xff + 33) mod 256.
void format_fastq(const bam1_t *b, bool no_suffix, kstring_t *s) {
    const bam1_core_t &c = b->core;
    const bool rev = c.flag & BAM_FREVERSE;
    const int n = c.l_qseq;
    kputc('@', s);
    kputs(bam1_qname(b), s);
    if (!no_suffix) {
        const int mate = c.flag & (BAM_FREAD1 | BAM_FREAD2);
        if (mate == BAM_FREAD1) kputs("/1", s);
        else if (mate == BAM_FREAD2) kputs("/2", s);
    }
    kputc('\n', s);
    // The bases, "\n+\n", the qualities and "\n", written in place.
    if (ks_resize(s, s->l + 2 * static_cast<size_t>(n) + 5) != 0) return;
    char *p = s->s + s->l;
    const uint8_t *seq = bam1_seq(b);
    for (int i = 0; i < n; ++i) {
        const int code = rev ? complement4(bam1_seqi(seq, n - 1 - i)) : bam1_seqi(seq, i);
        *p++ = bam_nt16_rev_table[code];
    }
    *p++ = '\n';
    *p++ = '+';
    *p++ = '\n';
    const uint8_t *qual = bam1_qual(b);
    for (int i = 0; i < n; ++i) *p++ = static_cast<char>(qual[rev ? n - 1 - i : i] + 33);
    *p++ = '\n';
    *p = '\0';
    s->l = static_cast<size_t>(p - s->s);
}

bool write_stdout(const char *p, size_t n) { return std::fwrite(p, 1, n, stdout) == n; }

// Every record to standard output; the result of the last bam_read1.
int write_all(BGZF *fp, bool no_suffix) {
    bam1Ptr b(bam_init1());
    KString line;
    int r;
    while ((r = bam_read1(fp, b.get())) >= 0) {
        line.get()->l = 0;
        format_fastq(b.get(), no_suffix, line.get());
        if (!write_stdout(line.get()->s, line.get()->l)) break;
    }
    return r;
}

// The same with the entries made by worker threads.
int write_all_threaded(BGZF *fp, record_text_writer &text) {
    const int r = text.push_bam(fp, [](const bam1_core_t &) { return true; }, nullptr);
    text.drain();
    return r;
}

}  // namespace

int main_bam2fq(int argc, char *argv[]) {
    // A reader that has gone away (a closed pipe) makes the next write fail,
    // which is reported, instead of killing the process silently.
    std::signal(SIGPIPE, SIG_IGN);
    bool no_suffix = false;
    int n_threads = 1;
    int c;
    while ((c = getopt(argc, argv, "n@:")) >= 0) {
        if (c == 'n') no_suffix = true;
        else if (c == '@') n_threads = static_cast<int>(std::strtol(optarg, nullptr, 0));
    }
    if (argc == 1 || optind == argc) return usage();

    const char *fn = argv[optind];
    BGZFPtr fp(bgzf_open_cli(fn, "r"));
    if (!fp) return 1;
    // -@ N: N workers in all, inflating and formatting.
    const int inflating = first_stage_threads(n_threads, 1, 1);
    start_read_ahead(fp.get(), inflating);
    bamHeaderPtr header(bam_header_read(fp.get()));
    if (!header) return 1;  // the header reader has said why

    record_text_writer text;
    const bool threaded = inflating > 0 && text.start(n_threads - inflating,
                                                      [no_suffix](bam1_t *b, kstring_t *s) {
                                                          format_fastq(b, no_suffix, s);
                                                          return 0;
                                                      },
                                                      write_stdout);
    const int r = threaded ? write_all_threaded(fp.get(), text) : write_all(fp.get(), no_suffix);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "[main_bam2fq] fail to write the FASTQ output: %s\n", std::strerror(errno));
        return 1;
    }
    if (r < -1) {
        std::fprintf(stderr, "[main_bam2fq] truncated file.\n");
        return 1;
    }
    return 0;
}
