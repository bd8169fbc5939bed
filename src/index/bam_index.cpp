// Building and saving the alignment index.
#include "index/bam_index.h"

#include "base/bits.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Stands for "no bin yet". It differs from the bin of any placed record, since record_is_indexable
// keeps those below BAM_MAX_BIN.
constexpr uint32_t kNoBin = 0xffffffffu;

// --- Chunk lists and linear index -------------------------------------------

bool binlist_push(bam_binlist_t *l, uint64_t u, uint64_t v) {
    // The capacity doubles from 1, so pushes stay cheap on average. When realloc fails the old
    // list is still in place and is freed with the index.
    if (l->n == l->m) {
        const uint32_t m = l->m ? l->m << 1 : 1;
        auto *p = static_cast<pair64_t *>(std::realloc(l->list, sizeof(pair64_t) * m));
        if (!p) return false;
        l->list = p;
        l->m = m;
    }
    l->list[l->n++] = pair64_t{u, v};
    return true;
}

// Appends [beg, end) to bin `bin`, creating the bin's list when it is new.
bool insert_offset(kh_i_t *h, uint32_t bin, uint64_t beg, uint64_t end) {
    int ret;
    const khiter_t k = kh_put(h, bin, &ret);
    bam_binlist_t &l = kh_val(h, k);
    // A new key's slot holds no valid list yet, so it must be emptied before binlist_push reads
    // its size and pointer.
    if (ret != 0) l = bam_binlist_t{0, 0, nullptr};
    return binlist_push(&l, beg, end);
}

bool lidx_reserve(bam_lidx_t *l, uint32_t windows) {
    if (static_cast<int64_t>(l->m) >= windows) return true;
    // Rounding up to a power of two avoids a realloc for each new window: a request for 5 windows
    // allocates 8.
    const auto m = static_cast<uint32_t>(kroundup_pow2(windows));
    auto *p = static_cast<uint64_t *>(std::realloc(l->offset, sizeof(uint64_t) * m));
    if (!p) return false;
    // Zero means that no record has reached the window, which insert_offset2 and fill_missing both
    // test for, so the added entries must not keep what realloc left in them.
    std::memset(p + l->m, 0, sizeof(uint64_t) * (m - l->m));
    l->offset = p;
    l->m = static_cast<int32_t>(m);
    return true;
}

// Enters the record starting at `offset` into every window it touches that
// has no record yet. The windows are those of the extent the region
// iterator tests overlap against (one base when there is no CIGAR), and a
// record always reaches its own first window: otherwise a record at a
// window start that covers no reference base would be dropped by a query
// starting there.
bool insert_offset2(bam_lidx_t *l, const bam1_t *b, uint64_t offset) {
    const uint32_t pos = static_cast<uint32_t>(b->core.pos);
    const uint32_t end = b->core.n_cigar ? bam_calend(&b->core, bam1_cigar(b)) : pos + 1;
    const uint32_t wb = pos >> BAM_LIDX_SHIFT;
    uint32_t we = (end - 1) >> BAM_LIDX_SHIFT;
    if (we < wb) we = wb;
    if (!lidx_reserve(l, we + 1)) return false;
    // Records arrive in file order, so the first offset entered in a window is the lowest one, and
    // later records must not replace it.
    for (uint32_t w = wb; w <= we; ++w)
        if (l->offset[w] == 0) l->offset[w] = offset;
    l->n = static_cast<int32_t>(we + 1);
    return true;
}

// Chunks of one bin that meet inside a BGZF block become one, so that a
// query seeks once for them.
void merge_bin_chunks(bam_binlist_t *l) {
    if (l->n == 0) return;
    uint32_t m = 0;
    for (uint32_t k = 1; k < l->n; ++k) {
        // The upper 48 bits of a virtual offset are the file address of the compressed block, the
        // lower 16 the place inside it. A chunk ending at 0x20010 and one starting at 0x20400
        // share block 2, so the first is extended to the end of the second. The list is compacted
        // in place, with m as the last chunk kept.
        if (l->list[m].v >> 16 == l->list[k].u >> 16)
            l->list[m].v = l->list[k].v;
        else
            l->list[++m] = l->list[k];
    }
    l->n = m + 1;
}

void merge_chunks(bam_index_t *idx) {
    for (int32_t i = 0; i < idx->n; ++i) {
        kh_i_t *h = idx->index[i];
        // The pseudo-bin BAM_MAX_BIN is left out because its second entry holds record counts, not
        // offsets; merging would mix the two.
        for (khiter_t k = kh_begin(h); k != kh_end(h); ++k)
            if (kh_exist(h, k) && kh_key(h, k) != BAM_MAX_BIN) merge_bin_chunks(&kh_val(h, k));
    }
}

