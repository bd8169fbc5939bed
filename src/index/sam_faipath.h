// The FASTA index that serves as the reference list of SAM input without
// "@SQ" lines.
#pragma once

// The ".fai" index name next to a FASTA file, building the index when it is
// missing; null for a null name or a failed build. The caller frees it.
char *samfaipath(const char *fn_ref);
