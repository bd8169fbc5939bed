/*
 * Flips the byte order of a record's CIGAR words and multi-byte aux values in place. bam_swap_data
 * does the CIGAR, then finds the aux section from the core's lengths and hands it to swap_aux. The
 * core must already be in host order, since those lengths steer both steps. Name, sequence and
 * qualities hold single bytes and are passed over.
 */
#include "bam/bam_endian.h"

#include <cctype>

#include "bam/bam.h"

namespace {

uint32_t load_u32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Converts the aux entries in [p, end) value by value.
void swap_aux(uint8_t *p, const uint8_t *end, bool to_host) {
    while (end - p >= 3) {
        // Signed and unsigned variants share a width, so folding case lets one branch serve both.
        const int type = std::toupper(p[2]);
        p += 3;
        switch (type) {
        case 'A':
        case 'C':
            if (end - p < 1) return;
            p += 1;
            break;
        case 'S':
            if (end - p < 2) return;
            bam_swap_bytes(p, 2);
            p += 2;
            break;
        case 'I':
        case 'F':
            if (end - p < 4) return;
            bam_swap_bytes(p, 4);
            p += 4;
            break;
        case 'D':
            if (end - p < 8) return;
            bam_swap_bytes(p, 8);
            p += 8;
            break;
        case 'Z':
        case 'H':
            while (p < end && *p) ++p;
            if (p < end) ++p;
            break;
        case 'B': {
            if (end - p < 5) return;
            const int width = bam_aux_type2size(p[0]);
            uint8_t *count_p = p + 1;
            if (to_host) bam_swap_bytes(count_p, 4);
            const uint32_t n = load_u32(count_p);
            if (!to_host) bam_swap_bytes(count_p, 4);
            p += 5;
            // With no known element size the count cannot be used to skip ahead, so the walk
            // resumes right after it.
            if (width == 0) break;
            // In 32 bits a count of 0x80000000 times width 4 would wrap to 0 and pass.
            if (static_cast<uint64_t>(n) * width > static_cast<uint64_t>(end - p)) return;
            if (width > 1)
                for (uint32_t k = 0; k < n; ++k, p += width) bam_swap_bytes(p, width);
            else
                p += n;
            break;
        }
        default:
            break;  // unknown type: the value ends right after the type byte
        }
    }
}

}  // namespace

void bam_swap_data(const bam1_core_t *c, int data_len, uint8_t *data, bool to_host) {
    const int64_t cigar_end = bam1_cigar_offset(c) + 4 * static_cast<int64_t>(c->n_cigar);
    // Checked before the first swap, so a CIGAR that overruns the data is left wholly untouched.
    if (cigar_end > data_len) return;
    for (int64_t off = bam1_cigar_offset(c); off < cigar_end; off += 4) bam_swap_bytes(data + off, 4);
    const int64_t aux_begin = bam1_aux_offset(c);
    if (c->l_qseq < 0 || aux_begin > data_len) return;
    swap_aux(data + aux_begin, data + data_len, to_host);
}
