// The BAM inputs of the column-wise commands: each file's stream, its
// region iterator and the read filters, and a reader for the pileup that
// checks every record and remembers a failure instead of ending quietly.
#pragma once

#include <string>
#include <vector>

#include "bam/bam.h"
#include "bam/bam_region_list.h"
#include "index/bam_index.h"
#include "index/bam_iter.h"
#include "io/bgzf.h"

struct pileup_input {
    BGZFPtr fp;
    bamIndexPtr idx;                        // loaded when regions are read
    bamIterPtr iter;                        // null: the whole file
    const bam_header_t *header = nullptr;   // the file's own, for checking records
    const char *fn = nullptr;
    const char *cmd = nullptr;              // names the command in messages
    int min_mapQ = 0, min_len = 0;
    bool failed = false;                    // a record was corrupt or the file truncated
};

// As bam_iter_read or bam_read1: >= 0 for a record, -1 at the end; a
// truncated file or a record that does not fit its header prints a message,
// sets failed and gives -2.
int pileup_input_read(pileup_input *a, bam1_t *b);

// Several inputs over the regions of one reference list, read one region
// after another.
struct pileup_inputs {
    std::vector<pileup_input> aux;
    std::vector<bamHeaderPtr> headers;
    bool by_region = false;                 // false: whole files
    std::vector<bam_region_t> regions;      // in the order given
    std::vector<std::string> region_texts;  // as given, for messages
    int tid = -1, beg = 0, end = 1 << 30;  // the selected region; tid -1: whole files
    const bam_header_t *header() const { return headers.front().get(); }
    // Passes over the inputs: one per region, or one over whole files.
    size_t n_runs() const { return by_region ? regions.size() : 1; }
};

// What stopped the opening of the inputs.
enum class pileup_open_failure {
    open,        // the file cannot be opened (errno tells why)
    header,      // its header cannot be read
    references,  // its references differ from the first file's
    region,      // the region names no reference of the first file
    index,       // its index cannot be loaded
    query,       // the region cannot be looked up in its index
};
// Says why on standard error: file is the input concerned, first the first
// input, reg the region text.
using pileup_open_report_f = void (*)(pileup_open_failure what, const char *cmd, const char *file, const char *first,
                                      const char *reg);

// Opens every file, reads its header (all must list the same references,
// names and lengths, as the first), resolves reg (null: whole files) against
// the first header and, for a region, places an iterator in every file
// through its index. False after a message naming the file, printed by
// report (null: the messages of depth and bedcov).
bool pileup_inputs_open(pileup_inputs *in, const char *cmd, int n, char *const *names, const char *reg,
                        int n_threads, pileup_open_report_f report = nullptr);
// The same for a list of regions (none asked for: whole files; an empty
// region file: no run at all): all are resolved
// and every index loaded at once, so that a bad region or a missing index
// fails the run before any output; the first region is selected.
bool pileup_inputs_open(pileup_inputs *in, const char *cmd, int n, char *const *names, const RegionList &regions,
                        int n_threads, pileup_open_report_f report = nullptr);
// Selects run i (a region of in->regions; without regions, run 0 is the
// whole files): every input's iterator is placed at the region through its index
// and tid, beg and end are set. A new pileup iterator must be started over
// the inputs for each run. False after a message.
bool pileup_inputs_select(pileup_inputs *in, size_t i, pileup_open_report_f report = nullptr);
// Attaches every input to one pool of n_workers inflating threads (none
// below 1), for a pileup on the calling thread.
void pileup_inputs_read_ahead(pileup_inputs *in, int n_workers);
// True when a reader failed (it has said why).
bool pileup_inputs_failed(const pileup_inputs *in);
