// sort: records are read into memory up to a budget; each full batch is
// split among threads that sort their shares and write them to temporary
// files, which are merged into the output at the end. A last batch with no
// files before it is sorted by the same threads and merged in memory.
#include "sort/bam_sort.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/bits.h"
#include "base/ksort.h"
#include "sort/bam_merge.h"
#include "sort/strnum_cmp.h"

namespace {

int g_is_by_qname = 0;

// Memory charged per record besides its data: the record itself and its
// slot in the pointer array plus the merge-sort scratch.
constexpr size_t kRecordOverhead = sizeof(bam1_t) + 2 * sizeof(void *);
constexpr size_t kInitialSlots = 65536;

bool sort_less(const bam1_t *a, const bam1_t *b) {
    if (g_is_by_qname) return bam_name_less(a, b);
    return bam_pos_key(a) < bam_pos_key(b);
}

void sort_records(size_t n, bam1_t **buf, bam1_t **scratch) {
    ks_mergesort(n, buf, scratch, sort_less);
}

// One piece of a round of the in-memory merge: two sorted runs, or matching
// slices of them, merged into out. Ties go to a, the earlier run.
struct MergePiece {
    bam1_t *const *a;
    size_t na;
    bam1_t *const *b;
    size_t nb;
    bam1_t **out;
};

void merge_piece(const MergePiece &m) {
    size_t i = 0, j = 0;
    bam1_t **out = m.out;
    while (i < m.na && j < m.nb) *out++ = sort_less(m.b[j], m.a[i]) ? m.b[j++] : m.a[i++];
    out = std::copy(m.a + i, m.a + m.na, out);
    std::copy(m.b + j, m.b + m.nb, out);
}

// Cuts the merge of a and b into `pieces` independent merges. a[i] lands at
// i plus the number of records of b strictly before it, so the cuts at
// evenly spaced records of a give slices whose merges, laid end to end, are
// the merge of the whole runs.
void cut_merge(bam1_t *const *a, size_t na, bam1_t *const *b, size_t nb, bam1_t **out, size_t pieces,
               std::vector<MergePiece> &to) {
    if (na == 0) pieces = 1;
    size_t i0 = 0, j0 = 0;
    for (size_t q = 1; q <= pieces; ++q) {
        size_t i = na, j = nb;
        if (q < pieces) {
            i = na * q / pieces;
            j = static_cast<size_t>(std::lower_bound(b, b + nb, a[i], sort_less) - b);
        }
        to.push_back(MergePiece{a + i0, i - i0, b + j0, j - j0, out + i0 + j0});
        i0 = i;
        j0 = j;
    }
}

template <class Job>
void run_parallel(size_t n, const Job &job) {
    std::vector<std::thread> threads;
    threads.reserve(n > 0 ? n - 1 : 0);
    for (size_t i = 1; i < n; ++i) threads.emplace_back([&job, i] { job(i); });
    if (n > 0) job(0);
    for (std::thread &t : threads) t.join();
}

// Sorts a batch that is written without temporary files, with the threads
// the spilling path would use: every share is sorted by the same stable
// merge sort, then neighbouring runs are merged pairwise, the earlier run
// first on equal keys. The earlier run holds the earlier input, so the
// result is that of one stable sort of the whole batch, whatever the thread
// count. Returns buf or scratch, whichever ends up holding the sorted batch.
bam1_t **sort_batch(size_t k, bam1_t **buf, bam1_t **scratch, int n_threads) {
    const std::vector<size_t> shares = sort_share_sizes(k, n_threads);
    const size_t n = shares.size();
    if (n == 1) {
        sort_records(k, buf, scratch);
        return buf;
    }
    std::vector<size_t> bounds{0};  // run r is [bounds[r], bounds[r + 1])
    for (size_t s : shares) bounds.push_back(bounds.back() + s);
    run_parallel(n, [&](size_t i) { sort_records(shares[i], buf + bounds[i], scratch + bounds[i]); });

    bam1_t **src = buf, **dst = scratch;
    std::vector<MergePiece> pieces;
    while (bounds.size() > 2) {
        const size_t runs = bounds.size() - 1, pairs = (runs + 1) / 2;
        std::vector<size_t> next{0};
        pieces.clear();
        for (size_t r = 0; r < runs; r += 2) {
            const size_t lo = bounds[r], mid = bounds[r + 1], hi = r + 1 < runs ? bounds[r + 2] : mid;
            cut_merge(src + lo, mid - lo, src + mid, hi - mid, dst + lo, std::max<size_t>(1, n / pairs), pieces);
            next.push_back(hi);
        }
        run_parallel(pieces.size(), [&](size_t i) { merge_piece(pieces[i]); });
        bounds.swap(next);
        std::swap(src, dst);
    }
    return src;
}

// The files this run created; whatever is still listed is removed when the
// run ends, so that no exit path leaves one behind.
class TempFiles {
public:
    TempFiles() = default;
    TempFiles(const TempFiles &) = delete;
    TempFiles &operator=(const TempFiles &) = delete;
    ~TempFiles() {
        for (const std::string &f : files_) unlink(f.c_str());
    }
    void add(std::string name) { files_.push_back(std::move(name)); }
    void remove(const std::string &name) {
        auto it = std::find(files_.begin(), files_.end(), name);
        if (it == files_.end()) return;
        unlink(name.c_str());
        files_.erase(it);
    }

private:
    std::vector<std::string> files_;
};

// A new file that did not exist before, or -1 with errno set.
int create_exclusive(const std::string &name) {
    return open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
}

// Header and records into fp, which is closed; false when anything failed.
bool write_records(BGZF *fp, size_t l, bam1_t *const *buf, const bam_header_t *h, int n_threads) {
    if (n_threads > 1) bgzf_mt(fp, n_threads, 256);
    bool ok = bam_header_write(fp, h) == 0;
    for (size_t i = 0; ok && i < l; ++i) ok = bam_write1(fp, buf[i]) >= 0;
    if (bgzf_close(fp) < 0) ok = false;
    return ok;
}

int write_buffer(const char *fn, const char *mode, size_t l, bam1_t *const *buf, const bam_header_t *h,
                 int n_threads) {
    BGZF *fp = bgzf_open_cli(fn, mode);
    if (!fp) {
        std::fprintf(stderr, "[bam_sort_core] fail to create file %s\n", fn);
        return -1;
    }
    if (!write_records(fp, l, buf, h, n_threads)) {
        std::fprintf(stderr, "[bam_sort_core] fail to write file %s\n", fn);
        return -1;
    }
    return 0;
}

void worker(worker_t *w) {
    sort_records(w->buf_len, w->buf, w->scratch);
    const std::string name = sort_temp_name(w->prefix, w->index);
    const int fd = create_exclusive(name);
    if (fd < 0) {
        w->sys_errno = errno;
        return;
    }
    w->created = true;
    BGZF *fp = bgzf_dopen(fd, "w1");
    if (!fp) {
        close(fd);
        return;
    }
    if (write_records(fp, w->buf_len, w->buf, w->h, 1)) w->ret = 0;
}

// Sorts the batch and writes it to temporary files n_files, n_files + 1, ...
// Returns the next free file number, or -1 after a message.
int sort_blocks(int n_files, size_t k, bam1_t **buf, bam1_t **scratch, const char *prefix,
                const bam_header_t *h, int n_threads, TempFiles &temps) {
    const std::vector<size_t> shares = sort_share_sizes(k, n_threads);
    std::vector<worker_t> w(shares.size());
    size_t offset = 0;
    for (size_t i = 0; i < shares.size(); ++i) {
        w[i] = worker_t{shares[i], prefix, buf + offset, h, n_files + static_cast<int>(i),
                        scratch + offset, false, 0, -1};
        offset += shares[i];
    }
    std::vector<std::thread> threads;
    threads.reserve(w.size());
    for (worker_t &x : w) threads.emplace_back(worker, &x);
    for (std::thread &t : threads) t.join();
    bool ok = true;
    for (const worker_t &x : w) {
        const std::string name = sort_temp_name(prefix, x.index);
        if (x.created) temps.add(name);
        if (x.ret == 0) continue;
        ok = false;
        if (x.sys_errno != 0)
            std::fprintf(stderr, "[bam_sort_core] fail to create temporary file %s: %s\n", name.c_str(),
                         std::strerror(x.sys_errno));
        else
            std::fprintf(stderr, "[bam_sort_core] fail to write temporary file %s\n", name.c_str());
    }
    return ok ? n_files + static_cast<int>(w.size()) : -1;
}

// Shrinks a data buffer far larger than its record, so that one long record
// early on does not inflate the memory charged for every later one.
void trim_data(bam1_t *b) {
    if (b->data_len <= 0 || b->m_data <= 4 * b->data_len) return;
    const auto m = static_cast<size_t>(kroundup_pow2(static_cast<uint64_t>(b->data_len)));
    if (void *p = std::realloc(b->data, m)) {
        b->data = static_cast<uint8_t *>(p);
        b->m_data = static_cast<int>(m);
    }
}

size_t count_open_fds() {
    DIR *d = opendir("/proc/self/fd");
    if (!d) return 8;
    size_t n = 0;
    while (const dirent *e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n > 0 ? n - 1 : 0;  // less the directory's own descriptor
}

// How many inputs one merge may open, after raising the soft descriptor
// limit as far as needed and allowed.
size_t merge_fan_in(size_t wanted) {
    constexpr size_t kSpare = 4;  // the output and a margin
    const size_t in_use = count_open_fds();
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return wanted;
    const rlim_t need = static_cast<rlim_t>(wanted + in_use + kSpare);
    if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < need) {
        const rlim_t old = rl.rlim_cur;
        rl.rlim_cur = rl.rlim_max == RLIM_INFINITY ? need : std::min(need, rl.rlim_max);
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0) rl.rlim_cur = old;
    }
    if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur >= need) return wanted;
    const size_t limit = static_cast<size_t>(rl.rlim_cur);
    return limit > in_use + kSpare ? limit - in_use - kSpare : 0;
}

