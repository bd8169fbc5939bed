/*
 * Maps sequence names to line layouts, so that bases can be read by seeking instead of scanning. A
 * build runs the FASTA bytes through a line-by-line state machine; the resulting table is saved as
 * tab-separated text, and a load parses that text back, building or downloading it first when it
 * is absent. A fetch looks the name up in the hash, clamps the range to the stored length and
 * turns it into a file position by arithmetic. Only a loaded index has the FASTA handle open, and
 * fetches move that one shared handle, so threads must not fetch through the same index at once.
 */
#include "index/faidx.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "io/knet_download.h"
#include "io/knetfile.h"
#include "io/output_file.h"

namespace {

// The zeroed struct lets fai_destroy take an index that was only partly set up. Callers test both
// the struct and its hash for null.
faidx_t *fai_new() {
    auto *fai = static_cast<faidx_t *>(std::calloc(1, sizeof(faidx_t)));
    if (fai != nullptr) fai->hash = kh_init<kh_fai_s_t>();
    return fai;
}

// Appends a name and enters its entry; a repeated name keeps its first key
// string and takes the later values.
bool fai_insert_index(faidx_t *fai, std::string_view name, const faidx1_t &e) {
    // The array doubles from 16 entries: 16, 32, 64. When realloc fails the old array is still
    // held in fai->name, so fai_destroy can free it.
    if (fai->n == fai->m) {
        const int m = fai->m ? fai->m << 1 : 16;
        void *p = std::realloc(fai->name, sizeof(char *) * static_cast<size_t>(m));
        if (p == nullptr) return false;
        fai->name = static_cast<char **>(p);
        fai->m = m;
    }
    // The view need not end in a NUL, as when it points into a line of the index. The hash keeps
    // this copy's pointer as its key, so the copy must live as long as the hash.
    char *copy = strndup(name.data(), name.size());
    if (copy == nullptr) return false;
    fai->name[fai->n++] = copy;
    int ret;
    const khiter_t k = kh_put(fai->hash, copy, &ret);
    kh_val(fai->hash, k) = e;
    return true;
}

// The result points into the hash's own storage, so do not hold it across an insert, which may
// move the entries.
const faidx1_t *fai_entry(const faidx_t *fai, const char *name) {
    const khiter_t k = kh_get(fai->hash, name);
    return k == kh_end(fai->hash) ? nullptr : &kh_val(fai->hash, k);
}

// A downloaded index is kept only if it reads as one: a server's error page
// saved under the index's name would break every later load.
bool is_readable_index(const std::string &path) {
    FILE *fp = std::fopen(path.c_str(), "rb");
    if (fp == nullptr) return false;
    faidx_t *fai = fai_read(fp);
    std::fclose(fp);
    fai_destroy(fai);
    return fai != nullptr;
}

// The local copy of a remote index, named by the URL's last component in the
// working directory; an existing file of that name is used as it is.
FILE *download_and_open(const char *url) {
    const std::string local = knet_download_name(url);
    // On Linux, fopen with "r" succeeds on a directory, so "." and ".." would otherwise pass for
    // an existing local copy.
    if (!local.empty() && local != "." && local != "..") {
        if (FILE *fp = std::fopen(local.c_str(), "r")) return fp;
    }
    knet_download_messages messages;
    messages.open_failed = "[download_from_remote] fail to open remote file " + std::string(url) + "\n";
    messages.create_failed = "[download_from_remote] fail to create file in the working directory " + local + "\n";
    if (knet_download(url, is_readable_index, messages) != 0) return nullptr;
    return std::fopen(local.c_str(), "r");
}

// The cast is needed because the ctype functions are undefined for negative values, which bytes
// from 0x80 up become where char is signed.
bool is_graph(int c) { return std::isgraph(static_cast<unsigned char>(c)) != 0; }
bool is_space(int c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// ---- building ----------------------------------------------------------

// The scanner's layout states.
enum : int {
    kLayoutCommon = 0,  // lines so far share the layout
    // A header was just read; the next sequence line sets the layout.
    kAfterHeader = 1,
    kLayoutBroken = 2,  // one line broke the layout (the last line may be short)
    // One line of blanks alone has followed the break; after it only a header or the end of the
    // data is accepted.
    kEmptyAfterBreak = 3,
};

// Good for a single run: it owns fai_ until run() hands it over, while the RAZF handle stays the
// caller's.
class FastaScanner {
public:
    explicit FastaScanner(RAZF *rz) : rz_(rz), fai_(fai_new()) {}
    ~FastaScanner() { fai_destroy(fai_); }

    faidx_t *run();

private:
    // Reads single bytes so that razf_tell gives the exact position after each line. False means
    // either the end of the data or a read error; run() tells them apart by z_err.
    bool next(int *c) {
        unsigned char b;
        if (razf_read(rz_, &b, 1) != 1) return false;
        *c = b;
        return true;
    }
    bool header();
    bool sequence_line(int c);
    bool flush_entry();
    // The name is passed even to formats without a %s, where printf ignores the extra argument.
    // The half-built index is left to the destructor.
    faidx_t *fail(const char *fmt) {
        std::fprintf(stderr, fmt, name_.c_str());
        return nullptr;
    }

    RAZF *rz_;
    faidx_t *fai_;
    std::string name_;
    // A len_ of -1 means no header has been seen yet, while 0 is a sequence without bases so far.
    // The two line lengths stay -1 until a first sequence line sets them.
    int64_t len_ = -1, offset_ = 0, line_len_ = -1, line_blen_ = -1;
    int state_ = kLayoutCommon;
    const char *error_ = nullptr;
};

// An entry's length is known only once the next header or the end of the data is reached, so both
// places call this. Before the first header there is nothing to store.
bool FastaScanner::flush_entry() {
    if (len_ < 0) return true;
    const faidx1_t e{static_cast<int32_t>(line_len_), static_cast<int32_t>(line_blen_), len_,
                     static_cast<uint64_t>(offset_)};
    if (!fai_insert_index(fai_, name_, e)) {
        error_ = "[fai_build_core] out of memory while indexing '%s'.\n";
        return false;
    }
    return true;
}

// Expects the '>' to be consumed already. The name stops at the first white space and the rest of
// the line is skipped; data that ends inside the name is an error.
bool FastaScanner::header() {
    if (!flush_entry()) return false;
    name_.clear();
    int c;
    bool more;
    while ((more = next(&c)) && !is_space(c)) name_.push_back(static_cast<char>(c));
    if (!more) {
        error_ = "[fai_build_core] the last entry has no sequence\n";
        return false;
    }
    if (c != '\n')
        while (next(&c) && c != '\n') {}
    state_ = kAfterHeader;
    len_ = 0;
    // Position of the byte after the header's newline: for data starting with ">chr1 x\nACGT" it
    // is 8. Blank lines that follow move it further.
    offset_ = razf_tell(rz_);
    return true;
}

// Takes the line's first byte, already read, and consumes the rest up to the newline or the end of
// the data.
bool FastaScanner::sequence_line(int c) {
    if (state_ == kEmptyAfterBreak) {
        error_ = "[fai_build_core] inlined empty line is not allowed in sequence '%s'.\n";
        return false;
    }
    if (len_ < 0) {
        error_ = "[fai_build_core] sequence text before the first header line is not allowed.\n";
        return false;
    }
    // Remembered before the state moves on, because whether this line may hold bases is known only
    // after it has been read.
    const bool after_break = state_ == kLayoutBroken;
    if (after_break) state_ = kEmptyAfterBreak;
    int64_t l1 = 0, l2 = 0;
    // l1 counts bytes and l2 printable characters, so "ACGT\r\n" ends as l1 = 6 and l2 = 4, and a
    // carriage return becomes part of the layout.
    do {
        ++l1;
        if (is_graph(c)) ++l2;
    } while (next(&c) && c != '\n');
    ++l1;  // the newline, counted even when the file ends without one
    // After 60, 60 and 20 bases, a further line with bases is refused: positions computed from the
    // layout would no longer hold.
    if (after_break && l2 > 0) {
        error_ = "[fai_build_core] different line length in sequence '%s'.\n";
        return false;
    }
    len_ += l2;
    if (state_ == kAfterHeader) {
        // The entry stores both lengths in 32 bits; l2 is smaller than l1, so one test covers both
        // casts in flush_entry.
        if (l1 > INT32_MAX) {
            error_ = "[fai_build_core] line too long in sequence '%s'.\n";
            return false;
        }
        line_len_ = l1;
        line_blen_ = l2;
        state_ = kLayoutCommon;
    } else if (state_ == kLayoutCommon && (l1 != line_len_ || l2 != line_blen_)) {
        // A differing line is no error yet, since it may be the sequence's last one; the next line
        // decides.
        state_ = kLayoutBroken;
    }
    return true;
}

faidx_t *FastaScanner::run() {
    if (fai_ == nullptr || fai_->hash == nullptr) return fail("[fai_build_core] out of memory\n");
    int c;
    // header() and sequence_line() consume through the line's end, so c is the first byte of a
    // line here, and a '>' further inside a sequence line counts as sequence text.
    while (next(&c)) {
        bool ok = true;
        if (c == '\n' && state_ == kAfterHeader) {
            offset_ = razf_tell(rz_);  // blank lines before the first sequence line
        } else if (c == '\n' && ((state_ == kLayoutCommon && len_ < 0) || state_ == kLayoutBroken)) {
            // ignored: before the first header, or after a sequence's short last line
        } else if (c == '\n' && state_ == kEmptyAfterBreak) {
            error_ = "[fai_build_core] inlined empty line is not allowed in sequence '%s'.\n";
            ok = false;
        } else if (c == '>') {
            ok = header();
        } else {
            ok = sequence_line(c);
        }
        if (!ok) return fail(error_);
    }
    // Tested before the last flush, so that a sequence cut short by a read error is not stored
    // with too small a length.
    if (rz_->z_err) return fail("[fai_build_core] fail to read the FASTA data of sequence '%s'.\n");
    if (!flush_entry()) return fail(error_);
    faidx_t *done = fai_;
    // Gives up ownership; otherwise the destructor would free the index being returned.
    fai_ = nullptr;
    return done;
}

// ---- reading .fai text ---------------------------------------------------

// A decimal field preceded by blanks, within [lo, hi].
bool parse_field(const char **p, int64_t lo, int64_t hi, int64_t *v) {
    const char *s = *p;
    while (*s == ' ' || *s == '\t') ++s;
    // A digit is demanded up front because strtoll would turn an empty field into 0 and would skip
    // a newline while looking for a number.
    if (!(std::isdigit(static_cast<unsigned char>(*s)) || ((*s == '-' || *s == '+') && std::isdigit(static_cast<unsigned char>(s[1])))))
        return false;
    char *end;
    // strtoll does not clear errno, and INT64_MAX is a legal value here, so only a fresh ERANGE
    // shows an overflow.
    errno = 0;
    const long long x = std::strtoll(s, &end, 10);
    if (errno == ERANGE || x < lo || x > hi) return false;
    *v = x;
    *p = end;
    return true;
}

// The name is a view into line, so it must be copied before the buffer is reused. The text order
// differs from the struct's: "chr1\t1000\t6\t60\t61" becomes line_len 61, line_blen 60, len 1000,
// offset 6.
bool parse_fai_line(const char *line, std::string_view *name, faidx1_t *e) {
    const char *p = line;
    while (is_graph(*p)) ++p;
    *name = std::string_view(line, static_cast<size_t>(p - line));
    if (*p != ' ' && *p != '\t') return false;
    int64_t len, offset, blen, llen;
    // Negative line lengths must parse: a sequence without bases at the head of the file is saved
    // with -1 for both.
    if (!parse_field(&p, 0, INT64_MAX, &len) || !parse_field(&p, 0, INT64_MAX, &offset) ||
        !parse_field(&p, INT32_MIN, INT32_MAX, &blen) || !parse_field(&p, INT32_MIN, INT32_MAX, &llen))
        return false;
    while (*p != '\0' && is_space(*p)) ++p;
    if (*p != '\0') return false;
    *e = {static_cast<int32_t>(llen), static_cast<int32_t>(blen), len, static_cast<uint64_t>(offset)};
    return true;
}

// ---- fetching --------------------------------------------------------------

char *fetch_fail(const char *name, int *len) {
    std::fprintf(stderr, "[fai_fetch] fail to read sequence '%s' from the FASTA file.\n", name);
    *len = 0;
    return nullptr;
}

// Bases [beg, end) of an entry, which the callers have clamped into it.
char *fetch_bases(const faidx_t *fai, const char *name, const faidx1_t &e, int64_t beg, int64_t end, int *len) {
    const int64_t want = end - beg;
    // The count is returned through an int, so longer ranges are refused before anything is
    // allocated.
    if (want > INT_MAX - 1) {
        std::fprintf(stderr, "[fai_fetch] region of sequence '%s' is too long.\n", name);
        *len = 0;
        return nullptr;
    }
    auto *s = static_cast<char *>(std::malloc(static_cast<size_t>(want) + 2));
    if (s == nullptr) return fetch_fail(name, len);
    int64_t l = 0;
    if (want > 0) {
        // Positions follow from the line layout only when lines hold bases.
        if (e.line_blen <= 0 || e.line_len < e.line_blen) {
            std::free(s);
            return fetch_fail(name, len);
        }
        // A damaged index can name a position beyond any file; it must not
        // wrap round to one that exists.
        int64_t pos;
        // The position is offset + beg / line_blen * line_len + beg % line_blen. With offset 6, 60
        // bases in 61 bytes and beg 130, that is 6 + 2 * 61 + 10 = 138.
        const bool beyond = __builtin_mul_overflow(beg / e.line_blen, static_cast<int64_t>(e.line_len), &pos) ||
                            __builtin_add_overflow(pos, beg % e.line_blen, &pos) ||
                            __builtin_add_overflow(pos, static_cast<int64_t>(e.offset), &pos);
        RAZF *rz = fai->rz;
        if (beyond || razf_seek(rz, pos, SEEK_SET) != pos) {
            std::free(s);
            return fetch_fail(name, len);
        }
        // The printable characters from pos on (isgraph's, in the C locale
        // the program runs in), read a block at a time: line ends (and any
        // other blanks) fall out. A block asks for what the lines still to
        // come should hold.
        unsigned char buf[1 << 16];
        while (l < want) {
            // With 100 bases to go and 60 per 61-byte line this asks for 100 + (1 + 2) * 1 = 103
            // bytes. That can exceed the need, hence the second test of l in the copy loop; extra
            // blanks in the data just cost another round.
            const int64_t rest = (want - l) + ((want - l) / e.line_blen + 2) * (e.line_len - e.line_blen);
            const int n = razf_read(rz, buf, static_cast<int>(std::min<int64_t>(rest, sizeof buf)));
            if (n <= 0) break;
            for (int i = 0; i < n && l < want; ++i)
                if (buf[i] > ' ' && buf[i] < 0x7f) s[l++] = static_cast<char>(buf[i]);
        }
        // Fewer bases than the index promises: a truncated, changed or
        // corrupt file, never to be passed off as the sequence.
        if (l < want) {
            std::free(s);
            return fetch_fail(name, len);
        }
    }
    // An empty range arrives here without touching the file and gives an empty string, not null,
    // so callers can tell it from a failure.
    s[l] = '\0';
    *len = static_cast<int>(l);
    return s;
}

// Saturating decimal: the interval text has only digits and one '-'.
int64_t leading_number(const char *s) {
    bool neg = *s == '-';
    if (neg) ++s;
    int64_t v = 0;
    // Up to the threshold, v * 10 + 9 still fits; above it v sticks at INT64_MAX. Reading stops at
    // the first non-digit, so "12-30" gives 12 and an empty text 0.
    for (; std::isdigit(static_cast<unsigned char>(*s)); ++s) v = v > (INT64_MAX - 9) / 10 ? INT64_MAX : v * 10 + (*s - '0');
    return neg ? -v : v;
}

// 0-based and half-open, with 0 <= beg <= end <= sequence length once parse_interval is done.
struct Interval {
    int64_t beg, end;
};

Interval parse_interval(const std::string &iv, int64_t seq_len) {
    // Without a dash the range runs to the sequence's end. "101-200" becomes [100, 200); "-50"
    // first reads as beg -50, which is raised to 0, and gives [0, 50).
    Interval r{leading_number(iv.c_str()), seq_len};
    if (!iv.empty()) {
        const size_t dash = iv[0] == '-' ? 0 : iv.find('-', 1);
        if (dash != std::string::npos) r.end = leading_number(iv.c_str() + dash + 1);
    }
    r.beg = r.beg > 0 ? r.beg - 1 : 0;
    if (r.beg >= seq_len) r.beg = seq_len;
    if (r.end >= seq_len) r.end = seq_len;
    // A reversed range turns empty: "20-10" has beg 19 and end 10, and ends as [10, 10).
    if (r.beg > r.end) r.beg = r.end;
    return r;
}

// Decides whether the text after the last ':' is a range or part of the name. Empty text passes,
// so "chr1:" means the whole sequence.
bool is_interval_text(std::string_view t) {
    int dashes = 0;
    for (char c : t) {
        if (c == '-') ++dashes;
        else if (!std::isdigit(static_cast<unsigned char>(c)) && c != ',') return false;
    }
    return dashes <= 1;
}

}  // namespace

// ---- API -----------------------------------------------------------------

faidx_t *fai_build_core(RAZF *rz) { return FastaScanner(rz).run(); }

// Walks name[] rather than the hash to keep file order. A repeated name is written twice, both
// times with the values of its later entry.
int fai_save(const faidx_t *fai, FILE *fp) {
    for (int i = 0; i < fai->n; ++i) {
        const faidx1_t *e = fai_entry(fai, fai->name[i]);
        if (std::fprintf(fp, "%s\t%" PRId64 "\t%" PRIu64 "\t%d\t%d\n", fai->name[i], e->len, e->offset, e->line_blen,
                         e->line_len) < 0)
            return -1;
    }
    return std::ferror(fp) ? -1 : 0;
}

// Reads from the stream's current position and leaves closing it to the caller. The result has no
// FASTA handle, and an empty stream gives an index without names.
faidx_t *fai_read(FILE *fp) {
    faidx_t *fai = fai_new();
    if (fai == nullptr || fai->hash == nullptr) {
        fai_destroy(fai);
        return nullptr;
    }
    char *line = nullptr;
    size_t cap = 0;
    long long line_no = 0;
    bool ok = true;
    while (ok && getline(&line, &cap, fp) != -1) {
        ++line_no;
        std::string_view name;
        faidx1_t e;
        if (!parse_fai_line(line, &name, &e)) {
            std::fprintf(stderr, "[fai_read] malformed line %lld in the FASTA index.\n", line_no);
            ok = false;
        } else if (!fai_insert_index(fai, name, e)) {
            std::fprintf(stderr, "[fai_read] out of memory\n");
            ok = false;
        }
    }
    // getline returns -1 for the end of the file and for a read error alike; without this test a
    // truncated read would pass as a complete index.
    if (ok && std::ferror(fp)) {
        std::fprintf(stderr, "[fai_read] fail to read the FASTA index.\n");
        ok = false;
    }
    std::free(line);
    if (!ok) {
        fai_destroy(fai);
        return nullptr;
    }
    return fai;
}

int fai_build(const char *fn) {
    RazfPtr rz(razf_open(fn, "r"));
    if (rz == nullptr) {
        std::fprintf(stderr, "[fai_build] fail to open the FASTA file %s\n", fn);
        return -1;
    }
    faidx_ptr fai(fai_build_core(rz.get()));
    if (fai == nullptr) return -1;
    rz.reset();
    // Written under a temporary name and renamed, so that jobs started
    // together, each building the missing index, never read a half-written
    // one; the last rename wins with the same contents.
    const std::string str = std::string(fn) + ".fai";
    OutputFile out;
    if (!out.open(nullptr, str.c_str(), output_compression::none)) {
        std::fprintf(stderr, "[fai_build] fail to write FASTA index %s\n", str.c_str());
        return -1;
    }
    if (fai_save(fai.get(), out.file()) != 0 || !out.commit()) {
        // Nothing is left under the index's name: a partial index would be
        // trusted by the next load.
        std::fprintf(stderr, "[fai_build] fail to write FASTA index %s\n", str.c_str());
        return -1;
    }
    return 0;
}

faidx_t *fai_load(const char *fn) {
    const std::string str = std::string(fn) + ".fai";
    FILE *fp;
    // For a URL the index must exist beside the remote file or already in the working directory;
    // it is not built here.
    if (knet_is_url(fn)) {
        fp = download_and_open(str.c_str());
        if (fp == nullptr) {
            std::fprintf(stderr, "[fai_load] failed to open remote FASTA index %s\n", str.c_str());
            return nullptr;
        }
    } else {
        fp = std::fopen(str.c_str(), "rb");
        if (fp == nullptr) {
            std::fprintf(stderr, "[fai_load] build FASTA index.\n");
            // The reopen below decides whether this worked, which also accepts an index that
            // another process has put in place meanwhile.
            fai_build(fn);
            fp = std::fopen(str.c_str(), "rb");
            if (fp == nullptr) {
                std::fprintf(stderr, "[fai_load] fail to open FASTA index.\n");
                return nullptr;
            }
        }
    }
    faidx_ptr fai(fai_read(fp));
    std::fclose(fp);
    if (fai == nullptr) return nullptr;
    fai->rz = razf_open(fn, "rb");
    if (fai->rz == nullptr) {
        std::fprintf(stderr, "[fai_load] fail to open FASTA file.\n");
        return nullptr;
    }
    return fai.release();
}

char *fai_fetch(const faidx_t *fai, const char *str, int *len) {
    *len = 0;
    std::string s;
    for (const char *p = str; *p; ++p)
        if (!is_space(*p)) s.push_back(*p);
    // The last colon is the separator, so names may contain colons themselves.
    const size_t colon = s.rfind(':');
    std::string name = colon == std::string::npos ? std::string(str) : s;
    std::string interval;
    bool whole = true;
    if (colon != std::string::npos && is_interval_text(std::string_view(s).substr(colon + 1))) {
        name = s.substr(0, colon);
        // Commas only group digits: "chr1:1,001-2,000" yields "1001-2000", that is [1000, 2000).
        for (char c : std::string_view(s).substr(colon + 1))
            if (c != ',') interval.push_back(c);
        whole = false;
    }
    const faidx1_t *e = fai_entry(fai, name.c_str());
    if (e == nullptr && colon == std::string::npos) {
        std::fprintf(stderr, "[fai_fetch] Warning - Reference %s not found in FASTA file, returning empty sequence\n",
                     str);
        return nullptr;
    }
    if (e == nullptr) {  // a name that itself contains ':'
        // For "HLA:A:01" the first lookup tries "HLA:A" with range "01"; when that is unknown, the
        // untouched argument is tried as a name and fetched whole.
        e = fai_entry(fai, str);
        if (e == nullptr) return nullptr;
        name = str;
        whole = true;
    }
    const Interval r = whole ? Interval{0, e->len} : parse_interval(interval, e->len);
    return fetch_bases(fai, name.c_str(), *e, r.beg, r.end, len);
}

char *faidx_fetch_seq(const faidx_t *fai, const char *c_name, int p_beg_i, int p_end_i, int *len) {
    *len = 0;
    const faidx1_t *e = fai_entry(fai, c_name);
    if (e == nullptr) return nullptr;
    // An empty sequence has no last base, and the clamp below would turn its positions into -1.
    if (e->len == 0) return fetch_bases(fai, c_name, *e, 0, 0, len);
    int64_t beg = p_beg_i, end = p_end_i;
    // A reversed range shrinks to the single base at end.
    if (end < beg) beg = end;
    // Both ends land on existing bases, so a range past the end of a 100-base sequence, such as
    // 150 to 200, gives just base 99.
    auto clamp = [&](int64_t v) { return v < 0 ? 0 : v >= e->len ? e->len - 1 : v; };
    beg = clamp(beg);
    end = clamp(end);
    return fetch_bases(fai, c_name, *e, beg, end + 1, len);
}

int faidx_fetch_nseq(const faidx_t *fai) { return fai->n; }

void fai_destroy(faidx_t *fai) {
    if (fai == nullptr) return;
    // The hash's keys are these same strings, so they are freed once, through name[].
    for (int i = 0; i < fai->n; ++i) std::free(fai->name[i]);
    std::free(fai->name);
    if (fai->hash != nullptr) kh_destroy(fai->hash);
    razf_close(fai->rz);
    std::free(fai);
}
