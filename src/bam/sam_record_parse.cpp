// One SAM alignment line into a bam1_t.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "bam/bam_name_hash.h"
#include "base/bits.h"
#include "bam/sam_chunk.h"
#include "bam/sam_reader.h"
#include "bam/sam_reader_mt.h"

namespace {

// Turns a line of alignment text into the core fields and packed data of a bam1_t. RecordParser
// holds the field logic and runs over one of two inputs: StreamInput pulls fields from the
// handle's token stream, ChunkInput cuts them out of text in memory. Variable-length parts are
// appended to b->data in the order name, CIGAR, sequence, qualities, auxiliary data. A malformed
// field throws, parse_record turns that into an error result, and sam_read1 answers it by ending
// the process. sam_read1_checked chooses between direct and threaded reading, and sam_parse_chunk
// is the worker's loop over one chunk.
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
// An exclusive bound: 268435455 is the longest length accepted.
constexpr uint64_t kMaxCigarOpLen = 1u << 28;  // 32 bits less the 4-bit op code

// Thrown by the parser and caught before sam_read1_checked returns, so that
// a failure deep inside a field unwinds to the one place that decides
// whether it ends the process.
struct ParseFailure {
    // Must point to static text, because the pointer is copied into sam_parse_error_t and outlives
    // the exception.
    const char *msg;
    bool missing_header;
};

// Takes the byte that ended a field. When a carriage return ended the record, the newline after it
// shows up as an empty field, which name() skips.
bool is_line_end(int dret) { return dret == '\n' || dret == '\r'; }
// The cast matters for bytes above 127, which may be negative as char and are then not valid
// arguments to isdigit.
bool is_digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// The result for a record whose input ends before field `ordinal` (1-based).
int truncation_code(int ordinal) {
    // The ordinal is that of the field that could not be read, not of the last one present: input
    // ending right after the flag asks for field 3 and gives -2.
    if (ordinal <= 5) return -2;
    if (ordinal == 6) return -3;
    if (ordinal <= 9) return -4;
    return ordinal == 10 ? -5 : -6;
}

// The current field: NUL-terminated, `l` bytes before the NUL.
struct sam_field {
    const char *s = "";
    size_t l = 0;
};

// Fields from the reader's token stream; messages are printed at once.
class StreamInput {
public:
    explicit StreamInput(tamFile fp) : fp_(fp) {}

    // The record's first field, skipping empty ones (blank lines), including
    // one the header reader stopped at: an empty held field is not a name.
    // false at the end of the input.
    bool name(int *dret) {
        if (fp_->is_first) {
            fp_->is_first = 0;
            *dret = fp_->first_dret;
            if (fp_->str->l > 0) {
                take();
                return true;
            }
        }
        int ret;
        // Zero means an empty field, so blank lines and leading separators are passed over; a
        // positive length or the negative end stops the loop.
        while ((ret = next(dret)) == 0) {
        }
        return ret >= 0;
    }
    // As ks_getuntil with KS_SEP_TAB.
    int next(int *dret) {
        const int ret = ks_getuntil(fp_->ks, KS_SEP_TAB, fp_->str, dret);
        take();
        return ret;
    }
    const sam_field &field() const { return f_; }
    // Called once per record found, so skipped blank lines do not add to the line number shown in
    // messages.
    void count_line() { ++fp_->n_lines; }
    uint64_t line() const { return fp_->n_lines; }
    std::vector<uint32_t> &cigar() { return fp_->cigar; }
    void report(const sam_diag &d) { sam_print_diag(d, static_cast<long long>(fp_->n_lines)); }

private:
    // Reading a field can reallocate the string's buffer, so the view is taken afresh after each
    // read.
    void take() { f_ = {fp_->str->s, fp_->str->l}; }

    tamFile fp_;
    sam_field f_;
};

// Fields from a chunk of text held in memory, each NUL-terminated in
// place; messages are kept for the thread that hands the records out.
class ChunkInput {
public:
    // Borrows the chunk and writes into its text, which therefore needs one writable byte beyond
    // c.len for the last field's NUL.
    explicit ChunkInput(sam_chunk &c)
        : c_(c), p_(reinterpret_cast<unsigned char *>(c.text.data())), end_(p_ + c.len),
          end_token_(c.last && c.end_token) {}

