// merge: combine BAM files sorted in the same order into one.
#include "sort/bam_merge.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bam/bam_aux.h"
#include "bam/bam_name_hash.h"
#include "bam/bam_region.h"
#include "base/ksort.h"
#include "bam/sam_reader.h"
#include "index/bam_index.h"
#include "index/bam_iter.h"
#include "io/file_identity.h"
#include "io/thread_split.h"
#include "sort/strnum_cmp.h"

namespace {

// What the merge keeps per input. Its place in the vector is the input number, the same number
// heap1_t::i carries, so an entry finds its file again wherever the heap has moved it.
struct MergeInput {
    const char *name = nullptr;
    BGZFPtr fp;
    bamIterPtr iter;  // null: read the whole file
    // Filled in open_inputs and written to each record of this input by tag_rg; stays empty
    // without the flag.
    std::string rg;   // RG value with MERGE_RG
};

// Heap "less": a comes out after b. The root is written next.
struct HeapLater {
    bool by_qname;
    bool operator()(const heap1_t &a, const heap1_t &b) const {
        // This test comes before any look at b, which advance sets to null on exhaustion. An
        // exhausted entry ranks after every live one, and two exhausted ones count as equal, so
        // neither is later than the other.
        if (a.exhausted || b.exhausted) return a.exhausted && !b.exhausted;
        if (by_qname) {
            const int t = strnum_cmp(bam1_qname(a.b), bam1_qname(b.b));
            if (t != 0) return t > 0;
            // 0x40 and 0x80 are the SAM flag bits for first and second read of a pair. Under one
            // name a record with neither bit comes out first, then the first read, then the
            // second: 0x00 < 0x40 < 0x80.
            const unsigned fa = a.b->core.flag & 0xC0, fb = b.b->core.flag & 0xC0;
            if (fa != fb) return fa > fb;
        } else if (a.pos != b.pos) {
            return a.pos > b.pos;
        }
        // Ties go to the earlier input, then the earlier record, so that the
        // result does not depend on how the records were spread over files.
        if (a.i != b.i) return a.i > b.i;
        return a.idx > b.idx;
    }
};

// "dir/a.bam" -> "a"; "b.sam" -> "b.sam".
std::string rg_of(const char *fn) {
    // The suffix is cut before the directory, and only from names longer than the suffix itself,
    // so a file called just ".bam" keeps its name. "-" stays "-".
    std::string s(fn);
    if (s.size() > 4 && s.compare(s.size() - 4, 4, ".bam") == 0) s.resize(s.size() - 4);
    const size_t slash = s.rfind('/');
    if (slash != std::string::npos) s.erase(0, slash + 1);
    return s;
}

// Replaces h's reference list by a copy of src's.
bool adopt_targets(bam_header_t *h, const bam_header_t *src) {
    // The caller passes a src with more targets than h, so n is at least 1 here and a null from
    // either allocation does mean failure.
    const size_t n = static_cast<size_t>(src->n_targets);
    auto **names = static_cast<char **>(std::calloc(n, sizeof(char *)));
    auto *lens = static_cast<uint32_t *>(std::malloc(n * sizeof(uint32_t)));
    bool ok = names && lens;
    // The copy is finished before h is touched, so running out of memory leaves h as it was. The
    // loop stops at the first failed strdup; calloc left the later slots null, and the cleanup can
    // free all n of them.
    for (size_t i = 0; ok && i < n; ++i) ok = (names[i] = strdup(src->target_name[i])) != nullptr;
    if (!ok) {
        if (names)
            for (size_t i = 0; i < n; ++i) std::free(names[i]);
        std::free(names);
        std::free(lens);
        return false;
    }
    std::memcpy(lens, src->target_len, n * sizeof(uint32_t));
    // The hash goes first, while the names of the old list still exist.
    bam_destroy_header_hash(h);
    for (int32_t i = 0; i < h->n_targets; ++i) std::free(h->target_name[i]);
    std::free(h->target_name);
    std::free(h->target_len);
    h->target_name = names;
    h->target_len = lens;
    h->n_targets = src->n_targets;
    return true;
}

// Folds the header of input `fn` into the output header: the common
// reference names must agree, and a longer list wins.
bool merge_header(bam_header_t *out, const bam_header_t *in, const char *fn) {
    // A record refers to its reference by index, and the merge writes that index unchanged. The
    // lists must therefore agree from the start, position by position. With chr1, chr2 in the
    // output and chr1, chr2, chr3 in the input, two names are compared and the longer list is then
    // adopted whole; a shorter input list changes nothing.
    const int32_t common = out->n_targets < in->n_targets ? out->n_targets : in->n_targets;
    for (int32_t j = 0; j < common; ++j) {
        if (std::strcmp(out->target_name[j], in->target_name[j]) != 0) {
            std::fprintf(stderr, "[bam_merge_core] different target sequence name: '%s' != '%s' in file '%s'\n",
                         out->target_name[j], in->target_name[j], fn);
            return false;
        }
    }
    if (in->n_targets > out->n_targets && !adopt_targets(out, in)) {
        std::fprintf(stderr, "[bam_merge_core] out of memory\n");
        return false;
    }
    return true;
}

// Opens every input and builds the output header from theirs. With a pool
// the inputs inflate ahead on its workers.
bamHeaderPtr open_inputs(int n, char *const *fn, int flag, bgzf_read_pool *pool, std::vector<MergeInput> &in) {
    bamHeaderPtr out;
    // Sized once, up front; set_region and merge_records later work on these same elements.
    in.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        MergeInput &m = in[static_cast<size_t>(i)];
        m.name = fn[i];
        if (flag & MERGE_RG) m.rg = rg_of(fn[i]);
        m.fp.reset(bgzf_open(fn[i], "r"));
        if (!m.fp) {
            std::fprintf(stderr, "[bam_merge_core] fail to open file %s\n", fn[i]);
            return nullptr;
        }
        if (pool) bgzf_mt_read_shared(m.fp.get(), pool);  // without, it reads on its own
        // Reading the header also moves the stream to the first record, which is where a merge
        // without a region starts reading.
        bamHeaderPtr h(bam_header_read(m.fp.get()));
        if (!h) {
            std::fprintf(stderr, "[bam_merge_core] fail to read the header of %s\n", fn[i]);
            return nullptr;
        }
        // The first input supplies the output header, its text included. Later inputs can only
        // extend the reference list; the rest of their headers is dropped at the end of each
        // round.
        if (!out)
            out = std::move(h);
        else if (!merge_header(out.get(), h.get(), fn[i]))
            return nullptr;
    }
    // Still null when n is 0, which the caller treats as a failure like the others.
    return out;
}

