// Records that pass the record validator, drawn from the fuzz bytes (random
// CIGARs with short reference-consuming operations and query-only ones up
// to 2^28 bases, flags, mapping qualities, positions, a stored sequence
// that is absent, as long as the CIGAR says, or shorter or longer), through
// every consumer of pileup columns: the engine's faces with the per-entry
// rule checked and the column bases, consensus and likelihoods (SNP and
// indel) of every column, then the commands depth, bedcov, phase,
// targetcut, mpileup (text, BCF, VCF), calmd and the viewer's text and
// HTML windows in every colouring.
#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bam/bam.h"
#include "commands/commands.h"
#include "fuzz_input.h"
#include "fuzz_target.h"
#include "index/bam_index.h"
#include "index/faidx.h"
#include "io/bgzf.h"
#include "pileup/bam2bcf.h"
#include "pileup/bam_pileup.h"
#include "pileup/column_bases.h"
#include "pileup/errmod.h"
#include "tview/bam_tview.h"

namespace {

using Ref = fuzz_ref;
constexpr Ref kRefs[] = {{"c0", 400}, {"c1", 60}};
constexpr int kMaxRecords = 24;
constexpr int kMaxStoredBases = 600;

// The fuzz bytes as a stream of small choices; zeros once they run out.
class Draw {
public:
    Draw(const uint8_t *data, size_t size) : p_(data), end_(data + size) {}
    unsigned byte() { return p_ < end_ ? *p_++ : 0; }
    unsigned below(unsigned n) { return byte() % n; }
    bool done() const { return p_ >= end_; }

private:
    const uint8_t *p_, *end_;
};

// One record's fields before it is laid out as BAM.
struct Fields {
    int32_t tid, pos;
    uint16_t flag;
    uint8_t mapq;
    std::string name;
    std::vector<uint32_t> cigar;
    std::vector<uint8_t> bases;  // 4-bit codes, one per stored base
    std::vector<uint8_t> qual;
    std::string aux;
};

bool takes_ref(uint32_t op) { return (bam_cigar_type(op) & 2) != 0; }
bool takes_query(uint32_t op) { return (bam_cigar_type(op) & 1) != 0; }

uint32_t draw_op(Draw &d) {
    const uint32_t op = d.below(10);  // M I D N S H P = X B
    const unsigned r = d.byte();
    uint32_t len = r % 30;
    if (takes_ref(op)) len = r % 40;  // every read spans a few hundred columns at most
    else if (r >= 250) len = (1u << 28) - 1 - (r - 250);
    return bam_cigar_gen(len, op);
}

std::string z_tag(const char *tag, const std::string &value) { return std::string(tag, 2) + "Z" + value + '\0'; }

// Lengthens the name, where that can, so that the record's data is a power
// of two bytes: a record's buffer grows to one, so a read past the end of
// such a record leaves its buffer and the sanitizer sees it.
void fit_buffer(Fields &f) {
    const size_t rest = 4 * f.cigar.size() + (f.bases.size() + 1) / 2 + f.qual.size() + f.aux.size();
    const size_t name = (f.name.size() + 1 + 3) / 4 * 4;
    size_t target = 8;
    while (target < rest + name) target *= 2;
    const size_t want = target - rest;  // the padded name's length
    if (want % 4 == 0 && want <= 252) f.name.resize(want - 1, 'x');
}

Fields draw_record(Draw &d, int i, int32_t *last_tid, int32_t *last_pos) {
    Fields f;
    const unsigned t = d.below(16);
    f.tid = t < 12 ? 0 : t < 15 ? 1 : -1;
    if (f.tid != *last_tid) *last_pos = 0;
    *last_tid = f.tid;
    f.pos = f.tid < 0 && d.below(2) ? -1 : *last_pos + static_cast<int32_t>(d.below(24));
    f.pos = std::min(f.pos, f.tid < 0 ? 1000 : kRefs[f.tid].len + 10);
    *last_pos = std::max(f.pos, 0);
    static constexpr uint16_t kFlags[] = {BAM_FPAIRED, BAM_FPROPER_PAIR, BAM_FREVERSE, BAM_FMREVERSE, BAM_FREAD1,
                                          BAM_FREAD2,  BAM_FSECONDARY,   BAM_FQCFAIL,  BAM_FDUP};
    const unsigned bits = d.byte() | d.byte() << 8;
    for (size_t k = 0; k < std::size(kFlags); ++k)
        if (bits >> k & 1 && (k < 6 || bits >> 12 & 1)) f.flag |= kFlags[k];
    if (d.below(24) == 0) f.flag |= BAM_FUNMAP;
    f.mapq = static_cast<uint8_t>(d.byte());
    f.name = "r" + std::to_string(i) + std::string(d.below(4), 'x');
    unsigned n_ops = d.below(7);
    if (n_ops == 6) n_ops += d.below(16);  // enough insertions for a query length past 2^32
    for (; n_ops > 0; --n_ops) f.cigar.push_back(draw_op(d));

    uint64_t qlen = 0;
    for (uint32_t c : f.cigar)
        if (takes_query(bam_cigar_op(c))) qlen += bam_cigar_oplen(c);
    const unsigned kind = d.below(8);
    int64_t l = qlen <= kMaxStoredBases ? static_cast<int64_t>(qlen) : d.below(50);
    if (kind == 0) l = 0;
    else if (kind == 1) l -= 1 + d.below(4);
    else if (kind == 2) l += 1 + d.below(4);
    l = std::clamp<int64_t>(l, 0, kMaxStoredBases);
    const unsigned seed = d.byte();
    const bool no_qual = d.below(8) == 0;
    for (int64_t k = 0; k < l; ++k) {
        const unsigned x = seed * 131 + static_cast<unsigned>(k) * 17 + static_cast<unsigned>(k * k);
        f.bases.push_back(static_cast<uint8_t>(x % 7 == 0 ? 15 : 1u << (x >> 3) % 4));
        f.qual.push_back(no_qual ? 0xff : static_cast<uint8_t>(x % 45));
    }

    const unsigned tags = d.byte();
    if (tags & 1) f.aux += z_tag("RG", tags & 2 ? "g1" : "g2");
    if (tags & 4) {  // colour space, as long as the read or not
        std::string cs = "T";
        for (int64_t k = 0; k < l + static_cast<int>(tags >> 6) - 1; ++k) cs += "0123."[(seed + k) % 5];
        f.aux += z_tag("CS", cs);
    }
    if (tags & 8) f.aux += z_tag("CQ", std::string(static_cast<size_t>(l), static_cast<char>('!' + seed % 40)));
    if (tags & 16) fit_buffer(f);
    return f;
}

void put32(std::string &s, uint32_t v) { s.append(reinterpret_cast<const char *>(&v), 4); }

std::string header_bytes(std::string *text) {
    *text = "@HD\tVN:1.4\tSO:coordinate\n";
    for (const Ref &r : kRefs) *text += std::string("@SQ\tSN:") + r.name + "\tLN:" + std::to_string(r.len) + "\n";
    *text += "@RG\tID:g1\tSM:s1\tPL:ILLUMINA\n@RG\tID:g2\tSM:s2\n";
    return fuzz_bam_header(*text, kRefs);
}

std::string record_bytes(const Fields &f) {
    bam1_core_t core{};
    core.pos = f.pos;
    core.n_cigar = static_cast<uint32_t>(f.cigar.size());
    uint32_t end = f.pos < 0 ? 0 : bam_calend(&core, f.cigar.data());
    if (f.pos >= 0 && end <= static_cast<uint32_t>(f.pos)) end = static_cast<uint32_t>(f.pos) + 1;
    const int bin = f.pos < 0 ? 4680 : bam_reg2bin(static_cast<uint32_t>(f.pos), end);
    std::string body;
    put32(body, static_cast<uint32_t>(f.tid));
    put32(body, static_cast<uint32_t>(f.pos));
    put32(body, static_cast<uint32_t>(bin) << 16 | static_cast<uint32_t>(f.mapq) << 8 |
                    static_cast<uint32_t>(f.name.size() + 1));
    put32(body, static_cast<uint32_t>(f.flag) << 16 | static_cast<uint32_t>(f.cigar.size()));
    put32(body, static_cast<uint32_t>(f.bases.size()));
    put32(body, static_cast<uint32_t>(-1));
    put32(body, static_cast<uint32_t>(-1));
    put32(body, 0);
    body.append(f.name.c_str(), f.name.size() + 1);
    for (uint32_t c : f.cigar) put32(body, c);
    for (size_t k = 0; k < f.bases.size(); k += 2)
        body += static_cast<char>(f.bases[k] << 4 | (k + 1 < f.bases.size() ? f.bases[k + 1] : 0));
    body.append(f.qual.begin(), f.qual.end());
    body += f.aux;
    std::string s;
    put32(s, static_cast<uint32_t>(body.size()));
    return s + body;
}

// The files of one run, in a directory of the process's own, removed at exit.
struct Files {
    std::string dir, bam, bai, fa, fai, bed, phase_prefix;
    Files() {
        char tmpl[] = "/tmp/alnkit-fuzz-columns-XXXXXX";
        if (!mkdtemp(tmpl)) std::abort();
        dir = tmpl;
        bam = dir + "/in.bam";
        bai = bam + ".bai";
        fa = dir + "/ref.fa";
        fai = fa + ".fai";
        bed = dir + "/in.bed";
        phase_prefix = dir + "/ph";
        std::string ref;
        for (const Ref &r : kRefs) {
            ref += std::string(">") + r.name + "\n";
            for (int k = 0; k < r.len; ++k) ref += "ACGTTGCAAN"[(k * 7 + k / 3) % (k % 37 == 0 ? 10 : 9)];
            ref += "\n";
        }
        write(fa, ref);
        if (fai_build(fa.c_str()) != 0) std::abort();
        write(bed, "c0\t0\t400\nc0\t50\t10\nc1\t5\t40\tx\nc0\t390\t1000\n");
    }
    ~Files() {
        for (const std::string &f : {bam, bai, fa, fai, bed}) std::remove(f.c_str());
        for (const char *s : {".0.bam", ".1.bam", ".chimera.bam"}) std::remove((phase_prefix + s).c_str());
        rmdir(dir.c_str());
    }
    static void write(const std::string &path, const std::string &bytes) {
        FILE *f = std::fopen(path.c_str(), "wb");
        if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) std::abort();
    }
};

