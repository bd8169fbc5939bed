// Exact tests on small tables of counts.
#pragma once

// Fisher's exact test of the 2x2 table (n11 n12 / n21 n22): the one-sided
// P values of tables at least as extreme towards a smaller (left) or larger
// (right) n11, and the two-sided P (capped at 1). Returns the probability
// of the observed table itself, 1 when it is the only table with these
// margins.
double kt_fisher_exact(int n11, int n12, int n21, int n22, double *left, double *right, double *two);
