// view: SAM <-> BAM conversion with record filters, region retrieval from
// indexed BAM files and counting; import: SAM -> BAM with a reference list.
#include <unistd.h>

#include <getopt.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "commands/thread_option.h"
#include "commands/view_filter.h"
#include "commands/view_readgroups.h"
#include "bam/bam.h"
#include "bam/bam_region.h"
#include "bam/bam_region_list.h"
#include "bam/record_text_writer.h"
#include "bam/sam.h"
#include "bam/sam_format.h"
#include "index/bam_index.h"
#include "index/bam_iter.h"
#include "index/bedidx.h"
#include "index/sam_faipath.h"
#include "io/file_identity.h"

using namespace samview;

namespace {

struct view_options {
    bool is_bamin = true;
    bool is_bamout = false;
    bool is_header = false;
    bool is_header_only = false;
    bool is_count = false;
    bool is_long_help = false;
    int of_type = BAM_OFDEC;
    int compress_level = -1;
    int n_threads = 0;
    const char *fn_list = nullptr;
    const char *fn_ref = nullptr;
    const char *fn_rg = nullptr;
    const char *fn_bed = nullptr;
    const char *fn_out = nullptr;
    RegionList region_file;  // the regions of --region-file, after those on the command line
    bool bad_region_file = false;
};

// The filter's sets live here; the globals only point at them, and are
// cleared when the command returns so that nothing dangles.
struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};

struct filter_owner {
    read_group_set rgs;
    bed_ptr bed;
    std::unique_ptr<char, FreeDeleter> fai_path;  // the reference list made from -T
    filter_owner() { view_filter_reset(); }
    ~filter_owner() { view_filter_reset(); }
    filter_owner(const filter_owner &) = delete;
    filter_owner &operator=(const filter_owner &) = delete;
};


// Handed to the region callbacks. A failure stops further output; the
// retrieval itself runs to the end of the region.
struct view_func_data_t {
    bam_header_t *header;
    samfile_t *out;
    const char *fn_out;  // null: standard output
    bool sam_out;
    long long count;  // unthreaded: records kept
    bool failed;
    record_text_writer *text;  // SAM output formatted on worker threads, or null
};

struct count_func_data_t {
    bam_header_t *header;
    long long *count;
    bool failed;
};