const Files &files() {
    static const Files f;
    return f;
}

// Standard output goes to /dev/null while a command runs.
class QuietStdout {
public:
    QuietStdout() : saved_(dup(1)) {
        std::fflush(stdout);
        const int null = open("/dev/null", O_WRONLY);
        if (saved_ < 0 || null < 0) std::abort();
        dup2(null, 1);
        close(null);
    }
    ~QuietStdout() {
        std::fflush(stdout);
        std::clearerr(stdout);
        dup2(saved_, 1);
        close(saved_);
    }

private:
    int saved_;
};

void run_command(int (*main_fn)(int, char **), std::vector<std::string> args) {
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    optind = 0;  // a fresh getopt scan
    QuietStdout quiet;
    main_fn(static_cast<int>(args.size()), argv.data());
    optind = 0;
}

// Every entry whose qpos the rule lets a consumer index lies inside the
// read's stored bases, and so do the inserted bases after it.
void check_entries(const bam_pileup1_t *plp, int n) {
    for (int i = 0; i < n; ++i) {
        const bam_pileup1_t &p = plp[i];
        FUZZ_CHECK(p.no_bases == !pileup_read_has_bases(p.b));
        if (!pileup_has_base(p)) continue;
        FUZZ_CHECK(p.qpos >= 0 && p.qpos < p.b->core.l_qseq);
        if (p.indel > 0) FUZZ_CHECK(static_cast<int64_t>(p.qpos) + p.indel < p.b->core.l_qseq);
    }
}

