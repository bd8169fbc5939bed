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