int usage(bool is_long_help) {
    std::fprintf(stderr, "\n");
    std::fprintf(stderr, "Usage:   alnkit view [options] <in.bam>|<in.sam> [region1 [...]]\n\n");
    std::fprintf(stderr, "Options: -b       output BAM\n");
    std::fprintf(stderr, "         -h       print header for the SAM output\n");
    std::fprintf(stderr, "         -H       print header only (no alignments)\n");
    std::fprintf(stderr, "         -S       input is SAM\n");
    std::fprintf(stderr, "         -u       uncompressed BAM output (force -b)\n");
    std::fprintf(stderr, "         -1       fast compression (force -b)\n");
    std::fprintf(stderr, "         -x       output FLAG in HEX (alnkit-C specific)\n");
    std::fprintf(stderr, "         -X       output FLAG in string (alnkit-C specific)\n");
    std::fprintf(stderr, "         -c       print only the count of matching records\n");
    std::fprintf(stderr, "         -B       collapse the backward CIGAR operation\n");
    std::fprintf(stderr, "         -@ INT   number of BAM compression threads [0]\n");
    std::fprintf(stderr, "         -L FILE  output alignments overlapping the input BED FILE [null]\n");
    std::fprintf(stderr, "         -t FILE  list of reference names and lengths (force -S) [null]\n");
    std::fprintf(stderr, "         -T FILE  reference sequence file (force -S) [null]\n");
    std::fprintf(stderr, "         -o FILE  output file name [stdout]\n");
    std::fprintf(stderr, "         -R FILE  list of read groups to be outputted [null]\n");
    std::fprintf(stderr, "         -f INT   required flag, 0 for unset [0]\n");
    std::fprintf(stderr, "         -F INT   filtering flag, 0 for unset [0]\n");
    std::fprintf(stderr, "         -q INT   minimum mapping quality [0]\n");
    std::fprintf(stderr, "         -l STR   only output reads in library STR [null]\n");
    std::fprintf(stderr, "         -r STR   only output reads in read group STR [null]\n");
    std::fprintf(stderr, "         -s FLOAT fraction of templates to subsample; integer part as seed [-1]\n");
    std::fprintf(stderr, "         --region-file FILE  regions to retrieve, one per line, after those given [null]\n");
    std::fprintf(stderr, "         -?       longer help\n");
    std::fprintf(stderr, "\n");
    if (is_long_help) {
        std::fprintf(stderr,
                     "Notes:\n\n"
                     "  1. By default, this command assumes the file on the command line is in\n"
                     "     the BAM format and it prints the alignments in SAM. If `-t' is\n"
                     "     applied, the input file is assumed to be in the SAM format. The\n"
                     "     file supplied with `-t' is SPACE/TAB delimited with the first two\n"
                     "     fields of each line consisting of the reference name and the\n"
                     "     corresponding sequence length. The `.fai' file generated by `faidx'\n"
                     "     can be used here. This file may be empty if reads are unaligned.\n\n"
                     "  2. SAM->BAM conversion: `alnkit view -bT ref.fa in.sam.gz'.\n\n"
                     "  3. BAM->SAM conversion: `alnkit view in.bam'.\n\n"
                     "  4. A region should be presented in one of the following formats:\n"
                     "     `chr1', `chr2:1,000' and `chr3:1000-2,000'. When a region is\n"
                     "     specified, the input alignment file must be an indexed BAM file.\n\n"
                     "  5. Option `-u' is preferred over `-b' when the output is piped to\n"
                     "     another alnkit command.\n\n"
                     "  6. In a string FLAG, each character represents one bit with\n"
                     "     p=0x1 (paired), P=0x2 (properly paired), u=0x4 (unmapped),\n"
                     "     U=0x8 (mate unmapped), r=0x10 (reverse), R=0x20 (mate reverse)\n"
                     "     1=0x40 (first), 2=0x80 (second), s=0x100 (not primary), \n"
                     "     f=0x200 (failure) and d=0x400 (duplicate). Note that `-x' and\n"
                     "     `-X' are specific to alnkit-C. Other and older tools do not\n"
                     "     support hexadecimal or string flags.\n\n");
    }
    return 1;
}

// Flag masks and thread counts take decimal, 0x-hex and 0-octal numbers;
// the other numbers are decimal. Out-of-range values saturate.
int parse_int(const char *s, int base) {
    const long v = std::strtol(s, nullptr, base);
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
}

void parse_options(int argc, char *argv[], view_options &o) {
    enum { OPT_REGION_FILE = 0x100 };
    static const option lopts[] = {{"region-file", required_argument, nullptr, OPT_REGION_FILE},
                                   {nullptr, 0, nullptr, 0}};
    int c;
    while ((c = getopt_long(argc, argv, "SbBct:h1Ho:q:f:F:ul:r:xX?T:R:L:s:Q:@:m:", lopts, nullptr)) >= 0) {
        switch (c) {
        case OPT_REGION_FILE:
            if (!o.region_file.add_file("main_samview", optarg)) o.bad_region_file = true;
            break;
        case 's': view_set_subsample(optarg); break;
        case 'm': g_min_qlen = parse_int(optarg, 10); break;
        case 'c': o.is_count = true; break;
        case 'S': o.is_bamin = false; break;
        case 'b': o.is_bamout = true; break;
        case 't': o.fn_list = optarg; o.is_bamin = false; break;
        case 'h': o.is_header = true; break;
        case 'H': o.is_header_only = true; break;
        case 'o': o.fn_out = optarg; break;
        case 'f': g_flag_on = parse_int(optarg, 0); break;
        case 'F': g_flag_off = parse_int(optarg, 0); break;
        case 'q': g_min_mapQ = parse_int(optarg, 10); break;
        case 'u': o.compress_level = 0; break;
        case '1': o.compress_level = 1; break;
        case 'l': g_library = optarg; break;
        case 'r': g_rg = optarg; break;
        case 'x': if (o.of_type != BAM_OFSTR) o.of_type = BAM_OFHEX; break;
        case 'X': o.of_type = BAM_OFSTR; break;
        case 'T': o.fn_ref = optarg; o.is_bamin = false; break;
        case 'R': o.fn_rg = optarg; break;
        case 'L': o.fn_bed = optarg; break;
        case 'B': bam_no_B = 1; break;
        case 'Q': g_qual_scale = parse_int(optarg, 10); break;
        case '@': o.n_threads = parse_int(optarg, 0); break;
        default: o.is_long_help = true; break;
        }
    }
    if (o.compress_level >= 0) o.is_bamout = true;
}

