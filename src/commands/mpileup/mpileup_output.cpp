// The output stream of mpileup: text, or BCF records in BGZF blocks, on
// standard output or in the -o file. Whoever produced the bytes (the loop,
// or the workers through the ordered writer) hands them over in order.
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "commands/mpileup/mpileup.h"

bool mplp_output::open(const char *name, bool bcf, bool uncompressed, int n_threads) {
    const output_compression how = bcf ? output_compression::bgzf : output_compression::by_name;
    if (!file_.open(nullptr, name, how, bcf && uncompressed ? "wu" : "w")) {
        std::fprintf(stderr, "[mpileup] fail to open the output %s: %s\n", name, std::strerror(errno));
        return false;
    }
    if (n_threads > 1) file_.set_threads(n_threads);
    if (bcf) {
        bcf_.fp = file_.bgzf();
        bcf_.eof_marker = -1;
    }
    return true;
}

bool mplp_output::write_columns(const char *p, size_t n, const std::vector<uint32_t> &ends) {
    if (!bcf_.fp) return write(p, n);
    if (file_.failed()) return false;
    assert(ends.empty() ? n == 0 : ends.back() == n);
    return bgzf_write_units(bcf_.fp, p, ends.data(), ends.size()) == static_cast<int64_t>(n);
}

bool mplp_output::close(bool success) {
    if (!file_.is_open()) return true;
    bcf_.fp = nullptr;
    bool ok;
    if (success || file_.name() == "-") {
        ok = file_.commit();  // what was written stays on standard output
    } else {
        ok = !file_.failed();
        file_.discard();  // a file of a failed run goes
    }
    if (!ok) std::fprintf(stderr, "[mpileup] failed to write the output\n");
    return ok;
}
