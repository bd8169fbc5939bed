// The number of distinct molecules a library held, from how often reading
// it met the same molecule again.
#pragma once

#include <cstdint>

// Solves c / x = 1 - exp(-n / x) for x by bisection, where n templates were
// read and c of them were distinct; -1 when there is no finite answer (no
// duplicates, or nothing read).
int64_t estimate_library_size(int64_t n, int64_t c);
