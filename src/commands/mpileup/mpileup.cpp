// mpileup: one or more coordinate-sorted BAM files piled up column by
// column against an optional reference, printed as a text pileup (and, with
// -g/-u, as genotype likelihoods in BCF records).
#include <getopt.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bam/bam.h"
#include "bam/bam_region_list.h"
#include "base/kstring.h"
#include "commands/commands.h"
#include "commands/file_list.h"
#include "commands/mpileup/mpileup.h"
#include "commands/pileup_chunks.h"
#include "commands/pileup_input.h"
#include "index/bam_index.h"
#include "index/bedidx.h"
#include "index/faidx.h"
#include "index/held_reference.h"
#include "pileup/bam_pileup.h"
#include "pileup/bam_sample.h"

namespace {

// Turns the command line into settings and a list of BAM inputs, then piles those inputs up into
// one output. bam_mpileup parses the options into an mplp_conf_t and owns what its raw pointers
// refer to; mpileup opens the inputs, registers their samples, divides the threads between
// compression and pileup, and writes a header, if the format has one, before the first column.
// With several workers and loaded indexes the columns come from mplp_run_threads, otherwise from
// pile_up_here, run after run on the calling thread. The output is closed last, with the status
// that decides whether the file gets its name.
constexpr const char *kCmd = "mpileup";

// Pads the option to 13 columns so that the descriptions line up; an option of 13 characters or
// more, such as "--region-file FILE" with 18, gets a single space instead.
void usage_line(const char *opt, const std::string &desc) {
    std::fprintf(stderr, "       %-13s%s%s\n", opt, std::strlen(opt) < 13 ? "" : " ", desc.c_str());
}

std::string with_default(const char *desc, int v) { return std::string(desc) + " [" + std::to_string(v) + "]"; }

// The bracketed defaults come from c, so options parsed before the call show up in them: "-d 100"
// without an input prints [100], a bare command prints [250]. The return value is 1 so that
// callers can pass it on as the exit status.
int usage(const mplp_conf_t &c) {
    char frac[32];
    std::snprintf(frac, sizeof frac, "%g", c.min_frac);
    std::fprintf(stderr, "\n");
    std::fprintf(stderr, "Usage: alnkit mpileup [options] in1.bam [in2.bam [...]]\n\n");
    std::fprintf(stderr, "Input options:\n\n");
    usage_line("-6", "assume the quality is in the Illumina-1.3+ encoding");
    usage_line("-A", "count anomalous read pairs");
    usage_line("-B", "disable BAQ computation");
    usage_line("-b FILE", "list of input BAM filenames, one per line [null]");
    usage_line("-C INT", "parameter for adjusting mapQ; 0 to disable [0]");
    usage_line("-d INT", with_default("max per-BAM depth to avoid excessive memory usage", c.max_depth));
    usage_line("-E", "recalculate extended BAQ on the fly thus ignoring existing BQs");
    usage_line("-f FILE", "faidx indexed reference sequence file [null]");
    usage_line("-G FILE", "exclude read groups listed in FILE [null]");
    usage_line("-l FILE", "list of positions (chr pos) or regions (BED) [null]");
    usage_line("-M INT", with_default("cap mapping quality at INT", c.max_mq));
    usage_line("-r STR", "region in which pileup is generated [null]");
    usage_line("", "(repeatable; regions are piled up in the order given)");
    usage_line("--region-file FILE", "more regions, one per line (region strings or BED lines)");
    usage_line("-R", "ignore RG tags");
    usage_line("-q INT", with_default("skip alignments with mapQ smaller than INT", c.min_mq));
    usage_line("-Q INT", with_default("skip bases with baseQ/BAQ smaller than INT", c.min_baseQ));
    usage_line("--rf INT", "required flags: skip reads with mask bits unset []");
    usage_line("--ff INT", "filter flags: skip reads with mask bits set []");
    usage_line("-@ INT", "worker threads (indexed inputs; else only for reading) [1]");
    std::fprintf(stderr, "\nOutput options:\n\n");
    usage_line("-D", "output per-sample DP in BCF (require -g/-u)");
    usage_line("-g", "generate BCF output (genotype likelihoods)");
    usage_line("-O", "output base positions on reads (disabled by -g/-u)");
    usage_line("-s", "output mapping quality (disabled by -g/-u)");
    usage_line("-S", "output per-sample strand bias P-value in BCF (require -g/-u)");
    usage_line("-u", "generate uncompress BCF output");
    usage_line("--output FILE", "write to FILE, named only once complete (.gz: BGZF text) [stdout]");
    usage_line("--vcf", "generate VCF 4.2 text output (genotype likelihoods)");
    std::fprintf(stderr, "\nSNP/INDEL genotype likelihoods options (effective with `-g' or `-u'):\n\n");
    usage_line("-e INT", with_default("Phred-scaled gap extension seq error probability", c.extQ));
    usage_line("-F FLOAT", std::string("minimum fraction of gapped reads for candidates [") + frac + "]");
    usage_line("-h INT", with_default("coefficient for homopolymer errors", c.tandemQ));
    usage_line("-I", "do not perform indel calling");
    usage_line("-L INT", with_default("max per-sample depth for INDEL calling", c.max_indel_depth));
    usage_line("-m INT", with_default("minimum gapped reads for indel candidates", c.min_support));
    usage_line("-o INT", with_default("Phred-scaled gap open sequencing error probability", c.openQ));
    usage_line("-p", "apply -m and -F per-sample to increase sensitivity");
    usage_line("-P STR", "comma separated list of platforms for indels [all]");
    std::fprintf(stderr, "\n");
    std::fprintf(stderr, "Notes: Assuming diploid individuals.\n\n");
    return 1;
}

struct str2id_deleter {
    void operator()(bcf_str2id_t *t) const { bcf_str2id_thorough_destroy(t); }
};
using str2id_ptr = std::unique_ptr<bcf_str2id_t, str2id_deleter>;

// The read groups of -G: every whitespace-separated word of the file.
str2id_ptr read_exclusion_list(const char *fn) {
    str2id_ptr t(bcf_str2id_init());
    std::FILE *fp = std::fopen(fn, "r");
    // A list that cannot be opened is not fatal: the empty table is returned and no read group is
    // excluded.
    if (!fp) {
        std::fprintf(stderr, "(%s) Fail to open file %s. Continue anyway.\n", "bam_mpileup", fn);
        return t;
    }
    std::string word;
    for (int c;;) {
        c = std::getc(fp);
        // The end of the file counts as a separator too, so a last word without a newline after it
        // is still added before the loop ends.
        if (c == EOF || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            // Runs of separators leave word empty and add nothing, and the lookup keeps a repeated
            // name from being copied and added twice: "rg1 rg2 rg1" makes two entries.
            if (!word.empty() && bcf_str2id(t.get(), word.c_str()) < 0) {
                // The table gets a heap copy because the buffer of word is reused for the next
                // name.
                char *s = strdup(word.c_str());
                if (s) bcf_str2id_add(t.get(), s);
            }
            word.clear();
            if (c == EOF) break;
        } else {
            word += static_cast<char>(c);
        }
    }
    std::fclose(fp);
    return t;
}

// Callback for pileup_inputs_open and pileup_inputs_select, which supply the failure and the
// names. Here first matters only for mismatched references and reg only for a failed query.
void report_open(pileup_open_failure what, const char *cmd, const char *file, const char *first, const char *reg) {
    switch (what) {
    case pileup_open_failure::open:
        // The reason comes from errno, so nothing may overwrite it between the failed open and
        // this call.
        std::fprintf(stderr, "[%s] failed to open %s: %s\n", cmd, file, std::strerror(errno));
        break;
    case pileup_open_failure::header: std::fprintf(stderr, "[%s] fail to read the header of %s\n", cmd, file); break;
    case pileup_open_failure::references:
        std::fprintf(stderr, "[%s] %s and %s do not have the same reference sequences\n", cmd, first, file);
        break;
    case pileup_open_failure::region:
        std::fprintf(stderr, "[%s] malformatted region or wrong seqname for %s\n", cmd, file);
        break;
    case pileup_open_failure::index: std::fprintf(stderr, "[%s] fail to load index for %s\n", cmd, file); break;
    case pileup_open_failure::query:
        std::fprintf(stderr, "[%s] fail to query the region %s in %s\n", cmd, reg, file);
        break;
    }
}

// The per-input cap: S samples share at least 8000 reads per position.
int depth_cap(const mplp_conf_t *conf, int n_samples) {
    // Widened to long long so that the products with n_samples below cannot overflow an int when
    // -d is large.
    long long d = conf->max_depth;
    // Only a warning: the depth asked for is kept.
    if (d * n_samples > 1 << 20) std::fprintf(stderr, "(%s) Max depth is above 1M. Potential memory hog!\n", kCmd);
    // With 4 samples the default 250 gives 1000, below 8000, so the cap becomes 8000 / 4 = 2000;
    // with 32 samples the product is exactly 8000 and 250 stays. The division drops the remainder,
    // so 3 samples get 2666. n_samples must not be zero here.
    if (d * n_samples < 8000) {
        d = 8000 / n_samples;
        std::fprintf(stderr, "<%s> Set max per-file depth to %d\n", kCmd, static_cast<int>(d));
    }
    return static_cast<int>(d);
}

// Why the pileup stopped early, for the input that made it stop.
void report_failed_input(const pileup_inputs &inputs, bam_mplp_t iter) {
    if (pileup_inputs_failed(&inputs)) return;  // its reader has said why
    // Iterator i reads inputs.aux[i], since pile_up_here passes its data pointers in that order;
    // the first input marked with an error is the one named.
    for (int i = 0; i < iter->n; ++i) {
        if (iter->iter[i]->error || iter->iter[i]->read_error) {
            std::fprintf(stderr, "[%s] the input %s is not sorted by coordinate\n", kCmd, inputs.aux[i].fn);
            return;
        }
    }
    std::fprintf(stderr, "[%s] the pileup failed\n", kCmd);
}

// One column in the selected mode, appended to s; false after a message.
struct column_writer {
    const mplp_conf_t *conf;
    const bam_header_t *h;
    mplp_calls *calls;  // null: text
    std::vector<char> quals;
    bool put(kstring_t *s, int tid, int pos, const mplp_ref_t &ref, int n, const int *n_plp,
             const bam_pileup1_t *const *plp) {
        // In calling mode column() prints its own message for a failure, so only the text branch
        // below has to report one.
        if (calls) return calls->column(tid, pos, n_plp, plp, ref, s) == 0;
        if (mplp_text_column(s, &quals, conf, h->target_name[tid], pos, ref, n, n_plp, plp)) return true;
        std::fprintf(stderr, "[%s] out of memory\n", kCmd);
        return false;
    }
};

// The pileup on the calling thread, reading every input from its start
// (or from the region) to its end. 0, or 1 after a message.
int pile_up_here(const mplp_conf_t *conf, pileup_inputs &inputs, size_t run, int maxcnt, column_writer &col,
                 held_reference &refs, mplp_output *out, progress_line *progress, const mplp_work &work) {
    const bam_header_t *h = inputs.header();
    const int n = static_cast<int>(inputs.aux.size());
    // Built afresh on each call, so records read ahead for one region are dropped with it and
    // cannot leak into the next.
    std::vector<mplp_aux_t> aux;
    for (pileup_input &a : inputs.aux) {
        mplp_aux_t &x = aux.emplace_back();
        x.in = &a;
        x.h = h;
        // One reference holder serves all inputs; null without -f.
        x.ref = conf->fai ? &refs : nullptr;
        x.conf = conf;
    }
    std::vector<void *> data;
    // The addresses are taken in a second loop because emplace_back may move the elements while
    // aux is still growing. aux and data are also declared before iter, so they outlive the
    // iterator that reads through them.
    for (mplp_aux_t &a : aux) data.push_back(&a);
    bamMplpPtr iter(bam_mplp_init(n, mplp_func, data.data()));
    if (!iter) return 1;
    bam_mplp_set_maxcnt(iter.get(), maxcnt);

    KString buf;
    // Offsets from the start of buf: columns of 40 and 35 bytes give 40 and 75. write_columns
    // needs them to avoid splitting a column across blocks, and write_if_full clears them together
    // with buf so that both start again from zero.
    std::vector<uint32_t> ends;  // of the columns in buf
    std::vector<int> n_plp(static_cast<size_t>(n));
    std::vector<const bam_pileup1_t *> plp(static_cast<size_t>(n));
    uint64_t columns = 0;
    int tid, pos, ret;
    bool failed = false;
    // ret is positive for a column, 0 at the end and negative on failure. It is read again after
    // the loop, where a break caused by a failed column or write still leaves it positive.
    while ((ret = bam_mplp_auto(iter.get(), &tid, &pos, n_plp.data(), plp.data())) > 0) {
        // Reads that overlap an edge of the region also produce columns outside it. For a region
        // starting at 100, a read covering 90 to 139 yields columns 90 to 99, which are dropped
        // here; end itself is excluded.
        if (inputs.by_region && (pos < inputs.beg || pos >= inputs.end)) continue;
        // The column is tested as the one-base interval [pos, pos + 1). Skipped columns are
        // neither printed nor counted for the progress line.
        if (conf->bed && !bed_overlap(conf->bed, h->target_name[tid], pos, pos + 1)) continue;
        // Without -f this stays empty, and base() then answers 'N' for every position.
        mplp_ref_t ref;
        if (conf->fai) ref.seq = refs.fetch(tid, h->target_name[tid], &ref.len);
        failed = !col.put(buf.get(), tid, pos, ref, n, n_plp.data(), plp.data());
        ends.push_back(static_cast<uint32_t>(buf.get()->l));
        // The short circuit keeps a column that failed from being written; otherwise the buffer
        // goes out once it holds 64 KiB.
        failed = failed || !out->write_if_full(buf.get(), &ends);
        if (failed) break;
        ++columns;
        // The check spares the calculation of the finished share for each column when no progress
        // is shown.
        if (progress->enabled()) progress->update(h->target_name[tid], pos, work.done(run, tid, pos), columns);
    }
    // Writes what is left below a full block. This also happens when the iterator stopped with an
    // error, as failed covers only columns and writes.
    if (!failed) failed = !out->write_columns(buf.get()->s, buf.get()->l, ends);
    if (ret < 0) {
        // The progress line is cleared first so that the message does not land on it.
        progress->erase();
        report_failed_input(inputs, iter.get());
    }
    return ret < 0 || failed ? 1 : 0;
}

// -@ N is N worker threads in all. Compressing the output takes a share of
// them: a third beside the likelihoods, whose BCF costs about two fifths of
// the work of one thread to compress, half beside the text pileup, which
// costs about what its compression does; none below one, when the writing
// thread compresses on its own. The rest pile up chunks or, without the
// indexes that chunks need, inflate the inputs.
int compressing_share(int n_threads, bool compressed, bool calling) {
    // With 8 threads and compressed output, calling gives 8 / 3 = 2 to compression and leaves 6,
    // while text gives 4 and leaves 4. With 2 threads, calling rounds down to 0 and both stay with
    // the pileup.
    if (n_threads < 2 || !compressed) return 0;
    return calling ? n_threads / 3 : n_threads / 2;
}

// Runs the command on parsed settings and returns the exit status. The order matters: samples must
// be registered before the likelihood state and the depth cap use them, and the header must be out
// before any column.
int mpileup(mplp_conf_t *conf, int n, char **fn, const RegionList &regions, const char *out_name, int n_threads) {
    pileup_inputs inputs;
    if (!pileup_inputs_open(&inputs, kCmd, n, fn, regions, 1, report_open)) return 1;
    const bam_header_t *h = inputs.header();
    bamSamplePtr sm(bam_smpl_init());
    // With -R no header text is passed, so the read groups in it cannot divide a file into
    // samples.
    for (const pileup_input &a : inputs.aux)
        bam_smpl_add(sm.get(), a.fn, (conf->flag & MPLP_IGNORE_RG) ? nullptr : a.header->text);
    std::fprintf(stderr, "[%s] %d samples in %d input files\n", kCmd, sm->n, n);
    const bool calling = (conf->flag & (MPLP_GLF | MPLP_VCF)) != 0;
    // bam_mpileup refuses --vcf together with -g or -u, so calling without the VCF bit means BCF.
    const bool bcf = calling && !(conf->flag & MPLP_VCF);
    mplp_calls calls;
    if (calling && !calls.open(conf, inputs, sm.get())) {
        std::fprintf(stderr, "[%s] out of memory\n", kCmd);
        return 1;
    }
    const bool uncompressed = (conf->flag & MPLP_NO_COMP) != 0;
    // BCF is compressed unless -u was given; for VCF and the text pileup the output name alone
    // decides.
    const bool compressed = bcf ? !uncompressed : output_name_is_gz(out_name);
    const int compressing = compressing_share(n_threads, compressed, calling);
    // Below two threads there are no workers and the calling thread does everything.
    const int workers = n_threads < 2 ? 0 : n_threads - compressing;
    mplp_output out;
    // The added one stands for the writing thread, so a share of 0 opens the output with a single
    // thread.
    if (!out.open(out_name, bcf, uncompressed, compressing + 1)) return 1;
    if (calling && !calls.write_header(&out)) {
        // Closed as a failure, so that nothing is left under the output name.
        out.close(false);
        return 1;
    }
    const int maxcnt = depth_cap(conf, sm->n);

    std::vector<bamIndexPtr> indexes;
    // Indexes are loaded only when at least two workers could use them. If loading fails, the run
    // is not lost: the other branch reads the inputs in sequence.
    const bool threads = workers > 1 && load_chunk_indexes(inputs, kCmd, &indexes);
    const mplp_work work(h, inputs);
    progress_line progress(kCmd);
    int status = 0;
    if (threads) {
        // The initialisers follow the field order of mplp_threads_t. No mplp_calls is handed over;
        // on this path the one above has served only for the header.
        mplp_threads_t run{conf, &inputs, sm.get(), std::move(indexes), maxcnt, workers, &out, &progress, &work};
        status = mplp_run_threads(&run);
    } else {
        // Here the workers help with reading the inputs, while the columns are computed on this
        // thread.
        pileup_inputs_read_ahead(&inputs, workers);
        column_writer col{conf, h, calling ? &calls : nullptr, {}};
        // Two references: the filter fetches the next one while the columns
        // of the current one are still being printed.
        held_reference refs(conf->fai, 2);
        // The first failing run ends the loop, so later regions are not attempted.
        for (size_t r = 0; r < inputs.n_runs() && status == 0; ++r) {
            // With regions, the inputs must be positioned on region r before its pileup starts;
            // whole inputs need no selection.
            if (inputs.by_region && !pileup_inputs_select(&inputs, r, report_open)) status = 1;
            else status = pile_up_here(conf, inputs, r, maxcnt, col, refs, &out, &progress, work);
        }
    }
    progress.erase();
    // Called after a failure as well, since close(false) is what keeps an incomplete file from
    // getting its name.
    const bool written = out.close(status == 0);
    return status || !written ? 1 : 0;
}

}  // namespace