void fill_missing(bam_index_t *idx) {
    for (int32_t i = 0; i < idx->n; ++i) {
        bam_lidx_t *l = &idx->index2[i];
        // A window without a record takes the offset of the one before it, so a query starting in
        // a gap still has a place to begin: 0, 100, 0, 0, 250 becomes 0, 100, 100, 100, 250.
        // Windows ahead of the first record stay 0.
        for (int32_t w = 1; w < l->n; ++w)
            if (l->offset[w] == 0) l->offset[w] = l->offset[w - 1];
    }
}

bam_index_t *index_init(int32_t n) {
    bam_index_t *idx = bam_index_alloc(n);
    if (!idx) return nullptr;
    for (int32_t i = 0; i < n; ++i) {
        idx->index[i] = kh_init<kh_i_t>();
        if (!idx->index[i]) {
            bam_index_destroy(idx);
            return nullptr;
        }
        // Counting the tables as they are made lets bam_index_destroy release exactly those that
        // exist if a later kh_init fails.
        idx->n = i + 1;
    }
    idx->n = n;
    return idx;
}

// --- One pass over the records --------------------------------------------

// A record that would make the index address memory outside its
// references, windows or bins is corrupt input, not an unsorted one.
bool record_is_indexable(const bam1_t *b, int32_t n_targets) {
    const bam1_core_t &c = b->core;
    const char *name = bam1_qname(b);
    if (c.tid < -1 || c.tid >= n_targets) {
        std::fprintf(stderr, "[bam_index_core] corrupt record (%s): reference id %d is not in the header\n", name,
                     c.tid);
        return false;
    }
    // An unmapped record may name a reference and still have no position; index_builder::add then
    // leaves it out of the linear index.
    if (c.tid >= 0 && !(c.flag & BAM_FUNMAP) && c.pos < 0) {
        std::fprintf(stderr, "[bam_index_core] corrupt record (%s): mapped at position %d\n", name, c.pos);
        return false;
    }
    // BAM_MAX_BIN itself is refused too, since the index uses that key for the pseudo-bin with the
    // reference's span and counts.
    if (c.tid >= 0 && c.bin >= BAM_MAX_BIN) {
        std::fprintf(stderr, "[bam_index_core] corrupt record (%s): bin %u is out of range\n", name,
                     static_cast<unsigned>(c.bin));
        return false;
    }
    return true;
}

// Turns a sorted stream of records into chunks and linear index entries. The last_ members
// describe the previous record, with last_off_ the virtual offset where it ended; the save_
// members describe the chunk still open, which is stored only when the bin or reference changes.
// off_beg_ and the mapped and unmapped counts belong to the current reference. Call add once after
// each record read; call finish only if the records ran out without add returning 0 or -1.
class index_builder {
public:
    // start is the offset of the first record, so the header must have been read already.
    index_builder(bam_index_t *idx, uint64_t start) : idx_(idx), last_off_(start), save_off_(start), off_beg_(start) {}

    // 1: go on; 0: the first record without a reference was reached; -1:
    // the build failed (message printed).
    int add(BGZF *fp, const bam1_t *b) {
        const bam1_core_t &c = b->core;
        if (!record_is_indexable(b, idx_->n)) return -1;
        if (c.tid < 0) ++n_no_coor_;
        if (!check_order(b)) return -1;
        // The file position is already past b, so the end of the previous record, last_off_, is
        // where b starts.
        if (c.tid >= 0 && c.pos >= 0 && !insert_offset2(&idx_->index2[c.tid], b, last_off_)) return -1;
        if (c.bin != last_bin_) {
            if (!start_bin(b)) return -1;
            // For the first unplaced record check_order has set last_bin_ to kNoBin, or it still
            // is, so this point is reached and start_bin has closed the last reference. That is
            // why finish is not called afterwards.
            if (c.tid < 0) return 0;
        }
        const uint64_t now = static_cast<uint64_t>(bgzf_tell(fp));
        // Each record takes up bytes, so the offset has to grow; otherwise chunks would be empty
        // or run backwards.
        if (now <= last_off_) {
            std::fprintf(stderr, "[bam_index_core] bug in BGZF/RAZF: %llx < %llx\n",
                         static_cast<unsigned long long>(now), static_cast<unsigned long long>(last_off_));
            return -1;
        }
        if (c.flag & BAM_FUNMAP)
            ++n_unmapped_;
        else
            ++n_mapped_;
        last_off_ = now;
        last_coor_ = c.pos;
        return 1;
    }

