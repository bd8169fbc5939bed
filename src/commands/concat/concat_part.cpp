/*
 * Opens one input, tells plain VCF, BGZF-compressed VCF and BCF apart by content, and splits its
 * header into contigs, samples and other lines that can be compared with another input's. Opening
 * leaves the stream just after the header, where the caller starts copying records. For BGZF
 * inputs the caller then passes back the list of blocks it copied, and the same stream is sought
 * again to find the first and last record. Those positions become keys, whose comparison shows
 * whether one input follows another in genome order.
 */
#include "commands/concat/concat_part.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

constexpr const char *kCmd = "concat";

// compare() clamps the count to the length of s, so a line shorter than the prefix is simply
// unequal.
bool starts_with(const std::string &s, std::string_view prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// Empty fields are kept, and a string without tabs gives one field, so an index into the result is
// the column number.
std::vector<std::string> split_tabs(const std::string &s) {
    std::vector<std::string> out;
    size_t from = 0;
    for (;;) {
        const size_t t = s.find('\t', from);
        out.push_back(s.substr(from, t == std::string::npos ? std::string::npos : t - from));
        if (t == std::string::npos) return out;
        from = t + 1;
    }
}

// The ID of a "##contig=<ID=name,...>" line.
std::string contig_id(const std::string &line) {
    // For "##contig=<ID=chr1,length=5>" at is 10, from is 13 and end is 17, which gives "chr1". A
    // line without "ID=" gives an empty name.
    const size_t at = line.find("ID=");
    if (at == std::string::npos) return {};
    const size_t from = at + 3;
    const size_t end = line.find_first_of(",>", from);
    return line.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

void add_contig(concat_header *h, const std::string &name) {
    // The rank is the number of distinct names so far. A repeated name keeps its first rank and
    // uses up no number: chr1, chr2, chr1, chr3 get 0, 1, 0, 2.
    h->contig_index.emplace(name, static_cast<int>(h->contig_index.size()));
}

// One meta line ("##..."), sorted into the part it belongs to.
void add_meta_line(concat_header *h, const std::string &line, bool index_contigs) {
    if (concat_run_line(line)) return;
    if (starts_with(line, "##contig=")) {
        // The whole line is kept, not just the name, so a contig whose length differs between
        // inputs counts as a mismatch too.
        h->contigs.push_back(line);
        if (index_contigs) add_contig(h, contig_id(line));
    } else {
        h->meta.push_back(line);
    }
}

// Takes one VCF header line. 1 when it was the "#CHROM" line that ends the
// header, 0 for another header line, -1 (after a message) for anything else.
int take_vcf_header_line(concat_part *p, const std::string &line, bool first) {
    if (first && !starts_with(line, "##fileformat=VCF")) {
        std::fprintf(stderr, "[%s] %s is not VCF: it does not start with a ##fileformat=VCF line\n", kCmd,
                     p->path.c_str());
        return -1;
    }
    if (starts_with(line, "##")) {
        add_meta_line(&p->header, line, true);
        return 0;
    }
    if (starts_with(line, "#CHROM\t")) {
        const std::vector<std::string> f = split_tabs(line);
        // Nine fixed columns, #CHROM to FORMAT, come before the sample names: 11 fields mean two
        // samples. With nine or fewer the sample list stays empty.
        if (f.size() > 9) p->header.samples.assign(f.begin() + 9, f.end());
        return 1;
    }
    // Reached by a line that is neither "##" nor "#CHROM" with a tab, such as a record that
    // follows the meta lines directly.
    std::fprintf(stderr, "[%s] %s: the VCF header ends without a #CHROM line\n", kCmd, p->path.c_str());
    return -1;
}

// Reads a VCF header through `getline_fn` (a line without its newline, or
// false at the end). False after a message.
template <typename GetLine>
bool read_vcf_header(concat_part *p, GetLine getline_fn) {
    std::string line;
    for (bool first = true;; first = false) {
        if (!getline_fn(&line)) {
            std::fprintf(stderr, "[%s] %s: the VCF header is %s\n", kCmd, p->path.c_str(),
                         first ? "missing" : "cut short (no #CHROM line)");
            return false;
        }
        // The text is added before the line is sorted, so the lines that add_meta_line drops from
        // the comparison, and the closing #CHROM line, are still in the header written to the
        // output.
        p->vcf_header += line;
        p->vcf_header += '\n';
        const int r = take_vcf_header_line(p, line, first);
        if (r < 0) return false;
        if (r == 1) return true;
    }
}

// A line of a BGZF stream without its newline; false at the end or on an
// error (*error set) or when the last line has no newline (*unterminated).
bool bgzf_getline(BGZF *fp, std::string *line, bool *error, bool *unterminated) {
    line->clear();
    int c;
    while ((c = bgzf_getc(fp)) >= 0 && c != '\n') line->push_back(static_cast<char>(c));
    // bgzf_getc tells the end (-1) from a read error (-2). Either one returns false here, with the
    // partial line left in *line, so callers that care must look at the two flags.
    if (c == -2) *error = true;
    if (c == -1 && !line->empty()) *unterminated = true;
    return c == '\n';
}

bool open_text(concat_part *p) {
    p->text.reset(std::fopen(p->path.c_str(), "r"));
    if (!p->text) {
        std::fprintf(stderr, "[%s] failed to open %s: %s\n", kCmd, p->path.c_str(), std::strerror(errno));
        return false;
    }
    const int c0 = std::getc(p->text.get()), c1 = std::getc(p->text.get());
    // These two bytes open every gzip stream. BGZF files have gone to open_bgzf by now, so this is
    // ordinary gzip, which has no blocks to copy. An empty file passes this test and is reported
    // by read_vcf_header as having no header.
    if (c0 == 0x1f && c1 == 0x8b) {
        std::fprintf(stderr, "[%s] %s is gzip-compressed but not in BGZF blocks; only alnkit's own output can be "
                             "spliced\n",
                     kCmd, p->path.c_str());
        return false;
    }
    // Puts back the two bytes looked at, and clears the end and error flags so that the ferror
    // test below speaks only of the header read.
    std::rewind(p->text.get());
    p->format = concat_format::vcf;
    FILE *fp = p->text.get();
    bool unterminated = false;
    const bool ok = read_vcf_header(p, [fp, &unterminated](std::string *line) {
        line->clear();
        int c;
        while ((c = std::getc(fp)) != EOF && c != '\n') line->push_back(static_cast<char>(c));
        if (c == EOF && !line->empty()) unterminated = true;
        return c == '\n';
    });
    if (!ok && std::ferror(fp))
        std::fprintf(stderr, "[%s] failed to read %s: %s\n", kCmd, p->path.c_str(), std::strerror(errno));
    return ok;
}

bool open_bgzf(concat_part *p) {
    p->bgzf.reset(bgzf_open(p->path.c_str(), "r"));
    if (!p->bgzf) {
        std::fprintf(stderr, "[%s] failed to open %s: %s\n", kCmd, p->path.c_str(), std::strerror(errno));
        return false;
    }
    BGZF *fp = p->bgzf.get();
    // Checked before anything is read, so a file cut off at a block boundary, which would
    // otherwise look complete, is refused before any of it is copied.
    if (bgzf_check_EOF(fp) != 1) {
        std::fprintf(stderr, "[%s] %s is truncated: it does not end with the BGZF end-of-file marker\n", kCmd,
                     p->path.c_str());
        return false;
    }
    char magic[4] = {0, 0, 0, 0};
    const int64_t n = bgzf_read(fp, magic, sizeof magic);
    // The four bytes were only a look ahead; both header readers below must start at the beginning
    // of the stream. A file shorter than four bytes is not an error here: it is taken as VCF and
    // fails on its header.
    if (n < 0 || bgzf_seek(fp, 0, SEEK_SET) != 0) {
        std::fprintf(stderr, "[%s] failed to read %s: corrupt BGZF block\n", kCmd, p->path.c_str());
        return false;
    }
    // The view borrows the stream; p->bgzf stays its owner.
    p->bcf = bcf_t{0, nullptr, fp, 1};
    if (n == 4 && std::memcmp(magic, "BCF\4", 4) == 0) {
        p->format = concat_format::bcf;
        p->bcf_header.reset(bcf_hdr_read(&p->bcf));
        if (!p->bcf_header) {
            std::fprintf(stderr, "[%s] failed to read the BCF header of %s\n", kCmd, p->path.c_str());
            return false;
        }
        const bcf_hdr_t *h = p->bcf_header.get();
        // The reference names go in first and fix the ranks, so that a rank in contig_index
        // follows the numbering that BCF records use for their contigs.
        for (int i = 0; i < h->n_ref; ++i) {
            p->header.contigs.push_back(h->ns[i]);
            add_contig(&p->header, h->ns[i]);
        }
        for (int i = 0; i < h->n_smpl; ++i) p->header.samples.push_back(h->sns[i]);
        // The text ends at its first NUL even if l_txt is larger, and h->txt is not touched when
        // l_txt is 0.
        const std::string txt(h->txt, h->l_txt > 0 ? std::strlen(h->txt) : 0);
        for (size_t from = 0; from < txt.size();) {
            const size_t nl = txt.find('\n', from);
            const std::string line = txt.substr(from, nl == std::string::npos ? std::string::npos : nl - from);
            // No indexing here: the ranks were already taken from the reference names, and the
            // contig lines serve only for comparison.
            add_meta_line(&p->header, line, false);
            from = nl == std::string::npos ? txt.size() : nl + 1;
        }
    } else {
        p->format = concat_format::vcf_bgzf;
        bool error = false, unterminated = false;
        if (!read_vcf_header(p, [fp, &error, &unterminated](std::string *line) {
                return bgzf_getline(fp, line, &error, &unterminated);
            }))
            return false;
    }
    // A virtual offset holds the block's file offset above the low 16 bits and the position inside
    // the inflated block in them. Both searches for the first record seek back to this one.
    p->data_voffset = bgzf_tell(fp);
    return true;
}

// All bytes of the stream from virtual offset `from` to the end.
bool read_rest(BGZF *fp, int64_t from, std::string *out) {
    out->clear();
    if (bgzf_seek(fp, from, SEEK_SET) != 0) return false;
    char buf[65536];
    int64_t n;
    while ((n = bgzf_read(fp, buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
    return n == 0;
}

bool corrupt(const concat_part &p) {
    std::fprintf(stderr, "[%s] %s is corrupt or truncated\n", kCmd, p.path.c_str());
    return false;
}

// Where the records may be read from: the header's end, and the start of
// every later block (virtual offsets).
std::vector<int64_t> record_starts(const concat_part &p, const std::vector<bgzf_block_info> &blocks) {
    std::vector<int64_t> starts = {p.data_voffset};
    // With data_voffset at byte 300 of the block at file offset 1000, a block at 1500 adds 1500 <<
    // 16. A block that starts exactly at data_voffset is left out, since it is already the first
    // entry. File order of the blocks keeps the list ascending.
    for (const bgzf_block_info &b : blocks)
        if ((b.offset << 16) > p.data_voffset) starts.push_back(b.offset << 16);
    return starts;
}

bool vcf_first_last(concat_part *p, const std::vector<bgzf_block_info> &blocks, bool *has, concat_key *first,
                    concat_key *last) {
    BGZF *fp = p->bgzf.get();
    const std::vector<int64_t> starts = record_starts(*p, blocks);
    std::string text;
    // The last line lies after the last newline but one; going back from
    // the last block until one is seen, or to the header's end, where a
    // line starts.
    for (size_t k = starts.size(); k-- > 0;) {
        // Each step back rereads everything from the earlier start to the end, so text always
        // holds whole data up to the last byte, and a line that straddles blocks comes out in one
        // piece.
        if (!read_rest(fp, starts[k], &text)) return corrupt(*p);
        if (text.empty()) continue;
        if (text.back() != '\n') {
            std::fprintf(stderr, "[%s] %s is truncated: its last line has no end\n", kCmd, p->path.c_str());
            return false;
        }
        // The search starts before the final newline. For "a\nb\n" it starts at index 2 and finds
        // the newline at 1, so the last line is the one character at index 2.
        const size_t nl = text.size() >= 2 ? text.rfind('\n', text.size() - 2) : std::string::npos;
        if (nl == std::string::npos && k > 0) continue;  // the line may start in an earlier block
        const size_t from = nl == std::string::npos ? 0 : nl + 1;
        if (!concat_vcf_key(p->header, text.substr(from, text.size() - 1 - from), last)) return corrupt(*p);
        break;
    }
    // The search above left the stream at its end; the first record is read from the header's end.
    // If there is none, *has becomes false and neither key is set.
    if (bgzf_seek(fp, p->data_voffset, SEEK_SET) != 0) return corrupt(*p);
    bool error = false, unterminated = false;
    std::string line;
    *has = bgzf_getline(fp, &line, &error, &unterminated);
    if (error || unterminated) return corrupt(*p);
    if (*has && !concat_vcf_key(p->header, line, first)) return corrupt(*p);
    return true;
}

concat_key bcf_key(const concat_part &p, const bcf1_t *b) {
    // The contig is the record's own reference number, without a lookup by name, and the position
    // is taken as stored, unlike the text POS, which is reduced by one.
    return {p.bcf_header->ns[b->tid], b->tid, b->pos};
}

bool bcf_first_last(concat_part *p, const std::vector<bgzf_block_info> &blocks, int header_block_isize, bool *has,
                    concat_key *first, concat_key *last) {
    BGZF *fp = p->bgzf.get();
    const bcf_hdr_t *h = p->bcf_header.get();
    bcf1Ptr rec(bcf_init1());
    if (!rec) return false;
    if (bgzf_seek(fp, p->data_voffset, SEEK_SET) != 0) return corrupt(*p);
    int r = bcf_read(&p->bcf, h, rec.get());
    // Only -2 is treated as damage; another negative result means that there are no records.
    if (r == -2) return corrupt(*p);
    *has = r >= 0;
    if (!*has) return true;
    *first = bcf_key(*p, rec.get());
    // The writer starts a block with a record whenever the one before it is
    // not full, so the last such block start (or the header's end) is a
    // record boundary to read the last records from.
    int64_t from = p->data_voffset;
    // A header that ends its block gives 0 here, so the first block after it counts as a record
    // boundary.
    uint32_t before = static_cast<uint32_t>(header_block_isize);
    for (const bgzf_block_info &b : blocks) {
        // A record may run on from a full block, so only a block after a shorter one qualifies.
        // With a header block of 900 bytes, then two full blocks and one of 1200, from stays at
        // the first of the three and all three are read.
        if ((b.offset << 16) > p->data_voffset && before < static_cast<uint32_t>(BGZF_BLOCK_SIZE))
            from = b.offset << 16;
        before = b.isize;
    }
    if (bgzf_seek(fp, from, SEEK_SET) != 0) return corrupt(*p);
    bool any = false;
    while ((r = bcf_read(&p->bcf, h, rec.get())) >= 0) {
        *last = bcf_key(*p, rec.get());
        any = true;
    }
    // The first record was read above, so finding none from this point means that the data does
    // not hold together.
    if (r == -2 || !any) return corrupt(*p);
    return true;
}

}  // namespace

const char *concat_format_name(concat_format f) {
    switch (f) {
    case concat_format::vcf: return "VCF";
    case concat_format::vcf_bgzf: return "BGZF-compressed VCF";
    case concat_format::bcf: return "BCF";
    }
    return "?";
}

bool concat_run_line(const std::string &line) {
    return starts_with(line, "##fileDate=") || starts_with(line, "##alnkit");
}

int concat_key_compare(const concat_key &a, const concat_key &b) {
    // Rank decides before position: rank 0 at 500 comes before rank 1 at 3. A key without a rank
    // equals keys on every other contig, so this is not an ordering to sort by.
    if (a.tid >= 0 && b.tid >= 0 && a.tid != b.tid) return a.tid < b.tid ? -1 : 1;
    if (a.tid < 0 || b.tid < 0) {
        if (a.chrom != b.chrom) return 0;
    }
    return a.pos < b.pos ? -1 : a.pos > b.pos ? 1 : 0;
}

std::string concat_key_text(const concat_key &k) { return k.chrom + ":" + std::to_string(k.pos + 1); }

bool concat_part_open(concat_part *p, const char *path) {
    p->path = path;
    // An input is opened by name and then rewound or sought, which a pipe does not allow.
    if (std::strcmp(path, "-") == 0) {
        std::fprintf(stderr, "[%s] the inputs must be files, not standard input\n", kCmd);
        return false;
    }
    if (bgzf_is_bgzf(path)) return open_bgzf(p);
    return open_text(p);
}

const char *concat_header_mismatch(const concat_header &a, const concat_header &b, std::string *detail) {
    detail->clear();
    if (a.contigs != b.contigs) return "contigs";
    if (a.samples != b.samples) return "samples";
    if (a.meta != b.meta) {
        // Finds the first line that differs. If one list is the start of the other, the shorter
        // side is shown as "(end of header)".
        size_t i = 0;
        while (i < a.meta.size() && i < b.meta.size() && a.meta[i] == b.meta[i]) ++i;
        *detail = "\"" + (i < a.meta.size() ? a.meta[i] : std::string("(end of header)")) + "\" against \"" +
                  (i < b.meta.size() ? b.meta[i] : std::string("(end of header)")) + "\"";
        return "headers";
    }
    return nullptr;
}

bool concat_vcf_key(const concat_header &h, const std::string &line, concat_key *key) {
    const size_t t1 = line.find('\t');
    if (t1 == std::string::npos || t1 == 0) return false;
    key->chrom = line.substr(0, t1);
    char *end = nullptr;
    const long long pos = std::strtoll(line.c_str() + t1 + 1, &end, 10);
    // POS must have digits and end at a tab or the end of the line; "12x" is refused. On failure
    // key->chrom may already have been changed.
    if (end == line.c_str() + t1 + 1 || (*end != '\t' && *end != '\0') || pos < 0) return false;
    // POS 100 becomes 99, and POS 0, which is accepted, becomes -1.
    key->pos = pos - 1;
    const auto it = h.contig_index.find(key->chrom);
    key->tid = it == h.contig_index.end() ? -1 : it->second;
    return true;
}

bool concat_bgzf_first_last(concat_part *p, const std::vector<bgzf_block_info> &blocks, int header_block_isize,
                            bool *has, concat_key *first, concat_key *last) {
    // Only BCF needs the header block's length: its records have no visible separator, while VCF
    // lines are found by their newlines. Both searches move the stream, so the blocks must have
    // been copied before this call.
    if (p->format == concat_format::bcf) return bcf_first_last(p, blocks, header_block_isize, has, first, last);
    return vcf_first_last(p, blocks, has, first, last);
}
