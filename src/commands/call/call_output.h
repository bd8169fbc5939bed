// The output of `call`: VCF text gathered in large pieces and written to
// standard output or to a file (BGZF-compressed when its name ends in
// ".gz") that gets its name only when the run succeeds.
#pragma once

#include "base/kstring.h"
#include "io/output_file.h"

class call_output {
public:
    // "-" is standard output; false after a message.
    bool open(const char *name) { return out_.open("call", name); }
    kstring_t *buf() { return buf_.get(); }
    // Writes the header gathered so far and ends its BGZF block, so that
    // concat splices the record blocks of compressed parts unchanged.
    void end_header() {
        flush();
        out_.end_block();
    }
    void flush_if_full() {
        if (buf_.get()->l >= 1 << 16) flush();
    }
    // Everything out and the file named; false (after a message) when
    // anything failed, and then no file is left under the name.
    bool commit() {
        flush();
        return out_.commit();
    }

private:
    void flush() {
        if (buf_.get()->l) out_.write(buf_.get()->s, buf_.get()->l);
        buf_.get()->l = 0;
    }
    KString buf_;
    OutputFile out_;
};
