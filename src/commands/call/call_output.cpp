/*
 * Gathered text goes to standard output in flush(), and a failed write is remembered so that
 * close() can report it.
 */
#include "commands/call/call_output.h"

#include <cstdio>

void call_output::flush() {
    kstring_t *s = buf_.get();
    if (s->l && !failed_ && std::fwrite(s->s, 1, s->l, stdout) != s->l) failed_ = true;
    s->l = 0;
}

bool call_output::close() {
    flush();
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) failed_ = true;
    if (failed_) std::fprintf(stderr, "[call] failed to write the output\n");
    return !failed_;
}
