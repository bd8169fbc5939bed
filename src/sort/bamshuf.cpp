// bamshuf: groups the records of a BAM file by read name, in an order of
// names that owes nothing to positions. A two-pass bucket sort on a hash of
// the name: pass one spreads the records over temporary files by hash, pass
// two sorts each file by the full hash and appends it to the output.
#include "sort/bamshuf.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bam/bam.h"
#include "base/khash.h"
#include "base/ksort.h"
#include "io/bgzf.h"
#include "io/bgzf_abandon.h"
#include "io/file_identity.h"

namespace {

constexpr int kDefaultFiles = 64;
constexpr int kDefaultLevel = 1;

struct shuf_options {
    int n_files = kDefaultFiles;
    int level = kDefaultLevel;
    bool uncompressed = false;
    bool to_stdout = false;
};

struct elem_key_less {
    bool operator()(const elem_t &a, const elem_t &b) const { return a.key < b.key; }
};

int usage(int n_files) {
    std::fprintf(stderr, "\n");
    std::fprintf(stderr, "Usage:   alnkit bamshuf [-Ou] [-n nFiles] [-l cLevel] <in.bam> <out.prefix>\n\n");
    std::fprintf(stderr, "Options: -O      output to stdout\n");
    std::fprintf(stderr, "         -u      uncompressed BAM output\n");
    std::fprintf(stderr, "         -l INT  compression level [%d]\n", kDefaultLevel);
    std::fprintf(stderr, "         -n INT  number of temporary files [%d]\n", n_files);
    std::fprintf(stderr, "\n");
    return 1;
}

int fail(const char *what, const std::string &name) {
    std::fprintf(stderr, "[bamshuf] %s '%s'.\n", what, name.c_str());
    return 1;
}

std::string temp_name(const std::string &prefix, int i) {
    char num[16];
    std::snprintf(num, sizeof num, "%.4d", i);
    return prefix + "." + num + ".bam";
}

// The temporary files of one run. Each is created exclusively, so that no
// existing file (an input above all) is ever overwritten, and every one
// still on disk is removed when the run ends, however it ends.
class TempFiles {
public:
    explicit TempFiles(const std::string &prefix, int n) {
        names_.reserve(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) names_.push_back(temp_name(prefix, i));
        present_.assign(static_cast<size_t>(n), false);
    }
    ~TempFiles() {
        for (size_t i = 0; i < names_.size(); ++i) remove(i);
    }
    TempFiles(const TempFiles &) = delete;
    TempFiles &operator=(const TempFiles &) = delete;

    size_t size() const { return names_.size(); }
    const std::string &name(size_t i) const { return names_[i]; }
    // A level-1 BAM writer on a new file; null (with errno) if it exists or
    // cannot be made.
    BGZF *create(size_t i) {
        const int fd = ::open(names_[i].c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (fd < 0) return nullptr;
        present_[i] = true;
        BGZF *fp = bgzf_dopen(fd, "w1");
        if (fp == nullptr) ::close(fd);
        return fp;
    }
    void remove(size_t i) {
        if (present_[i]) ::unlink(names_[i].c_str());
        present_[i] = false;
    }

private:
    std::vector<std::string> names_;
    std::vector<bool> present_;
};

// Writers of pass one; any left open when the set dies are closed unchecked,
// which only happens on a failed run whose files are removed anyway.
class WriterSet {
public:
    ~WriterSet() {
        for (BGZF *fp : fps_)
            if (fp != nullptr) bgzf_close(fp);
    }
    void add(BGZF *fp) { fps_.push_back(fp); }
    BGZF *operator[](size_t i) const { return fps_[i]; }
    // Index of the first writer whose close failed, or -1.
    int close_all() {
        int failed = -1;
        for (size_t i = 0; i < fps_.size(); ++i) {
            if (bgzf_close(fps_[i]) != 0 && failed < 0) failed = static_cast<int>(i);
            fps_[i] = nullptr;
        }
        return failed;
    }

private:
    std::vector<BGZF *> fps_;
};

// Refuses every file this run would write that is the input itself.
int check_not_input(const char *in_name, const shuf_options &opt, const std::string &out_name,
                    const TempFiles &temps) {
    const auto input = file_identity_of_name(in_name, STDIN_FILENO);
    const auto output = opt.to_stdout ? file_identity_of_fd(STDOUT_FILENO) : file_identity_of(out_name.c_str());
    if (same_file(input, output))
        return fail("refusing to overwrite the input with the output", opt.to_stdout ? "-" : out_name);
    for (size_t i = 0; i < temps.size(); ++i)
        if (same_file(input, file_identity_of(temps.name(i).c_str())))
            return fail("refusing to overwrite the input with temporary file", temps.name(i));
    return 0;
}

// Pass one: every record goes to the temporary file of its key.
int distribute(BGZF *in, const char *in_name, const bam_header_t *h, TempFiles &temps,
               std::vector<int64_t> &counts) {
    WriterSet writers;
    for (size_t i = 0; i < temps.size(); ++i) {
        BGZF *fp = temps.create(i);
        if (fp == nullptr) {
            std::fprintf(stderr, "[bamshuf] fail to create temporary file '%s': %s.\n", temps.name(i).c_str(),
                         std::strerror(errno));
            return 1;
        }
        writers.add(fp);
        if (bam_header_write(fp, h) != 0) return fail("fail to write temporary file", temps.name(i));
    }
    counts.assign(temps.size(), 0);
    bam1Ptr b(bam_init1());
    int ret;
    while ((ret = bam_read1(in, b.get())) >= 0) {
        const size_t i = bamshuf_key(bam1_qname(b.get())) % temps.size();
        if (bam_write1(writers[i], b.get()) < 0) return fail("fail to write temporary file", temps.name(i));
        ++counts[i];
    }
    if (ret < -1) return fail("truncated or corrupt input", in_name);
    const int failed = writers.close_all();
    if (failed >= 0) return fail("fail to write temporary file", temps.name(static_cast<size_t>(failed)));
    return 0;
}

// Pass two for one temporary file: load it, remove it, write it sorted by
// key. The records of `pool` are reused from file to file.
int gather(TempFiles &temps, size_t i, int64_t count, std::vector<bam1Ptr> &pool, std::vector<elem_t> &elems,
           BGZF *out) {
    {
        BGZFPtr fp(bgzf_open(temps.name(i).c_str(), "r"));
        if (!fp) return fail("fail to open temporary file", temps.name(i));
        bamHeaderPtr h(bam_header_read(fp.get()));
        if (!h) return fail("fail to read back temporary file", temps.name(i));
        while (static_cast<int64_t>(pool.size()) < count) pool.emplace_back(bam_init1());
        elems.resize(static_cast<size_t>(count));
        for (int64_t j = 0; j < count; ++j) {
            bam1_t *b = pool[static_cast<size_t>(j)].get();
            if (bam_read1(fp.get(), b) < 0) return fail("fail to read back temporary file", temps.name(i));
            elems[static_cast<size_t>(j)] = elem_t{bamshuf_key(bam1_qname(b)), b};
        }
    }
    temps.remove(i);
    ks_introsort(elems.size(), elems.data(), elem_key_less{});
    for (const elem_t &e : elems)
        if (bam_write1(out, e.b) < 0) return -1;
    return 0;
}

BGZF *open_output(const shuf_options &opt, const std::string &out_name) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "w%d", opt.level);
    if (opt.to_stdout) return bgzf_dopen(STDOUT_FILENO, mode);
    return bgzf_open(out_name.c_str(), mode);
}