    // Closes the last reference at the end of the records.
    bool finish(BGZF *fp) {
        // No record was added, so there is no open chunk and no reference to close.
        if (save_tid_ < 0) return true;
        const uint64_t now = static_cast<uint64_t>(bgzf_tell(fp));
        kh_i_t *h = idx_->index[save_tid_];
        // The pseudo-bin gets two entries, first the reference's span in the file and then its
        // mapped and unmapped counts. start_bin pushes them in the same order, which readers of
        // the list depend on.
        return insert_offset(h, save_bin_, save_off_, now) && insert_offset(h, BAM_MAX_BIN, off_beg_, now) &&
               insert_offset(h, BAM_MAX_BIN, n_mapped_, n_unmapped_);
    }

    void count_no_coor() { ++n_no_coor_; }
    uint64_t n_no_coor() const { return n_no_coor_; }

private:
    // Reference ids must not decrease, with unplaced records last. Positions are compared only
    // within one reference, so a new reference may begin at a lower position, and equal positions
    // are accepted.
    bool check_order(const bam1_t *b) {
        const bam1_core_t &c = b->core;
        if (last_tid_ < c.tid || (last_tid_ >= 0 && c.tid < 0)) {
            last_tid_ = c.tid;
            // Forces add into start_bin even when the new reference begins in the bin number the
            // old one ended in, and tells start_bin that the reference has changed.
            last_bin_ = kNoBin;
        } else if (static_cast<uint32_t>(last_tid_) > static_cast<uint32_t>(c.tid)) {
            std::fprintf(stderr, "[bam_index_core] the alignment is not sorted (%s): %d-th chr > %d-th chr\n",
                         bam1_qname(b), last_tid_ + 1, c.tid + 1);
            return false;
        } else if (c.tid >= 0 && last_coor_ > c.pos) {
            std::fprintf(stderr, "[bam_index_core] the alignment is not sorted (%s): %u > %u in %d-th chr\n",
                         bam1_qname(b), static_cast<unsigned>(last_coor_), static_cast<unsigned>(c.pos), c.tid + 1);
            return false;
        }
        return true;
    }

    bool start_bin(const bam1_t *b) {
        const bam1_core_t &c = b->core;
        // The open chunk belongs to the previous reference and bin, so it is filed under save_tid_
        // and not under the id of b. It ends where b starts.
        if (save_bin_ != kNoBin && !insert_offset(idx_->index[save_tid_], save_bin_, save_off_, last_off_))
            return false;
        // A change of reference closes the old one's totals. save_tid_ is -1 only before the first
        // record, when there is nothing to close.
        if (last_bin_ == kNoBin && save_tid_ != -1) {
            kh_i_t *h = idx_->index[save_tid_];
            if (!insert_offset(h, BAM_MAX_BIN, off_beg_, last_off_) ||
                !insert_offset(h, BAM_MAX_BIN, n_mapped_, n_unmapped_))
                return false;
            n_mapped_ = n_unmapped_ = 0;
            off_beg_ = last_off_;
        }
        save_off_ = last_off_;
        save_bin_ = last_bin_ = c.bin;
        save_tid_ = c.tid;
        return true;
    }

    bam_index_t *idx_;
    int32_t last_tid_ = -1, save_tid_ = -1, last_coor_ = -1;
    uint32_t last_bin_ = kNoBin, save_bin_ = kNoBin;
    uint64_t last_off_, save_off_, off_beg_;
    uint64_t n_mapped_ = 0, n_unmapped_ = 0, n_no_coor_ = 0;
};

// Records after the first one without a reference must all lack one.
int read_unplaced_tail(BGZF *fp, bam1_t *b, index_builder *builder) {
    int ret;
    // The loop ends only on a negative result, so 0 is free to mean bad input: -1 is the normal
    // end and lower values a failed read.
    while ((ret = bam_read1(fp, b)) >= 0) {
        builder->count_no_coor();
        if (b->core.tid >= 0) {
            std::fprintf(stderr, "[bam_index_core] the alignment is not sorted: reads without coordinates prior "
                                 "to reads with coordinates.\n");
            return 0;
        }
        if (b->core.tid < -1) {
            std::fprintf(stderr, "[bam_index_core] corrupt record (%s): reference id %d is not in the header\n",
                         bam1_qname(b), b->core.tid);
            return 0;
        }
    }
    return ret;
}

