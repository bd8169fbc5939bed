// The counts duplicate marking reports for one library, and the
// tab-separated metrics file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct dup_metrics {
    std::string library;
    int64_t unpaired_reads_examined = 0;  // mapped reads without a mapped mate
    int64_t read_pairs_examined = 0;      // templates with both reads mapped
    int64_t secondary_or_supplementary = 0;
    int64_t unmapped_reads = 0;  // primary records
    int64_t unpaired_read_duplicates = 0;
    int64_t read_pair_duplicates = 0;
    int64_t read_pair_optical_duplicates = 0;
};

// (unpaired duplicates + 2 x pair duplicates) / (unpaired reads + 2 x
// pairs), 0 when nothing was examined.
double percent_duplication(const dup_metrics &m);
// The header line and one line per library, in the order given. 0, or -1
// when writing failed.
int write_dup_metrics(std::FILE *fp, const std::vector<dup_metrics> &libraries);
