/*
 * Turns simulated records into SAM text and BAM, both from the same SimRead, so the two outputs
 * describe the same alignments. The header text is built once and given to both writers when they
 * are opened. After that each record is formatted into a buffer that is reused: the SAM writer
 * gathers lines and flushes them in large pieces, while the BAM writer packs one record at a time
 * and passes it to the BGZF stream. Both must be closed to get the last data out and to learn
 * whether it was written.
 */
#include "sim_output.h"

#include <cstdlib>
#include <cstring>

// The @SQ lines follow the order of g.chroms, so a record's tid is also the index of its line.
std::string sim_header_text(const SimGenome &g, bool sorted, const std::string &command_line) {
    std::string h = sorted ? "@HD\tVN:1.0\tSO:coordinate\n" : "@HD\tVN:1.0\tSO:unsorted\n";
    for (const SimChromosome &c : g.chroms)
        h += "@SQ\tSN:" + c.name + "\tLN:" + std::to_string(c.bases.size()) + "\n";
    for (int i = 0; i < kSimReadGroups; ++i)
        h += std::string("@RG\tID:") + kSimReadGroupIds[i] + "\tSM:sim\tLB:lib1\tPL:ILLUMINA\n";
    h += "@PG\tID:alnsim\tPN:alnsim\tCL:" + command_line + "\n";
    return h;
}

// ---- SAM text ----

void SamTextWriter::Closer::operator()(FILE *f) const {
    // Standard output belongs to the process and is left open.
    if (f != stdout) std::fclose(f);
}

bool SamTextWriter::open(const std::string &path, const std::string &header_text) {
    f_.reset(path == "-" ? stdout : std::fopen(path.c_str(), "w"));
    if (!f_) return false;
    // The header waits in the buffer and goes out with the first flush, so a full disk does not
    // show at open.
    buf_ = header_text;
    return true;
}

bool SamTextWriter::flush_buffer() {
    // ok_ stays false once a write has failed. The buffer is emptied even then, so it cannot grow
    // without limit.
    if (!buf_.empty() && std::fwrite(buf_.data(), 1, buf_.size(), f_.get()) != buf_.size()) ok_ = false;
    buf_.clear();
    return ok_;
}

namespace {

void put_int(std::string &s, long long v) {
    char tmp[24];
    const int n = std::snprintf(tmp, sizeof tmp, "%lld", v);
    s.append(tmp, static_cast<size_t>(n));
}

}  // namespace

void SamTextWriter::write(const SimRead &r, const SimGenome &g) {
    std::string &s = buf_;
    auto ref_name = [&](int32_t tid) -> const std::string & {
        static const std::string star = "*";
        return tid < 0 ? star : g.chroms[static_cast<size_t>(tid)].name;
    };
    s += r.name;
    s += '\t';
    put_int(s, r.flag);
    s += '\t';
    s += ref_name(r.tid);
    s += '\t';
    // Positions count from 0 in SimRead and from 1 in SAM, so -1 becomes 0, SAM's value for no
    // position. The long long constant keeps the sum from overflowing.
    put_int(s, r.pos + 1LL);
    s += '\t';
    put_int(s, r.mapq);
    s += '\t';
    if (r.cigar.empty()) s += '*';
    for (uint32_t c : r.cigar) {
        put_int(s, bam_cigar_oplen(c));
        s += BAM_CIGAR_STR[bam_cigar_op(c)];
    }
    s += '\t';
    if (r.mtid < 0) s += '*';
    else if (r.mtid == r.tid) s += '=';
    else s += ref_name(r.mtid);
    s += '\t';
    put_int(s, r.mpos + 1LL);
    s += '\t';
    put_int(s, r.isize);
    s += '\t';
    s += r.seq;
    s += '\t';
    // Qualities are held as plain numbers and shifted into printable characters: 30 becomes '?'.
    for (char q : r.qual) s += static_cast<char>(q + 33);
    if (r.aligned) {
        s += "\tNM:i:";
        put_int(s, r.nm);
        s += "\tMD:Z:";
        s += r.md;
        s += "\tAS:i:";
        put_int(s, r.as);
    }
    s += "\tRG:Z:";
    s += kSimReadGroupIds[r.read_group];
    s += '\n';
    // The result can be ignored here because ok_ keeps a failure until close.
    if (s.size() >= (1u << 20)) flush_buffer();
}