    bool name(int *dret) {
        int ret;
        while ((ret = next(dret)) == 0) {
        }
        return ret >= 0;
    }
    int next(int *dret) {
        *dret = 0;
        if (p_ >= end_) {
            // The one-record reader's quirk at an input ending on a buffer
            // boundary: it meets the end only in a further call, which gives
            // one empty field.
            if (!end_token_) return -1;
            // Cleared so that the empty field is given once and the next call returns -1.
            end_token_ = false;
            *end_ = 0;
            f_ = {reinterpret_cast<const char *>(end_), 0};
            return 0;
        }
        // q is the separator, or end_ when none is left. Overwriting it terminates the field in
        // place: for "r1\t0\n" the first call gives "r1" with a tab in *dret and leaves p_ on the
        // "0".
        unsigned char *q = const_cast<unsigned char *>(ks_find_tab_class(p_, end_));
        if (q < end_) *dret = *q;
        else end_token_ = false;  // the end was met within this field
        *q = 0;
        f_ = {reinterpret_cast<const char *>(p_), static_cast<size_t>(q - p_)};
        p_ = q < end_ ? q + 1 : end_;
        return static_cast<int>(f_.l);
    }
    const sam_field &field() const { return f_; }
    void count_line() { ++records_; }
    // Counts from the start of the chunk, not of the input; the thread that hands records out puts
    // the handle's own line number into the error.
    uint64_t line() const { return records_; }
    std::vector<uint32_t> &cigar() { return c_.cigar; }
    void report(sam_diag d) {
        // count_line has already counted the current record, so one less is its index in the
        // chunk. The handing-out thread matches messages to records by this index.
        d.record = static_cast<int>(records_ - 1);
        c_.diags.push_back(std::move(d));
    }

private:
    sam_chunk &c_;
    unsigned char *p_, *end_;
    bool end_token_;
    uint64_t records_ = 0;
    sam_field f_;
};

// Parses a single record; a new parser is made for the next one. Input must provide name, next,
// field, count_line, line, cigar and report, which keeps the field rules the same for streamed and
// chunked text.
template <class Input>
class RecordParser {
public:
    RecordParser(Input &in, const bam_header_t *h, bam1_t *b)
        : in_(in), h_(h), b_(b), c_(&b->core), str_(&in.field()) {}

    int run();

private:
    int parse_fields();