// Zero or more means a record was read into b, -1 the regular end; advance takes anything lower
// for a truncated file.
int read_next(MergeInput &m, bam1_t *b) { return bam_iter_read(m.fp.get(), m.iter.get(), b); }

// Only a failed open is reported here. The caller tests the returned pointer and gives up on null.
bamHeaderPtr read_header_file(const char *headers) {
    tamFilePtr fp(sam_open(headers));
    if (!fp) {
        std::fprintf(stderr, "[bam_merge_core] cannot open '%s': %s\n", headers, std::strerror(errno));
        return nullptr;
    }
    return bamHeaderPtr(sam_header_read(fp.get()));
}

// The header file's @SQ lines, if it has any, must name the inputs'
// references; a region merge goes on regardless. Its text then replaces
// the output's.
bool apply_header_file(bam_header_t *out, bam_header_t *hh, const char *headers, bool has_region) {
    // A header file without @SQ lines skips the comparison altogether. Otherwise every mismatch is
    // printed before the verdict, so the user sees them all in one run; with a region they remain
    // mere messages.
    if (hh->n_targets > 0) {
        bool ok = true;
        if (hh->n_targets != out->n_targets) {
            std::fprintf(stderr,
                         "[bam_merge_core] number of @SQ headers in '%s' differs from number of target sequences\n",
                         headers);
            ok = false;
        }
        const int32_t common = hh->n_targets < out->n_targets ? hh->n_targets : out->n_targets;
        for (int32_t j = 0; j < common; ++j) {
            if (std::strcmp(hh->target_name[j], out->target_name[j]) == 0) continue;
            std::fprintf(stderr, "[bam_merge_core] @SQ header '%s' in '%s' differs from target sequence\n",
                         hh->target_name[j], headers);
            ok = false;
        }
        if (!ok && !has_region) return false;
    }
    // Swapping hands the old text to hh, which frees it when the caller resets it. The reference
    // names and lengths of the output stay those gathered from the inputs.
    std::swap(out->text, hh->text);
    std::swap(out->l_text, hh->l_text);
    return true;
}

