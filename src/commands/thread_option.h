// The -@ INT option of commands that otherwise take no options: only
// leading "-@ INT" or "-@INT" words are options, so that any other name,
// even one that starts with a dash, is still an input as it always was.
#pragma once

// Reads the leading -@ words of argv[1..argc) into *n_threads (numbers as
// strtol with base 0 reads them, so 0x and 0 prefixes work) and returns the
// index of the first other word, or -1 when -@ lacks its number.
int parse_thread_option(int argc, char *argv[], int *n_threads);

// -@ N asks for N worker threads in all, beside the calling thread (0 and 1
// ask for none). A command whose threaded work has two stages (inflating and
// formatting, parsing and compressing) splits them: the workers of the first
// stage, `first_weight` / (first_weight + second_weight) of N, rounded, and
// at least one for each stage. The rest go to the second stage.
int first_stage_threads(int n_threads, int first_weight, int second_weight);

struct BGZF;
// n_workers inflating workers reading ahead on the BGZF read handle fp (one
// is enough, unlike bgzf_set_threads); none for 0 or fewer. -1 when none
// could be started (reading goes on without them).
int start_read_ahead(BGZF *fp, int n_workers);