std::string output_mode(const view_options &o) {
    std::string mode = "w";
    if (o.is_bamout) mode += 'b';
    else if (o.of_type == BAM_OFSTR) mode += 'X';
    else if (o.of_type == BAM_OFHEX) mode += 'x';
    if (o.is_header || o.is_header_only) mode += 'h';
    if (o.compress_level >= 0) mode += static_cast<char>('0' + o.compress_level);
    return mode;
}

const char *output_name(const char *fn_out) { return fn_out ? fn_out : "standard output"; }

void report_corrupt(const bam_header_t *h, const bam1_t *b) {
    std::fprintf(stderr,
                 "[main_samview] corrupt record \"%.*s\": reference id %d or mate reference id %d is not one "
                 "of the %d references of the header.\n",
                 static_cast<int>(b->core.l_qname), bam1_qname(b), b->core.tid, b->core.mtid, h->n_targets);
}

void report_write_failure(const char *fn_out) {
    std::fprintf(stderr, "[main_samview] fail to write to %s%s%s.\n", fn_out ? "\"" : "", output_name(fn_out),
                 fn_out ? "\"" : "");
}

// Names are looked up only for SAM output and the BED filter; elsewhere a
// record with ids beyond the header passes through as stored.
bool names_looked_up(const view_func_data_t &d) { return d.sam_out || g_bed; }

// 0 kept and written (or counted), 1 dropped, -1 corrupt, -2 write failure.
int view_one(view_func_data_t &d, bam1_t *b) {
    if (names_looked_up(d) && !view_refs_in_header(d.header, b)) {
        report_corrupt(d.header, b);
        return -1;
    }
    if (process_aln(d.header, b)) return 1;
    if (d.out && samwrite(d.out, b) < 0) return -2;
    ++d.count;
    return 0;
}

// On worker threads: the filter, then the SAM line.
int view_format(view_func_data_t &d, bam1_t *b, kstring_t *text) {
    if (process_aln(d.header, b)) return 1;
    return samformat(d.out, b, text) < 0 ? -1 : 0;
}

// The threaded view_one (SAM output only) for the record in the writer's
// slot: the reference check stays here, so that a corrupt record is
// reported in its place, after everything before it was written. 0, or -1
// after a message.
int view_push(view_func_data_t &d, bam1_t *b) {
    if (!view_refs_in_header(d.header, b)) {
        // Draining leaves the unpushed slot alone.
        if (d.text->drain()) report_corrupt(d.header, b);
        else report_write_failure(d.fn_out);
        return -1;
    }
    d.text->push();
    return 0;
}

// Writes what the workers still hold; false after a message.
bool view_drain(view_func_data_t &d) {
    if (d.text->drain()) return true;
    report_write_failure(d.fn_out);
    return false;
}

