// Fuzz bytes presented the way each reader takes its input: as a file it
// opens by name, as a descriptor, or wrapped in BGZF blocks.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

#include "bam/bam.h"
#include "bam/sam_reader.h"
#include "io/bgzf.h"

// The bytes in an anonymous in-memory file; path() opens it anew from the
// start, so readers that take a file name see exactly these bytes.
class MemFile {
public:
    explicit MemFile(std::string_view bytes) : fd_(memfd_create("fuzz", MFD_CLOEXEC)) {
        if (fd_ < 0) std::abort();  // the harness cannot run at all
        write_all(bytes);
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    ~MemFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    MemFile(const MemFile &) = delete;
    MemFile &operator=(const MemFile &) = delete;

    const char *path() const { return path_.c_str(); }
    int fd() const { return fd_; }

    void write_all(std::string_view bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n <= 0) std::abort();
            done += static_cast<size_t>(n);
        }
    }

private:
    int fd_;
    std::string path_;
};

inline std::string_view fuzz_bytes(const uint8_t *data, size_t size) {
    return {reinterpret_cast<const char *>(data), size};
}

// The bytes as the uncompressed data of a BGZF file (stored blocks and the
// end-of-file marker), so that they reach the layer above BGZF unchanged.
inline void fuzz_write_bgzf(MemFile &file, std::string_view raw) {
    BGZF *w = bgzf_dopen(::dup(file.fd()), "wu");
    if (w == nullptr) std::abort();
    if (bgzf_write(w, raw.data(), static_cast<int64_t>(raw.size())) != static_cast<int64_t>(raw.size()) ||
        bgzf_close(w) != 0)
        std::abort();
}

struct fuzz_ref {
    const char *name;
    int len;
};

// The uncompressed bytes of a BAM header: magic, text and references (any
// range of elements with a name and a length).
template <class Refs>
std::string fuzz_bam_header(std::string_view text, const Refs &refs) {
    std::string s("BAM\1", 4);
    auto put32 = [&](uint32_t v) { s.append(reinterpret_cast<const char *>(&v), 4); };
    put32(static_cast<uint32_t>(text.size()));
    s.append(text);
    put32(static_cast<uint32_t>(std::size(refs)));
    for (const auto &r : refs) {
        const size_t l = std::strlen(r.name) + 1;
        put32(static_cast<uint32_t>(l));
        s.append(r.name, l);
        put32(static_cast<uint32_t>(r.len));
    }
    return s;
}

// Splits off the part before the first NUL: the way one input carries two
// files (an index and its data, a request and its reply).
inline std::string_view fuzz_split(std::string_view &rest) {
    const size_t nul = rest.find('\0');
    std::string_view first = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view{} : rest.substr(nul + 1);
    return first;
}

// A header whose references come from the "@SQ" lines of `text`, the way
// SAM input gets them.
inline bam_header_t *fuzz_header_from_text(std::string_view text) {
    bam_header_t *h = bam_header_init();
    if (h == nullptr) std::abort();
    h->text = static_cast<char *>(std::malloc(text.size() + 1));
    if (h->text == nullptr) std::abort();
    std::memcpy(h->text, text.data(), text.size());
    h->text[text.size()] = '\0';
    h->l_text = h->n_text = static_cast<uint32_t>(text.size());
    sam_header_parse(h);
    return h;
}

// Every record section must lie inside the data the record holds, after a
// name padded so that the CIGAR is aligned.
inline bool fuzz_record_consistent(const bam1_t *b) {
    const bam1_core_t &c = b->core;
    const int64_t sections = bam1_aux_offset(&c);
    return c.l_qpad == bam_qname_pad(c.l_qname) && c.l_qseq >= 0 && b->l_aux >= 0 &&
           sections + b->l_aux == b->data_len && b->data_len <= b->m_data;
}
