// Name-to-id table: each new name gets the next id.
#include <cstdlib>

#include "bcf/bcf.h"

bcf_str2id_t *bcf_str2id_init() { return kh_init<bcf_str2id_t>(); }

int bcf_str2id_add(bcf_str2id_t *t, const char *s) {
    if (!t) return -1;
    int ret;
    const khint_t k = kh_put(t, s, &ret);
    if (ret == 0) return kh_val(t, k);
    // Names are never deleted, so the size before this one is a fresh id.
    const int id = static_cast<int>(kh_size(t)) - 1;
    kh_val(t, k) = id;
    return id;
}

int bcf_str2id(const bcf_str2id_t *t, const char *s) {
    if (!t) return -1;
    const khint_t k = kh_get(t, s);
    return k == kh_end(t) ? -1 : kh_val(t, k);
}

void bcf_str2id_thorough_destroy(bcf_str2id_t *t) {
    if (!t) return;
    for (khint_t k = kh_begin(t); k != kh_end(t); ++k)
        if (kh_exist(t, k)) std::free(const_cast<char *>(kh_key(t, k)));
    kh_destroy(t);
}
