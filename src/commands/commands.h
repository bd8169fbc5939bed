// Entry points of the commands: each takes its own argument vector (argv[0]
// is the command word) and returns the exit status.
#pragma once

// The engines' own commands are declared beside their engines.
#include "sort/bam_merge.h"
#include "sort/bam_sort.h"
#include "sort/bamshuf.h"
#include "tview/bam_tview.h"

int main_samview(int argc, char *argv[]);
int main_import(int argc, char *argv[]);
int bam_mpileup(int argc, char *argv[]);
int bam_index(int argc, char *argv[]);
int bam_idxstats(int argc, char *argv[]);
int faidx_main(int argc, char *argv[]);
int bam_mating(int argc, char *argv[]);
int bam_rmdup(int argc, char *argv[]);
int bam_markdup(int argc, char *argv[]);
int bam_flagstat(int argc, char *argv[]);
int bam_fillmd(int argc, char *argv[]);
int main_reheader(int argc, char *argv[]);
int main_cat(int argc, char *argv[]);
int main_cut_target(int argc, char *argv[]);
int main_phase(int argc, char *argv[]);
int main_depth(int argc, char *argv[]);
int main_bam2fq(int argc, char *argv[]);
int main_pad2unpad(int argc, char *argv[]);
int main_bedcov(int argc, char *argv[]);
int main_call(int argc, char *argv[]);
int main_stats(int argc, char *argv[]);
int main_concat(int argc, char *argv[]);
int main_chunks(int argc, char *argv[]);

// Prints the program's usage text to standard error.
void alnkit_usage();