// Gives every input an iterator over the region.
bool set_region(bam_header_t *h, const char *reg, std::vector<MergeInput> &in) {
    int tid, beg, end;
    // Parsed once, against the merged header. The resulting tid serves all inputs because
    // merge_header has made sure that their reference lists agree.
    if (bam_parse_region(h, reg, &tid, &beg, &end) < 0) {
        std::fprintf(stderr, "[%s] Malformated region string or undefined reference name\n", "bam_merge_core2");
        return false;
    }
    for (MergeInput &m : in) {
        // The index lives for this round only, while the iterator made from it is used throughout
        // the merge.
        bamIndexPtr idx(bam_index_load(m.name));  // reports its own failure
        if (!idx) return false;
        m.iter.reset(bam_iter_query(idx.get(), tid, beg, end));
        if (!m.iter) {
            std::fprintf(stderr, "[bam_merge_core] fail to query the region in %s\n", m.name);
            return false;
        }
    }
    return true;
}

bool tag_rg(bam1_t *b, const std::string &rg) {
    // An RG tag already on the record is removed first, so that the new value replaces it instead
    // of standing beside it.
    if (uint8_t *s = bam_aux_get(b, "RG")) bam_aux_del(b, s);
    // The length counts the terminating NUL that a Z value ends with: the group "a" takes 2 bytes.
    return bam_aux_append(b, "RG", 'Z', static_cast<int>(rg.size() + 1),
                          reinterpret_cast<const uint8_t *>(rg.c_str())) == 0;
}

// Reads the next record of entry e's input into e; exhausts e at the end.
void advance(heap1_t &e, MergeInput &m, uint64_t &idx, std::vector<bam1Ptr> &records) {
    const int r = read_next(m, e.b);
    if (r >= 0) {
        e.pos = bam_pos_key(e.b);
        // The counter is shared by all inputs: with three inputs the first fill hands out 0, 1 and
        // 2, and the next record read gets 3, whichever input it comes from.
        e.idx = idx++;
        return;
    }
    // A truncated input ends like a complete one after this message: the records read so far are
    // kept and the merge can still succeed.
    if (r != -1) std::fprintf(stderr, "[bam_merge_core] '%s' is truncated. Continue anyway.\n", m.name);
    e.exhausted = true;
    // The record is about to be freed, so the entry must not keep pointing to it; from here on
    // HeapLater goes by the exhausted flag alone.
    e.b = nullptr;
    records[static_cast<size_t>(e.i)].reset();
}

// Writes every record in heap order; false when a write failed.
bool merge_records(BGZF *out, bool by_qname, int flag, std::vector<MergeInput> &in) {
    const size_t n = in.size();
    // This vector owns the records and the heap entries only borrow them, so the heap can shuffle
    // entries without touching ownership.
    std::vector<bam1Ptr> records(n);
    std::vector<heap1_t> heap(n);
    uint64_t idx = 0;
    for (size_t i = 0; i < n; ++i) {
        records[i].reset(bam_init1());
        heap[i] = heap1_t{static_cast<int>(i), 0, 0, records[i].get(), false};
        // An input without any record is exhausted right here and sinks when the heap is built.
        advance(heap[i], in[i], idx, records);
    }
    const HeapLater later{by_qname};
    ks_heapmake(n, heap.data(), later);
    // Exhausted entries rank last, so one at the root means that no input has a record left. The
    // heap keeps its size n throughout.
    while (n > 0 && !heap[0].exhausted) {
        heap1_t &top = heap[0];
        // Looked up by number, not by heap slot: after the first ordering, slot 0 may well hold
        // input 2.
        MergeInput &m = in[static_cast<size_t>(top.i)];
        if ((flag & MERGE_RG) && !tag_rg(top.b, m.rg)) {
            std::fprintf(stderr, "[bam_merge_core] fail to attach the RG tag\n");
            return false;
        }
        // The record must be written before advance, which reads the next one into the same
        // buffer.
        if (bam_write1_core(out, &top.b->core, top.b->data_len, top.b->data) < 0) return false;
        advance(top, m, idx, records);
        // The root was refilled in place, so one sift down restores the order without a pop and a
        // push.
        ks_heapadjust(0, n, heap.data(), later);
    }
    return true;
}

