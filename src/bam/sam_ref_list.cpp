// Reference lists: one name and length per line (a FASTA index reads as
// one), giving references to SAM input that has no "@SQ" lines.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bam/bam_name_hash.h"
#include "base/khash.h"
#include "bam/sam_reader.h"

namespace {

// Name -> (index << 32 | length).
using kh_ref_t = khash_map<kh_cstr_t, uint64_t>;

struct RefList {
    std::vector<char *> names;  // owned until handed to a header
    std::vector<uint32_t> lens;
    kh_ptr<kh_ref_t> index{kh_init<kh_ref_t>()};
    bool duplicated = false;

    RefList() = default;
    RefList(const RefList &) = delete;
    RefList &operator=(const RefList &) = delete;
    ~RefList() {
        for (char *n : names) std::free(n);
    }

    // Takes ownership of name.
    void add(char *name, uint32_t len) {
        int ret;
        khiter_t k = kh_put(index.get(), name, &ret);
        if (ret == 0) {
            std::fprintf(stderr, "[sam_header_read2] duplicated sequence name: %s\n", name);
            std::free(name);
            duplicated = true;
            return;
        }
        index->vals[k] = static_cast<uint64_t>(names.size()) << 32 | len;
        names.push_back(name);
        lens.push_back(len);
    }

    bam_header_t *to_header() {
        bamHeaderPtr h(bam_header_init());
        const size_t n = names.size();
        if (!h) return nullptr;
        if (n > 0) {
            h->target_name = static_cast<char **>(std::malloc(n * sizeof(char *)));
            h->target_len = static_cast<uint32_t *>(std::malloc(n * sizeof(uint32_t)));
            if (!h->target_name || !h->target_len) return nullptr;
            std::memcpy(h->target_name, names.data(), n * sizeof(char *));
            std::memcpy(h->target_len, lens.data(), n * sizeof(uint32_t));
            h->n_targets = static_cast<int32_t>(n);
            names.clear();
        }
        bam_init_header_hash(h.get());
        return h.release();
    }
};

void skip_line(kstream_t *ks) {
    int c;
    while ((c = ks_getc(ks)) != -1 && c != '\n') {
    }
}

}  // namespace

bam_header_t *sam_header_read2(const char *fn) {
    if (!fn) return nullptr;
    gzFile f = sam_gzopen(fn);
    if (!f) return nullptr;
    kstream_ptr ks(ks_init(f));
    RefList refs;
    KString str;
    int dret = 0;
    while (ks_getuntil(ks.get(), KS_SEP_SPACE, str.get(), &dret) > 0) {
        char *name = strdup(str.ks.s);
        if (!name) std::abort();
        uint32_t len = 0;
        // A name alone on its line has length 0; the next line is its own.
        if (dret != '\n' && dret != 0) {
            // At the end of the input the buffer still holds the name.
            if (ks_getuntil(ks.get(), KS_SEP_SPACE, str.get(), &dret) >= 0)
                len = static_cast<uint32_t>(std::strtol(str.ks.s, nullptr, 10));
            if (dret != '\n') skip_line(ks.get());
        }
        refs.add(name, len);
    }
    ks.reset();
    gzclose(f);
    std::fprintf(stderr, "[sam_header_read2] %d sequences loaded.\n", static_cast<int>(kh_size(refs.index.get())));
    if (refs.duplicated) return nullptr;
    return refs.to_header();
}
