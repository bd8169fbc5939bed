// How a command spreads its -@ count over the stages of its threaded work.
#pragma once

// -@ N asks for N worker threads in all, beside the calling thread (0 and 1
// ask for none). A command whose threaded work has two stages (inflating and
// formatting, parsing and compressing) splits them: the workers of the first
// stage, `first_weight` / (first_weight + second_weight) of N, rounded, and
// at least one for each stage. The rest go to the second stage.
int first_stage_threads(int n_threads, int first_weight, int second_weight);

// What bgzf_mt and bgzf_set_threads, which count the writing thread, are
// given for the compressing workers of -@ N that `others` workers of other
// stages leave: 1 (none) below N = 2.
int compressing_threads(int n_threads, int others);

struct BGZF;
// n_workers inflating workers reading ahead on the BGZF read handle fp (one
// is enough, unlike bgzf_set_threads); none for 0 or fewer. -1 when none
// could be started (reading goes on without them).
int start_read_ahead(BGZF *fp, int n_workers);