int write_output(TempFiles &temps, const std::vector<int64_t> &counts, const bam_header_t *h,
                 const shuf_options &opt, const std::string &out_name) {
    const std::string shown = opt.to_stdout ? "-" : out_name;
    BGZF *out = open_output(opt, out_name);
    if (out == nullptr) return fail("fail to open output file", shown);
    if (bam_header_write(out, h) != 0) {
        bgzf_abandon(out);
        return fail("fail to write output file", shown);
    }
    std::vector<bam1Ptr> pool;
    std::vector<elem_t> elems;
    for (size_t i = 0; i < temps.size(); ++i) {
        const int r = gather(temps, i, counts[i], pool, elems, out);
        if (r == 0) continue;
        bgzf_abandon(out);
        return r > 0 ? 1 : fail("fail to write output file", shown);
    }
    if (bgzf_close(out) != 0) return fail("fail to write output file", shown);
    return 0;
}

}  // namespace

uint32_t bamshuf_key(const char *name) {
    uint32_t h = kh_str_hash_func(name);
    h += ~(h << 15);
    h ^= (h >> 10);
    h += (h << 3);
    h ^= (h >> 6);
    h += ~(h << 11);
    h ^= (h >> 16);
    return h;
}

int main_bamshuf(int argc, char *argv[]) {
    shuf_options opt;
    int c;
    while ((c = getopt(argc, argv, "n:l:uO")) >= 0) {
        switch (c) {
        case 'n': opt.n_files = std::atoi(optarg); break;
        case 'l': opt.level = std::atoi(optarg); break;
        case 'u': opt.uncompressed = true; break;
        case 'O': opt.to_stdout = true; break;
        default: return usage(opt.n_files);
        }
    }
    if (argc - optind != 2) return usage(opt.n_files);
    if (opt.level < 0 || opt.level > 9) opt.level = 1;
    if (opt.uncompressed) opt.level = 0;  // whatever -l said, wherever it stood
    if (opt.n_files < 1) {
        std::fprintf(stderr, "[bamshuf] the number of temporary files must be at least 1.\n");
        return 1;
    }
    const char *in_name = argv[optind];
    const std::string prefix = argv[optind + 1];
    const std::string out_name = prefix + ".bam";
    TempFiles temps(prefix, opt.n_files);
    if (check_not_input(in_name, opt, out_name, temps) != 0) return 1;

    BGZFPtr in(bgzf_open_cli(in_name, "r"));
    if (!in) return fail("fail to open input file", in_name);
    bamHeaderPtr h(bam_header_read(in.get()));
    if (!h) return fail("fail to read the header of", in_name);
    std::vector<int64_t> counts;
    if (distribute(in.get(), in_name, h.get(), temps, counts) != 0) return 1;
    in.reset();
    return write_output(temps, counts, h.get(), opt, out_name);
}
