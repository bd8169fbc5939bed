// The sample registry, filled from the @RG lines of each input's header.
#include "pileup/bam_sample.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "bam/bam_aux.h"

namespace {

char *copy_of(std::string_view s) {
    auto *p = static_cast<char *>(std::malloc(s.size() + 1));
    assert(p != nullptr);
    std::memcpy(p, s.data(), s.size());
    p[s.size()] = '\0';
    return p;
}

// The id of sample name val, added at the end when it is new.
int sample_id(bam_sample_t *sm, const std::string &val) {
    int ret;
    const khint_t k = kh_put(sm->sm2id, val.c_str(), &ret);
    if (ret == 0) return kh_val(sm->sm2id, k);
    if (sm->n == sm->m) {
        sm->m = sm->m ? sm->m << 1 : 1;
        sm->smpl = static_cast<char **>(std::realloc(sm->smpl, sizeof(char *) * static_cast<size_t>(sm->m)));
        assert(sm->smpl != nullptr);
    }
    char *name = copy_of(val);
    sm->smpl[sm->n] = name;
    kh_key(sm->sm2id, k) = name;  // the table keeps the registry's copy
    kh_val(sm->sm2id, k) = sm->n;
    return sm->n++;
}

// The first registration of a key wins.
void add_pair(bam_sample_t *sm, const std::string &key, const std::string &val) {
    if (kh_get(sm->rg2smid, key.c_str()) != kh_end(sm->rg2smid)) return;
    int ret;
    const khint_t k = kh_put(sm->rg2smid, copy_of(key), &ret);
    kh_val(sm->rg2smid, k) = sample_id(sm, val);
}

// A header value: from `start` to the first tab, newline or NUL.
std::string value_at(const char *start) { return {start, std::strcspn(start, "\t\n")}; }

}  // namespace

bam_sample_t *bam_smpl_init() {
    auto *sm = static_cast<bam_sample_t *>(std::calloc(1, sizeof(bam_sample_t)));
    assert(sm != nullptr);
    sm->rg2smid = kh_init<kh_sm_t>();
    sm->sm2id = kh_init<kh_sm_t>();
    return sm;
}

// Each "@RG" is paired with the next "\tID:" and the next "\tSM:" after
// it, wherever they are, and the scan goes on from the later of the two,
// so an @RG line without SM borrows the SM of a line after it.
int bam_smpl_add(bam_sample_t *sm, const char *fn, const char *txt) {
    if (!txt) {
        add_pair(sm, fn, fn);
        return 0;
    }
    int n_pairs = 0;
    std::string first_sm;
    for (const char *p = txt; (p = std::strstr(p, "@RG")) != nullptr;) {
        const char *id = std::strstr(p + 3, "\tID:");
        const char *smv = std::strstr(p + 3, "\tSM:");
        if (!id || !smv) break;
        id += 4;
        smv += 4;
        const std::string sample = value_at(smv);
        add_pair(sm, std::string(fn) + '/' + value_at(id), sample);
        if (n_pairs++ == 0) first_sm = sample;
        p = std::max(id, smv);
    }
    // With a single read group, reads without an RG tag belong to it.
    if (n_pairs == 0) add_pair(sm, fn, fn);
    if (n_pairs == 1) add_pair(sm, fn, first_sm);
    return 0;
}

int bam_smpl_rg2smid(const bam_sample_t *sm, const char *fn, const char *rg, kstring_t *str) {
    str->l = 0;
    kputs(fn, str);
    if (rg) {
        kputc('/', str);
        kputs(rg, str);
    }
    const khint_t k = kh_get(sm->rg2smid, str->s);
    return k == kh_end(sm->rg2smid) ? -1 : kh_val(sm->rg2smid, k);
}

void bam_smpl_destroy(bam_sample_t *sm) {
    if (!sm) return;
    for (int i = 0; i < sm->n; ++i) std::free(sm->smpl[i]);
    std::free(sm->smpl);
    for (khint_t k = kh_begin(sm->rg2smid); k != kh_end(sm->rg2smid); ++k)
        if (kh_exist(sm->rg2smid, k)) std::free(const_cast<char *>(kh_key(sm->rg2smid, k)));
    kh_destroy(sm->rg2smid);
    kh_destroy(sm->sm2id);
    std::free(sm);
}

const char *bam_smpl_read_group(const bam1_t *b) {
    // bam_aux_get only returns entries whose value ends inside the record.
    const uint8_t *s = bam_aux_get(b, "RG");
    return s && *s == 'Z' ? reinterpret_cast<const char *>(s + 1) : nullptr;
}
