// The output stream of mpileup: text on standard output, or BCF records in
// BGZF blocks. Whoever produced the bytes (the loop, or the workers through
// the ordered writer) hands them over in output order.
#include <cstdio>

#include "commands/mpileup/mpileup.h"

mplp_output::~mplp_output() {
    if (bp_) bcf_close(bp_);
}

bool mplp_output::open(bool bcf, bool uncompressed, int n_threads) {
    open_ = true;
    if (!bcf) return true;
    bp_ = bcf_open("-", uncompressed ? "wu" : "w");
    if (!bp_) {
        std::fprintf(stderr, "[mpileup] fail to open the BCF output\n");
        return false;
    }
    if (n_threads > 1) bgzf_set_threads(bp_->fp, n_threads);
    return true;
}

bool mplp_output::write(const char *p, size_t n) {
    if (failed_ || n == 0) return !failed_;
    if (bp_) {
        const auto len = static_cast<int64_t>(n);
        failed_ = bgzf_write(bp_->fp, p, len) != len || (bp_->fp->errcode & (BGZF_ERR_ZLIB | BGZF_ERR_IO)) != 0;
    } else {
        failed_ = std::fwrite(p, 1, n, stdout) != n;
    }
    return !failed_;
}

bool mplp_output::close() {
    if (!open_) return true;
    open_ = false;
    if (bp_) {
        if (bcf_close(bp_) != 0) failed_ = true;
        bp_ = nullptr;
    } else if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        failed_ = true;
    }
    if (failed_) std::fprintf(stderr, "[mpileup] failed to write the output\n");
    return !failed_;
}
