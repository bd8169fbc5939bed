/*
 * Builds small four-base records that carry a caller's number in their XI tag, and reads those
 * numbers back, so a test can follow records through a sort or merge by identity. Directory
 * listings are sorted because directory iteration has no fixed order.
 */
#include "sort/sort_fixture.h"

#include <algorithm>
#include <filesystem>

#include "bam/bam_aux.h"

bam1Ptr tagged_record(int id, const std::string &name, int32_t tid, int32_t pos, uint16_t flag) {
    BamFields f;
    f.name = name;
    f.flag = flag;
    f.tid = tid;
    f.pos = pos;
    f.mapq = 30;
    f.cigar = tid < 0 ? "*" : "4M";
    f.seq = "ACGT";
    f.qual = "IIII";
    f.aux = aux_i("XI", id);
    return make_bam(f);
}

std::vector<int> ids_of(const std::vector<bam1Ptr> &records) {
    std::vector<int> ids;
    for (const bam1Ptr &b : records) {
        const uint8_t *s = bam_aux_get(b.get(), "XI");
        ids.push_back(s ? bam_aux2i(s) : -1);
    }
    return ids;
}

std::vector<std::string> files_in(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}
