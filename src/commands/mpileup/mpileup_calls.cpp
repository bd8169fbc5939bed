// Genotype likelihoods of mpileup (-g, -u, --vcf): per column, the entries
// of all inputs grouped by sample, one SNP record and, where candidates
// pass, one indel record, written as BCF or as VCF text.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bam/sam_header.h"
#include "base/diag.h"
#include "bcf/bcf.h"
#include "commands/mpileup/mpileup.h"
#include "io/file_url.h"
#include "pileup/bam2bcf.h"
#include "pileup/bam_sample.h"

namespace {

// errmod_cal keeps at most this many observations of a sample, chosen by a
// shuffle with the context's generator.
constexpr int kErrmodMaxDepth = 255;

// The meta lines both outputs carry: the program, the reference file, and
// one contig line per @SQ line with a name.
std::string meta_lines(const mplp_conf_t *conf, const bam_header_t *h, bool vcf) {
    std::string s = std::string("##alnkitVersion=") + ALNKIT_VERSION + "\n";
    // The reference as a URL: the file's absolute path, so that runs that
    // name it differently (relative, through a link) agree.
    if (conf->fai_fname) {
        const std::string url = file_url(conf->fai_fname);
        s += "##reference=" + (url.empty() ? "file://" + percent_encode_path(conf->fai_fname) : url) + "\n";
    }
    HeaderDict *dict = sam_header_parse2(h->text);
    static const char *const tags[] = {"SN", "LN", "UR", "M5", nullptr};
    int n = 0;
    const char ***tbl = sam_header2tbl_n(dict, "SQ", tags, &n);
    for (int i = 0; i < n; ++i) {
        if (!tbl[i][0]) continue;
        s += std::string("##contig=<ID=") + tbl[i][0];
        static const char *const names[] = {nullptr, ",length=", ",URL=", ",md5="};
        for (int k = 1; k < 4; ++k) {
            if (!tbl[i][k]) continue;
            s += names[k];
            s += vcf ? mplp_vcf_value(tbl[i][k]) : std::string(tbl[i][k]);
        }
        s += ">\n";
    }
    std::free(tbl);
    sam_header_free(dict);
    return s;
}

// Name blocks of the BCF header: each name followed by a NUL.
char *name_block(char *const *names, int n, int32_t *len) {
    std::string s;
    for (int i = 0; i < n; ++i) s.append(names[i], std::strlen(names[i]) + 1);
    *len = static_cast<int32_t>(s.size());
    char *p = static_cast<char *>(std::malloc(s.size() + 1));
    if (p) std::memcpy(p, s.data(), s.size() + 1);
    return p;
}

bcf_hdr_t *make_bcf_header(const bam_header_t *h, const bam_sample_t *sm, const std::string &meta) {
    auto *bh = static_cast<bcf_hdr_t *>(std::calloc(1, sizeof(bcf_hdr_t)));
    if (!bh) return nullptr;
    bh->name = name_block(h->target_name, h->n_targets, &bh->l_nm);
    bh->sname = name_block(sm->smpl, sm->n, &bh->l_smpl);
    bh->txt = strdup(meta.c_str());
    bh->l_txt = static_cast<int32_t>(meta.size() + 1);
    if (!bh->name || !bh->sname || !bh->txt || bcf_hdr_sync(bh) < 0) {
        bcf_hdr_destroy(bh);
        return nullptr;
    }
    return bh;
}

// The sample of every read of file fn when there is only one: the file's
// own (that of its reads without a read group) and that of each of its
// read groups; -1 when reads must be looked up one by one.
int only_sample(const bam_sample_t *sm, const char *fn, int file_sample) {
    if (file_sample < 0) return -1;
    const size_t l = std::strlen(fn);
    const kh_sm_t *t = sm->rg2smid;
    for (khint_t k = kh_begin(t); k != kh_end(t); ++k) {
        if (!kh_exist(t, k)) continue;
        const char *key = kh_key(t, k);
        if (std::strncmp(key, fn, l) == 0 && key[l] == '/' && kh_val(t, k) != file_sample) return -1;
    }
    return file_sample;
}

}  // namespace

