// Sets bam_verbose for one scope.
#pragma once

#include "bam/bam.h"

class Verbosity {
public:
    explicit Verbosity(int v) : saved_(bam_verbose) { bam_verbose = v; }
    // Nested scopes unwind in reverse order, so each destructor puts back the level its
    // constructor found.
    ~Verbosity() { bam_verbose = saved_; }
    Verbosity(const Verbosity &) = delete;
    Verbosity &operator=(const Verbosity &) = delete;

private:
    int saved_;
};