// Parses the options, settles those that depend on each other once all are known, picks the input
// names and hands over to mpileup. Returns the exit status, 1 for usage and errors.
int bam_mpileup(int argc, char *argv[]) {
    mplp_conf_t conf;
    // This and the next two own what conf.fai, conf.bed and conf.rghash point to, so they must
    // live until mpileup has returned.
    faidx_ptr fai;
    bed_ptr bed;
    str2id_ptr rghash;
    const char *file_list = nullptr;
    bool count_orphans = false;
    RegionList regions;
    const char *out_name = "-";
    // Starts above any character value, so that long options cannot collide with the option
    // letters in the switch.
    enum { OPT_RF = 0x100, OPT_FF, OPT_VCF, OPT_REGION_FILE, OPT_OUTPUT };
    static const option lopts[] = {{"rf", required_argument, nullptr, OPT_RF},
                                   {"region-file", required_argument, nullptr, OPT_REGION_FILE},
                                   {"output", required_argument, nullptr, OPT_OUTPUT},
                                   {"ff", required_argument, nullptr, OPT_FF},
                                   {"vcf", no_argument, nullptr, OPT_VCF},
                                   {nullptr, 0, nullptr, 0}};
    int n_threads = 1;
    const char *opts = "Agf:r:l:M:q:Q:uaRC:BDSd:L:b:P:po:e:h:Im:F:EG:6OsV1:2:@:";
    int c;
    while ((c = getopt_long(argc, argv, opts, lopts, nullptr)) >= 0) {
        switch (c) {
        // Base 0 lets the mask be written in decimal, hexadecimal or octal: 16 and 0x10 are the
        // same.
        case OPT_RF: conf.rflag_require = static_cast<int>(std::strtol(optarg, nullptr, 0)); break;
        case OPT_FF: conf.rflag_filter = static_cast<int>(std::strtol(optarg, nullptr, 0)); break;
        case OPT_VCF: conf.flag |= MPLP_VCF; break;
        case 'f':
            conf.fai_fname = optarg;
            // Repeating -f frees the earlier index, which is why conf.fai is set again right
            // after.
            fai.reset(fai_load(optarg));
            if (!fai) return 1;  // the loader has said why
            conf.fai = fai.get();
            break;
        case 'd': conf.max_depth = std::atoi(optarg); break;
        case 'r': regions.add(optarg); break;
        case OPT_REGION_FILE:
            if (!regions.add_file(kCmd, optarg)) return 1;
            break;
        case OPT_OUTPUT: out_name = optarg; break;
        case 'l':
            bed.reset(bed_read(optarg));
            if (!bed) return 1;  // the reader has said why
            conf.bed = bed.get();
            break;
        case 'P': conf.pl_list = optarg; break;
        case 'p': conf.flag |= MPLP_PER_SAMPLE; break;
        case 'g': conf.flag |= MPLP_GLF; break;
        // -u implies -g, so it selects BCF on its own.
        case 'u': conf.flag |= MPLP_GLF | MPLP_NO_COMP; break;
        // Sets two bits that are already on by default, so it matters only after an option that
        // cleared one: "-B -a" turns BAQ back on, "-a -B" leaves it off.
        case 'a': conf.flag |= MPLP_NO_ORPHAN | MPLP_REALN; break;
        case 'B': conf.flag &= ~MPLP_REALN; break;
        // -D, -S and -V each set a separate bit and can be combined.
        case 'D': conf.fmt_flag |= 1; break;
        case 'S': conf.fmt_flag |= 2; break;
        case 'V': conf.fmt_flag |= 4; break;
        case 'I': conf.flag |= MPLP_NO_INDEL; break;
        case 'E': conf.flag |= MPLP_REDO_BAQ; break;
        case '6': conf.flag |= MPLP_ILLUMINA13; break;
        case 'R': conf.flag |= MPLP_IGNORE_RG; break;
        case 's': conf.flag |= MPLP_PRINT_MAPQ; break;
        case 'O': conf.flag |= MPLP_PRINT_POS; break;
        case 'C': conf.capQ_thres = std::atoi(optarg); break;
        case 'M': conf.max_mq = std::atoi(optarg); break;
        case 'q': conf.min_mq = std::atoi(optarg); break;
        case 'Q': conf.min_baseQ = std::atoi(optarg); break;
        case 'b': file_list = optarg; break;
        case 'o': conf.openQ = std::atoi(optarg); break;
        case 'e': conf.extQ = std::atoi(optarg); break;
        case 'h': conf.tandemQ = std::atoi(optarg); break;
        // Only noted here and applied after the loop, so that a later -a, which sets
        // MPLP_NO_ORPHAN, cannot undo it.
        case 'A': count_orphans = true; break;
        case 'F': conf.min_frac = std::atof(optarg); break;
        case 'm': conf.min_support = std::atoi(optarg); break;
        case 'L': conf.max_indel_depth = std::atoi(optarg); break;
        // Text that is not a number gives 0, which later counts as running without workers.
        case '@': n_threads = static_cast<int>(std::strtol(optarg, nullptr, 0)); break;
        // A second -G replaces the first list instead of adding to it.
        case 'G': rghash = read_exclusion_list(optarg); conf.rghash = rghash.get(); break;
        default: break;  // getopt has warned; -1 and -2 are accepted and unused
        }
    }
    if (count_orphans) conf.flag &= ~MPLP_NO_ORPHAN;
    if (argc == 1) return usage(conf);
    // Checked after parsing because the options may come in any order, and one run writes a single
    // format.
    if ((conf.flag & MPLP_VCF) && (conf.flag & MPLP_GLF)) {
        std::fprintf(stderr, "[%s] --vcf cannot be combined with -g or -u\n", kCmd);
        return 1;
    }
    bam_no_B = 1;
    std::signal(SIGPIPE, SIG_IGN);  // a closed pipe is a failed write
    // Holds the names read from the -b list, which mpileup uses through names, so it must stay in
    // scope until that call returns.
    file_list_t listed;
    char **names = argv + optind;
    int n = argc - optind;
    // The list replaces the command-line names: with -b, files given as arguments are ignored.
    if (file_list) {
        if (read_file_list(file_list, &listed.n, &listed.names) != 0) return 1;
        names = listed.names;
        n = listed.n;
    }
    // Reached with options but no input, or with a list that names no file.
    if (n == 0) return usage(conf);
    return mpileup(&conf, n, names, regions, out_name, n_threads);
}
