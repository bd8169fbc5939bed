// Standard output of `call` in large pieces; a failed write is remembered
// and reported when the output is closed.
#pragma once

#include "base/kstring.h"

class call_output {
public:
    kstring_t *buf() { return buf_.get(); }
    void flush_if_full() {
        if (buf_.get()->l >= 1 << 16) flush();
    }
    // Everything out; false (after a message) when anything failed.
    bool close();

private:
    void flush();
    KString buf_;
    bool failed_ = false;
};
