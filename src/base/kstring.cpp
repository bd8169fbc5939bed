#include "base/kstring.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/bits.h"
#include "base/decimal.h"

namespace {

// Makes room for n more bytes plus the NUL, always keeping one spare byte
// beyond it, which is the growth rule of every append except kputc and
// ksprintf.
void grow_for(kstring_t *s, size_t n)
{
    if (s->l + n + 1 >= s->m) {
        s->m = kroundup_pow2(s->l + n + 2);
        s->s = static_cast<char *>(std::realloc(s->s, s->m));
    }
}

// Decimal appends count the characters first, so the buffer grows by the
// same rule as for any other n-byte append and the digits go straight in.
template <typename T>
int put_decimal(T c, kstring_t *s)
{
    if (c == 0) return kputc('0', s);
    const auto u = decimal::magnitude(c);
    const int digits = decimal::digits(u);
    const int n = digits + (c < 0 ? 1 : 0);
    grow_for(s, static_cast<size_t>(n));
    char *cp = s->s + s->l;
    if (c < 0) *cp++ = '-';
    decimal::put_digits(cp, u, digits);
    s->l += static_cast<size_t>(n);
    s->s[s->l] = 0;
    return 0;
}

}  // namespace

int kputsn(const char *p, int n, kstring_t *s)
{
    grow_for(s, static_cast<size_t>(n));
    if (n > 0) std::memcpy(s->s + s->l, p, static_cast<size_t>(n));
    s->l += static_cast<size_t>(n);
    s->s[s->l] = 0;
    return n;
}

int kputs(const char *p, kstring_t *s) { return kputsn(p, static_cast<int>(std::strlen(p)), s); }

int kputw(int c, kstring_t *s) { return put_decimal(c, s); }

int kputl(long c, kstring_t *s) { return put_decimal(c, s); }

int kputuw(unsigned c, kstring_t *s) { return put_decimal(c, s); }

int ks_resize(kstring_t *s, size_t size)
{
    if (s->m < size) {
        size = kroundup_pow2(size);
        char *p = static_cast<char *>(std::realloc(s->s, size));
        if (!p) return -1;
        s->s = p;
        s->m = size;
    }
    return 0;
}

int ksprintf(kstring_t *s, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    // An all-zero string has no free space at all; format into nothing.
    int len = std::vsnprintf(s->s ? s->s + s->l : nullptr, s->m - s->l, fmt, ap);
    va_end(ap);
    if (len < 0) return len;
    if (static_cast<size_t>(len) + 1 > s->m - s->l) {
        s->m = kroundup_pow2(s->l + static_cast<size_t>(len) + 2);
        s->s = static_cast<char *>(std::realloc(s->s, s->m));
        va_start(ap, fmt);
        len = std::vsnprintf(s->s + s->l, s->m - s->l, fmt, ap);
        va_end(ap);
        if (len < 0) return len;
    }
    s->l += static_cast<size_t>(len);
    return len;
}

char *kstrtok(const char *str, const char *sep, ks_tokaux_t *aux)
{
    if (sep) {
        if (sep[0] != 0 && sep[1] == 0) {
            aux->sep = static_cast<unsigned char>(sep[0]);
        } else {
            aux->sep = -1;
            aux->tab[0] = aux->tab[1] = aux->tab[2] = aux->tab[3] = 0;
            for (const char *p = sep; *p; ++p) {
                unsigned b = static_cast<unsigned char>(*p);
                aux->tab[b >> 6] |= 1ULL << (b & 0x3f);
            }
        }
        aux->finished = 0;
    }
    if (aux->finished) return nullptr;
    // The token starts one past the end of the previous one; on the first
    // call that is the start of the string.
    const char *start = str ? str : aux->p + 1;
    const char *p = start;
    if (aux->sep < 0) {
        for (; *p; ++p) {
            unsigned b = static_cast<unsigned char>(*p);
            if (aux->tab[b >> 6] >> (b & 0x3f) & 1) break;
        }
    } else {
        for (; *p; ++p)
            if (static_cast<unsigned char>(*p) == static_cast<unsigned>(aux->sep)) break;
    }
    aux->p = p;
    if (*p == 0) aux->finished = 1;
    return const_cast<char *>(start);
}
