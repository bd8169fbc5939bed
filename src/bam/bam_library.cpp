// Library of a record, through the header's lazily built read-group table.
#include "bam/bam_library.h"

#include "bam/bam_aux.h"
#include "bam/sam_header.h"

namespace {

// The table is built even when the text does not parse (it is then empty),
// so a bad header is parsed once, not once per record.
const kh_str_t *rg2lib_of(bam_header_t *h) {
    if (!h->rg2lib) {
        if (!h->dict) h->dict = sam_header_parse2(h->text);
        h->rg2lib = sam_header2tbl(static_cast<HeaderDict *>(h->dict), "RG", "ID", "LB");
    }
    return static_cast<const kh_str_t *>(h->rg2lib);
}

}  // namespace

void bam_init_library_table(bam_header_t *header) { rg2lib_of(header); }

const char *bam_get_library(bam_header_t *header, const bam1_t *b) {
    const kh_str_t *tbl = rg2lib_of(header);
    const uint8_t *rg = bam_aux_get(b, "RG");
    // Only a string names a read group.
    if (!rg || *rg != 'Z') return nullptr;
    return sam_tbl_get(tbl, reinterpret_cast<const char *>(rg + 1));
}
