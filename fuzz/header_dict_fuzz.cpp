// Header text through the dictionary, its queries and the @SQ reference list.
#include <cstring>
#include <string>

#include "bam/bam_name_hash.h"
#include "bam/sam_header.h"
#include "fuzz_input.h"
#include "fuzz_target.h"

namespace {

// Sends one text down two paths: the dictionary, whose list, table and iterator queries run in
// query, and a bam header, whose name lookup is checked against its target list. Both results are
// released before the next input. Absent tags may come back null from the tables, so those are
// tested before use.
void query(const HeaderDict *dict) {
    kh_str_t *tbl = sam_header2tbl(dict, "RG", "ID", "LB");
    int n = 0;
    const char **ids = sam_header2list(dict, "RG", "ID", &n);
    for (int i = 0; i < n; ++i) {
        FUZZ_CHECK(ids[i] != nullptr);
        if (const char *lb = sam_tbl_get(tbl, ids[i])) fuzz_sink = std::strlen(lb);
    }
    std::free(ids);
    sam_tbl_destroy(tbl);
    // The null entry ends the list, and the inner loop's 3 must match the tags before it.
    const char *const tags[] = {"SN", "LN", "M5", nullptr};
    const char ***rows = sam_header2tbl_n(dict, "SQ", tags, &n);
    for (int i = 0; i < n; ++i)
        for (int k = 0; k < 3; ++k)
            if (rows[i][k]) fuzz_sink = std::strlen(rows[i][k]);
    std::free(rows);
    const char *key = nullptr, *val = nullptr;
    for (const HeaderDict *it = dict; it;) {
        it = sam_header2key_val(it, "RG", "ID", "SM", &key, &val);
        if (!key) break;
        FUZZ_CHECK(val != nullptr);
    }
}

}  // namespace

ALNKIT_FUZZ_TARGET(header_dict) {
    const std::string text(fuzz_bytes(data, size));
    HeaderDict *dict = sam_header_parse2(text.c_str());
    query(dict);
    sam_header_free(dict);

    bamHeaderPtr h(fuzz_header_from_text(text));
    bam_init_header_hash(h.get());
    for (int32_t i = 0; i < h->n_targets; ++i) {
        // A repeated name resolves to its last reference, never to another name.
        const int32_t tid = bam_get_tid(h.get(), h->target_name[i]);
        // With names a, a, b, indexes 0 and 1 both give 1, so tid can exceed i but not fall below
        // it.
        FUZZ_CHECK(tid >= i && tid < h->n_targets);
        FUZZ_CHECK(std::strcmp(h->target_name[tid], h->target_name[i]) == 0);
    }
}
