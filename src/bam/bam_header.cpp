// Header lifecycle: creation, deep copy and destruction.
#include <cstdlib>
#include <cstring>

#include "bam/bam.h"
#include "bam/bam_endian.h"
#include "bam/bam_name_hash.h"
#include "bam/sam_header.h"

// Also sets the global bam_is_be, which the codec consults for each integer it converts;
// bam_header_read therefore calls this before reading its first length. The zero fill leaves every
// pointer null, so a header abandoned half-built can still be destroyed.
bam_header_t *bam_header_init() {
    bam_is_be = bam_host_is_big_endian() ? 1 : 0;
    return static_cast<bam_header_t *>(std::calloc(1, sizeof(bam_header_t)));
}

void bam_header_destroy(bam_header_t *h) {
    if (!h) return;
    if (h->target_name)
        for (int32_t i = 0; i < h->n_targets; ++i) std::free(h->target_name[i]);
    std::free(h->target_name);
    std::free(h->target_len);
    std::free(h->text);
    // The lazily built lookup structures (h->dict, h->rg2lib, h->hash) are
    // released here by their owners' free calls.
    bam_destroy_header_hash(h);
    sam_tbl_destroy(static_cast<kh_str_t *>(h->rg2lib));
    sam_header_free(static_cast<HeaderDict *>(h->dict));
    std::free(h);
}

// The lookup structures dict, hash and rg2lib stay null in the copy: destroy releases them, so
// sharing them would free them twice. On an early return bamHeaderPtr frees the partial copy.
bam_header_t *bam_header_dup(const bam_header_t *h0) {
    bamHeaderPtr h(bam_header_init());
    if (!h) return nullptr;
    h->l_text = h0->l_text;
    h->n_text = h0->n_text;
    // The extra zero byte keeps the text NUL-terminated, even when it is empty.
    h->text = static_cast<char *>(std::calloc(static_cast<size_t>(h0->l_text) + 1, 1));
    if (!h->text) return nullptr;
    if (h0->l_text && h0->text) std::memcpy(h->text, h0->text, h0->l_text);
    if (h0->n_targets > 0) {
        const size_t n = static_cast<size_t>(h0->n_targets);
        // Zeroed so that if a later strdup fails, destroy meets null for the names not yet copied.
        h->target_name = static_cast<char **>(std::calloc(n, sizeof(char *)));
        h->target_len = static_cast<uint32_t *>(std::calloc(n, sizeof(uint32_t)));
        if (!h->target_name || !h->target_len) return nullptr;
        h->n_targets = h0->n_targets;
        std::memcpy(h->target_len, h0->target_len, n * sizeof(uint32_t));
        for (size_t i = 0; i < n; ++i) {
            h->target_name[i] = strdup(h0->target_name[i]);
            if (!h->target_name[i]) return nullptr;
        }
    }
    return h.release();
}