// --- Saving ---------------------------------------------------------------

void put_u32(std::string &s, uint32_t v) {
    // Writes the low byte first whatever the byte order of the machine: 0x01020304 becomes 04 03
    // 02 01.
    for (int k = 0; k < 4; ++k) s += static_cast<char>(v >> (8 * k) & 0xff);
}
void put_u64(std::string &s, uint64_t v) {
    for (int k = 0; k < 8; ++k) s += static_cast<char>(v >> (8 * k) & 0xff);
}

void encode_reference(std::string &s, const kh_i_t *h, const bam_lidx_t *l) {
    // Layout: the number of bins, then for each its number, chunk count and offset pairs, then the
    // window count and window offsets. The pseudo-bin counts as a bin here. Bins come out in hash
    // table order, and a reference without records takes just two zero counts.
    put_u32(s, kh_size(h));
    for (khiter_t k = kh_begin(h); k != kh_end(h); ++k) {
        if (!kh_exist(h, k)) continue;
        const bam_binlist_t &bl = kh_val(h, k);
        put_u32(s, kh_key(h, k));
        put_u32(s, bl.n);
        for (uint32_t j = 0; j < bl.n; ++j) {
            put_u64(s, bl.list[j].u);
            put_u64(s, bl.list[j].v);
        }
    }
    put_u32(s, static_cast<uint32_t>(l->n));
    for (int32_t w = 0; w < l->n; ++w) put_u64(s, l->offset[w]);
}

// --- Writing the index file -----------------------------------------------

// Opens a new file beside `path` that nobody else can have opened, so that
// the index appears under its name only once it is complete.
FILE *create_temporary(const std::string &path, std::string *tmp) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        *tmp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(attempt);
        // O_EXCL makes open fail if the name is taken, for example by a file left behind by an
        // earlier process with the same id; the next attempt number is then tried. Other errors
        // would recur, so they end the search.
        const int fd = ::open(tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            FILE *f = ::fdopen(fd, "wb");
            if (!f) {
                ::close(fd);
                ::unlink(tmp->c_str());
            }
            return f;
        }
        if (errno != EEXIST) return nullptr;
    }
    return nullptr;
}

enum class write_status { ok, create_failed, write_failed };

write_status save_and_close(const bam_index_t *idx, FILE *f) {
    const bool saved = bam_index_save(idx, f) == 0;
    // The file is closed even when saving failed, so the two results are taken separately before
    // they are combined. fclose can itself report a failed write.
    const bool closed = std::fclose(f) == 0;
    return saved && closed ? write_status::ok : write_status::write_failed;
}

// Something other than a regular file (a device, a pipe) is written in
// place: it cannot be replaced by renaming, and there is nothing to leave
// half-written.
write_status write_index_file(const bam_index_t *idx, const std::string &path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        FILE *f = std::fopen(path.c_str(), "wb");
        if (!f) return write_status::create_failed;
        return save_and_close(idx, f);
    }
    std::string tmp;
    FILE *f = create_temporary(path, &tmp);
    if (!f) return write_status::create_failed;
    write_status r = save_and_close(idx, f);
    // The temporary lies in the same directory, so rename swaps it in as one step and an older
    // index stays whole until then.
    if (r == write_status::ok && std::rename(tmp.c_str(), path.c_str()) != 0) r = write_status::write_failed;
    if (r != write_status::ok) ::unlink(tmp.c_str());
    return r;
}

}  // namespace

bam_index_t *bam_index_core(bamFile fp) {
    bamHeaderPtr h(bam_header_read(fp));
    if (!h) {
        std::fprintf(stderr, "[bam_index_core] Invalid BAM header.");
        return nullptr;
    }
    bamIndexPtr idx(index_init(h->n_targets));
    bam1Ptr b(bam_init1());
    if (!idx || !b) return nullptr;
    // Only the number of references was needed from the header.
    h.reset();

    index_builder builder(idx.get(), static_cast<uint64_t>(bgzf_tell(fp)));
    // Starting at 1 sends a file without records to finish, which then has nothing to do.
    int ret, step = 1;
    while ((ret = bam_read1(fp, b.get())) >= 0) {
        step = builder.add(fp, b.get());
        if (step <= 0) break;
    }
    if (step < 0) return nullptr;
    if (step > 0 && !builder.finish(fp)) return nullptr;
    merge_chunks(idx.get());
    fill_missing(idx.get());
    // The loop stopped at the first unplaced record, which add has already counted; the rest of
    // the file is read only to count and check the others.
    if (step == 0) {
        ret = read_unplaced_tail(fp, b.get(), &builder);
        if (ret == 0) return nullptr;
    }
    // A read error does not discard the index: it covers the records read up to that point.
    if (ret < -1) std::fprintf(stderr, "[bam_index_core] truncated file? Continue anyway. (%d)\n", ret);
    idx->n_no_coor = builder.n_no_coor();
    return idx.release();
}

