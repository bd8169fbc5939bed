/*
 * Packs readable alignment fields into in-memory BAM records, unpacks them again for comparison,
 * and moves whole files through the BGZF and BAM library calls. A record is a fixed core plus one
 * data block holding name, CIGAR words, packed bases, qualities and aux bytes in that order, and
 * the lengths kept in the record locate each section. The builder therefore has to fill lengths
 * and block together, while the readers go through the library's accessors and copy out what they
 * find. Records and headers travel in owning pointers; the raw pointers handed to the file writer
 * are only borrowed.
 */
#include "support/bam_fixture.h"

#include <cctype>
#include <cstring>
#include <stdexcept>

// Digits accumulate in `len` until an operator letter closes the pair, so "5S10M" becomes two
// words. Each word holds the length above a 4-bit operator code: 5S, with operator index 4, is 5 *
// 16 + 4 = 84.
std::vector<uint32_t> parse_cigar(std::string_view cigar) {
    std::vector<uint32_t> out;
    if (cigar.empty() || cigar == "*") return out;
    uint64_t len = 0;
    bool have_len = false;
    for (char ch : cigar) {
        if (std::isdigit(static_cast<unsigned char>(ch))) {
            len = len * 10 + static_cast<uint64_t>(ch - '0');
            have_len = true;
            continue;
        }
        const char *op = std::strchr(BAM_CIGAR_STR, ch);
        // strchr also matches the terminating NUL of the operator string, so a NUL inside the
        // input needs its own test. The length must fit the 28 bits left beside the operator code,
        // and an operator without digits, as in "M" or "5MM", is rejected.
        if (!op || ch == '\0' || !have_len || len >= (1u << 28))
            throw std::invalid_argument("bad CIGAR: " + std::string(cigar));
        out.push_back(bam_cigar_gen(static_cast<uint32_t>(len), static_cast<uint32_t>(op - BAM_CIGAR_STR)));
        len = 0;
        have_len = false;
    }
    // Digits left over with no operator, as in "10M5", are an error too.
    if (have_len) throw std::invalid_argument("bad CIGAR: " + std::string(cigar));
    return out;
}

bam1Ptr make_bam(const BamFields &f) {
    const std::vector<uint32_t> cigar = parse_cigar(f.cigar);
    // Both spellings of "no sequence" become an empty string, so l_qseq is 0 and the packing loops
    // below do nothing.
    const std::string seq = f.seq == "*" ? "" : f.seq;
    const bool no_qual = f.qual.empty() || f.qual == "*";
    // Missing qualities are accepted with any sequence, but a given quality string must match base
    // for base, which also rejects qualities on a record without bases.
    if (!no_qual && f.qual.size() != seq.size())
        throw std::invalid_argument("quality length differs from sequence length");
    // The name length is stored in 8 bits and counts the NUL, and the CIGAR count is stored in 16
    // bits; larger values would be cut off silently.
    if (f.name.size() > 254 || cigar.size() > 0xffff) throw std::invalid_argument("name or CIGAR too long");

    bam1Ptr b(bam_init1());
    bam1_core_t &c = b->core;
    c.tid = f.tid;
    c.pos = f.pos;
    c.qual = f.mapq;
    c.flag = f.flag;
    c.n_cigar = static_cast<uint32_t>(cigar.size());
    c.l_qseq = static_cast<int32_t>(seq.size());
    c.mtid = f.mtid;
    c.mpos = f.mpos;
    c.isize = f.isize;
    // A record without a CIGAR is binned as one base long: pos 99 covers 99 to 100. With pos -1
    // the unsigned sum wraps to an end of 0. bam_calend starts from c.pos, so the core has to be
    // filled before this line.
    const uint32_t end = cigar.empty() ? static_cast<uint32_t>(f.pos) + 1 : bam_calend(&c, cigar.data());
    c.bin = static_cast<uint32_t>(bam_reg2bin(static_cast<uint32_t>(f.pos), end));

    // Leaves four bytes beyond the longest accepted name for the terminator and the padding.
    uint8_t name[254 + 4];
    const uint8_t *name_end = bam_put_qname(&c, name, f.name.data(), f.name.size());
    std::string data(reinterpret_cast<const char *>(name), static_cast<size_t>(name_end - name));
    data.append(reinterpret_cast<const char *>(cigar.data()), cigar.size() * 4);
    // Two bases share a byte, the first in the high half: the shift is 4 for even i and 0 for odd
    // i, so "AC" packs to 0x12. An odd length rounds up and leaves the last low half zero.
    std::string packed((seq.size() + 1) / 2, '\0');
    for (size_t i = 0; i < seq.size(); ++i)
        packed[i / 2] = static_cast<char>(packed[i / 2] | bam_nt16_table[static_cast<unsigned char>(seq[i])]
                                                              << ((~i & 1) << 2));
    data += packed;
    // Text qualities lose their offset, so 'I' (73) is stored as 40. Absent ones still take one
    // 0xff byte per base, because the aux section is found by skipping l_qseq bytes.
    for (size_t i = 0; i < seq.size(); ++i) data += no_qual ? '\xff' : static_cast<char>(f.qual[i] - 33);
    data += f.aux;

    b->l_aux = static_cast<int>(f.aux.size());
    b->data_len = static_cast<int>(data.size());
    // The buffer must be large enough before the copy, since a new record has no room of its own
    // for the block.
    if (!bam_grow_data(b.get(), b->data_len)) throw std::bad_alloc();
    std::memcpy(b->data, data.data(), data.size());
    return b;
}

