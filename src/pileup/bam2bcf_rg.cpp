// The platform table of the indel caller, from the @RG lines of the input
// headers and the list of platforms to use.
#include <cstdlib>
#include <cstring>
#include <string>

#include "pileup/bam2bcf.h"
#include "pileup/bam2bcf_rg.h"

namespace {

// A tag value runs to the first NUL, tab or newline.
std::string value_at(const char *p) { return std::string(p, std::strcspn(p, "\t\n")); }

}  // namespace

void *bcf_call_add_rg(void *rghash, const char *hdtext, const char *list) {
    if (!hdtext || !list) return rghash;
    auto *hash = static_cast<kh_rg_t *>(rghash);
    if (!hash) hash = kh_init<kh_rg_t>();
    const char *p = std::strstr(hdtext, "@RG\t");
    while (p) {
        const char *next = std::strstr(p + 4, "@RG\t");
        const char *id = std::strstr(p, "\tID:"), *pl = std::strstr(p, "\tPL:");
        // Only tags of this line count: both must come before the next @RG.
        if (id && pl && (!next || (id < next && pl < next))) {
            const std::string platform = value_at(pl + 4);
            if (std::strstr(list, platform.c_str())) {
                const std::string group = value_at(id + 4);
                if (kh_get(hash, group.c_str()) == kh_end(hash)) {
                    int ret;
                    kh_put(hash, static_cast<const char *>(strdup(group.c_str())), &ret);
                }
            }
        }
        p = next;
    }
    return hash;
}

void bcf_call_del_rghash(void *rghash) {
    auto *hash = static_cast<kh_rg_t *>(rghash);
    if (!hash) return;
    for (khint_t k = kh_begin(hash); k != kh_end(hash); ++k)
        if (kh_exist(hash, k)) std::free(const_cast<char *>(kh_key(hash, k)));
    kh_destroy(hash);
}

bool bcf_call_rg_has(const void *rghash, const char *rg) {
    const auto *hash = static_cast<const kh_rg_t *>(rghash);
    return hash && rg && kh_get(hash, rg) != kh_end(hash);
}