// Output mode: the uncompressed flag wins over level 1, which wins over the
// level.
std::string output_mode(int flag, int level) {
    if (flag & MERGE_UNCOMP) return "w0";
    if (flag & MERGE_LEVEL1) return "w1";
    // Levels above 9 are capped, so 12 gives "w9"; a negative level means none was asked for and
    // leaves the choice to the plain "w" mode.
    if (level >= 0) return "w" + std::to_string(level > 9 ? 9 : level);
    return "w";
}

bool output_is_input(const char *out, const char *headers, int n, char *const *fn) {
    // The header file counts as an input too, since writing the output would destroy it just the
    // same. The search stops at the first clash, which is the one named in the message.
    const char *clash = bam_output_is_input(out, headers) ? headers : nullptr;
    for (int i = 0; !clash && i < n; ++i)
        if (bam_output_is_input(out, fn[i])) clash = fn[i];
    if (!clash) return false;
    std::fprintf(stderr, "[bam_merge_core2] the output '%s' is the input '%s'. Abort.\n", out, clash);
    return true;
}

}  // namespace

int merge_inflating_threads(int n_threads) { return first_stage_threads(n_threads, 1, 4); }

bool bam_output_is_input(const char *out, const char *in) {
    // Identities are compared instead of names, so two different paths to one file match, and "-"
    // is judged by the file its stream is redirected to.
    return same_file(file_identity_of_name(out, STDOUT_FILENO), file_identity_of_name(in, STDIN_FILENO));
}

int bam_merge_into(int by_qname, const bam_merge_opener &open_output, const char *headers, int n,
                   char *const *fn, int flag, const char *reg, int n_threads) {
    bamHeaderPtr hh;
    // A header file that cannot be read ends the merge before any input is opened.
    if (headers && !(hh = read_header_file(headers))) return -1;
    // One set of inflating workers for all the inputs, however many there
    // are; the inputs keep it alive until the last of them is closed.
    bgzfReadPoolPtr pool(n_threads > 0 && n > 0 ? bgzf_read_pool_init(n_threads, n) : nullptr);
    std::vector<MergeInput> in;
    bamHeaderPtr h = open_inputs(n, fn, flag, pool.get(), in);
    if (!h) return -1;
    if (hh && !apply_header_file(h.get(), hh.get(), headers, reg != nullptr)) return -1;
    // The inputs' old header text, swapped into hh, is freed here.
    hh.reset();
    if (reg && !set_region(h.get(), reg, in)) return -1;
    // Everything that can fail on the input side has been settled by now, so a bad input, header
    // file or region leaves an existing output file untouched.
    BGZF *out = open_output();
    if (!out) return -1;
    bool ok = bam_header_write(out, h.get()) == 0;
    h.reset();
    ok = ok && merge_records(out, by_qname != 0, flag, in);
    // Closed even after a failed write, because the stream belongs to this function. The close is
    // checked as well, since buffered data may only reach the file here.
    if (bgzf_close(out) < 0) ok = false;
    if (!ok) std::fprintf(stderr, "[bam_merge_core] fail to write the output file\n");
    return ok ? 0 : -1;
}

int bam_merge_core2(int by_qname, const char *out, const char *headers, int n, char *const *fn, int flag,
                    const char *reg, int n_threads, int level) {
    // Must come before the output is opened, as opening it for writing would truncate the input.
    if (output_is_input(out, headers, n, fn)) return -1;
    const std::string mode = output_mode(flag, level);
    // -@ N: N workers in all; compressing costs several times inflating,
    // and uncompressed output needs none.
    const int inflating = flag & MERGE_UNCOMP ? (n_threads < 2 ? 0 : n_threads) : merge_inflating_threads(n_threads);
    // Captures locals by reference, which holds because bam_merge_into calls it before returning
    // and does not keep it.
    auto open_output = [&]() -> BGZF * {
        BGZF *fp = bgzf_open_cli(out, mode.c_str());
        if (!fp) {
            std::fprintf(stderr, "[%s] fail to create the output file.\n", "bam_merge_core2");
            return nullptr;
        }
        // The writing thread compresses beside its workers.
        if (!(flag & MERGE_UNCOMP)) bgzf_mt(fp, compressing_threads(n_threads, inflating), 256);
        return fp;
    };
    // The inflating count alone goes on as the thread count. For uncompressed output, -@ 1 gives
    // 0, so no pool is made and the merging thread inflates for itself, while -@ 4 gives all 4 to
    // the inputs.
    return bam_merge_into(by_qname, open_output, headers, n, fn, flag, reg, inflating);
}

