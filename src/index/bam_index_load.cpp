// Reading a ".bai" file, and fetching the index of a remote BAM file.
//
// The whole file is read first and every count is checked against the
// bytes that remain, so a damaged index is rejected instead of sizing an
// allocation or a read from a garbage number.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "index/bam_index.h"
#include "io/knet_download.h"
#include "io/knetfile.h"

namespace {

// A remote file's index lives in the working directory under the last
// component of its path.
std::string local_name(const char *fn) {
    std::string_view s(fn);
    if (knet_is_url(s)) {
        const size_t slash = s.rfind('/');
        s.remove_prefix(slash + 1);
    }
    return std::string(s);
}

FILE *open_index_file(const std::string &name) {
    if (FILE *f = std::fopen((name + ".bai").c_str(), "rb")) return f;
    if (name.size() >= 3 && name.compare(name.size() - 3, 3, "bam") == 0) {
        std::string alt = name;
        alt.back() = 'i';
        return std::fopen(alt.c_str(), "rb");
    }
    return nullptr;
}

bool slurp(FILE *f, std::vector<uint8_t> *out) {
    uint8_t buf[1 << 16];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->insert(out->end(), buf, buf + n);
    return !std::ferror(f);
}

class index_reader {
public:
    explicit index_reader(const std::vector<uint8_t> &data) : p_(data.data()), end_(data.data() + data.size()) {}

    size_t left() const { return static_cast<size_t>(end_ - p_); }

    bool u32(uint32_t *v) {
        if (left() < 4) return false;
        *v = 0;
        for (int k = 0; k < 4; ++k) *v |= static_cast<uint32_t>(p_[k]) << (8 * k);
        p_ += 4;
        return true;
    }
    bool u64(uint64_t *v) {
        if (left() < 8) return false;
        *v = 0;
        for (int k = 0; k < 8; ++k) *v |= static_cast<uint64_t>(p_[k]) << (8 * k);
        p_ += 8;
        return true;
    }
    // A count of items of at least `item_size` bytes each that must all fit
    // in what is left.
    bool count(int32_t *n, size_t item_size) {
        uint32_t x;
        if (!u32(&x)) return false;
        *n = static_cast<int32_t>(x);
        return *n >= 0 && static_cast<uint64_t>(*n) * item_size <= left();
    }

private:
    const uint8_t *p_, *end_;
};

bool read_bins(index_reader &r, kh_i_t *h) {
    int32_t n_bin;
    if (!r.count(&n_bin, 8)) return false;
    for (int32_t j = 0; j < n_bin; ++j) {
        uint32_t bin;
        int32_t n_chunk;
        if (!r.u32(&bin) || !r.count(&n_chunk, 16)) return false;
        int ret;
        const khiter_t k = kh_put(h, bin, &ret);
        if (ret == 0) return false;  // a bin listed twice
        bam_binlist_t &l = kh_val(h, k);
        l = bam_binlist_t{static_cast<uint32_t>(n_chunk), static_cast<uint32_t>(n_chunk), nullptr};
        if (n_chunk == 0) continue;
        l.list = static_cast<pair64_t *>(std::malloc(sizeof(pair64_t) * n_chunk));
        if (!l.list) return false;
        for (int32_t c = 0; c < n_chunk; ++c) {
            r.u64(&l.list[c].u);
            r.u64(&l.list[c].v);
        }
    }
    return true;
}

bool read_linear(index_reader &r, bam_lidx_t *l) {
    int32_t n_intv;
    if (!r.count(&n_intv, 8)) return false;
    l->n = l->m = n_intv;
    if (n_intv == 0) return true;
    l->offset = static_cast<uint64_t *>(std::malloc(sizeof(uint64_t) * n_intv));
    if (!l->offset) return false;
    for (int32_t w = 0; w < n_intv; ++w) r.u64(&l->offset[w]);
    return true;
}

bam_index_t *parse_index(const std::vector<uint8_t> &data) {
    index_reader r(data);
    int32_t n_ref;
    // Each reference takes at least its bin count and window count.
    if (!r.count(&n_ref, 8)) return nullptr;
    bamIndexPtr idx(bam_index_alloc(n_ref));
    if (!idx) return nullptr;
    for (int32_t i = 0; i < n_ref; ++i) {
        idx->index[i] = kh_init<kh_i_t>();
        if (!idx->index[i]) return nullptr;
        idx->n = i + 1;
        if (!read_bins(r, idx->index[i]) || !read_linear(r, &idx->index2[i])) return nullptr;
    }
    // Older files end here; a partial count is damage, not absence.
    if (r.left() > 0 && !r.u64(&idx->n_no_coor)) return nullptr;
    return idx.release();
}

// Reads and closes `f`, the index file of `name`.
bam_index_t *load_index_file(FILE *f, const std::string &name) {
    std::vector<uint8_t> data;
    const bool read_ok = slurp(f, &data);
    std::fclose(f);
    if (!read_ok) {
        std::fprintf(stderr, "[bam_index_load] fail to read the index file of %s.\n", name.c_str());
        return nullptr;
    }
    if (data.size() < 4 || std::memcmp(data.data(), "BAI\1", 4) != 0) {
        std::fprintf(stderr, "[bam_index_load] wrong magic number.\n");
        return nullptr;
    }
    data.erase(data.begin(), data.begin() + 4);
    bam_index_t *idx = parse_index(data);
    if (!idx) std::fprintf(stderr, "[bam_index_load] the index of %s is truncated or corrupt.\n", name.c_str());
    return idx;
}

// The download is kept only if it loads as an index; that index is the
// result.
bam_index_t *download_remote_index(const char *fn) {
    const std::string url = std::string(fn) + ".bai";
    bamIndexPtr idx;
    auto loads = [&](const std::string &path) {
        FILE *f = std::fopen(path.c_str(), "rb");
        if (f) idx.reset(load_index_file(f, url));
        return idx != nullptr;
    };
    if (knet_download(url.c_str(), loads) != 0) return nullptr;
    return idx.release();
}

}  // namespace

bam_index_t *bam_index_load_local(const char *fn) {
    const std::string name = local_name(fn);
    FILE *f = open_index_file(name);
    if (!f) return nullptr;
    return load_index_file(f, name);
}

bam_index_t *bam_index_load(const char *fn) {
    bam_index_t *idx = bam_index_load_local(fn);
    if (!idx && knet_is_url(fn)) {
        std::fprintf(stderr, "[bam_index_load] attempting to download the remote index file.\n");
        idx = download_remote_index(fn);
    }
    if (!idx) std::fprintf(stderr, "[bam_index_load] fail to load BAM index.\n");
    return idx;
}