bool SamTextWriter::close() {
    if (!f_) return false;
    flush_buffer();
    if (std::fflush(f_.get()) != 0) ok_ = false;
    // Released so that the Closer does not close the file a second time, and so that the result of
    // fclose can be checked.
    FILE *f = f_.release();
    if (f != stdout && std::fclose(f) != 0) ok_ = false;
    return ok_;
}

// ---- BAM ----

namespace {

// The header's fields are raw char pointers, so they need copies of their own, terminator
// included. Null when memory runs out, which the caller checks.
char *dup_cstr(const std::string &s) {
    char *p = static_cast<char *>(std::malloc(s.size() + 1));
    if (p) std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

// Integer aux values take the smallest type that holds them, as a SAM
// reader would choose.
void put_int_aux(uint8_t *&p, const char tag[2], int32_t v) {
    *p++ = static_cast<uint8_t>(tag[0]);
    *p++ = static_cast<uint8_t>(tag[1]);
    auto store = [&p](char type, uint32_t bits, int width) {
        *p++ = static_cast<uint8_t>(type);
        // Writes the low byte first whatever the machine's byte order: 300 is stored as 'S', 0x2c,
        // 0x01.
        for (int i = 0; i < width; ++i) *p++ = static_cast<uint8_t>(bits >> (8 * i));
    };
    const uint32_t bits = static_cast<uint32_t>(v);
    if (v >= 0) {
        if (v <= 0xff) store('C', bits, 1);
        else if (v <= 0xffff) store('S', bits, 2);
        else store('I', bits, 4);
    } else {
        // Cutting a negative value to its low bytes keeps it intact in two's complement: -3 is
        // stored as 'c', 0xfd.
        if (v >= -0x80) store('c', bits, 1);
        else if (v >= -0x8000) store('s', bits, 2);
        else store('i', bits, 4);
    }
}

void put_str_aux(uint8_t *&p, const char tag[2], const std::string &v) {
    *p++ = static_cast<uint8_t>(tag[0]);
    *p++ = static_cast<uint8_t>(tag[1]);
    *p++ = 'Z';
    std::memcpy(p, v.c_str(), v.size() + 1);
    p += v.size() + 1;
}

}  // namespace

bool BamWriter::open(const std::string &path, const SimGenome &g, const std::string &header_text, int level,
                     int threads) {
    // The spare zeros end the string with or without a level digit.
    char mode[3] = {'w', 0, 0};
    if (level >= 0 && level <= 9) mode[1] = static_cast<char>('0' + level);
    fp_ = path == "-" ? bgzf_dopen(1, mode) : bgzf_open(path.c_str(), mode);
    if (!fp_) return false;
    rec_.reset(bam_init1());
    bamHeaderPtr h(bam_header_init());
    if (!rec_ || !h) return false;
    h->n_targets = static_cast<int32_t>(g.chroms.size());
    // calloc leaves names not yet copied as null, so an early return does not leave stray pointers
    // in the table.
    h->target_name = static_cast<char **>(std::calloc(g.chroms.size(), sizeof(char *)));
    h->target_len = static_cast<uint32_t *>(std::calloc(g.chroms.size(), sizeof(uint32_t)));
    h->text = dup_cstr(header_text);
    if (!h->target_name || !h->target_len || !h->text) return false;
    h->l_text = static_cast<uint32_t>(header_text.size());
    for (size_t i = 0; i < g.chroms.size(); ++i) {
        h->target_name[i] = dup_cstr(g.chroms[i].name);
        if (!h->target_name[i]) return false;
        h->target_len[i] = static_cast<uint32_t>(g.chroms[i].bases.size());
    }
    // Threads are set up before the header, the first data to be written.
    if (threads > 1 && bgzf_mt(fp_, threads, 256) != 0) return false;
    return bam_header_write(fp_, h.get()) == 0;
}

// Packs the record into rec_, whose memory is kept from one call to the next. Space for the
// largest possible size is reserved first, then p moves through name, CIGAR, bases, qualities and
// tags in the order BAM requires.
bool BamWriter::write(const SimRead &r) {
    bam1_t *b = rec_.get();
    bam1_core_t &c = b->core;
    const std::string rg = kSimReadGroupIds[r.read_group];
    const int l_qname = static_cast<int>(r.name.size()) + 1;
    const int l_qseq = static_cast<int>(r.seq.size());
    // Aux: NM (at most 7), MD, AS (at most 7), RG.
    const int64_t l_aux = (r.aligned ? 14 + static_cast<int64_t>(r.md.size()) + 4 : 0) + 4 + rg.size();
    // An upper bound, since integer tags may take less than 7 bytes. With an MD of "100" and a
    // three-letter read group, l_aux is 14 + 3 + 4 + 4 + 3 = 28. The true length is set from p at
    // the end.
    const int64_t need = l_qname + bam_qname_pad(static_cast<uint32_t>(l_qname)) +
                         4 * static_cast<int64_t>(r.cigar.size()) + (l_qseq + 1) / 2 + l_qseq + l_aux;
    if (!bam_grow_data(b, need)) return false;

    c.tid = r.tid;
    c.pos = r.pos;
    c.qual = r.mapq;
    c.flag = r.flag;
    c.n_cigar = static_cast<uint32_t>(r.cigar.size());
    c.l_qseq = l_qseq;
    c.mtid = r.mtid;
    c.mpos = r.mpos;
    c.isize = r.isize;
    // Comes after the core fields are set, because bam_calend reads them. A record without a CIGAR
    // counts as one base long for its bin.
    const uint32_t end = r.cigar.empty() ? static_cast<uint32_t>(r.pos) + 1 : bam_calend(&c, r.cigar.data());
    c.bin = static_cast<uint32_t>(bam_reg2bin(static_cast<uint32_t>(r.pos), end));

    uint8_t *p = bam_put_qname(&c, b->data, r.name.data(), r.name.size());
    if (!r.cigar.empty()) std::memcpy(p, r.cigar.data(), 4 * r.cigar.size());
    p += 4 * r.cigar.size();
    // The bases are ORed in two to a byte, so bits left from the previous record have to be
    // cleared. Even positions take the high half: "AC" becomes 0x12.
    std::memset(p, 0, static_cast<size_t>((l_qseq + 1) / 2));
    for (int i = 0; i < l_qseq; ++i)
        p[i >> 1] |= static_cast<uint8_t>(bam_nt16_table[static_cast<unsigned char>(r.seq[static_cast<size_t>(i)])]
                                          << ((~i & 1) << 2));
    p += (l_qseq + 1) / 2;
    // BAM stores the plain quality numbers, without the 33 added in SAM text.
    std::memcpy(p, r.qual.data(), static_cast<size_t>(l_qseq));
    p += l_qseq;
    uint8_t *aux = p;
    if (r.aligned) {
        put_int_aux(p, "NM", r.nm);
        put_str_aux(p, "MD", r.md);
        put_int_aux(p, "AS", r.as);
    }
    put_str_aux(p, "RG", rg);
    b->l_aux = static_cast<int>(p - aux);
    b->data_len = static_cast<int>(p - b->data);
    bam_write1(fp_, b);
    // errcode stays with the stream, so this also reports an error from an earlier write.
    return fp_->errcode == 0;
}

bool BamWriter::close() {
    if (!fp_) return false;
    // Read before bgzf_close, which frees the stream. Setting fp_ to null makes a second close
    // return false instead of using freed memory.
    const bool ok = fp_->errcode == 0;
    const int ret = bgzf_close(fp_);
    fp_ = nullptr;
    return ret == 0 && ok;
}