std::vector<char *> c_names(std::vector<std::string> &names, size_t from, size_t to) {
    std::vector<char *> v;
    for (size_t i = from; i < to; ++i) v.push_back(names[i].data());
    return v;
}

// Merges runs of `fan_in` consecutive files into new temporary files until
// at most fan_in remain. Runs stay in file order and the merge breaks ties
// by input order, so the final result is that of a single merge.
bool reduce_files(std::vector<std::string> &names, size_t fan_in, const char *prefix, int &n_files,
                  TempFiles &temps) {
    while (names.size() > fan_in) {
        std::vector<std::string> next;
        for (size_t from = 0; from < names.size(); from += fan_in) {
            const size_t to = std::min(names.size(), from + fan_in);
            if (to - from == 1) {
                next.push_back(names[from]);
                continue;
            }
            std::string out = sort_temp_name(prefix, n_files++);
            auto open_output = [&]() -> BGZF * {
                const int fd = create_exclusive(out);
                if (fd < 0) {
                    std::fprintf(stderr, "[bam_sort_core] fail to create temporary file %s: %s\n", out.c_str(),
                                 std::strerror(errno));
                    return nullptr;
                }
                temps.add(out);
                BGZF *fp = bgzf_dopen(fd, "w1");
                if (!fp) close(fd);
                return fp;
            };
            std::vector<char *> in = c_names(names, from, to);
            if (bam_merge_into(g_is_by_qname, open_output, nullptr, static_cast<int>(in.size()), in.data(), 0,
                               nullptr) < 0)
                return false;
            for (size_t i = from; i < to; ++i) temps.remove(names[i]);
            next.push_back(std::move(out));
        }
        names.swap(next);
    }
    return true;
}

