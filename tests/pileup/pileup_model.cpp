/*
 * Produces pileup columns in two independent ways, in one common form, so that they can be
 * compared. The model walks each read's CIGAR directly and gathers entries in a map ordered by
 * position. The other functions drive the real engine through its push and pull, callback, buffer
 * and multi-input interfaces, and copy each column as it is handed out. The describe functions
 * turn columns into text.
 */
#include "pileup/pileup_model.h"

#include <map>
#include <utility>

#include <gtest/gtest.h>

#include "support/bam_fixture.h"

namespace pileup_test {

namespace {

bool takes_ref(uint32_t op) {
    return op == BAM_CMATCH || op == BAM_CDEL || op == BAM_CREF_SKIP || op == BAM_CEQUAL || op == BAM_CDIFF;
}
bool takes_query(uint32_t op) {
    return op == BAM_CMATCH || op == BAM_CINS || op == BAM_CSOFT_CLIP || op == BAM_CEQUAL || op == BAM_CDIFF;
}

// A read reaches columns when it covers reference bases and its walk has a
// defined start: not a lone D or N, and no N before its first other
// reference-consuming operation.
bool reaches_columns(const std::vector<uint32_t> &cigar, int64_t ref_len) {
    // Without reference bases, as with a CIGAR of only clips and insertions, there is no position
    // to place the read at.
    if (ref_len == 0) return false;
    if (cigar.size() == 1) {
        const uint32_t op = bam_cigar_op(cigar[0]);
        return op != BAM_CDEL && op != BAM_CREF_SKIP;
    }
    // The first reference-consuming operation decides: 5S10N20M is rejected for its N, while
    // 5S10D20M is kept.
    for (uint32_t c : cigar)
        if (takes_ref(bam_cigar_op(c))) return bam_cigar_op(c) != BAM_CREF_SKIP;
    return false;
}

// The indel after operation k, as seen from its last base: the next
// operation's D or I, or the insertions behind padding.
int indel_after(const std::vector<uint32_t> &cigar, size_t k) {
    if (k + 1 >= cigar.size()) return 0;
    const uint32_t op = bam_cigar_op(cigar[k + 1]);
    const int len = static_cast<int>(bam_cigar_oplen(cigar[k + 1]));
    if (op == BAM_CDEL) return -len;
    if (op == BAM_CINS) return len;
    if (op != BAM_CPAD) return 0;
    // Behind padding only insertions count, up to the next reference-consuming operation:
    // 10M2P3I1P2I5M gives 5 after the 10M, but 10M1P2D5M gives 0.
    int sum = 0;
    for (size_t l = k + 2; l < cigar.size() && !takes_ref(bam_cigar_op(cigar[l])); ++l)
        if (bam_cigar_op(cigar[l]) == BAM_CINS) sum += static_cast<int>(bam_cigar_oplen(cigar[l]));
    return sum;
}

using ColumnMap = std::map<std::pair<int, int>, std::vector<Entry>>;

// Adds one entry per reference position, with x as the reference position and y as the query
// offset. For 3M2D4M at 100, positions 100 to 102 have offsets 0 to 2, the last with indel -2; 103
// and 104 are deleted, both with offset 3; 105 to 108 have offsets 3 to 6.
void walk_read(const bam1_t *b, ColumnMap &cols) {
    const std::vector<uint32_t> cigar(bam1_cigar(b), bam1_cigar(b) + b->core.n_cigar);
    int64_t ref_len = 0;
    for (uint32_t c : cigar)
        if (takes_ref(bam_cigar_op(c))) ref_len += bam_cigar_oplen(c);
    if (!reaches_columns(cigar, ref_len)) return;
    int64_t query_len = 0;
    for (uint32_t c : cigar)
        if (takes_query(bam_cigar_op(c))) query_len += bam_cigar_oplen(c);
    // The bases are unusable when there are none or when their number disagrees with the CIGAR.
    const bool no_bases = b->core.l_qseq == 0 || b->core.l_qseq != query_len;
    const int beg = b->core.pos, last = static_cast<int>(beg + ref_len - 1);
    int x = beg, y = 0;
    for (size_t k = 0; k < cigar.size(); ++k) {
        const uint32_t op = bam_cigar_op(cigar[k]);
        const int len = static_cast<int>(bam_cigar_oplen(cigar[k]));
        if (takes_ref(op)) {
            for (int i = 0; i < len; ++i) {
                Entry e{bam_name_of(b), op == BAM_CDEL || op == BAM_CREF_SKIP ? y : y + i, 0, false, false, false, false, "",
                        no_bases};
                e.is_del = op == BAM_CDEL || op == BAM_CREF_SKIP;
                e.is_refskip = op == BAM_CREF_SKIP;
                // Only the last position of an operation carries the indel that follows it.
                if (i == len - 1) e.indel = indel_after(cigar, k);
                e.is_head = x + i == beg;
                e.is_tail = x + i == last;
                // The record bytes are kept only at a read's first and last position, the same
                // rule as in column_of.
                if (e.is_head || e.is_tail) e.record = bam_record_bytes(b);
                // The map sorts the columns, while the entries within one keep the order of the
                // input reads.
                cols[{b->core.tid, x + i}].push_back(e);
            }
            x += len;
        }
        if (takes_query(op)) y += len;
    }
}

}  // namespace

int query_length(const std::string &cigar) {
    const std::vector<uint32_t> words = parse_cigar(cigar);
    bam1_core_t c{};
    c.n_cigar = static_cast<uint32_t>(words.size());
    return bam_cigar2qlen(&c, words.data());
}

// Flags and indels are printed only when set. Record bytes are left out, so columns that differ
// only there print alike.
std::string describe(const Column &c) {
    std::string s = std::to_string(c.tid) + ":" + std::to_string(c.pos) + " [";
    for (const Entry &e : c.entries) {
        s += " " + e.name + "/q" + std::to_string(e.qpos);
        if (e.indel) s += "/i" + std::to_string(e.indel);
        if (e.is_del) s += "/del";
        if (e.is_refskip) s += "/skip";
        if (e.is_head) s += "/head";
        if (e.is_tail) s += "/tail";
        if (e.no_bases) s += "/nobases";
    }
    return s + " ]";
}

std::string describe(const std::vector<Column> &cols) {
    std::string s;
    for (const Column &c : cols) s += describe(c) + "\n";
    return s;
}

// Copies the names and values out of the engine's entries, so the result does not depend on their
// lifetime. With n at 0 plp may be null, as mplp_columns relies on.
Column column_of(int tid, int pos, int n, const bam_pileup1_t *plp) {
    Column c{tid, pos, {}};
    for (int i = 0; i < n; ++i) {
        const bam_pileup1_t &p = plp[i];
        Entry e{bam_name_of(p.b), p.qpos,         p.indel, p.is_del != 0, p.is_refskip != 0,
                p.is_head != 0,   p.is_tail != 0, "",      p.no_bases != 0};
        if (e.is_head || e.is_tail) e.record = bam_record_bytes(p.b);
        c.entries.push_back(std::move(e));
    }
    return c;
}

std::vector<Column> model_columns(const std::vector<const bam1_t *> &recs, int mask) {
    ColumnMap cols;
    for (const bam1_t *b : recs) {
        // Skips unplaced reads and those with any flag bit of the mask.
        if (b->core.tid < 0 || b->core.pos < 0 || (b->core.flag & mask)) continue;
        walk_read(b, cols);
    }
    std::vector<Column> out;
    for (auto &[key, entries] : cols) out.push_back({key.first, key.second, std::move(entries)});
    return out;
}

// The seed fixes which pushes are followed by a pull, so a failing schedule can be repeated. A
// mask of -1 keeps the engine's own default.
std::vector<Column> push_pull_columns(const std::vector<const bam1_t *> &recs, unsigned drain_seed, int mask) {
    bamPlpPtr iter(bam_plp_init(nullptr, nullptr));
    if (mask != -1) bam_plp_set_mask(iter.get(), mask);
    std::vector<Column> out;
    auto drain = [&] {
        int tid, pos, n;
        while (const bam_pileup1_t *plp = bam_plp_next(iter.get(), &tid, &pos, &n)) out.push_back(column_of(tid, pos, n, plp));
        // A null column must come with a count of 0; any other count fails the test.
        EXPECT_EQ(n, 0);
    };
    unsigned r = drain_seed;
    for (const bam1_t *b : recs) {
        EXPECT_EQ(bam_plp_push(iter.get(), b), 0);
        r = r * 1103515245u + 12345u;
        // Pull after some pushes only: columns must not depend on when.
        if ((r >> 16) % 3 != 0) drain();
    }
    // The null record marks the end of input, after which the final drain collects the columns
    // still held back.
    EXPECT_EQ(bam_plp_push(iter.get(), nullptr), 0);
    drain();
    return out;
}

// At the end it returns last without advancing, so further calls give the same answer.
int feed_records(void *data, bam1_t *b) {
    auto *f = static_cast<RecordFeed *>(data);
    if (f->next == f->recs->size()) return f->last;
    bam_copy1(b, (*f->recs)[f->next++]);
    return 0;
}

std::vector<Column> auto_columns(const std::vector<const bam1_t *> &recs, int mask) {
    RecordFeed feed{&recs};
    bamPlpPtr iter(bam_plp_init(feed_records, &feed));
    if (mask != -1) bam_plp_set_mask(iter.get(), mask);
    std::vector<Column> out;
    int tid, pos, n;
    while (const bam_pileup1_t *plp = bam_plp_auto(iter.get(), &tid, &pos, &n)) out.push_back(column_of(tid, pos, n, plp));
    EXPECT_EQ(n, 0);
    return out;
}

namespace {
int collect_plbuf(uint32_t tid, uint32_t pos, int n, const bam_pileup1_t *pl, void *data) {
    static_cast<std::vector<Column> *>(data)->push_back(column_of(static_cast<int>(tid), static_cast<int>(pos), n, pl));
    return 0;
}
}  // namespace

std::vector<Column> plbuf_columns(const std::vector<const bam1_t *> &recs, int mask) {
    std::vector<Column> out;
    bamPlbufPtr buf(bam_plbuf_init(collect_plbuf, &out));
    if (mask != -1) bam_plbuf_set_mask(buf.get(), mask);
    for (const bam1_t *b : recs) EXPECT_EQ(bam_plbuf_push(b, buf.get()), 0);
    // Columns reach the callback during the pushes; the null push flushes the remaining ones.
    EXPECT_EQ(bam_plbuf_push(nullptr, buf.get()), 0);
    return out;
}

std::vector<MultiColumn> model_multi(const std::vector<std::vector<const bam1_t *>> &inputs) {
    std::map<std::pair<int, int>, std::vector<std::vector<Entry>>> merged;
    for (size_t i = 0; i < inputs.size(); ++i) {
        for (Column &c : model_columns(inputs[i])) {
            auto &slot = merged[{c.tid, c.pos}];
            // Gives every input a slot, so inputs without reads here keep an empty list. Later
            // calls for the same position change nothing.
            slot.resize(inputs.size());
            slot[i] = std::move(c.entries);
        }
    }
    std::vector<MultiColumn> out;
    for (auto &[key, per] : merged) out.push_back({key.first, key.second, std::move(per)});
    return out;
}

std::vector<MultiColumn> mplp_columns(const std::vector<std::vector<const bam1_t *>> &inputs) {
    const int n = static_cast<int>(inputs.size());
    std::vector<RecordFeed> feeds;
    for (const auto &in : inputs) feeds.push_back({&in});
    std::vector<void *> data;
    // The addresses are taken only once feeds is complete, since growing the vector could move its
    // elements.
    for (RecordFeed &f : feeds) data.push_back(&f);
    bamMplpPtr iter(bam_mplp_init(n, feed_records, data.data()));
    std::vector<MultiColumn> out;
    std::vector<int> n_plp(n);
    std::vector<const bam_pileup1_t *> plp(n);
    int tid, pos, ret;
    while ((ret = bam_mplp_auto(iter.get(), &tid, &pos, n_plp.data(), plp.data())) > 0) {
        MultiColumn m{tid, pos, std::vector<std::vector<Entry>>(n)};
        int with = 0;
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(plp[i] == nullptr, n_plp[i] == 0);
            if (plp[i]) ++with;
            m.per_input[i] = column_of(tid, pos, n_plp[i], plp[i]).entries;
        }
        // The return value must equal the number of inputs that have reads in this column.
        EXPECT_EQ(ret, with);
        out.push_back(std::move(m));
    }
    // A negative result also ends the loop, so this check accepts only a normal end.
    EXPECT_EQ(ret, 0);
    // Exhausted stays exhausted.
    EXPECT_EQ(bam_mplp_auto(iter.get(), &tid, &pos, n_plp.data(), plp.data()), 0);
    return out;
}

}  // namespace pileup_test
