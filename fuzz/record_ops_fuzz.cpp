// Records decoded by the BAM codec, then walked the ways commands walk
// them: aux lookups and edits, B removal, SAM formatting, library lookup.
#include <cstring>
#include <string>

#include "bam/bam_aux.h"
#include "bam/bam_library.h"
#include "bam/sam_format.h"
#include "fuzz_input.h"
#include "fuzz_target.h"

namespace {

// The second read group has no LB, so library lookups meet a group with a library and one without.
constexpr char kHeaderText[] =
    "@SQ\tSN:chr1\tLN:1000\n@SQ\tSN:chr2\tLN:500\n@RG\tID:g1\tLB:lib1\n@RG\tID:g2\tSM:s\n";

// The BAM stream of a header with the fixed references, then the fuzz bytes.
std::string bam_prefix() {
    // These repeat the names and lengths of the @SQ lines above and have to change with them.
    constexpr fuzz_ref refs[] = {{"chr1", 1000}, {"chr2", 500}};
    return fuzz_bam_header({kHeaderText, sizeof kHeaderText - 1}, refs);
}

// Steps from entry to entry by bam_aux_value_end and stops at the first one whose value does not
// fit.
void walk_aux(bam1_t *b) {
    const bam_aux_range r = bam_aux_section(b);
    for (const uint8_t *p = r.begin; p && p + 3 <= r.end;) {
        const uint8_t *end = bam_aux_value_end(p + 2, r.end);
        if (end == nullptr) break;
        FUZZ_CHECK(end <= r.end);
        const char tag[2] = {static_cast<char>(p[0]), static_cast<char>(p[1])};
        // With a repeated tag this finds the first such entry, not the one at p. It cannot be
        // null, since every entry up to here has been sized.
        uint8_t *s = bam_aux_get(b, tag);
        FUZZ_CHECK(s != nullptr);
        bam_aux2i(s), bam_aux2f(s), bam_aux2d(s), bam_aux2A(s);
        // strlen stays inside the record because an entry of type Z or H is found only if its NUL
        // is.
        if (char *z = bam_aux2Z(s)) fuzz_sink = std::strlen(z);
        p = end;
    }
}

void format(const bam_header_t *h, const bam1_t *b, kstring_t *line) {
    for (int of : {BAM_OFDEC, BAM_OFHEX, BAM_OFSTR}) {
        const int n = bam_format1_ks(h, b, of, line);
        // strlen may be smaller than line->l, so a NUL inside the text is accepted.
        FUZZ_CHECK(n >= 0 && static_cast<size_t>(n) == line->l && std::strlen(line->s) <= line->l);
    }
    char *s = bam_format1(nullptr, b);
    FUZZ_CHECK(s != nullptr);
    std::free(s);
}

// Edits a duplicate, so the caller's record stays as it was read.
void edit(const bam1_t *b) {
    bam1Ptr c(bam_dup1(b));
    FUZZ_CHECK(c);
    // The length 3 counts the NUL of "ab", without which the new entry would have no end.
    bam_aux_append(c.get(), "XZ", 'Z', 3, reinterpret_cast<const uint8_t *>("ab"));
    FUZZ_CHECK(fuzz_record_consistent(c.get()));
    // If the record already had an XZ entry, that earlier one is deleted and the new one stays.
    if (uint8_t *s = bam_aux_get(c.get(), "XZ")) bam_aux_del(c.get(), s);
    FUZZ_CHECK(fuzz_record_consistent(c.get()));
    bam_remove_B(c.get());
    FUZZ_CHECK(fuzz_record_consistent(c.get()));
    // Fetched afresh, since the edits above may have moved or shortened the data.
    const bam_aux_range r = bam_aux_section(c.get());
    if (r.begin && r.begin + 3 <= r.end && bam_aux_value_end(r.begin + 2, r.end)) {
        bam_aux_drop_other(c.get(), r.begin + 2);
        FUZZ_CHECK(fuzz_record_consistent(c.get()));
    }
}

}  // namespace

ALNKIT_FUZZ_TARGET(record_ops) {
    MemFile file("");
    // The valid header goes first, so the fuzz bytes begin where the first record's block size is
    // read.
    fuzz_write_bgzf(file, bam_prefix() + std::string(fuzz_bytes(data, size)));
    BGZFPtr fp(bgzf_open(file.path(), "r"));
    FUZZ_CHECK(fp);
    bamHeaderPtr h(bam_header_read(fp.get()));
    FUZZ_CHECK(h && h->n_targets == 2);
    bam1Ptr b(bam_init1());
    kstring_t line{};
    while (bam_read1(fp.get(), b.get()) >= 0) {
        walk_aux(b.get());
        format(h.get(), b.get(), &line);
        bam_get_library(h.get(), b.get());
        edit(b.get());
    }
    std::free(line.s);
}