int merge_temp_files(int n_files, const char *prefix, const char *fnout, int n_threads, int level,
                     TempFiles &temps) {
    std::fprintf(stderr, "[bam_sort_core] merging from %d files...\n", n_files);
    std::vector<std::string> names;
    for (int i = 0; i < n_files; ++i) names.push_back(sort_temp_name(prefix, i));
    const size_t fan_in = merge_fan_in(names.size());
    if (fan_in < 2) {
        std::fprintf(stderr, "[bam_sort_core] too few file descriptors to merge the temporary files\n");
        return -1;
    }
    if (!reduce_files(names, fan_in, prefix, n_files, temps)) return -1;
    std::vector<char *> in = c_names(names, 0, names.size());
    return bam_merge_core2(g_is_by_qname, fnout, nullptr, static_cast<int>(in.size()), in.data(), 0, nullptr,
                           n_threads, level);
}

// The in-memory batch: record slots are allocated on first use and reused
// by every later batch; the pointer array only grows.
struct RecordBuffer {
    std::vector<bam1_t *> slots;
    std::vector<bam1_t *> scratch;
    std::vector<bam1Ptr> owned;

    bam1_t *slot(size_t k) {
        if (k == slots.size()) {
            const size_t m = slots.empty() ? kInitialSlots : slots.size() << 1;
            slots.resize(m, nullptr);
            scratch.resize(m, nullptr);
        }
        if (!slots[k]) {
            owned.emplace_back(bam_init1());
            slots[k] = owned.back().get();
        }
        return slots[k];
    }
};

