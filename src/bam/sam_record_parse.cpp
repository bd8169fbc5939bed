// One SAM alignment line into a bam1_t.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "bam/bam_name_hash.h"
#include "base/bits.h"
#include "bam/sam_reader.h"

namespace {

constexpr std::array<uint16_t, 256> make_char2flag() {
    std::array<uint16_t, 256> t{};
    t['p'] = BAM_FPAIRED;
    t['P'] = BAM_FPROPER_PAIR;
    t['u'] = BAM_FUNMAP;
    t['U'] = BAM_FMUNMAP;
    t['r'] = BAM_FREVERSE;
    t['R'] = BAM_FMREVERSE;
    t['1'] = BAM_FREAD1;
    t['2'] = BAM_FREAD2;
    t['s'] = BAM_FSECONDARY;
    t['f'] = BAM_FQCFAIL;
    t['d'] = BAM_FDUP;
    return t;
}

}  // namespace

const std::array<uint16_t, 256> bam_char2flag_table = make_char2flag();

namespace {

constexpr int kMaxNameLength = 254;          // l_qname is 8 bits, NUL included
constexpr uint32_t kMaxCigarOps = 0xffff;    // n_cigar is 16 bits
constexpr uint64_t kMaxCigarOpLen = 1u << 28;  // 32 bits less the 4-bit op code

// Thrown by the parser and caught before sam_read1_checked returns, so that
// a failure deep inside a field unwinds to the one place that decides
// whether it ends the process.
struct ParseFailure {
    const char *msg;
    bool missing_header;
};

bool is_line_end(int dret) { return dret == '\n' || dret == '\r'; }
bool is_digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// The result for a record whose input ends before field `ordinal` (1-based).
int truncation_code(int ordinal) {
    if (ordinal <= 5) return -2;
    if (ordinal == 6) return -3;
    if (ordinal <= 9) return -4;
    return ordinal == 10 ? -5 : -6;
}

class RecordParser {
public:
    RecordParser(tamFile fp, bam_header_t *h, bam1_t *b) : fp_(fp), h_(h), b_(b), c_(&b->core), str_(fp->str) {}

    int run();

private:
    int parse_fields();

    tamFile fp_;
    bam_header_t *h_;
    bam1_t *b_;
    bam1_core_t *c_;
    kstring_t *str_;
    int dret_ = 0;
    int consumed_ = 0;
    int64_t len_ = 0;  // bytes of b->data in use
    int64_t aux_start_ = 0;

    [[noreturn]] void fail(const char *msg) const { throw ParseFailure{msg, false}; }
    std::string_view field() const { return {str_->s, str_->l}; }

    bool read_name();
    int next_field(int ordinal);
    uint8_t *grow(int64_t n);
    // An empty source may be null (the CIGAR of an empty field).
    void put(const void *p, int64_t n) {
        if (n > 0) std::memcpy(grow(n), p, static_cast<size_t>(n));
    }