// The library's column consumers on every column of the records, with the
// reads split into two samples by name.
void consume_columns(const std::vector<bam1Ptr> &recs, const std::string &ref, int ref_len) {
    struct Feed {
        const std::vector<bam1Ptr> *recs;
        size_t next;
    } feed{&recs, 0};
    auto read = [](void *data, bam1_t *b) {
        auto *f = static_cast<Feed *>(data);
        if (f->next == f->recs->size()) return -1;
        return bam_copy1(b, (*f->recs)[f->next++].get()) ? 0 : -2;
    };
    bamPlpPtr iter(bam_plp_init(read, &feed));
    FUZZ_CHECK(iter);
    // Their tables take a while to build; the buffers they keep are reused.
    static const bcfCallauxPtr bca(bcf_call_init(0.83, 0));
    static const errmodPtr em(errmod_init(0.17));
    FUZZ_CHECK(bca && em);
    std::vector<uint16_t> bases;
    std::vector<bam_pileup1_t> split[2];
    int tid, pos, n;
    const bam_pileup1_t *plp;
    while ((plp = bam_plp_auto(iter.get(), &tid, &pos, &n)) != nullptr) {
        check_entries(plp, n);
        const int k = column_bases(plp, n, 0, &bases);
        for (int i = 0; i < k; ++i) FUZZ_CHECK((bases[i] & 15) < 4);
        if (k > 0) {
            float q[16];
            errmod_cal(em.get(), k, 4, bases.data(), q);
        }
        split[0].clear();
        split[1].clear();
        for (int i = 0; i < n; ++i) split[std::strlen(bam1_qname(plp[i].b)) % 2].push_back(plp[i]);
        const int ref16 = tid == 0 && pos < ref_len ? bam_nt16_table[static_cast<unsigned char>(ref[pos])] : 15;
        bcf_callret1_t bcr[2];
        bcf_call_t bc{};
        for (int s = 0; s < 2; ++s)
            bcf_call_glfgen(static_cast<int>(split[s].size()), split[s].data(), ref16, bca.get(), &bcr[s]);
        bcf_call_combine(2, bcr, bca.get(), ref16, &bc);
        std::free(bc.PL);
        if (tid != 0) continue;
        int n_plp[2] = {static_cast<int>(split[0].size()), static_cast<int>(split[1].size())};
        bam_pileup1_t *plps[2] = {split[0].data(), split[1].data()};
        if (bcf_call_gap_prep(2, n_plp, plps, pos, bca.get(), ref.c_str(), ref_len, nullptr) < 0) continue;
        bcf_call_t ic{};
        for (int s = 0; s < 2; ++s) bcf_call_glfgen(n_plp[s], plps[s], -1, bca.get(), &bcr[s]);
        bcf_call_combine(2, bcr, bca.get(), -1, &ic);
        std::free(ic.PL);
    }
    FUZZ_CHECK(n >= 0 || iter->error);
}