int bam_merge_core(int by_qname, const char *out, const char *headers, int n, char *const *fn, int flag,
                   const char *reg) {
    // No worker threads, and level -1, so only the flags can choose a compression mode.
    return bam_merge_core2(by_qname, out, headers, n, fn, flag, reg, 0, -1);
}

namespace {

// Returns 1 so that the command can pass it straight on as its exit status.
int merge_usage() {
    std::fprintf(stderr, "\n");
    std::fprintf(stderr, "Usage:   alnkit merge [-nr] [-h inh.sam] <out.bam> <in1.bam> <in2.bam> [...]\n\n");
    std::fprintf(stderr, "Options: -n       sort by read names\n");
    std::fprintf(stderr, "         -r       attach RG tag (inferred from file names)\n");
    std::fprintf(stderr, "         -u       uncompressed BAM output\n");
    std::fprintf(stderr, "         -f       overwrite the output BAM if exist\n");
    std::fprintf(stderr, "         -1       compress level 1\n");
    std::fprintf(stderr, "         -l INT   compression level, from 0 to 9 [-1]\n");
    std::fprintf(stderr, "         -@ INT   number of BAM compression threads [0]\n");
    std::fprintf(stderr, "         -R STR   merge file in the specified region STR [all]\n");
    std::fprintf(stderr, "         -h FILE  copy the header in FILE to <out.bam> [in1.bam]\n\n");
    std::fprintf(stderr, "Note: this command does not rebuild the @RG dictionary of the header: the correct\n");
    std::fprintf(stderr, "      header must be given with -h. A toolkit that maintains the header dictionary\n");
    std::fprintf(stderr, "      while merging can be used instead.\n\n");
    return 1;
}

bool output_exists(const char *out) {
    // Opening for reading leaves the file as it is.
    std::FILE *f = std::fopen(out, "r");
    if (!f) return false;
    std::fclose(f);
    return true;
}

}  // namespace

int bam_merge(int argc, char *argv[]) {
    int c, is_by_qname = 0, flag = 0, n_threads = 0, level = -1;
    const char *fn_headers = nullptr, *reg = nullptr;
    while ((c = getopt(argc, argv, "h:nru1R:f@:l:")) >= 0) {
        switch (c) {
        case 'r': flag |= MERGE_RG; break;
        case 'f': flag |= MERGE_FORCE; break;
        case 'h': fn_headers = optarg; break;
        case 'n': is_by_qname = 1; break;
        case '1': flag |= MERGE_LEVEL1; break;
        case 'u': flag |= MERGE_UNCOMP; break;
        case 'R': reg = optarg; break;
        case 'l': level = std::atoi(optarg); break;
        // Base 0 lets the prefix decide: "0x10" is 16 and "010" is 8.
        case '@': n_threads = static_cast<int>(std::strtol(optarg, nullptr, 0)); break;
        default: break;
        }
    }
    // Asks for an output and at least two inputs. For "merge out a" optind is 1 and argc 3, so 3
    // >= 3 prints the usage; one more input makes argc 4 and passes.
    if (optind + 2 >= argc) return merge_usage();
    const char *out = argv[optind];
    // Standard output has no file to protect, and -f skips the check; the flag has no further
    // effect in the merge itself.
    if (!(flag & MERGE_FORCE) && std::strcmp(out, "-") != 0 && output_exists(out)) {
        std::fprintf(stderr, "[%s] File '%s' exists. Please apply '-f' to overwrite. Abort.\n", __func__, out);
        return 1;
    }
    // The inputs are what follows the output name: with argc 4 and optind 1 that is 2 files,
    // starting at argv[2].
    const int ret = bam_merge_core2(is_by_qname, out, fn_headers, argc - optind - 1, argv + optind + 1, flag, reg,
                                    n_threads, level);
    return ret < 0 ? 1 : 0;
}
