// cat: several BAM files under one header. Past each header the compressed
// blocks are copied as they are, less each input's end-of-file marker, so
// the output carries exactly one marker, at its end.
#include "commands/cat.h"

#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "commands/commands.h"
#include "bam/sam_reader.h"
#include "io/bgzf.h"
#include "io/bgzf_abandon.h"
#include "io/bgzf_raw_copy.h"
#include "io/file_identity.h"

namespace {

constexpr size_t kEofLength = sizeof BGZF_EOF_MARKER;

int usage() {
    std::fprintf(stderr, "Usage: alnkit cat [-h header.sam] [-o out.bam] <in1.bam> <in2.bam> [...]\n");
    return 1;
}

// Opening the output truncates it, and appending to an input that is being
// read would never end, so an output that is an input is refused up front.
bool output_is_input(int nfn, char *const *fn, const char *outbam) {
    const auto out = file_identity_of_name(outbam, STDOUT_FILENO);
    for (int i = 0; i < nfn; ++i) {
        if (same_file(out, file_identity_of_name(fn[i], STDIN_FILENO))) {
            std::fprintf(stderr, "[bam_cat] ERROR: output file '%s' is input file '%s'.\n", outbam, fn[i]);
            return true;
        }
    }
    return false;
}

// What a block that ends a stream looks like: a gzip member with no data.
bool looks_like_eof_block(const std::array<uint8_t, kEofLength> &tail) {
    return tail[0] == 31 && tail[1] == 139 && tail[24] == 0 && tail[25] == 0 && tail[26] == 0 && tail[27] == 0;
}

int write_failed(BGZF *out, const char *outbam) {
    bgzf_abandon(out);
    std::fprintf(stderr, "[bam_cat] ERROR: fail to write output file '%s'.\n", outbam);
    return 1;
}

int input_failed(BGZF *out, const char *message, const char *name) {
    bgzf_abandon(out);
    std::fprintf(stderr, "[bam_cat] ERROR: %s: '%s'.\n", message, name);
    return -1;
}

// Appends the records of one input to out, the input's header first when
// `write_header` is set. Returns bam_cat's status; on failure out is closed.
int append_input(BGZF *out, const char *name, bool write_header, const char *outbam) {
    BGZFPtr in(bgzf_open_cli(name, "r"));
    if (!in) {
        bgzf_abandon(out);
        std::fprintf(stderr, "[bam_cat] ERROR: fail to open file '%s'.\n", name);
        return -1;
    }
    bamHeaderPtr old(bam_header_read(in.get()));
    if (!old) {
        bgzf_abandon(out);
        std::fprintf(stderr, "[bam_cat] ERROR: fail to read the header of '%s'.\n", name);
        return 1;
    }
    if (write_header && bam_header_write(out, old.get()) != 0) return write_failed(out, outbam);
    if (bgzf_copy_loaded_rest(in.get(), out) != 0) return write_failed(out, outbam);
    std::array<uint8_t, kEofLength> tail;
    const int64_t held = bgzf_copy_raw(in.get(), out, tail);
    if (held == BGZF_COPY_WRITE_ERROR) return write_failed(out, outbam);
    if (held == BGZF_COPY_READ_ERROR) return input_failed(out, "fail to read file", name);
    if (held < static_cast<int64_t>(kEofLength)) return input_failed(out, "truncated file?", name);
    if (!looks_like_eof_block(tail)) {
        std::fprintf(stderr, "[bam_cat] WARNING: Unexpected block structure in file '%s'.", name);
        std::fprintf(stderr, " Possible output corruption.\n");
        if (bgzf_write_raw(out, tail) != 0) return write_failed(out, outbam);
    }
    return 0;
}

}  // namespace

int bam_cat(int nfn, char *const *fn, const bam_header_t *header, const char *outbam) {
    if (output_is_input(nfn, fn, outbam)) return 1;
    BGZF *out = bgzf_open_cli(outbam, "w");
    if (out == nullptr) {
        std::fprintf(stderr, "[%s] ERROR: fail to open output file '%s'.\n", "bam_cat", outbam);
        return 1;
    }
    if (header != nullptr && bam_header_write(out, header) != 0) return write_failed(out, outbam);
    for (int i = 0; i < nfn; ++i) {
        const int ret = append_input(out, fn[i], i == 0 && header == nullptr, outbam);
        if (ret != 0) return ret;
    }
    if (bgzf_close(out) != 0) {
        std::fprintf(stderr, "[bam_cat] ERROR: fail to write output file '%s'.\n", outbam);
        return 1;
    }
    return 0;
}

int main_cat(int argc, char *argv[]) {
    bamHeaderPtr header;
    const char *header_name = nullptr;
    const char *outfn = "-";
    int c;
    while ((c = getopt(argc, argv, "h:o:")) >= 0) {
        switch (c) {
        case 'h': {
            tamFilePtr fph(sam_open(optarg));
            if (!fph) {
                std::fprintf(stderr, "[%s] ERROR: fail to read the header from '%s'.\n", "main_cat", optarg);
                return 1;
            }
            header.reset(sam_header_read(fph.get()));
            header_name = optarg;
            break;
        }
        case 'o': outfn = optarg; break;
        default: return usage();
        }
    }
    if (argc - optind < 2) return usage();
    if (header_name != nullptr &&
        same_file(file_identity_of_name(outfn, STDOUT_FILENO), file_identity_of_name(header_name, STDIN_FILENO))) {
        std::fprintf(stderr, "[main_cat] ERROR: output file '%s' is header file '%s'.\n", outfn, header_name);
        return 1;
    }
    return bam_cat(argc - optind, argv + optind, header.get(), outfn);
}
