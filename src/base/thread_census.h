// How many threads a run had at most, for the tests that hold a command to
// its -@ count. Every place that starts a thread calls thread_census_note()
// right after; with ALNKIT_THREAD_CENSUS set in the environment it counts
// the live entries of /proc/self/task then (a peak always follows a start;
// one that does not last a few milliseconds is a thread on its way out), and
// at exit the largest count, the calling thread included, is printed on
// standard error as "[thread census] at most N threads\n". Without the
// variable it costs a load and a branch.
#pragma once

void thread_census_note();