uint64_t batch_limit(size_t max_mem, int n_threads) {
    const auto n = static_cast<uint64_t>(n_threads);
    const auto m = static_cast<uint64_t>(max_mem);
    return m > UINT64_MAX / n ? UINT64_MAX : m * n;
}

}  // namespace

std::string sort_temp_name(const char *prefix, int i) {
    char num[16];
    std::snprintf(num, sizeof num, "%.4d", i);
    return std::string(prefix) + "." + num + ".bam";
}

std::vector<size_t> sort_share_sizes(size_t k, int n_threads) {
    size_t n = n_threads < 1 ? 1 : static_cast<size_t>(n_threads);
    if (k < 64 * n) n = 1;
    std::vector<size_t> shares(n);
    size_t left = k;
    for (size_t i = 0; i < n; ++i) {
        shares[i] = left / (n - i);
        left -= shares[i];
    }
    return shares;
}

void change_SO(bam_header_t *h, const char *so) {
    const std::string_view text(h->text ? h->text : "", h->text ? h->l_text : 0);
    std::string fixed;
    if (text.size() > 3 && text.substr(0, 3) == "@HD") {
        const size_t eol = text.find('\n');
        if (eol == std::string_view::npos) return;
        const std::string_view line = text.substr(0, eol);
        const size_t tag = line.find("\tSO:");
        if (tag != std::string_view::npos) {
            const size_t val = tag + 4;
            // Compared over the length of the rest of the line, so a value
            // that is a prefix of `so` (or empty) counts as equal.
            const std::string_view rest = text.substr(val, eol - val);
            if (std::string_view(so).substr(0, rest.size()) == rest) return;
            size_t end = val;
            while (end < text.size() && text[end] != '\t' && text[end] != '\n') ++end;
            fixed = std::string(text.substr(0, val)) + so + std::string(text.substr(end));
        } else {
            fixed = std::string(line) + "\tSO:" + so + std::string(text.substr(eol));
        }
    } else {
        fixed = std::string("@HD\tVN:1.3\tSO:") + so + "\n" + std::string(text);
    }
    char *t = static_cast<char *>(std::malloc(fixed.size() + 1));
    if (!t) return;
    std::memcpy(t, fixed.c_str(), fixed.size() + 1);
    std::free(h->text);
    h->text = t;
    h->l_text = static_cast<uint32_t>(fixed.size());
}

