// The column-wise commands on worker threads. The work (every reference,
// or the regions, less the stretches a BED set does not touch) is cut into
// chunks of reference positions; each worker piles up one chunk at a time
// through its own streams and region iterators over the inputs' indexes,
// and hands its output to the calling thread, which writes the chunks
// strictly in order, each followed by the messages it printed. A command
// gives what differs: how a worker reads records and what it makes of a
// column (pileup_chunk_columns), and where the output goes
// (pileup_chunk_writer). How a chunk's columns come out exactly as one
// thread has them, depth cap included, is told in pileup_chunks.cpp and
// docs/architecture.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/kstring.h"
#include "commands/pileup_input.h"
#include "index/bam_index.h"
#include "pileup/bam_pileup.h"

// Reference positions [beg, end) of reference tid, in output order.
struct pileup_chunk {
    int tid;
    int beg, end;  // columns [beg, end)
    int origin;    // where one thread starts reading: its region's start, or 0
    size_t run;    // the region it belongs to (0 without regions)
};

// Positions per chunk and the first warm-up stretch before one. Internal
// choices; ALNKIT_PILEUP_CHUNK=LEN[,WARMUP] makes them tiny so that tests
// put boundaries everywhere.
void pileup_chunk_sizes(int *len, int *warmup);

// The chunks in output order: each region in turn, or every reference
// whole (the last chunk of a reference, or of a region reaching past it,
// also takes the reads that run past its end); with a BED set, only the
// chunks it touches.
std::vector<pileup_chunk> plan_pileup_chunks(const pileup_inputs &in, const void *bed, int len);

// The index of every input, which chunks need. False when an input is
// standard input or has no index; with a command name, after a note that
// the inputs are read on one thread.
bool load_chunk_indexes(const pileup_inputs &in, const char *note_cmd, std::vector<bamIndexPtr> *indexes);

// Lets a chunk wait, in the middle of its columns, until every chunk before
// it is done: for state that runs on from column to column. False when the
// run stops; the column is then not to be computed.
class pileup_chunk_turn {
public:
    virtual bool wait() = 0;

protected:
    ~pileup_chunk_turn() = default;
};

// A command's part of one worker, made for the worker's own inputs.
class pileup_chunk_columns {
public:
    virtual ~pileup_chunk_columns() = default;
    // The next record of input i for the pileup, as the command's reader
    // gives it (read through the worker's stream and iterator).
    virtual int read(size_t i, bam1_t *b) = 0;
    // A chunk begins (before its first attempt); turn lasts as long.
    virtual void begin_chunk(const pileup_chunk &, pileup_chunk_turn *) {}
    // Input i starts reading again, from before chunk c, for an attempt at
    // it: anything read ahead is forgotten.
    virtual void restart(size_t, const pileup_chunk &) {}
    enum class column_status { ok, failed, abandoned };
    // Appends the output of one column of the chunk to s (failed: after a
    // message; abandoned: the turn was refused).
    virtual column_status column(int tid, int pos, const int *n_plp, const bam_pileup1_t *const *plp,
                                 kstring_t *s) = 0;
    // The pileup ended with an error that no reader reported: say why.
    virtual void report_failure(bam_mplp_t) {}
    // The chunk is done (had_turn: its turn came).
    virtual void end_chunk(bool /*had_turn*/) {}
};

// Where the chunks' output goes, on the calling thread, in order.
class pileup_chunk_writer {
public:
    virtual ~pileup_chunk_writer() = default;
    // Whole columns: bytes p[0..n), the end of each column in ends.
    virtual bool write(const char *p, size_t n, const std::vector<uint32_t> &ends) = 0;
    // A chunk's messages are about to go to standard error.
    virtual void before_messages() {}
    // Chunk c and all before it are written; it had this many columns.
    virtual void chunk_written(const pileup_chunk &, uint64_t /*columns*/) {}
};

struct pileup_chunks_t {
    const char *cmd;                          // in messages
    const pileup_inputs *inputs;              // open, headers read and checked
    const std::vector<bamIndexPtr> *indexes;  // one per input
    const void *bed;                          // only columns it overlaps (null: all)
    int maxcnt;                               // the pileup's per-input depth cap
    int n_threads;                            // workers
    // The command's part of a worker over its inputs (which outlive it);
    // null after a message.
    std::function<std::unique_ptr<pileup_chunk_columns>(std::vector<pileup_input> &)> make_columns;
    pileup_chunk_writer *writer;
};

// Every chunk piled up and written in order; 0, or 1 after a message (a
// failed write is the writer's to report).
int run_pileup_chunks(const pileup_chunks_t &run);
