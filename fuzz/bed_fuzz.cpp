// BED text (plain or gzip) into a region set, then overlap queries on the
// names the text mentions.
#include <string>
#include <string_view>

#include "index/bedidx.h"
#include "fuzz_input.h"
#include "fuzz_target.h"

ALNKIT_FUZZ_TARGET(bed) {
    const std::string_view text = fuzz_bytes(data, size);
    MemFile file(text);
    // Null for a file that cannot be read (a corrupt gzip stream).
    bed_ptr set(bed_read(file.path()));
    size_t line_start = 0;
    for (int lines = 0; lines < 16 && line_start < text.size(); ++lines) {
        const size_t name_end = text.find_first_of("\t \n", line_start);
        const std::string name(text.substr(line_start, name_end - line_start));
        for (auto [beg, end] : {std::pair{0, 1}, std::pair{0, 1 << 29}, std::pair{100, 8300}, std::pair{-10, -1},
                                std::pair{8191, 8193}, std::pair{1 << 30, (1 << 30) + 5}})
            bed_overlap(set.get(), name.c_str(), beg, end);
        const size_t nl = text.find('\n', line_start);
        if (nl == std::string_view::npos) break;
        line_start = nl + 1;
    }
}
