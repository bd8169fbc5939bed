/*
 * Runs alnkit with no command and with names it does not accept, checking the exit status and the
 * messages.
 */
#include <gtest/gtest.h>

#include "support/run.h"

TEST(Main, NoCommandPrintsUsageAndFails) {
    RunResult r = run_alnkit({});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Usage:   alnkit <command> [options]"), std::string::npos);
    EXPECT_NE(r.err.find("Version: " ALNKIT_VERSION "\n"), std::string::npos);
    // Usage goes to standard error, so standard output stays empty.
    EXPECT_EQ(r.out, "");
}

TEST(Main, UnknownAndRemovedCommands) {
    RunResult r = run_alnkit({"frobnicate"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "[main] unrecognized command 'frobnicate'\n");
    // Command names are case-sensitive.
    r = run_alnkit({"VIEW"});
    EXPECT_EQ(r.err, "[main] unrecognized command 'VIEW'\n");
    r = run_alnkit({"pileup"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "[main] The `pileup' command has been removed. Please use `mpileup' instead.\n");
}
