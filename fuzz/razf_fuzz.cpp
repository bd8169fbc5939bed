// Raw bytes opened as RAZF (or plain or gzip) and read in sequence and
// through seeks; and the same bytes written as RAZF, which must read back
// exactly, at any position.
#include <algorithm>
#include <cstring>
#include <string>

#include "io/razf.h"
#include "fuzz_input.h"
#include "fuzz_target.h"

namespace {

std::string read_all(RAZF *rz) {
    std::string out;
    char buf[5000];
    int n;
    while ((n = razf_read(rz, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
}

// Positions spread over the data: the start, block boundaries, the end.
void check_seeks(RAZF *rz, const std::string &all, bool exact) {
    for (int64_t pos : {int64_t{0}, int64_t{RZ_BLOCK_SIZE} - 1, int64_t{RZ_BLOCK_SIZE},
                        static_cast<int64_t>(all.size() / 2), static_cast<int64_t>(all.size()),
                        int64_t{3} * RZ_BLOCK_SIZE + 17}) {
        const int64_t got = razf_seek(rz, pos, SEEK_SET);
        if (got < 0) {
            FUZZ_CHECK(!exact);
            continue;
        }
        char buf[100];
        const int n = razf_read(rz, buf, sizeof buf);
        FUZZ_CHECK(n >= 0);
        const size_t at = static_cast<size_t>(std::min<int64_t>(got, static_cast<int64_t>(all.size())));
        const size_t avail = std::min(sizeof buf, all.size() - at);
        if (exact) FUZZ_CHECK(static_cast<size_t>(n) == avail);
        FUZZ_CHECK(std::memcmp(buf, all.data() + at, std::min(static_cast<size_t>(n), avail)) == 0);
    }
}

}  // namespace

ALNKIT_FUZZ_TARGET(razf) {
    const std::string_view bytes = fuzz_bytes(data, size);
    {
        MemFile file(bytes);
        if (RazfPtr rz{razf_open(file.path(), "r")}) {
            const std::string all = read_all(rz.get());
            check_seeks(rz.get(), all, false);
        }
    }
    MemFile written("");
    RAZF *w = razf_dopen(::dup(written.fd()), "w");
    FUZZ_CHECK(w != nullptr);
    FUZZ_CHECK(razf_write(w, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size()));
    FUZZ_CHECK(razf_close(w) == 0);
    RazfPtr rz(razf_open(written.path(), "r"));
    FUZZ_CHECK(rz);
    FUZZ_CHECK(read_all(rz.get()) == bytes);
    check_seeks(rz.get(), std::string(bytes), true);
}
