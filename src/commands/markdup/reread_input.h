// Duplicate marking reads its input twice. A file is simply read again;
// standard input or a pipe is first copied to an anonymous temporary file.
#pragma once

#include "io/bgzf.h"

// A read handle that can seek back: the named file, or for "-" (standard
// input) and other unseekable inputs a copy in a temporary file that is
// gone once the handle is closed. Null after a message.
BGZF *open_rereadable(const char *name, const char *who);
