/*
 * Opens a set of BAM files as parallel inputs of one pileup and feeds their records to it. Opening
 * checks that the files agree on their references, resolves the regions against the first header,
 * loads the indexes and places every iterator at the first region. A caller then reads records,
 * selects the next region by its number, and finally asks whether a reader failed. That failure is
 * kept as a flag on each input, so a damaged file can be told from one that simply ended.
 */
#include "commands/pileup_input.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "bam/bam_region.h"
#include "commands/record_check.h"
#include "index/bam_index.h"

int pileup_input_read(pileup_input *a, bam1_t *b) {
    // Without an iterator the stream is read sequentially from where it stands, which after
    // opening is just past the header.
    const int ret = a->iter ? bam_iter_read_checked(a->fp.get(), a->iter.get(), a->header, b, a->cmd)
                            : bam_read1_checked(a->fp.get(), a->header, b, a->cmd);
    // -1 is the ordinary end and leaves the flag alone; -2 sets it. Nothing here clears it again.
    if (ret < -1) a->failed = true;
    return ret;
}

namespace {

// Order counts as well as content, because records and regions name a reference by its index: the
// same names listed in another order do not match.
bool same_references(const bam_header_t *a, const bam_header_t *b) {
    if (a->n_targets != b->n_targets) return false;
    for (int i = 0; i < a->n_targets; ++i)
        if (a->target_len[i] != b->target_len[i] || std::strcmp(a->target_name[i], b->target_name[i]) != 0)
            return false;
    return true;
}

// Stands in when the caller passes no report function. Only the references case uses first, and
// only the region and query cases use reg, so reg may be null for the others.
void report_default(pileup_open_failure what, const char *cmd, const char *file, const char *first,
                    const char *reg) {
    switch (what) {
    case pileup_open_failure::open: std::fprintf(stderr, "[%s] fail to open \"%s\".\n", cmd, file); break;
    case pileup_open_failure::header:
        std::fprintf(stderr, "[%s] fail to read the header of \"%s\".\n", cmd, file);
        break;
    case pileup_open_failure::references:
        std::fprintf(stderr, "[%s] \"%s\" and \"%s\" do not have the same reference sequences.\n", cmd, first,
                     file);
        break;
    case pileup_open_failure::region: std::fprintf(stderr, "[%s] cannot parse the region \"%s\".\n", cmd, reg); break;
    case pileup_open_failure::index:
        std::fprintf(stderr, "[%s] fail to load the index of \"%s\".\n", cmd, file);
        break;
    case pileup_open_failure::query:
        std::fprintf(stderr, "[%s] fail to query the region \"%s\" in \"%s\".\n", cmd, reg, file);
        break;
    }
}

}  // namespace

bool pileup_inputs_open(pileup_inputs *in, const char *cmd, int n, char *const *names, const char *reg,
                        int n_threads, pileup_open_report_f report) {
    RegionList regions;
    if (reg) regions.add(reg);
    return pileup_inputs_open(in, cmd, n, names, regions, n_threads, report);
}

bool pileup_inputs_open(pileup_inputs *in, const char *cmd, int n, char *const *names, const RegionList &regions,
                        int n_threads, pileup_open_report_f report) {
    if (!report) report = report_default;
    // Held in a local so that the pointer taken from it stays valid through every report in the
    // loop below.
    const std::string reg_text = regions.empty() ? std::string() : regions.text(0);
    const char *first_reg = regions.empty() ? nullptr : reg_text.c_str();
    in->aux.resize(static_cast<size_t>(n));
    // One set of inflating workers for all the inputs: -@ N is N in all.
    bgzfReadPoolPtr pool(n_threads > 1 && n > 0 ? bgzf_read_pool_init(n_threads, n) : nullptr);
    for (int i = 0; i < n; ++i) {
        pileup_input &a = in->aux[static_cast<size_t>(i)];
        a.fn = names[i];
        a.cmd = cmd;
        a.fp.reset(bgzf_open_cli(names[i], "r"));
        if (!a.fp) {
            report(pileup_open_failure::open, cmd, names[i], names[0], first_reg);
            return false;
        }
        if (pool) bgzf_mt_read_shared(a.fp.get(), pool.get());
        in->headers.emplace_back(bam_header_read(a.fp.get()));
        if (!in->headers.back()) {
            report(pileup_open_failure::header, cmd, names[i], names[0], first_reg);
            return false;
        }
        // Points at the header object itself, not at its slot in the vector, so it survives the
        // vector growing for later inputs.
        a.header = in->headers.back().get();
        if (i > 0 && !same_references(in->header(), a.header)) {
            report(pileup_open_failure::references, cmd, names[i], names[0], first_reg);
            return false;
        }
    }
    // Set before the early return: an empty region file still restricts, leaving by_region true
    // with no regions, so n_runs() is 0 rather than 1.
    in->by_region = regions.restricts();
    if (regions.empty()) return true;
    auto *h = const_cast<bam_header_t *>(in->header());
    for (size_t r = 0; r < regions.size(); ++r) {
        bam_region_t reg{-1, 0, 0};
        // Stored before resolving, since the failure report below takes its text from here.
        in->region_texts.push_back(regions.text(r));
        if (!regions.resolve_one(h, r, &reg) || reg.tid < 0) {
            report(pileup_open_failure::region, cmd, names[0], names[0], in->region_texts.back().c_str());
            return false;
        }
        in->regions.push_back(reg);
    }
    // Taken only once the list is complete, as growing the vector could move the strings.
    const char *reg0 = in->region_texts.front().c_str();
    for (auto &a : in->aux) {
        a.idx.reset(bam_index_load(a.fn));
        if (!a.idx) {
            report(pileup_open_failure::index, cmd, a.fn, names[0], reg0);
            return false;
        }
    }
    return pileup_inputs_select(in, 0, report);
}

// With regions, i must be below regions.size() and the indexes must be loaded. After a failure the
// earlier inputs already stand at the new region, so the set is not usable for a pass.
bool pileup_inputs_select(pileup_inputs *in, size_t i, pileup_open_report_f report) {
    if (!report) report = report_default;
    if (!in->by_region) return true;
    const bam_region_t &r = in->regions[i];
    in->tid = r.tid;
    in->beg = r.beg;
    in->end = r.end;
    for (auto &a : in->aux) {
        a.iter.reset(bam_iter_query(a.idx.get(), r.tid, r.beg, r.end));
        if (!a.iter) {
            report(pileup_open_failure::query, a.cmd, a.fn, in->aux.front().fn, in->region_texts[i].c_str());
            return false;
        }
    }
    return true;
}

// To be called after opening, since it attaches to the streams already open. Failing to get a pool
// costs only speed.
void pileup_inputs_read_ahead(pileup_inputs *in, int n_workers) {
    if (n_workers < 1) return;
    bgzf_read_pool *pool = bgzf_read_pool_init(n_workers, static_cast<int>(in->aux.size()));
    if (!pool) return;  // reading goes on without them
    for (pileup_input &a : in->aux) bgzf_mt_read_shared(a.fp.get(), pool);
    bgzf_read_pool_release(pool);  // the handles keep it alive
}

// Worth asking after a pass, and it covers earlier passes too, because selecting another region
// does not reset the flags.
bool pileup_inputs_failed(const pileup_inputs *in) {
    for (const auto &a : in->aux)
        if (a.failed) return true;
    return false;
}