// The viewer's first windows of each reference, in every colouring.
void view_windows(const Files &f) {
    setenv("COLUMNS", "50", 1);
    for (const char *fa : {f.fa.c_str(), static_cast<const char *>(nullptr)}) {
        QuietStdout quiet;
        tview_t *tv = text_tv_init(f.bam.c_str(), fa, nullptr);
        FUZZ_CHECK(tv);
        for (int mode = 0; mode < 10; ++mode) {
            tv->color_for = mode % 5;
            tv->base_for = mode >= 5;
            tv->show_name = mode == 9;
            tv->is_dot = mode % 2;
            tv->ins = mode != 4;
            for (int tid = 0; tid < 2; ++tid)
                for (int at : {0, 45, 390}) tv->my_drawaln(tv, tid, at);
        }
        tv->my_destroy(tv);
    }
}

}  // namespace

ALNKIT_FUZZ_TARGET(column_consumers) {
    const Files &f = files();
    Draw d(data, size);
    const bool sorted = d.below(16) != 0;
    std::vector<Fields> fields;
    int32_t last_tid = 0, last_pos = 0;
    for (int i = 0; i < kMaxRecords && !d.done(); ++i) fields.push_back(draw_record(d, i, &last_tid, &last_pos));
    if (sorted)
        std::stable_sort(fields.begin(), fields.end(), [](const Fields &a, const Fields &b) {
            const auto key = [](const Fields &x) { return std::pair(static_cast<uint32_t>(x.tid), x.pos); };
            return key(a) < key(b);
        });

    std::string text, stream = header_bytes(&text);
    for (const Fields &r : fields) stream += record_bytes(r);
    {
        BGZFPtr w(bgzf_open(f.bam.c_str(), "wu"));
        FUZZ_CHECK(w);
        FUZZ_CHECK(bgzf_write(w.get(), stream.data(), static_cast<int64_t>(stream.size())) ==
                   static_cast<int64_t>(stream.size()));
        FUZZ_CHECK(bgzf_close(w.release()) == 0);
    }

    // Every record reads back and passes the validator.
    std::vector<bam1Ptr> recs;
    {
        BGZFPtr r(bgzf_open(f.bam.c_str(), "r"));
        FUZZ_CHECK(r);
        bamHeaderPtr h(bam_header_read(r.get()));
        FUZZ_CHECK(h);
        for (size_t i = 0; i < fields.size(); ++i) {
            bam1Ptr b(bam_init1());
            FUZZ_CHECK(b && bam_read1(r.get(), b.get()) >= 0);
            FUZZ_CHECK(bam_validate1(h.get(), b.get()));
            recs.push_back(std::move(b));
        }
        bam1Ptr extra(bam_init1());
        FUZZ_CHECK(bam_read1(r.get(), extra.get()) == -1);
    }

    int ref_len = 0;
    faidx_t *fai = fai_load(f.fa.c_str());
    FUZZ_CHECK(fai);
    char *ref = faidx_fetch_seq(fai, "c0", 0, kRefs[0].len - 1, &ref_len);
    FUZZ_CHECK(ref);
    consume_columns(recs, std::string(ref, static_cast<size_t>(ref_len)), ref_len);
    std::free(ref);
    fai_destroy(fai);

    const std::string &in = f.bam;
    run_command(main_depth, {"depth", in});
    run_command(main_depth, {"depth", "-q", "20", "-Q", "1", "-l", "5", in});
    run_command(main_bedcov, {"bedcov", f.bed, in});
    run_command(main_phase, {"phase", "-q", "0", "-Q", "0", "-b", f.phase_prefix, in});
    run_command(main_cut_target, {"targetcut", "-Q", "0", "-f", f.fa, in});
    run_command(bam_mpileup, {"mpileup", "-Q", "0", "-f", f.fa, "-s", "-O", in});
    run_command(bam_mpileup, {"mpileup", "-E", "-C", "50", "-g", "-f", f.fa, in});
    run_command(bam_mpileup, {"mpileup", "--vcf", "-D", "-S", "-F", "0", "-m", "1", "-f", f.fa, in});
    // BAM out: SAM text out would close the stdout stream itself.
    run_command(bam_fillmd, {"calmd", "-u", "-e", "-r", "-C", "50", in, f.fa});

    // The commands below read through the index; an unsorted file has none.
    if (!sorted || bam_index_build(in.c_str()) != 0) return;
    run_command(main_depth, {"depth", "-r", "c0:30-200", in});
    run_command(main_bedcov, {"bedcov", "-Q", "10", f.bed, in});
    run_command(bam_mpileup, {"mpileup", "-r", "c0:40-300", "-f", f.fa, in});
    view_windows(f);
    std::remove(f.bai.c_str());
}
