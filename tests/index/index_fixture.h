// Sorted BAM files made at test time for the index and iterator tests, the
// virtual offsets of their records read back independently of the index,
// and a brute-force overlap filter to check region queries against.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "bam/bam.h"
#include "index/bam_index.h"
#include "index/bam_iter.h"
#include "support/bam_fixture.h"
#include "support/run.h"

namespace index_test {

constexpr int32_t kBinned = 1 << 29;

// A record as written, with where it starts and ends in the file.
struct Placed {
    bam1Ptr b;
    uint64_t beg_off = 0, end_off = 0;
};

struct BamFile {
    std::string path;
    std::vector<RefSeq> refs;
    std::vector<Placed> recs;
    uint64_t eof_off = 0;  // where the stream stands once the records are exhausted
};

// Reads the file back record by record, noting each record's offsets.
inline std::vector<Placed> read_placed(const std::string &path, uint64_t *eof_off) {
    std::vector<Placed> out;
    BGZFPtr fp(bgzf_open(path.c_str(), "r"));
    EXPECT_NE(fp, nullptr);
    if (!fp) return out;
    bamHeaderPtr h(bam_header_read(fp.get()));
    EXPECT_NE(h, nullptr);
    for (;;) {
        Placed p;
        p.b.reset(bam_init1());
        p.beg_off = static_cast<uint64_t>(bgzf_tell(fp.get()));
        if (bam_read1(fp.get(), p.b.get()) < 0) {
            *eof_off = static_cast<uint64_t>(bgzf_tell(fp.get()));
            break;
        }
        p.end_off = static_cast<uint64_t>(bgzf_tell(fp.get()));
        out.push_back(std::move(p));
    }
    return out;
}

inline BamFile write_file(const std::string &path, const std::vector<RefSeq> &refs,
                          const std::vector<bam1Ptr> &records) {
    EXPECT_TRUE(write_bam(path, refs, "", records));
    BamFile f{path, refs, {}};
    f.recs = read_placed(path, &f.eof_off);
    return f;
}

// The extent a query tests overlap against: one base without a CIGAR.
inline int64_t extent_end(const bam1_t *b) {
    if (b->core.n_cigar == 0) return static_cast<int64_t>(b->core.pos) + 1;
    return bam_calend(&b->core, bam1_cigar(b));
}

inline bool brute_overlaps(const bam1_t *b, int tid, int64_t beg, int64_t end) {
    if (beg < 0) beg = 0;
    if (beg >= end) return false;
    return b->core.tid == tid && b->core.pos >= 0 && b->core.pos < end && extent_end(b) > beg;
}

inline std::vector<std::string> brute_force(const BamFile &f, int tid, int64_t beg, int64_t end) {
    std::vector<std::string> names;
    for (const Placed &p : f.recs)
        if (brute_overlaps(p.b.get(), tid, beg, end)) names.push_back(bam_name_of(p.b.get()));
    return names;
}

struct QueryResult {
    std::vector<std::string> names;
    int last = 0;  // bam_iter_read's final code
};

inline QueryResult query(BGZF *fp, const bam_index_t *idx, int tid, int beg, int end) {
    QueryResult r;
    bamIterPtr iter(bam_iter_query(idx, tid, beg, end));
    // Only a reversed region has no iterator (which would read on
    // unfiltered); it holds nothing.
    EXPECT_EQ(iter == nullptr, std::max(beg, 0) > end);
    if (!iter) {
        r.last = -1;
        return r;
    }
    bam1Ptr b(bam_init1());
    while ((r.last = bam_iter_read(fp, iter.get(), b.get())) >= 0) r.names.push_back(bam_name_of(b.get()));
    return r;
}

inline bamIndexPtr build_index(const std::string &path) {
    BGZFPtr fp(bgzf_open(path.c_str(), "r"));
    EXPECT_NE(fp, nullptr);
    if (!fp) return nullptr;
    return bamIndexPtr(bam_index_core(fp.get()));
}

// Named records in the order given, which must already be sorted.
struct RecordShape {
    int32_t tid;
    int32_t pos;
    std::string cigar = "10M";
    uint16_t flag = 0;
    std::string seq = "*";
};

inline std::vector<bam1Ptr> make_records(const std::vector<RecordShape> &shapes) {
    std::vector<bam1Ptr> out;
    for (size_t i = 0; i < shapes.size(); ++i) {
        const RecordShape &s = shapes[i];
        BamFields f;
        f.name = "r" + std::to_string(i);
        f.flag = s.flag;
        f.tid = s.tid;
        f.pos = s.pos;
        f.cigar = s.cigar;
        f.seq = s.seq;
        out.push_back(make_bam(f));
    }
    return out;
}

// A mixed, sorted population: short and long alignments, alignments that
// cover no reference base, records without CIGAR, unmapped records placed
// at their mate's position (before or after it), window-aligned starts,
// coordinates up to the end of the binned range, an empty reference and
// trailing records without a reference. On the sparse reference most
// windows hold a single record or none, where the linear index decides.
inline const std::vector<RefSeq> &random_refs() {
    static const std::vector<RefSeq> refs = {
        {"chr1", 3000000}, {"chr2", 600000000}, {"empty", 5000}, {"chr4", 80000}, {"sparse", 40000000}};
    return refs;
}

inline std::vector<bam1Ptr> random_records(uint32_t seed, int n) {
    std::mt19937 rng(seed);
    auto uni = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
    const std::vector<RefSeq> &refs = random_refs();
    struct Draft {
        int32_t tid, pos;
        std::string cigar;
        uint16_t flag;
    };
    std::vector<Draft> drafts;
    for (int i = 0; i < n; ++i) {
        const int32_t tid = std::vector<int32_t>{0, 0, 1, 3, 4}[uni(0, 4)];
        const int64_t limit = std::min<int64_t>(refs[tid].len, kBinned) - 1;
        int64_t pos = uni(0, limit);
        const int64_t shape = uni(0, 99);
        if (shape < 8) pos = (pos >> 14) << 14;
        if (tid == 1 && shape >= 90) pos = kBinned - uni(1, 40000);
        std::string cigar;
        const int64_t kind = uni(0, 99);
        if (kind < 50)
            cigar = std::to_string(uni(1, 300)) + "M";
        else if (kind < 62)
            cigar = std::to_string(uni(1, 50)) + "M" + std::to_string(uni(10000, 3000000)) + "N" + "20M";
        else if (kind < 65)
            cigar = "30M" + std::to_string(uni(20000000, 120000000)) + "N10M";
        else if (kind < 75)
            cigar = "*";
        else if (kind < 80)
            cigar = uni(0, 1) ? "12S" : "3I";
        else
            cigar = "5S" + std::to_string(uni(1, 100)) + "M2I" + std::to_string(uni(1, 40)) + "D";
        drafts.push_back({tid, static_cast<int32_t>(pos), cigar, 0});
        if (uni(0, 99) < 12) {
            Draft mate{tid, static_cast<int32_t>(pos), "*", BAM_FUNMAP};
            if (uni(0, 1))
                drafts.insert(drafts.end() - 1, mate);
            else
                drafts.push_back(mate);
        }
    }
    std::stable_sort(drafts.begin(), drafts.end(),
                     [](const Draft &a, const Draft &b) { return a.tid != b.tid ? a.tid < b.tid : a.pos < b.pos; });
    std::vector<RecordShape> shapes;
    for (const Draft &d : drafts) shapes.push_back(RecordShape{d.tid, d.pos, d.cigar, d.flag});
    for (int i = 0; i < 7; ++i) shapes.push_back(RecordShape{-1, -1, "*", BAM_FUNMAP});
    return make_records(shapes);
}

}  // namespace index_test