    Input &in_;
    const bam_header_t *h_;
    bam1_t *b_;
    bam1_core_t *c_;
    // Points at the input's own field object, so a call to next() changes what it shows without
    // any reassignment here.
    const sam_field *str_;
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

// Extends the used part of b->data by n bytes and returns their start for the caller to fill.
// Growing may move the buffer, so a pointer from an earlier call must not be used afterwards.
template <class Input>
uint8_t *RecordParser<Input>::grow(int64_t n) {
    if (!bam_grow_data(b_, len_ + n)) fail("record too large");
    uint8_t *p = b_->data + len_;
    len_ += n;
    return p;
}

// The record is counted as soon as it has a name, so a failure in any later field reports this
// record's line, while the end of input counts nothing. The name "r1" makes consumed_ 3, separator
// included.
template <class Input>
bool RecordParser<Input>::read_name() {
    if (!in_.name(&dret_)) return false;
    in_.count_line();
    consumed_ = static_cast<int>(str_->l) + 1;
    return true;
}

// Reads field `ordinal` of the line; a negative result is the record's
// truncation code. A line end before the last mandatory field would make the
// next line's fields this record's.
template <class Input>
int RecordParser<Input>::next_field(int ordinal) {
    // A line that stops early is malformed and throws, whereas input that stops early is a
    // truncation: "r1\t0\n" fails on field 3, but "r1\t0" at the end of the input returns -2.
    if (is_line_end(dret_)) fail("truncated line");
    if (dret_ == 0) return truncation_code(ordinal);
    if (in_.next(&dret_) < 0) return truncation_code(ordinal);
    consumed_ += static_cast<int>(str_->l) + 1;
    return 0;
}

// Base 0 accepts decimal, 0x hexadecimal and 0-prefixed octal. If any character is left over, the
// whole field is read as letters instead: "pR1" gives 1 | 32 | 64 = 97. Unknown letters add
// nothing, and a field of digits such as "12" is the number 12.
template <class Input>
void RecordParser<Input>::parse_flag() {
    char *end;
    long v = std::strtol(str_->s, &end, 0);
    if (*end) {
        v = 0;
        for (char ch : field()) v |= bam_char2flag_table[static_cast<unsigned char>(ch)];
    }
    c_->flag = static_cast<uint32_t>(v) & 0xffff;
}

// Three outcomes besides a known name: "*" is accepted silently, a name with no references at all
// is an error, and an unknown name among known references is reported and keeps its negative tid.
// The header's hash must exist by now.
template <class Input>
void RecordParser<Input>::parse_ref() {
    c_->tid = bam_get_tid(h_, str_->s);
    if (c_->tid >= 0 || field() == "*") return;
    if (h_->n_targets == 0) throw ParseFailure{"missing header", true};
    sam_diag d;
    d.kind = sam_diag::UNKNOWN_REF;
    d.name = str_->s;
    in_.report(d);
}

// Converts the text's 1-based position to 0-based: "100" gives 99, "0" gives -1, and so does a
// field that does not start with a digit.
int32_t position_of(const char *s) {
    return is_digit(s[0]) ? static_cast<int32_t>(std::strtol(s, nullptr, 10) - 1) : -1;
}

// Lower-case letters are accepted, so 'd' gives 2 like 'D'. strchr also finds the terminating NUL,
// hence the test of *p.
int cigar_op_code(char ch) {
    const char *p = std::strchr(BAM_CIGAR_STR, std::toupper(static_cast<unsigned char>(ch)));
    return p && *p ? static_cast<int>(p - BAM_CIGAR_STR) : -1;
}

// Needs flag and pos to be set already, because it may change the flag and computes the bin from
// the position. Works in two passes: the first checks the characters and counts operations, the
// second converts them.
template <class Input>
void RecordParser<Input>::parse_cigar() {
    const std::string_view s = field();
    if (s == "*") {
        if (!(c_->flag & BAM_FUNMAP)) {
            in_.report(sam_diag{});
            c_->flag |= BAM_FUNMAP;
        }
        c_->n_cigar = 0;
        // Without operations the record is binned as if it covered one base at pos.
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
    std::vector<uint32_t> &cigar = in_.cigar();
    cigar.resize(n);
    size_t i = 0;
    // For "5M2I", n is 2 and the codes are 5<<4|0 = 80 and 2<<4|1 = 33, leaving i at 4, the
    // field's size. The first pass guarantees an operation character for each round, so i cannot
    // run past the end. An operation without digits gets length 0.
    for (uint32_t k = 0; k < n; ++k) {
        uint64_t len = 0;
        for (; is_digit(s[i]); ++i) {
            len = len * 10 + static_cast<uint64_t>(s[i] - '0');
            // Checked after each digit, so a long run of digits cannot overflow the accumulator.
            if (len >= kMaxCigarOpLen) fail("CIGAR operation length too large");
        }
        const int op = cigar_op_code(s[i++]);
        if (op < 0) fail("invalid CIGAR operation");
        cigar[k] = bam_cigar_gen(static_cast<uint32_t>(len), static_cast<uint32_t>(op));
    }
    // Digits after the last operation remain unread: "5M3" stops with i at 2 of 3.
    if (i != s.size()) fail("unmatched CIGAR operation");
    // Must be set before bam_calend, which is given the core together with the scratch array.
    c_->n_cigar = n;
    put(cigar.data(), static_cast<int64_t>(n) * 4);
    c_->bin = bam_reg2bin(static_cast<uint32_t>(c_->pos), bam_calend(c_, cigar.data())) & 0xffff;
}

// Packs two bases into a byte, the first in the high half: "ACG" takes (3+1)/2 = 2 bytes, 0x12 and
// 0x40. The shift is 4 for even i and 0 for odd i.
template <class Input>
void RecordParser<Input>::parse_seq() {
    const std::string_view s = field();
    if (s == "*") {
        c_->l_qseq = 0;
        return;
    }
    c_->l_qseq = static_cast<int32_t>(s.size());
    if (c_->n_cigar) {
        // The scratch still holds this record's operations, since the fields between the CIGAR and
        // the sequence do not touch it.
        const int32_t qlen = bam_cigar2qlen(c_, in_.cigar().data());
        if (qlen != c_->l_qseq) {
            sam_diag d;
            d.kind = sam_diag::SEQ_LENGTH;
            d.a = c_->l_qseq;
            d.b = qlen;
            // Reported before the throw, so that the two lengths are printed ahead of the error
            // itself.
            in_.report(d);
            fail("CIGAR and sequence length are inconsistent");
        }
    }
    uint8_t *p = grow((c_->l_qseq + 1) / 2);
    // The bases are OR-ed in, so the bytes must start at zero; this also clears the unused half
    // after an odd length.
    std::memset(p, 0, static_cast<size_t>((c_->l_qseq + 1) / 2));
    for (int32_t i = 0; i < c_->l_qseq; ++i)
        p[i / 2] |= static_cast<uint8_t>(bam_nt16_table[static_cast<unsigned char>(s[i])] << ((~i & 1) << 2));
}

// Stores one byte per base, the character less 33, so 'I' becomes 40. The "*" test comes first, so
// a single-base record with "*" counts as having no qualities and gets 0xff. With an absent
// sequence, any other text fails the length check.
template <class Input>
void RecordParser<Input>::parse_qual() {
    const std::string_view s = field();
    uint8_t *p = grow(c_->l_qseq);
    if (s == "*") {
        std::memset(p, 0xff, static_cast<size_t>(c_->l_qseq));
        return;
    }
    if (static_cast<int64_t>(s.size()) != c_->l_qseq) fail("sequence and quality are inconsistent");
    for (int32_t i = 0; i < c_->l_qseq; ++i) p[i] = static_cast<uint8_t>(s[i] - 33);
}

// Stores the value in the narrowest type whose test it passes, unsigned unless negative: 200
// becomes 'C', 300 'S', -5 'c'. The negative limits stop one short of the type's minimum, so -128
// is stored as 's'. A value out of range is reported but still stored, narrowed to 32 bits.
template <class Input>
void RecordParser<Input>::parse_aux_int(const char *tag, const char *value) {
    const long long x = std::strtoll(value, nullptr, 10);
    const bool out_of_range = x < INT32_MIN || x > static_cast<long long>(UINT32_MAX);
    if (out_of_range) {
        sam_diag d;
        d.kind = sam_diag::INT_OUT_OF_RANGE;
        d.value = x;
        in_.report(d);
    }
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

// Writes tag, 'B', element type, a 4-byte count and then the elements. "XX:B:c,1,2" has two
// commas, so n is 2 and the entry takes 2+1+1+4+2 = 10 bytes.
template <class Input>
void RecordParser<Input>::parse_aux_array(const char *tag, const char *value) {
    // The shortest accepted form is eight characters, such as "XX:B:c,1".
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
        // Cannot meet a null result, because n is the number of commas counted in this same text.
        q = std::strchr(q, ',') + 1;
        if (sub == 'f') {
            store_unaligned(p, static_cast<float>(std::strtod(q, nullptr)));
            continue;
        }
        // Base 0, unlike the scalar integer case, so elements may also be written in hexadecimal
        // or octal.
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

// Expects a two-character tag, a colon, a type letter, a colon and at least one byte of value. The
// length is tested first, so the fixed positions below exist.
template <class Input>
void RecordParser<Input>::parse_aux() {
    const char *s = str_->s;
    if (str_->l < 6 || s[2] != ':' || s[4] != ':') fail("missing colon in auxiliary data");
    const char type = s[3];
    const char *value = s + 5;
    const int64_t vlen = static_cast<int64_t>(str_->l) - 5;
    switch (type) {
        // All four letters are stored as type 'A' with just the first byte of the value.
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
            // The prefix before the digits is 5 bytes long, so an even number of digits makes the
            // total odd: "XX:H:1AE3" has length 9.
            if (str_->l % 2 == 0) fail("length of the hex string not even");
            for (int64_t i = 0; i < vlen; ++i)
                if (!std::isxdigit(static_cast<unsigned char>(value[i]))) fail("invalid hex character");
            [[fallthrough]];
        case 'Z':
            // Copies one byte beyond the value, the NUL that ends the string in the record.
            put(s, 2), put(&type, 1), put(value, vlen + 1);
            break;
        case 'B':
            parse_aux_array(s, value);
            break;
        default:
            fail("unrecognized type");
    }
}

// At the end of the input this returns -1 before writing anything to the record.
template <class Input>
int RecordParser<Input>::run() {
    if (!read_name()) return -1;
    const int ret = parse_fields();
    // aux_start_ is still 0 when the input ends before the qualities; without the test, the name
    // and CIGAR bytes would count as auxiliary data.
    b_->l_aux = ret < 0 ? 0 : static_cast<int>(len_ - aux_start_);
    b_->data_len = static_cast<int>(len_);
    if (ret >= 0 && bam_no_B) bam_remove_B(b_);
    return ret;
}

// The order is fixed by more than the text: the parts go into b->data one after another, the CIGAR
// needs flag and position, the sequence check needs the CIGAR, and "=" for the mate needs tid.
template <class Input>
int RecordParser<Input>::parse_fields() {
    if (str_->l > static_cast<size_t>(kMaxNameLength)) fail("query name too long");
    len_ = 0;
    const auto l_qname = static_cast<uint32_t>(str_->l + 1);
    bam_put_qname(c_, grow(l_qname + bam_qname_pad(l_qname)), str_->s, str_->l);
    // Later fields may fail; keep the core from describing a previous record.
    c_->n_cigar = 0;
    c_->l_qseq = 0;

    // A nonzero result is a truncation code to pass on; a malformed line leaves by exception
    // instead.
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
    // An unknown mate reference gets whatever bam_get_tid returns, without the message that
    // parse_ref gives.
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
        // Input ending right after a separator still leaves a complete record, so this is not a
        // truncation.
        if (in_.next(&dret_) < 0) break;
        consumed_ += static_cast<int>(str_->l) + 1;
        parse_aux();
    }
    // For a line with the name "r1", ten one-character fields and no auxiliary data this is 12 +
    // 11 = 23.
    return consumed_;
}

// One record; a malformed one gives SAM_PARSE_ERROR and fills `error`
// (may be null) with the line of the input.
template <class Input>
int parse_record(Input &in, const bam_header_t *header, bam1_t *b, sam_parse_error_t *error) {
    // The exception stops here, so it does not reach the worker thread's caller. The record is
    // cleared before the error is filled in.
    try {
        return RecordParser<Input>(in, header, b).run();
    } catch (const ParseFailure &f) {
        sam_clear_failed(b);
        if (error) *error = {f.msg, f.missing_header, in.line()};
        return SAM_PARSE_ERROR;
    }
}

}  // namespace

void sam_clear_failed(bam1_t *b) {
    // The half-built record must not describe sections it does not hold.
    b->core = bam1_core_t{};
    // Zero would name the first reference, so both ids are set to -1.
    b->core.tid = b->core.mtid = -1;
    b->data_len = 0;
    b->l_aux = 0;
}

// Shared by both reading paths so that their messages read alike; the caller supplies the line
// number, because a stored message knows just its record index.
void sam_print_diag(const sam_diag &d, long long line) {
    switch (d.kind) {
    case sam_diag::NO_CIGAR:
        std::fprintf(stderr, "Parse warning at line %lld: mapped sequence without CIGAR\n", line);
        break;
    case sam_diag::INT_OUT_OF_RANGE:
        std::fprintf(stderr, "Parse warning at line %lld: integer %lld is out of range.", line, d.value);
        break;
    case sam_diag::SEQ_LENGTH:
        std::fprintf(stderr, "Line %ld, sequence length %i vs %i from CIGAR\n", static_cast<long>(line), d.a, d.b);
        break;
    case sam_diag::UNKNOWN_REF:
        std::fprintf(stderr, "[sam_read1] reference '%s' is recognized as '*'.\n", d.name.c_str());
        break;
    }
}

// Fills c.recs and c.results in parallel, up to c.n. Both grow when needed and keep their entries,
// so a reused chunk reuses its records. The loop's increment also runs after a negative result, so
// a truncated or malformed record is counted as the last one.
void sam_parse_chunk(sam_chunk &c, const bam_header_t *header) {
    ChunkInput in(c);
    c.n = 0;
    c.diags.clear();
    for (int r = 0; r >= 0; ++c.n) {
        if (static_cast<size_t>(c.n) == c.results.size()) c.results.push_back(0);
        if (static_cast<size_t>(c.n) == c.recs.size()) {
            c.recs.emplace_back(bam_init1());
            if (!c.recs.back()) {
                c.recs.pop_back();
                c.error = {"out of memory", false, 0};
                // There is no record behind this result; hand_out returns on SAM_PARSE_ERROR
                // before it looks at c.recs.
                c.results[static_cast<size_t>(c.n++)] = SAM_PARSE_ERROR;
                return;
            }
        }
        r = parse_record(in, header, c.recs[static_cast<size_t>(c.n)].get(), &c.error);
        // Returns before the increment, because no record was found: two good lines leave c.n at
        // 2.
        if (r == -1) return;  // the end of the chunk
        c.results[static_cast<size_t>(c.n)] = r;
    }
}

int sam_read1_checked(tamFile fp, bam_header_t *header, bam1_t *b, sam_parse_error_t *error) {
    // Done before any worker starts, since the parser takes the header as const and the workers
    // share it.
    if (!header->hash) bam_init_header_hash(header);
    // If no thread can be started, sam_mt_read1 clears fp->mt and calls back here, which then
    // takes the path below.
    if (fp->mt) return sam_mt_read1(fp, header, b, error);
    StreamInput in(fp);
    return parse_record(in, header, b, error);
}

// Codes from -1 to -6 are passed on to the caller. A missing header exits with status 1, while any
// other malformed record aborts.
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