int view_func_threaded(view_func_data_t &d, const bam1_t *b) {
    bam1_t *slot = d.text->next();
    if (!slot) return view_drain(d) ? 0 : -1;
    if (!bam_copy1(slot, b)) {
        std::fprintf(stderr, "[main_samview] out of memory\n");
        return -1;
    }
    return view_push(d, slot);
}

// The retrieval hands out its own reusable record; -Q rescales it in place.
int view_func(const bam1_t *b, void *data) {
    auto &d = *static_cast<view_func_data_t *>(data);
    if (d.failed) return 0;
    if (d.text) {
        if (view_func_threaded(d, b) < 0) d.failed = true;
        return 0;
    }
    const int r = view_one(d, const_cast<bam1_t *>(b));
    if (r == -2) report_write_failure(d.fn_out);
    if (r < 0) d.failed = true;
    return 0;
}

int count_func(const bam1_t *b, void *data) {
    auto &d = *static_cast<count_func_data_t *>(data);
    if (d.failed) return 0;
    if (g_bed && !view_refs_in_header(d.header, b)) {
        report_corrupt(d.header, b);
        d.failed = true;
        return 0;
    }
    if (!process_aln(d.header, const_cast<bam1_t *>(b))) ++*d.count;
    return 0;
}

int report_truncated() {
    std::fprintf(stderr, "[main_samview] truncated file.\n");
    return 1;
}

// BAM input goes to the workers block by block; a record naming a
// reference the header lacks is reported once everything before it is
// written. 0, or 1 after a message.
int view_bam_threaded(BGZF *fp, view_func_data_t &d) {
    const bam_header_t *h = d.header;
    const auto in_header = [h](int32_t id) { return id >= -1 && id < h->n_targets; };
    bam1Ptr refused(bam_init1());
    if (!refused) return 1;
    const int r = d.text->push_bam(
        fp, [&](const bam1_core_t &c) { return in_header(c.tid) && in_header(c.mtid); }, refused.get());
    if (!view_drain(d)) return 1;
    if (r == 1) {
        report_corrupt(h, refused.get());
        return 1;
    }
    return r < -1 ? report_truncated() : 0;
}

// Reads the whole input into the writer's slots. 0, or 1 after a message.
int view_stream_threaded(samfile_t *in, view_func_data_t &d) {
    if (in->type & TYPE_BAM) return view_bam_threaded(in->x.bam, d);
    int r = -1;
    for (bam1_t *b; (b = d.text->next()) && (r = samread(in, b)) >= 0;)
        if (view_push(d, b) < 0) return 1;
    if (!view_drain(d)) return 1;
    return r < -1 ? report_truncated() : 0;
}

// Reads the whole input. 0, or 1 after a message.
int view_stream(samfile_t *in, view_func_data_t &d) {
    if (d.text) return view_stream_threaded(in, d);
    bam1Ptr b(bam_init1());
    if (!b) return 1;
    int r;
    while ((r = samread(in, b.get())) >= 0) {
        const int v = view_one(d, b.get());
        if (v == -2) report_write_failure(d.fn_out);
        if (v < 0) return 1;
    }
    return r < -1 ? report_truncated() : 0;
}

// A region that does not resolve gives nothing: a reversed or empty-ended
// interval must not turn into a read of the rest of the file.
bool resolve_view_region(bam_header_t *h, const RegionList &regions, size_t i, bam_region_t *r) {
    if (!regions.resolve_one(h, i, r) || r->tid < 0 || r->end < (r->beg < 0 ? 0 : r->beg)) {
        std::fprintf(stderr, "[main_samview] region \"%s\" specifies an unknown reference name. Continue anyway.\n",
                     regions.text(i).c_str());
        return false;
    }
    return true;
}

// -@ N: N worker threads in all, beside the reading thread, split between
// reading (inflating BAM, parsing SAM) and writing (formatting SAM lines,
// compressing BAM) by what each costs per record. Counting and printing the
// header only have no writing stage.
struct view_threads {
    int input = 0;
    int output = 0;
};

