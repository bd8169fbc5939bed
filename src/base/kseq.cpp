/*
 * Serves bytes and delimited tokens out of one fixed buffer that is refilled from the gzip handle
 * whenever it runs dry. Single-byte and token reads advance the same position, so calls to them
 * can be mixed, as when a caller reads a field and then skips the rest of its line. A token that
 * spans refills is pieced together in the caller's string.
 */
#include "base/kseq.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/bits.h"

namespace {

// One gzread of the buffer size. A read error ends the input like its end.
void refill(kstream_t *ks)
{
    ks->begin = 0;
    int n = gzread(ks->f, ks->buf, static_cast<unsigned>(ks->bufsize));
    if (n < 0) n = 0;
    ks->end = n;
    // A short read ends further reading, but the bytes it brought are still served, so callers
    // test begin against end as well.
    if (n < ks->bufsize) ks->is_eof = 1;
}

// C-locale isspace, without the locale lookup.
inline bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int find_byte(const kstream_t *ks, int c)
{
    // A miss gives end, which tells ks_getuntil that the token runs on into the next buffer.
    const void *hit = std::memchr(ks->buf + ks->begin, c, static_cast<size_t>(ks->end - ks->begin));
    return hit ? static_cast<int>(static_cast<const unsigned char *>(hit) - ks->buf) : ks->end;
}

int find_delimiter(const kstream_t *ks, int delimiter)
{
    const unsigned char *b = ks->buf;
    int i = ks->begin;
    if (delimiter > KS_SEP_MAX) return find_byte(ks, delimiter);
    if (delimiter == KS_SEP_SPACE) {
        while (i < ks->end && !is_space(b[i])) ++i;
    } else if (delimiter == KS_SEP_TAB) {
        return static_cast<int>(ks_find_tab_class(b + i, b + ks->end) - b);
    } else {
        return find_byte(ks, '\n');
    }
    return i;
}

}  // namespace

kstream_t *ks_init(gzFile f, int bufsize)
{
    // Zeroed begin and end make the first read refill.
    auto *ks = static_cast<kstream_t *>(std::calloc(1, sizeof(kstream_t)));
    ks->f = f;
    ks->bufsize = bufsize > 0 ? bufsize : KS_BUFSIZE_DEFAULT;
    ks->buf = static_cast<unsigned char *>(std::malloc(static_cast<size_t>(ks->bufsize)));
    return ks;
}

void ks_destroy(kstream_t *ks)
{
    if (!ks) return;
    std::free(ks->buf);
    std::free(ks);
}

int ks_getc(kstream_t *ks)
{
    if (ks->is_eof && ks->begin >= ks->end) return -1;
    if (ks->begin >= ks->end) {
        refill(ks);
        if (ks->end == 0) return -1;
    }
    return ks->buf[ks->begin++];
}

int ks_getuntil(kstream_t *ks, int delimiter, kstring_t *str, int *dret)
{
    if (dret) *dret = 0;
    str->l = 0;
    if (ks->begin >= ks->end && ks->is_eof) return -1;
    for (;;) {
        if (ks->begin >= ks->end) {
            if (ks->is_eof) break;
            refill(ks);
            // When the end shows only at this refill, the result is an empty token of length 0,
            // not -1.
            if (ks->end == 0) break;
        }
        int i = find_delimiter(ks, delimiter);
        size_t n = static_cast<size_t>(i - ks->begin);
        // The extra byte keeps room for the terminator: 5 bytes into an empty string need 6, so 8
        // are allocated.
        if (str->m - str->l < n + 1) {
            str->m = kroundup_pow2(str->l + n + 1);
            str->s = static_cast<char *>(std::realloc(str->s, str->m));
        }
        std::memcpy(str->s + str->l, ks->buf + ks->begin, n);
        str->l += n;
        // Steps over the delimiter; without one, begin becomes end + 1, hence the >= tests.
        ks->begin = i + 1;
        if (i < ks->end) {
            if (dret) *dret = ks->buf[i];
            break;
        }
    }
    if (!str->s) {
        str->m = 1;
        // "AC\r" becomes "AC", while a lone "\r" stays.
        str->s = static_cast<char *>(std::calloc(1, 1));
    } else if (delimiter == KS_SEP_LINE && str->l > 1 && str->s[str->l - 1] == '\r') {
        --str->l;
    }
    str->s[str->l] = 0;
    return static_cast<int>(str->l);
}
