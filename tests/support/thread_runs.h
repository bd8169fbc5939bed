// Comparing a command run without and with worker threads.
#pragma once

#include <string>
#include <vector>

#include "support/run.h"

// Runs alnkit with `args` as given and with "-@ N" inserted after the
// command word for each N; every run must end with the same status and
// print the same standard output and error (a test failure otherwise).
// Returns the run without threads.
RunResult expect_same_with_threads(const std::vector<std::string> &args, const std::vector<int> &threads);

// The same, at 2, 3 and 8 threads, with the chunks of positions the
// column-wise commands cut their work into made tiny in several ways (one
// position with a warm-up shorter than any read, so every chunk starts again
// further back; a few positions; longer chunks whose warm-up usually
// suffices). The run without threads must end with want_status and print
// something.
void expect_same_in_every_chunking(const std::vector<std::string> &args, int want_status = 0);
