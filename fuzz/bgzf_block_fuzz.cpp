// Raw bytes as a BGZF file: blocks read in sequence, then again through
// seeks to the virtual offsets met on the way, with the block cache on.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "fuzz_target.h"

namespace {

struct Mark {
    int64_t voffset;
    size_t pos;  // where in the sequential data it points
};

}  // namespace

ALNKIT_FUZZ_TARGET(bgzf_block) {
    MemFile file(fuzz_bytes(data, size));
    std::string stream;
    std::vector<Mark> marks;
    bool failed = false;
    {
        BGZFPtr fp(bgzf_open(file.path(), "r"));
        FUZZ_CHECK(fp);
        bgzf_check_EOF(fp.get());
        static const int kChunks[] = {1, 7, 300, 70000};
        char buf[70000];
        for (int i = 0;; ++i) {
            marks.push_back({bgzf_tell(fp.get()), stream.size()});
            const int64_t n = bgzf_read(fp.get(), buf, kChunks[i % 4]);
            if (n < 0) failed = true;
            if (n <= 0) break;
            FUZZ_CHECK(n <= kChunks[i % 4]);
            stream.append(buf, static_cast<size_t>(n));
        }
        marks.pop_back();
    }
    BGZFPtr fp(bgzf_open(file.path(), "r"));
    FUZZ_CHECK(fp);
    bgzf_set_cache_size(fp.get(), 1 << 20);
    for (auto it = marks.rbegin(); it != marks.rend(); ++it) {
        if (bgzf_seek(fp.get(), it->voffset, SEEK_SET) != 0) continue;
        char buf[64];
        const int64_t want = static_cast<int64_t>(std::min<size_t>(sizeof buf, stream.size() - it->pos));
        const int64_t n = bgzf_read(fp.get(), buf, want);
        // Bytes read again are the bytes read before; only a block that
        // failed the first time may cut the read short.
        if (n > 0) FUZZ_CHECK(std::memcmp(buf, stream.data() + it->pos, static_cast<size_t>(n)) == 0);
        if (!failed) FUZZ_CHECK(n == want);
        const int c = bgzf_getc(fp.get());
        if (!failed && it->pos + static_cast<size_t>(n) < stream.size())
            FUZZ_CHECK(c == static_cast<unsigned char>(stream[it->pos + static_cast<size_t>(n)]));
    }
}
