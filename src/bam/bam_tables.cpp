// Process-wide switches and the 4-bit base code tables.
#include "bam/bam.h"
#include "bam/bam_endian.h"

int bam_is_be = bam_host_is_big_endian() ? 1 : 0;
int bam_no_B = 0;
int bam_verbose = 2;

const char *const bam_nt16_rev_table = "=ACMGRSVTWYHKDBN";

namespace {

// Letter -> 4-bit code: "=" is 0, the IUPAC letters in either case their
// index in "=ACMGRSVTWYHKDBN", the colour-space digits 0-3 the plain bases
// A, C, G, T, and everything else (N included) 15.
constexpr unsigned char nt16_code(int c) {
    constexpr char letters[] = "=ACMGRSVTWYHKDBN";
    if (c == '=') return 0;
    if (c >= '0' && c <= '3') return static_cast<unsigned char>(1 << (c - '0'));
    const int up = (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c;
    for (int code = 1; code < 15; ++code)
        if (letters[code] == up) return static_cast<unsigned char>(code);
    return 15;
}

}  // namespace

#define NT16_ROW(b)                                                                                    \
    nt16_code(b + 0), nt16_code(b + 1), nt16_code(b + 2), nt16_code(b + 3), nt16_code(b + 4),         \
        nt16_code(b + 5), nt16_code(b + 6), nt16_code(b + 7), nt16_code(b + 8), nt16_code(b + 9),     \
        nt16_code(b + 10), nt16_code(b + 11), nt16_code(b + 12), nt16_code(b + 13), nt16_code(b + 14), \
        nt16_code(b + 15)

const unsigned char bam_nt16_table[256] = {
    NT16_ROW(0),   NT16_ROW(16),  NT16_ROW(32),  NT16_ROW(48),  NT16_ROW(64),  NT16_ROW(80),
    NT16_ROW(96),  NT16_ROW(112), NT16_ROW(128), NT16_ROW(144), NT16_ROW(160), NT16_ROW(176),
    NT16_ROW(192), NT16_ROW(208), NT16_ROW(224), NT16_ROW(240),
};

#undef NT16_ROW

const int bam_nt16_nt4_table[16] = {4, 0, 1, 4, 2, 4, 4, 4, 3, 4, 4, 4, 4, 4, 4, 4};
