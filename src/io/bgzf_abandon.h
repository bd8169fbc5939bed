// Closing a BGZF writer whose output is known to be incomplete.
#pragma once

#include "io/bgzf.h"

// Closes the writer as one that lost data: no end-of-file marker is
// appended, so that readers see the partial output as truncated rather than
// complete. Always -1.
inline int bgzf_abandon(BGZF *fp) {
    fp->errcode |= BGZF_ERR_IO;
    bgzf_close(fp);
    return -1;
}