struct mplp_calls::impl {
    const mplp_conf_t *conf = nullptr;
    const bam_header_t *h = nullptr;
    const bam_sample_t *sm = nullptr;
    std::vector<const char *> fns;
    bool vcf = false;
    bcfHdrPtr bh;
    std::string meta;  // the header's meta lines
    bcfCallauxPtr bca;
    bool (*deep_hook)(void *) = nullptr;
    void *deep_data = nullptr;
    void *rghash = nullptr;  // read groups of the -P platforms; null: every read
    std::vector<bcf_callret1_t> bcr;
    bcf_call_t bc{};
    bcf1Ptr rec{bcf_init1()};
    int max_indel_depth = 0;
    // Per sample, the column's entries (the engine's entries copied, so the
    // indel caller may write their aux bits).
    std::vector<std::vector<bam_pileup1_t>> per_sample;
    std::vector<int> n_plp;
    std::vector<bam_pileup1_t *> plp;
    // Per input: the sample of its reads without a read group (-1: none),
    // the sample of all its reads when they have one (-1: they may not),
    // and the last read group looked up with its sample.
    std::vector<int> file_sample;
    std::vector<int> single_sample;
    std::vector<std::string> last_rg;
    std::vector<int> last_rg_sample;
    KString key;

    ~impl() {
        std::free(bc.PL);
        bcf_call_del_rghash(rghash);
    }
    int sample_of(size_t input, const bam1_t *b);
    int sample_of(size_t input, const bam_pileup1_t &e);
    bool group(const int *n_in, const bam_pileup1_t *const *in, int *total);
    bool emit(kstring_t *out);
    bool snp(int tid, int pos, const mplp_ref_t &ref, kstring_t *out);
    bool indel(int tid, int pos, const mplp_ref_t &ref, int total, kstring_t *out);
};

int mplp_calls::impl::sample_of(size_t input, const bam1_t *b) {
    if (single_sample[input] >= 0) return single_sample[input];
    const char *rg = (conf->flag & MPLP_IGNORE_RG) ? nullptr : bam_smpl_read_group(b);
    if (!rg) {
        if (file_sample[input] < 0)
            diag_printf("[group_smpl] Read %s in file %s has no read group, and the file has several.\n",
                        bam1_qname(b), fns[input]);
        return file_sample[input];
    }
    if (last_rg_sample[input] >= 0 && last_rg[input] == rg) return last_rg_sample[input];
    int id = bam_smpl_rg2smid(sm, fns[input], rg, key.get());
    if (id < 0) id = file_sample[input];
    if (id < 0) {
        diag_printf("[group_smpl] Read group %s used in file %s but absent from the header or an alignment missing "
                    "read group.\n",
                    rg, fns[input]);
        return -1;
    }
    last_rg[input] = rg;
    last_rg_sample[input] = id;
    return id;
}

// A read's sample is looked up at its first entry and kept in its memo
// for the others; a failed lookup is not kept (the column then fails).
int mplp_calls::impl::sample_of(size_t input, const bam_pileup1_t &e) {
    const int id = sample_of(input, e.b);
    if (e.memo && id >= 0 && id < sm->n) *e.memo = id;
    return id;
}

bool mplp_calls::impl::group(const int *n_in, const bam_pileup1_t *const *in, int *total) {
    for (auto &v : per_sample) v.clear();
    *total = 0;
    for (size_t i = 0; i < fns.size(); ++i) {
        const bam_pileup1_t *col = in[i];
        const int n = n_in[i];
        *total += n;
        if (const int id = single_sample[i]; id >= 0) {
            if (id >= sm->n) return false;
            std::vector<bam_pileup1_t> &v = per_sample[static_cast<size_t>(id)];
            v.insert(v.end(), col, col + n);
            continue;
        }
        for (int j = 0; j < n; ++j) {
            const bam_pileup1_t &e = col[j];
            const int id = e.memo && *e.memo >= 0 ? *e.memo : sample_of(i, e);
            if (id < 0 || id >= sm->n) return false;
            per_sample[static_cast<size_t>(id)].push_back(e);
        }
    }
    for (size_t s = 0; s < per_sample.size(); ++s) {
        n_plp[s] = static_cast<int>(per_sample[s].size());
        plp[s] = per_sample[s].data();
    }
    return true;
}

bool mplp_calls::impl::emit(kstring_t *out) {
    if (vcf) return mplp_vcf_record(out, h, rec.get(), sm->n);
    return bcf_append(out, bh.get(), rec.get()) >= 0;
}

bool mplp_calls::impl::snp(int tid, int pos, const mplp_ref_t &ref, kstring_t *out) {
    const int ref16 = bam_nt16_table[static_cast<unsigned char>(ref.base(pos))];
    for (int s = 0; s < sm->n; ++s) bcf_call_glfgen(n_plp[s], plp[s], ref16, bca.get(), &bcr[s]);
    bcf_call_combine(sm->n, bcr.data(), bca.get(), ref16, &bc);
    if (bcf_call2bcf(tid, pos, &bc, rec.get(), bcr.data(), conf->fmt_flag, nullptr, nullptr, 0) < 0) return false;
    return emit(out);
}

