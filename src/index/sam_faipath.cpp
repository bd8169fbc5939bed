/*
 * Derives the index path from the FASTA path and builds the index if that path is not readable but
 * the FASTA is.
 */
#include "index/sam_faipath.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "bam/bam.h"
#include "index/faidx.h"

char *samfaipath(const char *fn_ref) {
    if (!fn_ref) return nullptr;
    const size_t l = std::strlen(fn_ref);
    // Four bytes for ".fai" and one for the NUL, which the 5-byte copy below includes.
    auto *fn_list = static_cast<char *>(std::malloc(l + 5));
    if (!fn_list) return nullptr;
    std::memcpy(fn_list, fn_ref, l);
    std::memcpy(fn_list + l, ".fai", 5);
    // Being readable is the whole test; the content is not looked at here.
    if (access(fn_list, R_OK) == 0) return fn_list;
    if (access(fn_ref, R_OK) != 0) {
        // The caller then fails to open the list and says so.
        std::fprintf(stderr, "[samfaipath] fail to read file %s.\n", fn_ref);
        return fn_list;
    }
    if (bam_verbose >= 3) std::fprintf(stderr, "[samfaipath] build FASTA index...\n");
    if (fai_build(fn_ref) < 0) {
        std::fprintf(stderr, "[samfaipath] fail to build FASTA index.\n");
        std::free(fn_list);
        return nullptr;
    }
    return fn_list;
}
