// One column of the window: the reference, the consensus and one cell per
// read (plus a column for every inserted base), coloured by the chosen
// mode.
#include "tview/tview_draw.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "bam/bam_color.h"
#include "tview/tview_consensus.h"

namespace {

int upper(int c) { return std::toupper(static_cast<unsigned char>(c)); }
int lower(int c) { return std::tolower(static_cast<unsigned char>(c)); }

// Base code and quality at query offset i of the entry's read (a deletion
// is coloured by the base after it); a read without bases
// (pileup_read_has_bases), or a deletion at its end, shows N of quality 0.
bool stored(const bam_pileup1_t &p, int i) { return !p.no_bases && i < p.b->core.l_qseq; }
int base_at(const bam_pileup1_t &p, int i) { return stored(p, i) ? bam1_seqi(bam1_seq(p.b), i) : 15; }
int qual_at(const bam_pileup1_t &p, int i) { return stored(p, i) ? bam1_qual(p.b)[i] : 0; }

int band(int x) { return std::min(x / 10 + 1, 4); }

int nucleotide_pair(int base) {
    switch (base) {
    case 1: return 5;
    case 2: return 6;
    case 4: return 7;
    case 8: return 8;
    default: return 9;
    }
}

// The colour pair of a read's cell, from its base at qpos in every column
// of the position (inserted columns too); 0 for none.
int cell_pair(const tview_t *tv, const bam_pileup1_t &p) {
    const bam1_t *b = p.b;
    switch (tv->color_for) {
    case 0: return band(b->core.qual);
    case 1: return band(qual_at(p, p.qpos));
    case 2: return nucleotide_pair(base_at(p, p.qpos));
    case 3: {
        const char cs = bam_aux_getCSi(b, p.qpos);
        if (cs >= '0' && cs <= '4') return 5 + (cs - '0');
        return nucleotide_pair(base_at(p, p.qpos));
    }
    case 4: {
        int x = static_cast<unsigned char>(bam_aux_getCQi(b, p.qpos));
        if (x == 0) x = qual_at(p, p.qpos);
        return band(x);
    }
    default: return 0;
    }
}

int dot_for(const bam1_t *b) { return bam1_strand(b) ? ',' : '.'; }

// Letter i of the read's name, blank past its end.
int name_char(const bam1_t *b, int i) {
    const char *name = bam1_qname(b);
    const int len = static_cast<int>(strnlen(name, b->core.l_qname));
    return i < len ? name[i] : ' ';
}

// The colour-space value at i, dotted where it agrees with the bases; 0
// when the read has none there.
int colour_char(const tview_t *tv, const bam1_t *b, int i) {
    const char cs = bam_aux_getCSi(b, i);
    if (cs == 0) return 0;
    return tv->is_dot && bam_aux_getCEi(b, i) == '-' ? dot_for(b) : cs;
}

// What a read shows on the reference position itself.
int position_char(const tview_t *tv, const bam_pileup1_t &p, int rb) {
    const bam1_t *b = p.b;
    if (p.is_del) return p.is_refskip ? (bam1_strand(b) ? '<' : '>') : '*';
    if (tv->base_for == 1)
        if (int c = colour_char(tv, b, p.qpos)) return c;
    if (tv->show_name) return name_char(b, p.qpos);
    const int c = bam_nt16_rev_table[base_at(p, p.qpos)];
    return tv->is_dot && upper(c) == upper(rb) ? dot_for(b) : c;
}

// What a read shows in the j-th column inserted after the position.
int inserted_char(const tview_t *tv, const bam_pileup1_t &p, int j) {
    if (p.indel < j) return '*';
    const bam1_t *b = p.b;
    const int i = p.qpos + j;
    if (tv->base_for == 1)
        if (int c = colour_char(tv, b, i)) return c;
    if (tv->show_name) return name_char(b, i);
    return bam_nt16_rev_table[base_at(p, i)];
}

void draw_read_cell(tview_t *tv, const bam_pileup1_t &p, int ch) {
    const int row = p.level + 2 - tv->row_shift;
    if (row <= 2 || row >= tv->mrow) return;
    const bam1_t *b = p.b;
    int attr = (b->core.flag & BAM_FPAIRED) && !(b->core.flag & BAM_FPROPER_PAIR) ? tv->my_underline(tv) : 0;
    if (const int pair = cell_pair(tv, p)) attr |= tv->my_colorpair(tv, pair);
    tv->my_attron(tv, attr);
    tv->my_mvaddch(tv, row, tv->ccol, bam1_strand(b) ? lower(ch) : upper(ch));
    tv->my_attroff(tv, attr);
}

void draw_reference_cell(tview_t *tv, int j, int rb) {
    if (j == 0 && rb != '*') {
        tv->my_mvaddch(tv, 1, tv->ccol, rb);
        return;
    }
    const int attr = tv->my_colorpair(tv, 8);
    tv->my_attron(tv, attr);
    tv->my_mvaddch(tv, 1, tv->ccol, '*');
    tv->my_attroff(tv, attr);
}

// The consensus letter of the column, underlined in its quality band's colour.
void draw_consensus(tview_t *tv, int n, const bam_pileup1_t *pl, int rb) {
    bcf_callret1_t bcr;
    bcf_call_glfgen(n, pl, bam_nt16_table[static_cast<unsigned char>(rb)], tv->bca, &bcr);
    // The read-position bins feed only call annotations; emptied so that
    // they do not add up over a session.
    std::fill(tv->bca->ref_pos, tv->bca->ref_pos + tv->bca->npos, 0);
    std::fill(tv->bca->alt_pos, tv->bca->alt_pos + tv->bca->npos, 0);
    const int word = tv_call_word(bcr.qsum, bcr.p, rb);
    const int attr = tv->my_underline(tv) | tv->my_colorpair(tv, tv_call_band(word));
    tv->my_attron(tv, attr);
    tv->my_mvaddch(tv, 2, tv->ccol, tv_call_letter(word, rb));
    tv->my_attroff(tv, attr);
}

int widest_insertion(const tview_t *tv, int n, const bam_pileup1_t *pl) {
    int m = 0;
    if (tv->ins)
        for (int i = 0; i < n; ++i) m = std::max(m, pl[i].indel);
    return m;
}

}  // namespace

