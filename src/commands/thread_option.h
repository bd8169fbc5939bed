// The -@ INT option of commands that otherwise take no options: only
// leading "-@ INT" or "-@INT" words are options, so that any other name,
// even one that starts with a dash, is still an input as it always was.
#pragma once

#include "io/thread_split.h"

// Reads the leading -@ words of argv[1..argc) into *n_threads (numbers as
// strtol with base 0 reads them, so 0x and 0 prefixes work) and returns the
// index of the first other word, or -1 when -@ lacks its number.
int parse_thread_option(int argc, char *argv[], int *n_threads);
