#include "support/thread_runs.h"

#include <gtest/gtest.h>

RunResult expect_same_with_threads(const std::vector<std::string> &args, const std::vector<int> &threads) {
    RunResult plain = run_alnkit(args);
    for (int n : threads) {
        SCOPED_TRACE("-@ " + std::to_string(n));
        std::vector<std::string> with = args;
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
