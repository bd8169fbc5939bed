/*
 * Opens an indexed FASTA, compares it with the alignment header and hands out whole reference
 * sequences by tid. fetch() keeps the latest sequence, so runs of requests for one reference read
 * the file once.
 */
#include "commands/stats/stats_reference.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace {

// The header's references, each in the FASTA with its length; false after
// a message naming the first that is not.
bool matches_header(const faidx_t *fai, const bam_header_t *h, const char *fn) {
    // Only the header's references are looked up; additional FASTA sequences are accepted.
    for (int i = 0; i < h->n_targets; ++i) {
        const char *name = h->target_name[i];
        const khiter_t k = kh_get(fai->hash, name);
        if (k == kh_end(fai->hash)) {
            std::fprintf(stderr, "[stats] reference '%s' of the alignments is not in the FASTA file '%s'.\n", name,
                         fn);
            return false;
        }
        const int64_t len = kh_val(fai->hash, k).len;
        if (len != static_cast<int64_t>(h->target_len[i])) {
            std::fprintf(stderr,
                         "[stats] reference '%s' is %u bases long in the alignments' header but %lld in the FASTA "
                         "file '%s'.\n",
                         name, h->target_len[i], static_cast<long long>(len), fn);
            return false;
        }
    }
    return true;
}

}  // namespace

std::unique_ptr<stats_reference> stats_reference::open(const char *fn, const bam_header_t *h) {
    faidx_ptr fai(fai_load(fn));
    if (!fai) {
        std::fprintf(stderr, "[stats] fail to open the FASTA file '%s'.\n", fn);
        return nullptr;
    }
    if (!matches_header(fai.get(), h, fn)) return nullptr;
    return std::unique_ptr<stats_reference>(new stats_reference(std::move(fai), h, fn));
}

ref_bases stats_reference::fetch(int tid) {
    if (tid == last_tid_) return last_;
    // Dropping the old sequence first lets its memory go before the next is loaded, unless a batch
    // still shares it. Resetting last_tid_ keeps a failed read from being taken for a cached
    // result.
    last_.reset();
    last_tid_ = -1;
    int len = 0;
    std::unique_ptr<char, decltype(&std::free)> seq(
        faidx_fetch_seq(fai_.get(), h_->target_name[tid], 0, INT_MAX - 1, &len), &std::free);
    // The index already agreed with the header, so a different length here means the sequence
    // itself could not be read in full.
    if (!seq || len != static_cast<int>(h_->target_len[tid])) {
        std::fprintf(stderr, "[stats] fail to read reference '%s' from the FASTA file '%s'.\n", h_->target_name[tid],
                     fn_.c_str());
        return nullptr;
    }
    auto bases = std::make_shared<std::string>(seq.get(), static_cast<size_t>(len));
    // The cast matters: toupper() is undefined for negative char values.
    for (char &c : *bases) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    last_ = std::move(bases);
    last_tid_ = tid;
    return last_;
}