view_threads plan_threads(const view_options &o, bool bam_in) {
    const int n = o.n_threads < 2 ? 0 : o.n_threads;
    if (o.is_count || o.is_header_only) return {n, 0};
    // Weights: inflating a block costs about twice formatting its records
    // as SAM, and a fifth of compressing them again; parsing SAM costs about
    // what formatting it does.
    const int input = o.is_bamout ? (bam_in ? first_stage_threads(n, 1, 4) : first_stage_threads(n, 1, 2))
                                  : (bam_in ? first_stage_threads(n, 2, 1) : first_stage_threads(n, 1, 1));
    return {input, n - input};
}

// Reads the given regions of an indexed BAM file, one after another in the
// order given. 0, or 1 after a message.
int view_regions(samfile_t *in, const char *fn_in, const RegionList &regions, view_func_data_t &d) {
    if (!(in->type & TYPE_BAM)) {
        std::fprintf(stderr, "[main_samview] random alignment retrieval only works for indexed BAM files.\n");
        return 1;
    }
    bamIndexPtr idx(bam_index_load(fn_in));
    if (!idx) {
        std::fprintf(stderr, "[main_samview] random alignment retrieval only works for indexed BAM files.\n");
        return 1;
    }
    count_func_data_t cd{d.header, &d.count, false};
    for (size_t i = 0; i < regions.size(); ++i) {
        bam_region_t reg;
        if (!resolve_view_region(d.header, regions, i, &reg)) continue;
        const int r = d.out ? bam_fetch(in->x.bam, idx.get(), reg.tid, reg.beg, reg.end, &d, view_func)
                            : bam_fetch(in->x.bam, idx.get(), reg.tid, reg.beg, reg.end, &cd, count_func);
        // Every region ends with its records written, so that what comes
        // after (messages, the next region) follows as it would unthreaded.
        if (d.text && !d.failed && !view_drain(d)) d.failed = true;
        if (d.failed || cd.failed) return 1;
        if (r < 0) {
            std::fprintf(stderr,
                         "[main_samview] retrieval of region \"%s\" failed due to truncated file or corrupt BAM "
                         "index file\n",
                         regions.text(i).c_str());
            return 1;
        }
    }
    return 0;
}

// The read-group list, the BED set and the FASTA index; false after a
// message when one cannot be had.
bool load_filter_files(view_options &o, filter_owner &f) {
    if (o.fn_rg) {
        if (!read_group_set_load(o.fn_rg, f.rgs)) return false;
        g_rghash = f.rgs.set.get();
    }
    if (o.fn_bed) {
        f.bed.reset(bed_read(o.fn_bed));
        if (!f.bed) {
            std::fprintf(stderr, "[main_samview] fail to read the BED file \"%s\".\n", o.fn_bed);
            return false;
        }
        g_bed = f.bed.get();
    }
    if (o.fn_ref && !o.fn_list) {
        f.fai_path.reset(samfaipath(o.fn_ref));
        if (!f.fai_path) return false;  // samfaipath has said why
        o.fn_list = f.fai_path.get();
    }
    return true;
}

}  // namespace

