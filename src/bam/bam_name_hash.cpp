/*
 * Keeps a map from reference name to index behind the header's untyped `hash` pointer. Building
 * fills it from the name array, lookups only read it, and destruction resets the pointer so that a
 * later build starts afresh.
 */
#include "bam/bam_name_hash.h"

#include "base/khash.h"

namespace {

using kh_s_t = khash_map<kh_cstr_t, int>;

kh_s_t *name_hash(const bam_header_t *header) { return static_cast<kh_s_t *>(header->hash); }

}  // namespace

void bam_init_header_hash(bam_header_t *header) {
    // A second call keeps the existing map, even when the names have changed since.
    if (header->hash) return;
    kh_s_t *h = kh_init<kh_s_t>();
    for (int32_t i = 0; i < header->n_targets; ++i) {
        int ret;
        // A repeated name maps to the later id.
        const khiter_t k = kh_put(h, header->target_name[i], &ret);
        kh_val(h, k) = i;
    }
    header->hash = h;
}

int32_t bam_get_tid(const bam_header_t *header, const char *seq_name) {
    const kh_s_t *h = name_hash(header);
    if (!h || !seq_name) return -1;
    const khiter_t k = kh_get(h, seq_name);
    return k == kh_end(h) ? -1 : kh_val(h, k);
}

void bam_destroy_header_hash(bam_header_t *header) {
    if (!header || !header->hash) return;
    kh_destroy(name_hash(header));
    header->hash = nullptr;
}
