// kstring_t: the growable, always NUL-terminated byte string used to build
// output lines and hold input lines. An all-zero value is a valid empty
// string; the buffer is malloc'ed and released with free().
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/bits.h"

struct kstring_t {
    size_t l, m;
    char *s;
};

struct ks_tokaux_t {
    uint64_t tab[4];
    int sep, finished;
    const char *p;
};

// Inline: output lines are built from many single characters.
inline int kputc(int c, kstring_t *s)
{
    if (s->l + 1 >= s->m) {
        s->m = kroundup_pow2(s->l + 2);
        s->s = static_cast<char *>(std::realloc(s->s, s->m));
    }
    s->s[s->l++] = static_cast<char>(c);
    s->s[s->l] = 0;
    return c;
}
int kputsn(const char *p, int n, kstring_t *s);
int kputs(const char *p, kstring_t *s);
int kputw(int c, kstring_t *s);
int kputuw(unsigned c, kstring_t *s);
int kputl(long c, kstring_t *s);
int ks_resize(kstring_t *s, size_t size);
int ksprintf(kstring_t *s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
char *kstrtok(const char *str, const char *sep, ks_tokaux_t *aux);

// Owns a kstring_t's buffer for the lifetime of a scope.
struct KString {
    kstring_t ks{0, 0, nullptr};
    KString() = default;
    KString(const KString &) = delete;
    KString &operator=(const KString &) = delete;
    ~KString() { std::free(ks.s); }
    kstring_t *operator&() { return &ks; }
    kstring_t *get() { return &ks; }
};