    void parse_flag();
    void parse_ref();
    void parse_cigar();
    void parse_seq();
    void parse_qual();
    void parse_aux();
    void parse_aux_int(const char *tag, const char *value);
    void parse_aux_array(const char *tag, const char *value);
};

uint8_t *RecordParser::grow(int64_t n) {
    if (!bam_grow_data(b_, len_ + n)) fail("record too large");
    uint8_t *p = b_->data + len_;
    len_ += n;
    return p;
}

// Blank lines before a record are skipped, including one the header reader
// stopped at: an empty held field is not a name.
bool RecordParser::read_name() {
    bool held = false;
    if (fp_->is_first) {
        fp_->is_first = 0;
        held = str_->l > 0;
        dret_ = fp_->first_dret;
    }
    if (!held) {
        int ret;
        while ((ret = ks_getuntil(fp_->ks, KS_SEP_TAB, str_, &dret_)) == 0) {
        }
        if (ret < 0) return false;
    }
    ++fp_->n_lines;
    consumed_ = static_cast<int>(str_->l) + 1;
    return true;
}

// Reads field `ordinal` of the line; a negative result is the record's
// truncation code. A line end before the last mandatory field would make the
// next line's fields this record's.
int RecordParser::next_field(int ordinal) {
    if (is_line_end(dret_)) fail("truncated line");
    if (dret_ == 0) return truncation_code(ordinal);
    if (ks_getuntil(fp_->ks, KS_SEP_TAB, str_, &dret_) < 0) return truncation_code(ordinal);
    consumed_ += static_cast<int>(str_->l) + 1;
    return 0;
}

void RecordParser::parse_flag() {
    char *end;
    long v = std::strtol(str_->s, &end, 0);
    if (*end) {
        v = 0;
        for (char ch : field()) v |= bam_char2flag_table[static_cast<unsigned char>(ch)];
    }
    c_->flag = static_cast<uint32_t>(v) & 0xffff;
}

void RecordParser::parse_ref() {
    c_->tid = bam_get_tid(h_, str_->s);
    if (c_->tid >= 0 || field() == "*") return;
    if (h_->n_targets == 0) throw ParseFailure{"missing header", true};
    std::fprintf(stderr, "[sam_read1] reference '%s' is recognized as '*'.\n", str_->s);
}

int32_t position_of(const char *s) {
    return is_digit(s[0]) ? static_cast<int32_t>(std::strtol(s, nullptr, 10) - 1) : -1;
}

int cigar_op_code(char ch) {
    const char *p = std::strchr(BAM_CIGAR_STR, std::toupper(static_cast<unsigned char>(ch)));
    return p && *p ? static_cast<int>(p - BAM_CIGAR_STR) : -1;
}

void RecordParser::parse_cigar() {
    const std::string_view s = field();
    if (s == "*") {
        if (!(c_->flag & BAM_FUNMAP)) {
            std::fprintf(stderr, "Parse warning at line %lld: mapped sequence without CIGAR\n",
                         static_cast<long long>(fp_->n_lines));
            c_->flag |= BAM_FUNMAP;
        }
        c_->n_cigar = 0;
        c_->bin = bam_reg2bin(static_cast<uint32_t>(c_->pos), static_cast<uint32_t>(c_->pos) + 1) & 0xffff;
        return;
    }
    uint32_t n = 0;
    for (char ch : s) {
        if (std::isalpha(static_cast<unsigned char>(ch)) || ch == '=')
            ++n;
        else if (!is_digit(ch))
            fail("invalid CIGAR character");
    }
    if (n > kMaxCigarOps) fail("too many CIGAR operations");
    std::vector<uint32_t> &cigar = fp_->cigar;
    cigar.resize(n);
    size_t i = 0;
    for (uint32_t k = 0; k < n; ++k) {
        uint64_t len = 0;
        for (; is_digit(s[i]); ++i) {
            len = len * 10 + static_cast<uint64_t>(s[i] - '0');
            if (len >= kMaxCigarOpLen) fail("CIGAR operation length too large");
        }
        const int op = cigar_op_code(s[i++]);
        if (op < 0) fail("invalid CIGAR operation");
        cigar[k] = bam_cigar_gen(static_cast<uint32_t>(len), static_cast<uint32_t>(op));
    }
    if (i != s.size()) fail("unmatched CIGAR operation");
    c_->n_cigar = n;
    put(cigar.data(), static_cast<int64_t>(n) * 4);
    c_->bin = bam_reg2bin(static_cast<uint32_t>(c_->pos), bam_calend(c_, cigar.data())) & 0xffff;
}

void RecordParser::parse_seq() {
    const std::string_view s = field();
    if (s == "*") {
        c_->l_qseq = 0;
        return;
    }
    c_->l_qseq = static_cast<int32_t>(s.size());
    if (c_->n_cigar) {
        const int32_t qlen = bam_cigar2qlen(c_, fp_->cigar.data());
        if (qlen != c_->l_qseq) {
            std::fprintf(stderr, "Line %ld, sequence length %i vs %i from CIGAR\n", static_cast<long>(fp_->n_lines),
                         c_->l_qseq, qlen);
            fail("CIGAR and sequence length are inconsistent");
        }
    }
    uint8_t *p = grow((c_->l_qseq + 1) / 2);
    std::memset(p, 0, static_cast<size_t>((c_->l_qseq + 1) / 2));
    for (int32_t i = 0; i < c_->l_qseq; ++i)
        p[i / 2] |= static_cast<uint8_t>(bam_nt16_table[static_cast<unsigned char>(s[i])] << ((~i & 1) << 2));
}

void RecordParser::parse_qual() {
    const std::string_view s = field();
    uint8_t *p = grow(c_->l_qseq);
    if (s == "*") {
        std::memset(p, 0xff, static_cast<size_t>(c_->l_qseq));
        return;
    }
    if (static_cast<int64_t>(s.size()) != c_->l_qseq) fail("sequence and quality are inconsistent");
    for (int32_t i = 0; i < c_->l_qseq; ++i) p[i] = static_cast<uint8_t>(s[i] - 33);
}

void RecordParser::parse_aux_int(const char *tag, const char *value) {
    const long long x = std::strtoll(value, nullptr, 10);
    const bool out_of_range = x < INT32_MIN || x > static_cast<long long>(UINT32_MAX);
    if (out_of_range)
        std::fprintf(stderr, "Parse warning at line %lld: integer %lld is out of range.",
                     static_cast<long long>(fp_->n_lines), x);
    put(tag, 2);
    if (x < 0) {
        if (x >= -127) {
            const int8_t v = static_cast<int8_t>(x);
            put("c", 1), put(&v, 1);
        } else if (x >= -32767) {
            const int16_t v = static_cast<int16_t>(x);
            put("s", 1), put(&v, 2);
        } else {
            const int32_t v = static_cast<int32_t>(x);
            put("i", 1), put(&v, 4);
        }
    } else {
        if (x <= 255) {
            const uint8_t v = static_cast<uint8_t>(x);
            put("C", 1), put(&v, 1);
        } else if (x <= 65535) {
            const uint16_t v = static_cast<uint16_t>(x);
            put("S", 1), put(&v, 2);
        } else {
            const uint32_t v = static_cast<uint32_t>(x);
            put("I", 1), put(&v, 4);
        }
    }
}

void RecordParser::parse_aux_array(const char *tag, const char *value) {
    if (str_->l <= 7) fail("too few values in aux type B");
    const char sub = value[0];
    if (!std::strchr("cCsSiIf", sub) || sub == '\0') fail("unrecognized array type");
    int32_t n = 0;
    for (const char *q = value + 1; *q; ++q) n += *q == ',';
    const int size = bam_aux_type2size(sub);
    put(tag, 2);
    put("B", 1);
    put(&sub, 1);
    put(&n, 4);
    uint8_t *p = grow(static_cast<int64_t>(n) * size);
    const char *q = value + 1;
    for (int32_t k = 0; k < n; ++k, p += size) {
        q = std::strchr(q, ',') + 1;
        if (sub == 'f') {
            store_unaligned(p, static_cast<float>(std::strtod(q, nullptr)));
            continue;
        }
        const long v = std::strtol(q, nullptr, 0);
        switch (sub) {
            case 'c': store_unaligned(p, static_cast<int8_t>(v)); break;
            case 'C': store_unaligned(p, static_cast<uint8_t>(v)); break;
            case 's': store_unaligned(p, static_cast<int16_t>(v)); break;
            case 'S': store_unaligned(p, static_cast<uint16_t>(v)); break;
            case 'i': store_unaligned(p, static_cast<int32_t>(v)); break;
            default: store_unaligned(p, static_cast<uint32_t>(v)); break;
        }
    }
}

void RecordParser::parse_aux() {
    const char *s = str_->s;
    if (str_->l < 6 || s[2] != ':' || s[4] != ':') fail("missing colon in auxiliary data");
    const char type = s[3];
    const char *value = s + 5;
    const int64_t vlen = static_cast<int64_t>(str_->l) - 5;
    switch (type) {
        case 'A': case 'a': case 'C': case 'c':
            put(s, 2), put("A", 1), put(value, 1);
            break;
        case 'i': case 'I':
            parse_aux_int(s, value);
            break;
        case 'f': {
            const float v = static_cast<float>(std::strtod(value, nullptr));
            put(s, 2), put("f", 1), put(&v, 4);
            break;
        }
        case 'd': {
            const double v = std::strtod(value, nullptr);
            put(s, 2), put("d", 1), put(&v, 8);
            break;
        }
        case 'H':
            if (str_->l % 2 == 0) fail("length of the hex string not even");
            for (int64_t i = 0; i < vlen; ++i)
                if (!std::isxdigit(static_cast<unsigned char>(value[i]))) fail("invalid hex character");
            [[fallthrough]];
        case 'Z':
            put(s, 2), put(&type, 1), put(value, vlen + 1);
            break;
        case 'B':
            parse_aux_array(s, value);
            break;
        default:
            fail("unrecognized type");
    }
}

int RecordParser::run() {
    if (!read_name()) return -1;
    const int ret = parse_fields();
    b_->l_aux = ret < 0 ? 0 : static_cast<int>(len_ - aux_start_);
    b_->data_len = static_cast<int>(len_);
    if (ret >= 0 && bam_no_B) bam_remove_B(b_);
    return ret;
}

int RecordParser::parse_fields() {
    if (str_->l > static_cast<size_t>(kMaxNameLength)) fail("query name too long");
    len_ = 0;
    c_->l_qname = static_cast<uint32_t>(str_->l + 1);
    put(str_->s, static_cast<int64_t>(str_->l) + 1);
    // Later fields may fail; keep the core from describing a previous record.
    c_->n_cigar = 0;
    c_->l_qseq = 0;

    if (int r = next_field(2)) return r;
    parse_flag();
    if (int r = next_field(3)) return r;
    parse_ref();
    if (int r = next_field(4)) return r;
    c_->pos = position_of(str_->s);
    if (int r = next_field(5)) return r;
    c_->qual = is_digit(str_->s[0]) ? static_cast<uint32_t>(std::strtol(str_->s, nullptr, 10)) & 0xff : 0;
    if (int r = next_field(6)) return r;
    parse_cigar();
    if (int r = next_field(7)) return r;
    c_->mtid = field() == "=" ? c_->tid : bam_get_tid(h_, str_->s);
    if (int r = next_field(8)) return r;
    c_->mpos = position_of(str_->s);
    if (int r = next_field(9)) return r;
    c_->isize = str_->s[0] == '-' || is_digit(str_->s[0]) ? static_cast<int32_t>(std::strtol(str_->s, nullptr, 10)) : 0;
    if (int r = next_field(10)) return r;
    parse_seq();
    if (int r = next_field(11)) return r;
    parse_qual();
    aux_start_ = len_;
    while (!is_line_end(dret_) && dret_ != 0) {
        if (ks_getuntil(fp_->ks, KS_SEP_TAB, str_, &dret_) < 0) break;
        consumed_ += static_cast<int>(str_->l) + 1;
        parse_aux();
    }
    return consumed_;
}

}  // namespace

int sam_read1_checked(tamFile fp, bam_header_t *header, bam1_t *b, sam_parse_error_t *error) {
    if (!header->hash) bam_init_header_hash(header);
    try {
        return RecordParser(fp, header, b).run();
    } catch (const ParseFailure &f) {
        // The half-built record must not describe sections it does not hold.
        b->core = bam1_core_t{};
        b->core.tid = b->core.mtid = -1;
        b->data_len = 0;
        b->l_aux = 0;
        if (error) *error = {f.msg, f.missing_header, fp->n_lines};
        return SAM_PARSE_ERROR;
    }
}

int sam_read1(tamFile fp, bam_header_t *header, bam1_t *b) {
    sam_parse_error_t e;
    const int ret = sam_read1_checked(fp, header, b, &e);
    if (ret != SAM_PARSE_ERROR) return ret;
    if (e.missing_header) {
        std::fputs("[sam_read1] missing header? Abort!\n", stderr);
        std::exit(1);
    }
    std::fprintf(stderr, "Parse error at line %lld: %s\n", static_cast<long long>(e.line), e.msg);
    std::abort();
}
