/*
 * Turns short read descriptions into BAM records, runs them through the pileup engine up to one
 * column, and unpacks the BCF record that the calling code produces from such columns. make_reads
 * asks aligned_sequence for any sequence a test left out, and ColumnAt pushes the resulting
 * records in the order given, so they must already be sorted. On the output side, call_record
 * splits the per-sample bytes into numbers and info_value picks one field out of the INFO text.
 */
#include "pileup/call_fixture.h"

#include <cstring>
#include <stdexcept>

namespace call_test {

std::string aligned_sequence(const std::string &ref, int pos, const std::string &cigar, const std::string &ins) {
    std::string s;
    size_t n_ins = 0;
    int x = pos;
    for (uint32_t c : parse_cigar(cigar)) {
        const uint32_t op = bam_cigar_op(c);
        const int l = static_cast<int>(bam_cigar_oplen(c));
        if (op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF) {
            s += ref.substr(static_cast<size_t>(x), static_cast<size_t>(l));
            x += l;
        } else if (op == BAM_CINS || op == BAM_CSOFT_CLIP) {
            // n_ins runs on across the whole CIGAR, soft clips included: with ins "CG", 3I and a
            // later 2I give CGC and then GC. ins must not be empty, because its size is the
            // divisor.
            for (int i = 0; i < l; ++i) s += ins[n_ins++ % ins.size()];
        } else if (op == BAM_CDEL || op == BAM_CREF_SKIP) {
            x += l;
        }
    }
    return s;
}

std::vector<bam1Ptr> make_reads(const std::string &ref, const std::vector<Read> &reads) {
    std::vector<bam1Ptr> out;
    for (size_t i = 0; i < reads.size(); ++i) {
        const Read &r = reads[i];
        const std::string seq = r.seq.empty() ? aligned_sequence(ref, r.pos, r.cigar) : r.seq;
        const std::string qual = seq == "*" ? "*" : std::string(seq.size(), static_cast<char>(33 + r.baseq));
        out.push_back(make_bam("r" + std::to_string(i), r.rev ? BAM_FREVERSE : 0, 0, r.pos,
                               static_cast<uint8_t>(r.mapq), r.cigar, -1, -1, 0, seq, qual, r.aux));
    }
    return out;
}

ColumnAt::ColumnAt(const std::vector<bam1Ptr> &records, int pos) : iter_(bam_plp_init(nullptr, nullptr)) {
    for (const bam1Ptr &b : records)
        if (bam_plp_push(iter_, b.get()) != 0) throw std::runtime_error("records out of order");
    // The null push marks the end of input. Without it the engine holds back columns that a later
    // record could still reach.
    bam_plp_push(iter_, nullptr);
    int tid, p, n;
    while (const bam_pileup1_t *plp = bam_plp_next(iter_, &tid, &p, &n)) {
        // Columns arrive in ascending position, so the first one at or past pos settles the
        // result; if it lies past pos, no read covers pos and entries stays empty. The position
        // alone is compared, which suffices because make_reads puts every read on target 0.
        if (p < pos) continue;
        if (p == pos) entries.assign(plp, plp + n);
        break;
    }
}

ColumnAt::~ColumnAt() {
    bam_plp_reset(iter_);
    bam_plp_destroy(iter_);
}

CallRecord call_record(const bcf1_t *b) {
    CallRecord r;
    r.ref = b->ref;
    r.alt = b->alt;
    r.flt = b->flt;
    r.info = b->info;
    r.fmt = b->fmt;
    r.n_alleles = b->n_alleles;
    for (int k = 0; k < b->n_gi; ++k) {
        const bcf_ginfo_t &g = b->gi[k];
        for (int s = 0; s < b->n_smpl; ++s) {
            // Samples lie back to back, g.len bytes each: with 6 PL bytes per sample, sample 2
            // starts at byte 12.
            const uint8_t *at = g.data + static_cast<size_t>(s) * static_cast<size_t>(g.len);
            if (g.fmt == bcf_fmt_key("PL")) {
                r.pl.emplace_back(at, at + g.len);
            } else if (g.fmt == bcf_fmt_key("DP") || g.fmt == bcf_fmt_key("DV")) {
                uint16_t v;
                std::memcpy(&v, at, 2);
                (g.fmt == bcf_fmt_key("DP") ? r.dp : r.dv).push_back(v);
            } else if (g.fmt == bcf_fmt_key("SP")) {
                int32_t v;
                std::memcpy(&v, at, 4);
                r.sp.push_back(v);
            }
        }
    }
    return r;
}

std::string info_value(const std::string &info, const std::string &key) {
    size_t from = 0;
    while (from <= info.size()) {
        size_t end = info.find(';', from);
        if (end == std::string::npos) end = info.size();
        const std::string field = info.substr(from, end - from);
        // Matching the key together with its "=" at the start of the field keeps DP from matching
        // a longer key such as DP4.
        if (field.compare(0, key.size() + 1, key + "=") == 0) return field.substr(key.size() + 1);
        from = end + 1;
    }
    return "";
}

}  // namespace call_test