int bam_index_save(const bam_index_t *idx, FILE *fp) {
    // The whole index is built in memory and written with one call, so saving needs memory for a
    // full encoded copy. The caller keeps fp and closes it.
    std::string s("BAI\1", 4);
    put_u32(s, static_cast<uint32_t>(idx->n));
    for (int32_t i = 0; i < idx->n; ++i) encode_reference(s, idx->index[i], &idx->index2[i]);
    put_u64(s, idx->n_no_coor);
    const bool written = std::fwrite(s.data(), 1, s.size(), fp) == s.size();
    // Flushing brings out errors on buffered data here, while they can still be returned.
    const bool flushed = std::fflush(fp) == 0;
    return written && flushed ? 0 : -1;
}

bam_index_t *bam_index_alloc(int32_t n) {
    auto *idx = static_cast<bam_index_t *>(std::calloc(1, sizeof(bam_index_t)));
    if (!idx) return nullptr;
    // At least one element is requested, because calloc may return null for a size of zero and
    // that would look like a failure. The count idx->n stays 0 for the caller to set.
    idx->index = static_cast<kh_i_t **>(std::calloc(n > 0 ? n : 1, sizeof(kh_i_t *)));
    idx->index2 = static_cast<bam_lidx_t *>(std::calloc(n > 0 ? n : 1, sizeof(bam_lidx_t)));
    if (!idx->index || !idx->index2) {
        bam_index_destroy(idx);
        return nullptr;
    }
    return idx;
}

void bam_index_destroy(bam_index_t *idx) {
    if (!idx) return;
    for (int32_t i = 0; i < idx->n; ++i) {
        // Partly built indexes are accepted: either array may be missing, and so may a single
        // table.
        kh_i_t *h = idx->index ? idx->index[i] : nullptr;
        if (h) {
            // The table does not own the chunk lists its values point to, so they are freed before
            // it is destroyed.
            for (khiter_t k = kh_begin(h); k != kh_end(h); ++k)
                if (kh_exist(h, k)) std::free(kh_val(h, k).list);
            kh_destroy(h);
        }
        if (idx->index2) std::free(idx->index2[i].offset);
    }
    std::free(idx->index);
    std::free(idx->index2);
    std::free(idx);
}

// The result points into the index and lives no longer than it does. Null means that tid is out of
// range or that the reference has no pseudo-bin, as when no record was placed on it.
const bam_binlist_t *bam_index_pseudo_bin(const bam_index_t *idx, int tid) {
    if (tid < 0 || tid >= idx->n) return nullptr;
    const kh_i_t *h = idx->index[tid];
    const khiter_t k = kh_get(h, BAM_MAX_BIN);
    return k == kh_end(h) ? nullptr : &kh_val(h, k);
}

int bam_index_build2(const char *fn, const char *fnidx) { return bam_index_build_mt(fn, fnidx, 1); }

int bam_index_build_mt(const char *fn, const char *fnidx, int n_threads) {
    BGZFPtr fp(bgzf_open(fn, "r"));
    if (!fp) {
        std::fprintf(stderr, "[bam_index_build2] fail to open the BAM file.\n");
        return -1;
    }
    bgzf_set_threads(fp.get(), n_threads);
    bamIndexPtr idx(bam_index_core(fp.get()));
    fp.reset();
    // Nothing has been written so far, so an index already at the target path survives a failed
    // build.
    if (!idx) {
        std::fprintf(stderr, "[bam_index_build2] fail to index the BAM file.\n");
        return -1;
    }
    const std::string path = fnidx ? std::string(fnidx) : std::string(fn) + ".bai";
    switch (write_index_file(idx.get(), path)) {
    case write_status::ok:
        return 0;
    case write_status::create_failed:
        std::fprintf(stderr, "[bam_index_build2] fail to create the index file.\n");
        return -1;
    case write_status::write_failed:
        std::fprintf(stderr, "[bam_index_build2] fail to write the index file.\n");
        return -1;
    }
    return -1;
}

int bam_index_build(const char *fn) { return bam_index_build2(fn, nullptr); }