bam1Ptr make_bam(const std::string &name, uint16_t flag, int32_t tid, int32_t pos, uint8_t mapq,
                 const std::string &cigar, int32_t mtid, int32_t mpos, int32_t isize, const std::string &seq,
                 const std::string &qual, const std::string &aux) {
    // The values are matched by position, so this order must follow the member order of BamFields.
    return make_bam(BamFields{name, flag, tid, pos, mapq, cigar, mtid, mpos, isize, seq, qual, aux});
}

namespace {
// Copies exactly two tag characters and then the type letter, the three bytes that open every
// entry made here.
std::string tagged(const char tag[3], char type) { return std::string(tag, 2) + type; }
}  // namespace

std::string aux_i(const char tag[3], int32_t v) {
    std::string s = tagged(tag, 'i');
    s.append(reinterpret_cast<const char *>(&v), 4);
    return s;
}

// The value is stored with a closing NUL, so a 5-character value takes 3 + 5 + 1 = 9 bytes.
std::string aux_z(const char tag[3], std::string_view v) {
    std::string s = tagged(tag, 'Z');
    s += v;
    s += '\0';
    return s;
}

std::string aux_a(const char tag[3], char v) { return tagged(tag, 'A') + v; }

std::string bam_name_of(const bam1_t *b) { return bam1_qname(b); }

// The inverse of parse_cigar: feeding the result back gives the same words, including the case of
// none.
std::string bam_cigar_of(const bam1_t *b) {
    if (b->core.n_cigar == 0) return "*";
    std::string s;
    const uint32_t *cigar = bam1_cigar(b);
    for (uint32_t k = 0; k < b->core.n_cigar; ++k) {
        s += std::to_string(bam_cigar_oplen(cigar[k]));
        s += BAM_CIGAR_STR[bam_cigar_op(cigar[k])];
    }
    return s;
}

std::string bam_seq_of(const bam1_t *b) {
    std::string s;
    const uint8_t *seq = bam1_seq(b);
    for (int i = 0; i < b->core.l_qseq; ++i) s += bam_nt16_rev_table[bam1_seqi(seq, i)];
    return s;
}

// Gives the stored numbers without the text offset of 33; a record built without qualities yields
// 0xff for each base.
std::vector<uint8_t> bam_qual_of(const bam1_t *b) {
    const uint8_t *q = bam1_qual(b);
    return std::vector<uint8_t>(q, q + b->core.l_qseq);
}

std::string bam_aux_of(const bam1_t *b) {
    return std::string(reinterpret_cast<const char *>(bam1_aux(b)), b->l_aux);
}

