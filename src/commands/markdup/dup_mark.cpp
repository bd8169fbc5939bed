// The records are copied as the file holds them, only their flag word
// rewritten: the first pass has checked every one, so this pass neither
// decodes nor encodes them, and writes exactly the bytes the record writer
// would.
#include "commands/markdup/dup_mark.h"

#include <cstdio>
#include <string_view>
#include <vector>

#include "commands/markdup/dup_scan.h"

namespace {

constexpr const char *kWho = "markdup";
// Offsets in a record after its 4-byte length.
constexpr size_t kNameLength = 8, kFlag = 14, kCore = 32;

int input_changed() {
    std::fprintf(stderr, "[%s] the input changed while it was read.\n", kWho);
    return -1;
}

int corrupt() {
    std::fprintf(stderr, "[%s] truncated or corrupt input.\n", kWho);
    return -1;
}

uint32_t get_le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

int dup_mark_records(BGZF *in, const dup_marks &marks, uint64_t n_records, bool remove,
                     BGZF *out) {
    std::vector<uint8_t> rec(4 + 1024);
    for (uint64_t i = 0;; ++i) {
        const int64_t got = bgzf_read(in, rec.data(), 4);
        if (got == 0) return i == n_records ? 0 : input_changed();
        if (got != 4) return corrupt();
        const uint32_t size = get_le32(rec.data());
        if (size < kCore || size > (1u << 30)) return corrupt();
        if (rec.size() < 4 + size) rec.resize(4 + size);
        if (bgzf_read(in, rec.data() + 4, size) != size) return corrupt();
        if (i == n_records) return input_changed();
        uint8_t *r = rec.data() + 4;
        uint16_t flag = static_cast<uint16_t>(r[kFlag] | r[kFlag + 1] << 8);
        bool dup;
        if (flag & (BAM_FSECONDARY | BAM_FSUPPLEMENTARY)) {
            const size_t l_name = r[kNameLength];
            if (l_name == 0 || kCore + l_name > size) return corrupt();
            const std::string_view name(reinterpret_cast<const char *>(r + kCore), l_name - 1);
            dup = marks.other_alignment(dup_name_hash(name));
        } else {
            dup = marks.record(i);
        }
        if (dup && remove) continue;
        flag = dup ? flag | BAM_FDUP : flag & static_cast<uint16_t>(~BAM_FDUP);
        r[kFlag] = static_cast<uint8_t>(flag);
        r[kFlag + 1] = static_cast<uint8_t>(flag >> 8);
        // As the record writer: a record that fits in one block never
        // straddles two.
        bgzf_flush_try(out, 4 + static_cast<int64_t>(size));
        if (bgzf_write(out, rec.data(), 4 + size) != 4 + static_cast<int64_t>(size)) {
            std::fprintf(stderr, "[%s] fail to write the output.\n", kWho);
            return -1;
        }
    }
}
