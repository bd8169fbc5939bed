// Headless Chromium for the tests that look at an HTML page the way a
// person's browser shows it.
#pragma once

#include <cstddef>
#include <string>

#include "support/run.h"

bool have_chromium();

// Chromium on file `page` with a fresh profile in dir and nothing reaching
// out to the network on its own; `what` is "--dump-dom" or
// "--screenshot=..." (with any window size). With a `net_log` path the
// page's console goes to standard error and its network log to that file.
RunResult chromium(const TempDir &dir, const std::string &what, const std::string &page,
                   const std::string &net_log = "");

// How many times `what` occurs in s.
size_t count(const std::string &s, const std::string &what);