// The header owns plain C allocations, matching the C structure it fills. The extra element keeps
// each array allocation non-empty for an empty reference list, and the extra text byte is the
// terminating NUL.
bamHeaderPtr make_header(const std::vector<RefSeq> &refs, const std::string &text) {
    bamHeaderPtr h(bam_header_init());
    h->l_text = static_cast<uint32_t>(text.size());
    h->text = static_cast<char *>(std::calloc(text.size() + 1, 1));
    std::memcpy(h->text, text.data(), text.size());
    h->n_targets = static_cast<int32_t>(refs.size());
    h->target_name = static_cast<char **>(std::calloc(refs.size() + 1, sizeof(char *)));
    h->target_len = static_cast<uint32_t *>(std::calloc(refs.size() + 1, sizeof(uint32_t)));
    for (size_t i = 0; i < refs.size(); ++i) {
        h->target_name[i] = strdup(refs[i].name.c_str());
        h->target_len[i] = refs[i].len;
    }
    return h;
}

std::string pseudo_random_bases(unsigned seed, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
        // Unsigned arithmetic wraps, so a seed gives the same bases on each run. The base comes
        // from bits 16 and 17 because the lowest bits of such a generator repeat quickly; seed 1
        // starts with 'G'.
        seed = seed * 1103515245u + 12345u;
        s += "ACGT"[(seed >> 16) & 3];
    }
    return s;
}

// Counts the 4-byte block size and the 32 bytes of fixed fields besides the data. A 100-byte block
// with 2 padding bytes takes 134 bytes in the file.
int bam_file_size(const bam1_t *b) { return 4 + 32 + b->data_len - static_cast<int>(b->core.l_qpad); }

std::string bam_record_bytes(const bam1_t *b) {
    const bam1_core_t &c = b->core;
    // Copies field by field into equal-width integers, so that unused bytes inside the core struct
    // cannot make equal records differ.
    const int32_t fields[] = {c.tid, c.pos, static_cast<int32_t>(c.bin), static_cast<int32_t>(c.qual),
                              static_cast<int32_t>(c.l_qname), static_cast<int32_t>(c.flag),
                              static_cast<int32_t>(c.n_cigar), c.l_qseq, c.mtid, c.mpos, c.isize,
                              static_cast<int32_t>(c.l_qpad), b->l_aux};
    std::string s(reinterpret_cast<const char *>(fields), sizeof fields);
    s.append(reinterpret_cast<const char *>(b->data), static_cast<size_t>(b->data_len));
    return s;
}

bool write_bam(const std::string &path, const bam_header_t *h, const std::vector<const bam1_t *> &records,
               const char *mode) {
    BGZF *fp = bgzf_open(path.c_str(), mode);
    if (!fp) return false;
    bool ok = bam_header_write(fp, h) == 0;
    // Once a step has failed, the short circuit skips the remaining writes. The close below comes
    // first in its own condition, so the handle is released either way.
    for (const bam1_t *b : records) ok = ok && bam_write1(fp, b) == bam_file_size(b);
    return bgzf_close(fp) == 0 && ok;
}

bool write_bam(const std::string &path, const std::vector<RefSeq> &refs, const std::string &text,
               const std::vector<bam1Ptr> &records, const char *mode) {
    bamHeaderPtr h = make_header(refs, text);
    std::vector<const bam1_t *> raw;
    for (const bam1Ptr &b : records) raw.push_back(b.get());
    return write_bam(path, h.get(), raw, mode);
}

BamContents read_bam(const std::string &path) {
    BamContents c;
    BGZFPtr fp(bgzf_open(path.c_str(), "r"));
    if (!fp) return c;
    c.header.reset(bam_header_read(fp.get()));
    if (!c.header) return c;
    for (;;) {
        // Each pass needs a new record because the vector takes ownership of the previous one. The
        // record of the final, failed read is dropped, and only its result is kept in `last`.
        bam1Ptr b(bam_init1());
        c.last = bam_read1(fp.get(), b.get());
        if (c.last < 0) break;
        c.records.push_back(std::move(b));
    }
    return c;
}
