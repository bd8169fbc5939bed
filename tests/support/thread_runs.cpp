/*
 * Takes a run without threads as the baseline and holds each threaded run against it; the chunking
 * check repeats that whole comparison, baseline included, once per chunk setting.
 */
#include "support/thread_runs.h"

#include <gtest/gtest.h>

#include "support/env.h"

RunResult expect_same_with_threads(const std::vector<std::string> &args, const std::vector<int> &threads) {
    RunResult plain = run_alnkit(args);
    for (int n : threads) {
        SCOPED_TRACE("-@ " + std::to_string(n));
        std::vector<std::string> with = args;
        // Needs a non-empty args: {"view", "x.bam"} with n = 2 becomes {"view", "-@", "2",
        // "x.bam"}.
        with.insert(with.begin() + 1, {"-@", std::to_string(n)});
        const RunResult r = run_alnkit(with);
        EXPECT_EQ(r.status, plain.status);
        // Not EXPECT_EQ: the diff of two outputs of megabytes takes memory
        // quadratic in their size.
        EXPECT_TRUE(r.out == plain.out) << "standard output differs";
        EXPECT_EQ(r.err, plain.err);
    }
    return plain;
}

void expect_same_in_every_chunking(const std::vector<std::string> &args, int want_status) {
    SCOPED_TRACE(alnkit_command_line(args));
    for (const char *chunking : {"1,1", "7,3", "23,1000"}) {
        SCOPED_TRACE(std::string("chunks ") + chunking);
        // Set before the baseline runs too, so outputs are compared within one chunking, never
        // between two.
        ScopedEnv env("ALNKIT_PILEUP_CHUNK", chunking);
        const RunResult plain = expect_same_with_threads(args, {2, 3, 8});
        EXPECT_EQ(plain.status, want_status) << plain.err;
        // Runs that all print nothing would otherwise compare equal and pass.
        EXPECT_FALSE(plain.out.empty());
    }
}
