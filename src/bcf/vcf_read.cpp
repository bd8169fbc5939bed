// VCF text back into BCF records: the header from the meta and column
// lines, each record's fields into the text block and its per-sample
// values into the FORMAT slots. Nothing in the text is trusted: every
// field is counted and every number range-checked before it is stored.
#include "bcf/vcf_read.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/bits.h"
#include "base/kseq.h"
#include "base/kstring.h"

// State shared by one pass over the text. next_line refills line, split_tabs points cols into it,
// and text is rebuilt for each record. vcf_hdr_read has to run first: it fills tids, which
// vcf_read uses to turn a contig name into a reference index, and it leaves the stream at the
// first record.
struct vcf_reader {
    gzFile gz = nullptr;
    kstream_ptr ks;
    KString line;
    long long line_no = 0;
    std::unordered_map<std::string, int> tids;  // contig name -> reference index
    // These are views into line's buffer, not copies, so they hold only until the next next_line
    // call.
    std::vector<std::string_view> cols;         // the current line's fields
    std::string text;                           // the text block being built
};

namespace {

constexpr std::string_view kColumns = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO";
constexpr int kFixedColumns = 8;

// False once ks_getuntil returns a negative result. Each success overwrites the previous line, and
// line_no counts from 1 for the messages.
bool next_line(vcf_reader *vr) {
    int dret = 0;
    if (ks_getuntil(vr->ks.get(), KS_SEP_LINE, vr->line.get(), &dret) < 0) return false;
    ++vr->line_no;
    return true;
}

std::string_view line_of(vcf_reader *vr) { return {vr->line.get()->s, vr->line.get()->l}; }

void split_tabs(std::string_view s, std::vector<std::string_view> *out) {
    out->clear();
    for (size_t from = 0;;) {
        const size_t tab = s.find('\t', from);
        // On the last field tab is npos, so the count is huge and substr cuts it to the rest of
        // the line. Empty fields are kept: "a\t\tb" gives three.
        out->push_back(s.substr(from, tab - from));
        if (tab == std::string_view::npos) return;
        from = tab + 1;
    }
}

// A block of names, each followed by a NUL, in malloc'ed memory.
char *name_block(const std::vector<std::string> &names, int32_t *len) {
    std::string s;
    // The extra byte is the string's own terminator, so "chr1" and "chr2" give 10 bytes.
    for (const std::string &n : names) s.append(n.c_str(), n.size() + 1);
    *len = static_cast<int32_t>(s.size());
    // One byte more than *len reports, so an empty list still yields a real allocation holding a
    // single NUL.
    auto *p = static_cast<char *>(std::malloc(s.size() + 1));
    if (p) std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

// The ID of a ##contig line: up to the first comma or closing bracket.
std::string contig_id(std::string_view line) {
    constexpr std::string_view prefix = "##contig=<ID=";
    const std::string_view rest = line.substr(prefix.size());
    // "##contig=<ID=chr1,length=1000>" gives "chr1". The caller has already checked the prefix
    // that substr skips.
    return std::string(rest.substr(0, rest.find_first_of(",>")));
}

// A whole field as a decimal number in [lo, hi].
bool parse_long(std::string_view f, long lo, long hi, long *out) {
    // The size limit keeps the copy and its NUL inside buf. The copy is needed because strtol
    // wants a terminated string and a view ends in mid-line.
    if (f.empty() || f.size() > 20) return false;
    char buf[24];
    std::memcpy(buf, f.data(), f.size());
    buf[f.size()] = '\0';
    char *end;
    errno = 0;
    const long v = std::strtol(buf, &end, 10);
    // *end rejects trailing characters, and errno catches a number that overflows long, which
    // strtol would otherwise clamp.
    if (*end || errno || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// Returns -2 so that vcf_read can return the call directly; vcf_hdr_read ignores the value and
// returns null.
int bad_line(const vcf_reader *vr, const char *why) {
    std::fprintf(stderr, "[vcf_read] line %lld: %s\n", vr->line_no, why);
    return -2;
}

// One sample's value of one slot, stored as the BCF writer stores it.
bool put_value(std::string_view v, const bcf_ginfo_t &slot, int n_alleles, uint8_t *at) {
    // PL is picked by key rather than by len, because its length follows the allele count: with
    // one allele it is a single byte, yet it must not take the "." that case 1 accepts.
    if (slot.fmt == bcf_fmt_key("PL")) {
        const int g = n_alleles * (n_alleles + 1) / 2;
        size_t from = 0;
        for (int k = 0; k < g; ++k) {
            if (from > v.size()) return false;  // fewer values than genotypes
            const size_t comma = v.find(',', from);
            long x;
            if (!parse_long(v.substr(from, comma - from), 0, 255, &x)) return false;
            at[k] = static_cast<uint8_t>(x);
            // One past the end marks the list as used up, while a trailing comma leaves from equal
            // to size and so an empty value pending. With two alleles g is 3: "0,10,100" moves
            // from through 2, 5 and 9, and 9 > 8 passes; "0,10" reaches 5 > 4 before the third
            // value and fails.
            from = comma == std::string_view::npos ? v.size() + 1 : comma + 1;
        }
        return from > v.size();  // no value left over
    }
    long x = 0;
    switch (slot.len) {
    case 0: return true;  // a key without stored values
    case 1:
        // A "." leaves x at 0, so a missing value is stored as 0.
        if (v != "." && !parse_long(v, 0, 255, &x)) return false;
        *at = static_cast<uint8_t>(x);
        return true;
    case 2: {
        if (!parse_long(v, 0, 65535, &x)) return false;
        const auto u = static_cast<uint16_t>(x);
        // Copied bytewise because the slot's data is a plain byte array with no alignment promised
        // for at.
        std::memcpy(at, &u, sizeof u);
        return true;
    }
    case 4: {
        if (!parse_long(v, INT32_MIN, INT32_MAX, &x)) return false;
        const auto i = static_cast<int32_t>(x);
        std::memcpy(at, &i, sizeof i);
        return true;
    }
    default: return false;  // GL and other multi-value keys are not written by mpileup
    }
}

// The ALT field as a text block holds it: <X> as X, "." as nothing.
void put_alt(std::string_view alt, std::string *text) {
    if (alt == ".") return;
    for (size_t from = 0;;) {
        const size_t comma = alt.find(',', from);
        const std::string_view a = alt.substr(from, comma - from);
        // Only a whole allele equal to <X> is replaced, so "A,<X>" becomes "A,X".
        text->append(a == "<X>" ? std::string_view("X") : a);
        if (comma == std::string_view::npos) return;
        text->push_back(',');
        from = comma + 1;
    }
}

}  // namespace

vcf_reader *vcf_open(const char *fn) {
    // The descriptor is duplicated so that gzclose later closes the copy and leaves stdin's own
    // open.
    gzFile gz = std::strcmp(fn, "-") == 0 ? gzdopen(dup(fileno(stdin)), "r") : gzopen(fn, "r");
    if (!gz) {
        std::fprintf(stderr, "[vcf_open] fail to open %s: %s\n", fn, std::strerror(errno));
        return nullptr;
    }
    auto vr = std::make_unique<vcf_reader>();
    vr->gz = gz;
    vr->ks.reset(ks_init(gz));
    return vr.release();
}

void vcf_close(vcf_reader *vr) {
    if (!vr) return;
    // The stream was built on gz, so it is released before the handle is closed.
    vr->ks.reset();
    if (vr->gz) gzclose(vr->gz);
    delete vr;
}

bcf_hdr_t *vcf_hdr_read(vcf_reader *vr) {
    // This line is consumed by the check and does not enter txt.
    if (!next_line(vr) || !line_of(vr).starts_with("##fileformat=VCF")) {
        std::fprintf(stderr, "[vcf_hdr_read] invalid VCF header (this is not a VCF file).\n");
        return nullptr;
    }
    std::string txt;
    std::vector<std::string> refs, samples;
    for (;;) {
        if (!next_line(vr)) {
            std::fprintf(stderr, "[vcf_hdr_read] the VCF header ends without a #CHROM line.\n");
            return nullptr;
        }
        const std::string_view l = line_of(vr);
        // The line that ends the loop stays in vr->line and is split below as the column line.
        if (!l.starts_with("##")) break;
        txt.append(l).push_back('\n');
        if (l.starts_with("##contig=<ID=")) {
            std::string id = contig_id(l);
            // The index is taken before the push below, so it equals the name's place in the
            // header's name block.
            if (id.empty() || !vr->tids.emplace(id, static_cast<int>(refs.size())).second) {
                bad_line(vr, "a contig line without an ID, or one that repeats an ID");
                return nullptr;
            }
            refs.push_back(std::move(id));
        }
    }
    split_tabs(line_of(vr), &vr->cols);
    std::string fixed;
    // Bounding by cols.size() lets a short line simply compare unequal to kColumns.
    for (int i = 0; i < kFixedColumns && i < static_cast<int>(vr->cols.size()); ++i)
        fixed.append(i ? "\t" : "").append(vr->cols[static_cast<size_t>(i)]);
    const size_t n_cols = vr->cols.size();
    // Eight columns mean no samples. Nine, a FORMAT column with no sample after it, are refused;
    // with ten or more the ninth must be FORMAT.
    if (fixed != kColumns || n_cols == kFixedColumns + 1 || (n_cols > kFixedColumns && vr->cols[8] != "FORMAT")) {
        bad_line(vr, "not the #CHROM line of a VCF header");
        return nullptr;
    }
    for (size_t i = kFixedColumns + 1; i < n_cols; ++i) samples.emplace_back(vr->cols[i]);

    bcfHdrPtr h(static_cast<bcf_hdr_t *>(std::calloc(1, sizeof(bcf_hdr_t))));
    if (!h) return nullptr;
    h->name = name_block(refs, &h->l_nm);
    h->sname = name_block(samples, &h->l_smpl);
    h->txt = strdup(txt.c_str());
    // The count includes the NUL that strdup copied.
    h->l_txt = static_cast<int32_t>(txt.size() + 1);
    if (!h->name || !h->sname || !h->txt || bcf_hdr_sync(h.get()) < 0) return nullptr;
    return h.release();
}

int vcf_read(vcf_reader *vr, const bcf_hdr_t *h, bcf1_t *b) {
    if (!next_line(vr)) return -1;
    const std::string_view l = line_of(vr);
    split_tabs(l, &vr->cols);
    const auto &c = vr->cols;
    // Two samples need 11 fields. Without samples a record may have 8 or 9, with or without
    // FORMAT.
    const size_t want = h->n_smpl ? static_cast<size_t>(kFixedColumns + 1 + h->n_smpl) : kFixedColumns + 1;
    if (c.size() != want && !(h->n_smpl == 0 && c.size() == kFixedColumns))
        return bad_line(vr, "the number of fields differs from the #CHROM line");
    const auto t = vr->tids.find(std::string(c[0]));
    if (t == vr->tids.end()) return bad_line(vr, "the contig is not declared in the header");
    long pos;
    // POS counts from 1 and the record from 0, so "1" is stored as 0 and "0" is refused.
    if (!parse_long(c[1], 1, INT32_MAX, &pos)) return bad_line(vr, "POS is not a position");
    if (c[3].empty() || c[4].empty()) return bad_line(vr, "empty REF or ALT");
    float qual = 0;
    if (c[5] != ".") {
        const std::string q(c[5]);
        char *end;
        qual = std::strtof(q.c_str(), &end);
        if (*end) return bad_line(vr, "QUAL is not a number");
    }

    // ID, REF, ALT, FILTER, INFO and FORMAT, each ended by a NUL.
    std::string &text = vr->text;
    text.clear();
    if (c[2] != ".") text.append(c[2]);
    text.push_back('\0');
    text.append(c[3]).push_back('\0');
    put_alt(c[4], &text);
    text.push_back('\0');
    if (c[6] != ".") text.append(c[6]);
    text.push_back('\0');
    if (c[7] != ".") text.append(c[7]);
    text.push_back('\0');
    // The NUL after this is pushed even without a FORMAT column, since bcf_sync insists on six
    // fields.
    if (c.size() > kFixedColumns) text.append(c[8]);
    text.push_back('\0');
    if (text.size() >= INT32_MAX) return bad_line(vr, "the record is too long");
    const auto need = static_cast<int32_t>(text.size());
    // The additional byte is for a NUL beyond l_str. The size check above keeps need + 1 within
    // int32_t.
    if (need + 1 > b->m_str) {
        const uint64_t m = kroundup_pow2(static_cast<uint64_t>(need) + 1);
        auto *p = static_cast<char *>(std::realloc(b->str, m));
        if (!p) return bad_line(vr, "out of memory");
        b->str = p;
        // Rounding up can reach 2^31, one more than m_str can hold, so the recorded capacity is
        // capped.
        b->m_str = static_cast<int32_t>(std::min<uint64_t>(m, INT32_MAX));
    }
    std::memcpy(b->str, text.data(), text.size());
    b->str[need] = '\0';
    b->l_str = need;
    b->tid = t->second;
    b->pos = static_cast<int32_t>(pos - 1);
    b->qual = qual;
    b->n_smpl = h->n_smpl;
    // bcf_sync leaves len alone for keys outside its size table, so a length from an earlier
    // record would survive in a reused slot. Zero makes put_value skip such keys. n_smpl is set
    // first because bcf_sync sizes the data by it.
    for (int i = 0; i < b->m_gi; ++i) b->gi[i].len = 0;
    if (bcf_sync(b) != 0) return bad_line(vr, "the record cannot be laid out");

    for (int s = 0; s < h->n_smpl; ++s) {
        const std::string_view v = c[static_cast<size_t>(kFixedColumns + 1 + s)];
        size_t from = 0;
        for (int k = 0; k < b->n_gi; ++k) {
            if (from > v.size()) return bad_line(vr, "a sample has fewer values than FORMAT keys");
            const size_t colon = v.find(':', from);
            const std::string_view one = v.substr(from, colon - from);
            // The same end mark as in put_value: for PL:DP, "0,10,100:7" moves from to 9 and then
            // 11, past its size of 10.
            from = colon == std::string_view::npos ? v.size() + 1 : colon + 1;
            const bcf_ginfo_t &slot = b->gi[k];
            // Values lie sample after sample, so with a len of 3 sample 2 starts at byte 6.
            uint8_t *at = slot.data + static_cast<size_t>(s) * static_cast<size_t>(slot.len);
            if (!put_value(one, slot, b->n_alleles, at)) return bad_line(vr, "a sample value does not fit its key");
        }
        if (from <= v.size()) return bad_line(vr, "a sample has more values than FORMAT keys");
    }
    // The 1 stands for the line's newline.
    return static_cast<int>(std::min<size_t>(l.size() + 1, INT_MAX));
}
