// Temporary files of sort: exclusive creation, clean-up, and their merge
// under whatever descriptor limit the run has.
#include "sort/sort_temp_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "io/thread_split.h"
#include "sort/bam_merge.h"
#include "sort/bam_sort.h"

// Tracks temporary files by name and merges them into the final output without exceeding the
// number of descriptors the process may hold. merge_temp_files rebuilds the input names from their
// numbers, asks merge_fan_in how many can be open at once, lets reduce_files shrink the list to
// that size, then runs the final merge. The TempFiles list is shared state: intermediate outputs
// join it on creation and merged inputs leave it. Names still listed are unlinked by the
// destructor, which covers failed passes too.
TempFiles::~TempFiles() {
    for (const std::string &f : files_) unlink(f.c_str());
}

void TempFiles::add(std::string name) { files_.push_back(std::move(name)); }

// A name that is not listed is left alone on disk as well.
void TempFiles::remove(const std::string &name) {
    auto it = std::find(files_.begin(), files_.end(), name);
    if (it == files_.end()) return;
    unlink(name.c_str());
    files_.erase(it);
}

int create_exclusive(const std::string &name) {
    // O_EXCL makes open fail with EEXIST when the name is taken, so an existing file is never
    // truncated or written through.
    return open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
}

namespace {

size_t count_open_fds() {
    DIR *d = opendir("/proc/self/fd");
    // Without a readable /proc/self/fd a fixed estimate stands in for the count.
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
    // With 100 files wanted and 5 descriptors in use, need is 109. If the hard limit is 64, the
    // limit rises only to 64 and the result is 64 - 5 - 4 = 55.
    const rlim_t need = static_cast<rlim_t>(wanted + in_use + kSpare);
    if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < need) {
        const rlim_t old = rl.rlim_cur;
        rl.rlim_cur = rl.rlim_max == RLIM_INFINITY ? need : std::min(need, rl.rlim_max);
        // On failure the old value is restored, because the fan-in below must follow from the
        // limit actually in force.
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0) rl.rlim_cur = old;
    }
    if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur >= need) return wanted;
    const size_t limit = static_cast<size_t>(rl.rlim_cur);
    // The comparison comes first because the unsigned subtraction would wrap around.
    return limit > in_use + kSpare ? limit - in_use - kSpare : 0;
}

// The pointers refer into the strings of names, so names must stay unchanged while they are used.
std::vector<char *> c_names(std::vector<std::string> &names, size_t from, size_t to) {
    std::vector<char *> v;
    for (size_t i = from; i < to; ++i) v.push_back(names[i].data());
    return v;
}

// Merges runs of `fan_in` consecutive files into new temporary files until
// at most fan_in remain. Runs stay in file order and the merge breaks ties
// by input order, so the final result is that of a single merge.
bool reduce_files(bool by_qname, std::vector<std::string> &names, size_t fan_in, const char *prefix, int &n_files,
                  int n_threads, TempFiles &temps) {
    // Terminates only for fan_in of at least 2, which the caller checks. Ten files with fan_in 4
    // become runs of 4, 4 and 2, leaving three files and ending the loop.
    while (names.size() > fan_in) {
        std::vector<std::string> next;
        for (size_t from = 0; from < names.size(); from += fan_in) {
            const size_t to = std::min(names.size(), from + fan_in);
            // A lone last file is carried over unmerged, keeping its place at the end.
            if (to - from == 1) {
                next.push_back(names[from]);
                continue;
            }
            // n_files is the caller's counter, so numbering continues after the existing files and
            // across passes.
            std::string out = sort_temp_name(prefix, n_files++);
            auto open_output = [&]() -> BGZF * {
                const int fd = create_exclusive(out);
                if (fd < 0) {
                    std::fprintf(stderr, "[bam_sort_core] fail to create temporary file %s: %s\n", out.c_str(),
                                 std::strerror(errno));
                    return nullptr;
                }
                // Listed only once creation has succeeded; otherwise a file that already had this
                // name would be deleted at clean-up.
                temps.add(out);
                BGZF *fp = bgzf_dopen(fd, "w1");
                if (!fp) close(fd);
                bgzf_set_threads(fp, compressing_threads(n_threads, merge_inflating_threads(n_threads)));
                return fp;
            };
            std::vector<char *> in = c_names(names, from, to);
            if (bam_merge_into(by_qname, open_output, nullptr, static_cast<int>(in.size()), in.data(), 0, nullptr,
                               merge_inflating_threads(n_threads)) < 0)
                return false;
            // Inputs go only after their merge has succeeded, which limits the extra disk space to
            // about one run at a time.
            for (size_t i = from; i < to; ++i) temps.remove(names[i]);
            next.push_back(std::move(out));
        }
        names.swap(next);
    }
    return true;
}

}  // namespace

int merge_temp_files(bool by_qname, int n_files, const char *prefix, const char *fnout, int n_threads, int level,
                     TempFiles &temps) {
    std::fprintf(stderr, "[bam_sort_core] merging from %d files...\n", n_files);
    std::vector<std::string> names;
    for (int i = 0; i < n_files; ++i) names.push_back(sort_temp_name(prefix, i));
    const size_t fan_in = merge_fan_in(names.size());
    if (fan_in < 2) {
        std::fprintf(stderr, "[bam_sort_core] too few file descriptors to merge the temporary files\n");
        return -1;
    }
    if (!reduce_files(by_qname, names, fan_in, prefix, n_files, n_threads, temps)) return -1;
    // These last inputs are not removed here; they stay listed in temps until its destructor runs.
    std::vector<char *> in = c_names(names, 0, names.size());
    return bam_merge_core2(by_qname, fnout, nullptr, static_cast<int>(in.size()), in.data(), 0, nullptr, n_threads,
                           level);
}