// Only where the reads carry indel candidates that pass, and not above the
// depth where realigning every read would cost too much.
bool mplp_calls::impl::indel(int tid, int pos, const mplp_ref_t &ref, int total, kstring_t *out) {
    if ((conf->flag & MPLP_NO_INDEL) || total >= max_indel_depth) return true;
    if (bcf_call_gap_prep(sm->n, n_plp.data(), plp.data(), pos, bca.get(), ref.seq, ref.len, rghash) < 0) return true;
    for (int s = 0; s < sm->n; ++s) bcf_call_glfgen(n_plp[s], plp[s], -1, bca.get(), &bcr[s]);
    if (bcf_call_combine(sm->n, bcr.data(), bca.get(), -1, &bc) < 0) return true;
    if (bcf_call2bcf(tid, pos, &bc, rec.get(), bcr.data(), conf->fmt_flag, bca.get(), ref.seq, ref.len) < 0)
        return false;
    return emit(out);
}

mplp_calls::mplp_calls() : p_(new impl) {}
mplp_calls::~mplp_calls() = default;

bool mplp_calls::open(const mplp_conf_t *conf, const pileup_inputs &in, const bam_sample_t *sm) {
    impl &g = *p_;
    const bam_header_t *h = in.header();
    g.conf = conf;
    g.h = h;
    g.sm = sm;
    for (const pileup_input &a : in.aux) {
        g.fns.push_back(a.fn);
        g.rghash = bcf_call_add_rg(g.rghash, a.header->text, conf->pl_list);
    }
    const std::vector<const char *> &fns = g.fns;
    g.vcf = (conf->flag & MPLP_VCF) != 0;
    g.meta = meta_lines(conf, h, g.vcf);
    if (!g.vcf) {
        g.bh.reset(make_bcf_header(h, sm, g.meta));
        if (!g.bh) return false;
    }
    g.bca.reset(bcf_call_init(-1, conf->min_baseQ));
    if (!g.bca || !g.rec) return false;
    g.bca->openQ = conf->openQ;
    g.bca->extQ = conf->extQ;
    g.bca->tandemQ = conf->tandemQ;
    g.bca->min_frac = conf->min_frac;
    g.bca->min_support = conf->min_support;
    g.bca->per_sample_flt = (conf->flag & MPLP_PER_SAMPLE) != 0;
    g.bca->rghash = g.rghash;
    g.max_indel_depth = conf->max_indel_depth * sm->n;
    const size_t n_smpl = static_cast<size_t>(sm->n);
    g.bcr.assign(n_smpl, bcf_callret1_t{});
    g.per_sample.resize(n_smpl);
    for (auto &v : g.per_sample) v.reserve(8);
    g.n_plp.assign(n_smpl, 0);
    g.plp.assign(n_smpl, nullptr);
    for (const char *fn : fns) {
        g.file_sample.push_back(bam_smpl_rg2smid(sm, fn, nullptr, g.key.get()));
        g.single_sample.push_back((conf->flag & MPLP_IGNORE_RG) ? g.file_sample.back()
                                                                : only_sample(sm, fn, g.file_sample.back()));
    }
    g.last_rg.assign(fns.size(), std::string());
    g.last_rg_sample.assign(fns.size(), -1);
    return true;
}

bool mplp_calls::write_header(mplp_output *out) {
    impl &g = *p_;
    if (g.vcf) {
        KString text;
        mplp_vcf_header(text.get(), g.meta, g.sm);
        return out->write(text.get()->s, text.get()->l) && out->end_block();
    }
    if (bcf_hdr_write(out->bcf(), g.bh.get()) < 0) {
        std::fprintf(stderr, "[mpileup] failed to write the output\n");
        return false;
    }
    return true;
}

ks_rand48 *mplp_calls::random_generator() { return &p_->bca->rng; }

void mplp_calls::set_deep_column_hook(bool (*hook)(void *), void *data) {
    p_->deep_hook = hook;
    p_->deep_data = data;
}

int mplp_calls::column(int tid, int pos, const int *n_plp, const bam_pileup1_t *const *plp, const mplp_ref_t &ref,
                       kstring_t *out) {
    impl &g = *p_;
    int total = 0;
    if (!g.group(n_plp, plp, &total)) return -2;
    if (g.deep_hook) {
        for (int s = 0; s < g.sm->n; ++s) {
            if (g.n_plp[static_cast<size_t>(s)] > kErrmodMaxDepth) {
                if (!g.deep_hook(g.deep_data)) return -3;
                g.deep_hook = nullptr;
                break;
            }
        }
    }
    if (!g.snp(tid, pos, ref, out) || !g.indel(tid, pos, ref, total, out)) {
        diag_printf("[mpileup] out of memory\n");
        return -1;
    }
    return 0;
}
