// reheader: a BAM file under the header of a SAM file. Only the header is
// encoded again; the record blocks are copied as they are.
#include "commands/reheader.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <span>

#include "commands/commands.h"
#include "bam/sam_reader.h"
#include "io/bgzf.h"
#include "io/bgzf_abandon.h"
#include "io/bgzf_raw_copy.h"
#include "io/file_identity.h"

namespace {

int usage() {
    std::fprintf(stderr, "Usage: alnkit reheader <in.header.sam> <in.bam>\n");
    return 1;
}

// Standard output appended to an input would feed the copy its own output.
bool stdout_is_input(const char *name) {
    if (!same_file(file_identity_of_fd(STDOUT_FILENO), file_identity_of_name(name, STDIN_FILENO))) return false;
    std::fprintf(stderr, "[main_reheader] refusing to write to input file %s.\n", name);
    return true;
}

int write_failed(BGZF *out) {
    bgzf_abandon(out);
    std::fprintf(stderr, "[bam_reheader] fail to write the output.\n");
    return -1;
}

}  // namespace

int bam_reheader(BGZF *in, const bam_header_t *header, int fd) {
    if (in->is_write) return -1;
    bamHeaderPtr old(bam_header_read(in));
    if (!old) {
        std::fprintf(stderr, "[bam_reheader] fail to read the header of the input.\n");
        return -1;
    }
    BGZF *out = bgzf_dopen(fd, "w");
    if (out == nullptr) {
        std::fprintf(stderr, "[bam_reheader] fail to open the output.\n");
        return -1;
    }
    if (bam_header_write(out, header) != 0 || bgzf_copy_loaded_rest(in, out) != 0) return write_failed(out);
    const int64_t r = bgzf_copy_raw(in, out, std::span<uint8_t>());
    if (r == BGZF_COPY_WRITE_ERROR) return write_failed(out);
    if (r == BGZF_COPY_READ_ERROR) {
        bgzf_abandon(out);
        std::fprintf(stderr, "[bam_reheader] fail to read the input.\n");
        return -1;
    }
    // The input's own end-of-file marker has been copied; closing adds one more.
    if (bgzf_close(out) != 0) {
        std::fprintf(stderr, "[bam_reheader] fail to write the output.\n");
        return -1;
    }
    return 0;
}

int main_reheader(int argc, char *argv[]) {
    if (argc != 3) return usage();
    if (stdout_is_input(argv[1]) || stdout_is_input(argv[2])) return 1;
    bamHeaderPtr h;
    {
        tamFilePtr fph(sam_open(argv[1]));
        if (!fph) {
            std::fprintf(stderr, "[%s] fail to read the header from %s.\n", "main_reheader", argv[1]);
            return 1;
        }
        h.reset(sam_header_read(fph.get()));
    }
    BGZFPtr in(bgzf_open_cli(argv[2], "r"));
    if (!in) {
        std::fprintf(stderr, "[%s] fail to open file %s.\n", "main_reheader", argv[2]);
        return 1;
    }
    return bam_reheader(in.get(), h.get(), STDOUT_FILENO) == 0 ? 0 : 1;
}