int main_samview(int argc, char *argv[]) {
    // A reader that has gone away (a closed pipe) makes the next write fail,
    // which is reported, instead of killing the process silently.
    std::signal(SIGPIPE, SIG_IGN);
    filter_owner filters;
    view_options o;
    parse_options(argc, argv, o);
    const std::string out_mode = output_mode(o);
    const char *in_mode = o.is_bamin ? "rb" : "r";
    if (optind == argc) return usage(o.is_long_help);
    if (o.bad_region_file) return 1;  // the reader has said why
    const char *fn_in = argv[optind];
    RegionList regions;
    for (int i = optind + 1; i < argc; ++i) regions.add(argv[i]);
    regions.append(o.region_file);

    if (!load_filter_files(o, filters)) return 1;
    // Opening the output truncates it, so an output that is one of the
    // inputs would be destroyed before it is read.
    if (!o.is_count && output_is_an_input(o.fn_out ? o.fn_out : "-",
                                           {fn_in, o.fn_list, o.fn_ref, o.fn_rg, o.fn_bed})) {
        std::fprintf(stderr, "[main_samview] output file \"%s\" is also an input; it is left untouched.\n",
                     output_name(o.fn_out));
        return 1;
    }

    samfile_ptr in(samopen(fn_in, in_mode, o.fn_list));
    if (!in) {
        std::fprintf(stderr, "[main_samview] fail to open \"%s\" for reading.\n", fn_in);
        return 1;
    }
    if (!in->header) {
        std::fprintf(stderr, "[main_samview] fail to read the header from \"%s\".\n", fn_in);
        return 1;
    }
    const view_threads threads = plan_threads(o, (in->type & TYPE_BAM) != 0);
    if (in->type & TYPE_BAM) start_read_ahead(in->x.bam, threads.input);
    else sam_set_threads(in->x.tamr, threads.input);
    if (g_rghash && !header_keep_read_groups(in->header, g_rghash)) {
        std::fprintf(stderr, "[main_samview] out of memory\n");
        return 1;
    }
    samfile_t *out = nullptr;
    if (!o.is_count) {
        out = samopen(o.fn_out ? o.fn_out : "-", out_mode.c_str(), in->header);
        if (!out) {
            std::fprintf(stderr, "[main_samview] fail to open \"%s\" for writing.\n", output_name(o.fn_out));
            return 1;
        }
        // The writing thread compresses beside its workers.
        if (threads.output > 0) samthreads(out, compressing_threads(o.n_threads, threads.input), 256);
    }

    view_func_data_t d{in->header, out, o.fn_out, out && !(out->type & TYPE_BAM), 0, false, nullptr};
    // SAM lines are formatted by the threads; counting and BAM output gain
    // nothing from them beyond reading ahead and compressing.
    record_text_writer text;
    if (d.sam_out && threads.output > 0) {
        process_aln_prepare(d.header);
        if (text.start(threads.output, [&d](bam1_t *b, kstring_t *s) { return view_format(d, b, s); },
                       [out](const char *p, size_t n) { return samwrite_text(out, p, n) == 0; }))
            d.text = &text;
    }
    int status = 0;
    if (!o.is_header_only) {
        status = !regions.restricts() ? view_stream(in.get(), d) : view_regions(in.get(), fn_in, regions, d);
    }

    if (o.is_count && status == 0) {
        std::printf("%lld\n", d.count);
        if (std::fflush(stdout) != 0) {
            report_write_failure(nullptr);
            status = 1;
        }
    }
    // After a failure batches may still be in flight; none may be formatted
    // for an output that is gone.
    if (d.text) d.text->drain();
    if (out && samclose(out) < 0) {
        if (status == 0) report_write_failure(o.fn_out);
        status = 1;
    }
    return status;
}

// Leading -@ INT words are read only beyond the three names, so that three
// names are always the three files, whatever they look like.
int main_import(int argc, char *argv[]) {
    int n_threads = 1;
    const int first = argc == 4 ? 1 : parse_thread_option(argc, argv, &n_threads);
    if (first < 0 || argc - first != 3) {
        std::fprintf(stderr, "Usage: alnkit import <in.ref_list> <in.sam> <out.bam>\n");
        return 1;
    }
    std::string a0 = "import", a1 = "-o", a3 = "-@", a4 = std::to_string(n_threads), a5 = "-bt";
    std::vector<char *> args = {a0.data(), a1.data(), argv[first + 2], a3.data(), a4.data(),
                                a5.data(), argv[first], argv[first + 1], nullptr};
    return main_samview(static_cast<int>(args.size()) - 1, args.data());
}