int bam_sort_core_ext(int is_by_qname, const char *fn, const char *prefix, size_t max_mem, int is_stdout,
                      int n_threads, int level, int full_path) {
    if (n_threads <= 0) n_threads = 1;
    g_is_by_qname = is_by_qname;
    const std::string fnout = is_stdout ? std::string("-") : std::string(prefix) + (full_path ? "" : ".bam");
    if (!is_stdout && bam_output_is_input(fnout.c_str(), fn)) {
        std::fprintf(stderr, "[bam_sort_core] the output '%s' is the input. Abort.\n", fnout.c_str());
        return -1;
    }
    BGZFPtr fp(bgzf_open_cli(fn, "r"));
    if (!fp) {
        std::fprintf(stderr, "[bam_sort_core] fail to open file %s\n", fn);
        return -1;
    }
    bgzf_set_threads(fp.get(), n_threads);
    bamHeaderPtr header(bam_header_read(fp.get()));
    if (!header) {
        std::fprintf(stderr, "[bam_sort_core] fail to read the header of %s\n", fn);
        return -1;
    }
    change_SO(header.get(), is_by_qname ? "queryname" : "coordinate");

    TempFiles temps;
    RecordBuffer buf;
    const uint64_t limit = batch_limit(max_mem, n_threads);
    uint64_t mem = 0;
    size_t k = 0;
    int n_files = 0, ret;
    for (;;) {
        bam1_t *b = buf.slot(k);
        if ((ret = bam_read1(fp.get(), b)) < 0) break;
        trim_data(b);
        mem += static_cast<size_t>(b->m_data) + kRecordOverhead;
        ++k;
        if (mem >= limit) {
            n_files = sort_blocks(n_files, k, buf.slots.data(), buf.scratch.data(), prefix, header.get(),
                                  n_threads, temps);
            if (n_files < 0) return -1;
            mem = 0;
            k = 0;
        }
    }
    if (ret != -1) std::fprintf(stderr, "[bam_sort_core] truncated file. Continue anyway.\n");
    fp.reset();

    if (n_files == 0) {
        bam1_t **sorted = sort_batch(k, buf.slots.data(), buf.scratch.data(), n_threads);
        std::string mode = "w";
        if (level >= 0) mode += static_cast<char>('0' + (level > 9 ? 9 : level));
        return write_buffer(fnout.c_str(), mode.c_str(), k, sorted, header.get(), n_threads);
    }
    n_files = sort_blocks(n_files, k, buf.slots.data(), buf.scratch.data(), prefix, header.get(), n_threads, temps);
    if (n_files < 0) return -1;
    buf = RecordBuffer{};  // the merge holds one record per file, not the batch
    return merge_temp_files(n_files, prefix, fnout.c_str(), n_threads, level, temps);
}

int bam_sort_core(int is_by_qname, const char *fn, const char *prefix, size_t max_mem) {
    return bam_sort_core_ext(is_by_qname, fn, prefix, max_mem, 0, 1, -1, 0);
}

namespace {

int sort_usage() {
    std::fprintf(stderr, "\n");
    std::fprintf(stderr, "Usage:   alnkit sort [options] <in.bam> <out.prefix>\n\n");
    std::fprintf(stderr, "Options: -n        sort by read name\n");
    std::fprintf(stderr, "         -f        use <out.prefix> as full file name instead of prefix\n");
    std::fprintf(stderr, "         -o        final output to stdout\n");
    std::fprintf(stderr, "         -l INT    compression level, from 0 to 9 [-1]\n");
    std::fprintf(stderr, "         -@ INT    number of sorting and compression threads [1]\n");
    std::fprintf(stderr, "         -m INT    max memory per thread; suffix K/M/G recognized [768M]\n");
    std::fprintf(stderr, "\n");
    return 1;
}

size_t parse_mem(const char *s) {
    char *q;
    auto x = static_cast<size_t>(std::strtol(s, &q, 0));
    if (*q == 'k' || *q == 'K')
        x <<= 10;
    else if (*q == 'm' || *q == 'M')
        x <<= 20;
    else if (*q == 'g' || *q == 'G')
        x <<= 30;
    return x;
}

}  // namespace

int bam_sort(int argc, char *argv[]) {
    size_t max_mem = 768 << 20;
    int c, is_by_qname = 0, is_stdout = 0, n_threads = 0, level = -1, full_path = 0;
    while ((c = getopt(argc, argv, "fnom:@:l:")) >= 0) {
        switch (c) {
        case 'f': full_path = 1; break;
        case 'o': is_stdout = 1; break;
        case 'n': is_by_qname = 1; break;
        case 'm': max_mem = parse_mem(optarg); break;
        case '@': n_threads = static_cast<int>(std::strtol(optarg, nullptr, 0)); break;
        case 'l': level = std::atoi(optarg); break;
        default: break;
        }
    }
    if (optind + 2 > argc) return sort_usage();
    const int ret = bam_sort_core_ext(is_by_qname, argv[optind], argv[optind + 1], max_mem, is_stdout, n_threads,
                                      level, full_path);
    return ret < 0 ? 1 : 0;
}
