// SAM text read by the threaded reader, in chunks small enough that every
// line lies near a chunk edge, must give what the one-record reader gives:
// the same results, records and errors, and so the same line numbers.
#include <string>
#include <vector>

#include "bam/sam_reader.h"
#include "bam/sam_reader_mt.h"
#include "fuzz_input.h"
#include "fuzz_target.h"

namespace {

struct Reading {
    std::vector<int> results;
    std::vector<std::string> records;
    std::string error;
};

std::string record_bytes(const bam1_t *b) {
    std::string s(reinterpret_cast<const char *>(&b->core), sizeof b->core);
    s.append(reinterpret_cast<const char *>(b->data), static_cast<size_t>(b->data_len));
    return s + std::to_string(b->l_aux);
}

Reading read_all(const MemFile &file, int threads, size_t chunk) {
    Reading out;
    // Declared first, so that it goes last: the reader's workers may still
    // be parsing ahead against it until the reader is closed.
    bamHeaderPtr h;
    tamFilePtr fp(sam_open(file.path()));
    FUZZ_CHECK(fp);
    h.reset(sam_header_read(fp.get()));
    FUZZ_CHECK(h);
    if (threads > 1) FUZZ_CHECK(sam_set_threads_chunked(fp.get(), threads, chunk) == 0);
    bam1Ptr b(bam_init1());
    for (;;) {
        sam_parse_error_t e;
        const int r = sam_read1_checked(fp.get(), h.get(), b.get(), &e);
        if (r == -1) break;
        out.results.push_back(r);
        if (r == SAM_PARSE_ERROR) {
            out.error = std::string(e.msg) + (e.missing_header ? "!" : "") + std::to_string(e.line);
            break;
        }
        if (r < 0) break;
        out.records.push_back(record_bytes(b.get()));
    }
    return out;
}

}  // namespace

ALNKIT_FUZZ_TARGET(sam_threads) {
    MemFile file(fuzz_bytes(data, size));
    const Reading plain = read_all(file, 1, 0);
    // The chunk size comes from the input's first byte.
    const size_t chunk = size > 0 ? 1 + data[0] % 64 : 1;
    const Reading threaded = read_all(file, 3, chunk);
    FUZZ_CHECK(threaded.results == plain.results);
    FUZZ_CHECK(threaded.records == plain.records);
    FUZZ_CHECK(threaded.error == plain.error);
}