int tv_ref_char(const tview_t *tv, int p) {
    const int64_t off = static_cast<int64_t>(p) - tv->left_pos;
    return tv->ref && off >= 0 && off < tv->l_ref ? tv->ref[off] : 'N';
}

void tv_draw_ruler(tview_t *tv, int p) {
    if (p % 10 == 0 && tv->mcol - tv->ccol > 9) tv->my_mvprintw(tv, 0, tv->ccol, "%-d", p + 1);
}

int tv_pl_func(uint32_t tid, uint32_t pos, int n, const bam_pileup1_t *pl, void *data) {
    (void)tid;
    auto *tv = static_cast<tview_t *>(data);
    const int at = static_cast<int>(pos);
    if (at < tv->left_pos || tv->ccol > tv->mcol) return 0;
    const int rb = tv_ref_char(tv, at);
    for (int i = tv->last_pos + 1; i < at; ++i) {
        tv_draw_ruler(tv, i);
        tv->my_mvaddch(tv, 1, tv->ccol++, tv_ref_char(tv, i));
    }
    tv_draw_ruler(tv, at);
    draw_consensus(tv, n, pl, rb);
    // An insertion may be far wider than the window: columns past its edge
    // are not drawn at all.
    const int m = widest_insertion(tv, n, pl);
    for (int j = 0; j <= m && tv->ccol < tv->mcol; ++j) {
        for (int i = 0; i < n; ++i)
            draw_read_cell(tv, pl[i], j == 0 ? position_char(tv, pl[i], rb) : inserted_char(tv, pl[i], j));
        draw_reference_cell(tv, j, rb);
        ++tv->ccol;
    }
    tv->last_pos = at;
    return 0;
}
