/*
 * Prints a tab-separated table with one row per library, deriving the duplicate fraction and the
 * library size from the counts as it goes, so the counts must be final before the call.
 */
#include "commands/markdup/dup_metrics.h"

#include "commands/markdup/library_size.h"

// A fraction from 0 to 1, counted in reads, so a pair weighs two: 10 fragments with 4 duplicates
// and 45 pairs with 8 give (4 + 16) / 100 = 0.2. Without reads it is 0, which avoids dividing by
// zero.
double percent_duplication(const dup_metrics &m) {
    const int64_t reads = m.unpaired_reads_examined + 2 * m.read_pairs_examined;
    if (reads == 0) return 0;
    return static_cast<double>(m.unpaired_read_duplicates + 2 * m.read_pair_duplicates) /
           static_cast<double>(reads);
}

int write_dup_metrics(std::FILE *fp, const std::vector<dup_metrics> &libraries) {
    std::fputs("LIBRARY\tUNPAIRED_READS_EXAMINED\tREAD_PAIRS_EXAMINED\tSECONDARY_OR_SUPPLEMENTARY_RDS\t"
               "UNMAPPED_READS\tUNPAIRED_READ_DUPLICATES\tREAD_PAIR_DUPLICATES\tREAD_PAIR_OPTICAL_DUPLICATES\t"
               "PERCENT_DUPLICATION\tESTIMATED_LIBRARY_SIZE\n",
               fp);
    for (const dup_metrics &m : libraries) {
        std::fprintf(fp, "%s\t%lld\t%lld\t%lld\t%lld\t%lld\t%lld\t%lld\t%.6f\t", m.library.c_str(),
                     static_cast<long long>(m.unpaired_reads_examined), static_cast<long long>(m.read_pairs_examined),
                     static_cast<long long>(m.secondary_or_supplementary), static_cast<long long>(m.unmapped_reads),
                     static_cast<long long>(m.unpaired_read_duplicates),
                     static_cast<long long>(m.read_pair_duplicates),
                     static_cast<long long>(m.read_pair_optical_duplicates), percent_duplication(m));
        // Optical duplicates leave the total, but the second count is free of all duplicates: 100
        // pairs with 20 duplicates, 5 of them optical, pass 95 and 80.
        const int64_t size = estimate_library_size(m.read_pairs_examined - m.read_pair_optical_duplicates,
                                                   m.read_pairs_examined - m.read_pair_duplicates);
        // A negative estimate leaves the last column empty.
        if (size >= 0) std::fprintf(fp, "%lld", static_cast<long long>(size));
        std::fputc('\n', fp);
    }
    // The stream's error flag stays set, so one check covers the earlier writes.
    return std::ferror(fp) ? -1 : 0;
}
