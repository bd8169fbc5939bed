/*
 * Holds the record filter's settings as globals and applies them to one record at a time.
 * process_aln runs its tests in a fixed order and stops at the first that settles the matter; when
 * read groups are asked for and the record has one, that decides before the library is looked at.
 * The pointers among the globals refer to data owned elsewhere, which must outlive the filtering.
 */
#include "commands/view_filter.h"

#include <cstdlib>
#include <cstring>

#include "bam/bam_aux.h"
#include "bam/bam_library.h"
#include "index/bedidx.h"

namespace samview {

int g_flag_on, g_flag_off, g_min_mapQ, g_min_qlen, g_qual_scale;
double g_subsam_frac = -1.0;
uint32_t g_subsam_seed;
const char *g_rg;
kh_rg_t *g_rghash;
const char *g_library;
void *g_bed;

// Forgets the pointers without freeing what they refer to.
void view_filter_reset() {
    g_flag_on = g_flag_off = g_min_mapQ = g_min_qlen = g_qual_scale = 0;
    g_subsam_frac = -1.0;
    g_subsam_seed = 0;
    g_rg = nullptr;
    g_rghash = nullptr;
    g_library = nullptr;
    g_bed = nullptr;
}

namespace {

// Saturates instead of wrapping: a byte that overflowed would print as a
// low quality. The 0xff "no qualities" marker is scaled like any value.
void scale_qualities(bam1_t *b, int scale) {
    uint8_t *q = bam1_qual(b);
    for (int i = 0; i < b->core.l_qseq; ++i) {
        // The product is formed in 64 bits so that it cannot overflow before the cap: 40 scaled by
        // 2 gives 80, scaled by 3 gives 120 and is stored as 93.
        const int64_t v = static_cast<int64_t>(q[i]) * scale;
        q[i] = v >= 94 ? 93 : static_cast<uint8_t>(v);
    }
}

bool too_short(const bam1_t *b, int min_qlen) {
    const bam1_core_t &c = b->core;
    // The length is the sum of the operations that consume query bases plus hard clips, so 5H90M5H
    // counts as 100. Without a CIGAR there is nothing to sum and the record is dropped.
    if (c.n_cigar == 0) return true;
    const uint32_t *cigar = bam1_cigar(b);
    int64_t qlen = 0;
    for (uint32_t k = 0; k < c.n_cigar; ++k) {
        const uint32_t op = bam_cigar_op(cigar[k]);
        if ((bam_cigar_type(op) & 1) || op == BAM_CHARD_CLIP) qlen += bam_cigar_oplen(cigar[k]);
    }
    return qlen < min_qlen;
}

bool outside_bed(const bam_header_t *h, const bam1_t *b) {
    const bam1_core_t &c = b->core;
    // An unplaced record has no reference name to look up, so it passes this test.
    if (c.tid < 0) return false;
    const int end = static_cast<int>(bam_calend(&c, bam1_cigar(b)));
    return !bed_overlap(g_bed, h->target_name[c.tid], c.pos, end);
}

// Every record of a template carries the same name, so the whole template
// is kept or dropped together.
bool outside_subsample(const bam1_t *b) {
    const khint_t k = kh_str_hash_func(bam1_qname(b));
    // The low 24 bits of the seeded hash become a number in [0, 1); with a fraction of 0.25 the
    // values below 4194304 are kept.
    return static_cast<double>((k + g_subsam_seed) & 0xffffff) / 0x1000000 >= g_subsam_frac;
}

// -1: the record has no read group, so these options do not decide it;
// otherwise 1 to keep, 0 to drop.
int read_group_decision(const bam1_t *b) {
    const uint8_t *s = bam_aux_get(b, "RG");
    if (!s) return -1;
    const char *rg = bam_aux2Z(s);
    if (!rg) return 0;
    if (g_rg) return std::strcmp(g_rg, rg) == 0;
    return kh_get(g_rghash, rg) != kh_end(g_rghash);
}

}  // namespace

int process_aln(bam_header_t *h, bam1_t *b) {
    if (g_qual_scale > 1) scale_qualities(b, g_qual_scale);
    if (g_min_qlen > 0 && too_short(b, g_min_qlen)) return 1;
    if (b->core.qual < g_min_mapQ) return 1;
    if ((b->core.flag & g_flag_on) != g_flag_on || (b->core.flag & g_flag_off)) return 1;
    if (g_bed && outside_bed(h, b)) return 1;
    if (g_subsam_frac > 0. && outside_subsample(b)) return 1;
    if (g_rg || g_rghash) {
        const int keep = read_group_decision(b);
        if (keep >= 0) return keep ? 0 : 1;
    }
    if (g_library) {
        const char *lib = bam_get_library(h, b);
        return lib && std::strcmp(lib, g_library) == 0 ? 0 : 1;
    }
    return 0;
}

void process_aln_prepare(bam_header_t *h) {
    if (g_library) bam_init_library_table(h);
}

void view_set_subsample(const char *arg) {
    char *rest = nullptr;
    // For 3.25 strtol stops at the point and leaves .25 for strtod. For 0.25 the seed is 0, which
    // adds nothing to the hash.
    const long seed = std::strtol(arg, &rest, 10);
    g_subsam_frac = std::strtod(rest, nullptr);
    if (seed != 0) {
        std::srand(static_cast<unsigned>(seed));
        g_subsam_seed = static_cast<uint32_t>(std::rand());
    } else {
        g_subsam_seed = 0;
    }
}

bool view_refs_in_header(const bam_header_t *h, const bam1_t *b) {
    const auto ok = [h](int32_t id) { return id >= -1 && id < h->n_targets; };
    return ok(b->core.tid) && ok(b->core.mtid);
}

}  // namespace samview
