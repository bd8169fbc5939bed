// The SAM input handle and its header: the leading "@" lines and the
// reference list derived from their "@SQ" lines.
#include "bam/sam_reader.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bam/bam_name_hash.h"
#include "bam/sam_reader_mt.h"
#include "base/bits.h"
#include "bam/sam_header.h"

// Opens SAM text input as a gzFile wrapped in a token stream and collects the leading header lines
// into a bam_header_t. sam_open builds the handle and sam_close takes it apart, including a partly
// built one. sam_header_read copies header text until it meets a field that does not start with
// '@'; that field stays in the handle's string for the record reader to begin with. The reference
// arrays are then derived from the collected text, and the name hash is built over them last.
gzFile sam_gzopen(const char *fn) {
    if (std::strcmp(fn, "-") != 0) return gzopen(fn, "rb");
    // A duplicate keeps the process's standard input open after gzclose.
    const int fd = dup(fileno(stdin));
    if (fd < 0) return nullptr;
    gzFile f = gzdopen(fd, "rb");
    // A failed gzdopen leaves the duplicate descriptor with the caller, so it is closed here.
    if (!f) close(fd);
    return f;
}

tamFile sam_open(const char *fn) {
    gzFile f = sam_gzopen(fn);
    if (!f) return nullptr;
    auto fp = std::make_unique<tamFile_t>();
    fp->fp = f;
    fp->ks = ks_init(f);
    fp->str = static_cast<kstring_t *>(std::calloc(1, sizeof(kstring_t)));
    if (!fp->ks || !fp->str) {
        // The unique_ptr would delete just the struct; sam_close also closes the gzFile and frees
        // whichever of the two buffers exists.
        sam_close(fp.release());
        return nullptr;
    }
    return fp.release();
}

void sam_close(tamFile fp) {
    if (!fp) return;
    // The threaded reader may hold a copy of the gzFile handle, so it goes before gzclose.
    sam_mt_destroy(fp->mt);
    ks_destroy(fp->ks);
    if (fp->fp) gzclose(fp->fp);
    if (fp->str) std::free(fp->str->s);
    std::free(fp->str);
    delete fp;
}

namespace {

// Keeps the text NUL-terminated with room for one more byte.
void append_text(bam_header_t *h, const char *s, size_t len) {
    // Counts the NUL and one spare byte, in 64 bits so that the sum cannot wrap before the check:
    // 10 bytes of text plus 5 new ones need 17.
    const uint64_t need = static_cast<uint64_t>(h->l_text) + len + 2;
    if (need > UINT32_MAX) {
        std::fprintf(stderr, "realloc failed to alloc %ld bytes\n", static_cast<long>(need));
        std::abort();
    }
    if (need > h->n_text) {
        const auto cap = static_cast<uint32_t>(kroundup_pow2(need));
        auto *p = static_cast<char *>(std::realloc(h->text, cap));
        if (!p) {
            std::fprintf(stderr, "realloc failed to alloc %ld bytes\n", static_cast<long>(cap));
            std::abort();
        }
        h->text = p;
        h->n_text = cap;
    }
    std::memcpy(h->text + h->l_text, s, len);
    h->l_text += static_cast<uint32_t>(len);
    h->text[h->l_text] = '\0';
}

void append_char(bam_header_t *h, char c) { append_text(h, &c, 1); }

void free_targets(bam_header_t *h) {
    // The name hash points at the names.
    bam_destroy_header_hash(h);
    for (int32_t i = 0; i < h->n_targets; ++i) std::free(h->target_name[i]);
    std::free(h->target_name);
    std::free(h->target_len);
    h->target_name = nullptr;
    h->target_len = nullptr;
    h->n_targets = 0;
}

}  // namespace

bam_header_t *sam_header_read(tamFile fp) {
    bam_header_t *h = bam_header_init();
    if (!h) {
        std::fputs("[sam_header_read] out of memory\n", stderr);
        std::abort();
    }
    kstring_t *str = fp->str;
    int ret, dret = 0;
    // For "@HD\tVN:1.6\n" this reads "@HD" with a tab in dret; the body appends both, then the
    // rest of the line and its newline.
    while ((ret = ks_getuntil(fp->ks, KS_SEP_TAB, str, &dret)) >= 0 && str->s[0] == '@') {
        append_text(h, str->s, str->l);
        // A last line without its newline still ends with one in the text.
        append_char(h, dret ? static_cast<char>(dret) : '\n');
        if (dret != '\n' && dret != 0) {
            if (ks_getuntil(fp->ks, '\n', str, &dret) >= 0) append_text(h, str->s, str->l);
            append_char(h, '\n');
        }
        ++fp->n_lines;
    }
    // An empty held field tells the record reader that no first name was read.
    if (ret < 0) str->l = 0;
    fp->is_first = 1;
    fp->first_dret = ret < 0 ? 0 : dret;
    sam_header_parse(h);
    // Comes after the parse, which drops any earlier hash together with the old names.
    bam_init_header_hash(h);
    return h;
}

int sam_header_parse(bam_header_t *h) {
    free_targets(h);
    if (h->l_text <= 2 || !h->text) return 0;
    if (!h->dict) h->dict = sam_header_parse2(h->text);
    const char *const tags[] = {"SN", "LN", nullptr};
    int n = 0;
    const char ***rows = sam_header2tbl_n(static_cast<HeaderDict *>(h->dict), "SQ", tags, &n);
    if (n == 0) {
        std::free(rows);
        return 0;
    }
    h->target_name = static_cast<char **>(std::calloc(static_cast<size_t>(n), sizeof(char *)));
    h->target_len = static_cast<uint32_t *>(std::calloc(static_cast<size_t>(n), sizeof(uint32_t)));
    if (!h->target_name || !h->target_len) {
        std::free(rows);
        // n_targets is still 0 here, so this frees whichever array was allocated and no names.
        free_targets(h);
        return 0;
    }
    for (int i = 0; i < n; ++i) {
        const char *name = rows[i][0], *len = rows[i][1];
        // Pairing by position across lines would attach a length to the
        // wrong reference; such a line names no usable reference.
        if (!name || !len) {
            std::fputs("[sam_header_parse] skipped an @SQ line without SN or LN.\n", stderr);
            continue;
        }
        char *copy = strdup(name);
        if (!copy) break;
        // Indexed by n_targets, not i, so a skipped line leaves no gap: with the second of three
        // lines skipped, the third becomes reference 1.
        h->target_name[h->n_targets] = copy;
        h->target_len[h->n_targets] = static_cast<uint32_t>(std::strtol(len, nullptr, 10));
        ++h->n_targets;
    }
    std::free(rows);
    return h->n_targets;
}
