/*
 * Gathers regions from strings and from region files into one ordered list, then turns them into
 * numeric intervals once a header is at hand. File text is split into lines, and each line kept
 * becomes an item: either a region string left unparsed, or a BED name with its checked
 * coordinates. Syntax errors in BED lines therefore surface while loading, whereas unknown names
 * and bad region strings surface only on resolving. Resolving leaves the items unchanged, so one
 * list can be resolved against several headers.
 */
#include "bam/bam_region_list.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "bam/bam_name_hash.h"
#include "bam/bam_region.h"

namespace {

// A unique_ptr does not call its deleter on null, so standard input, held as null there, stays
// open.
struct FileCloser {
    void operator()(FILE *fp) const { std::fclose(fp); }
};

std::string_view trimmed(std::string_view s) {
    const size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

bool skipped_line(std::string_view s) {
    return s.empty() || s[0] == '#' || s.starts_with("track") || s.starts_with("browser");
}

// A whole field as a non-negative int.
bool parse_coord(std::string_view s, int *v) {
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
    // The end test rejects trailing characters, as in "12x"; the sign test is needed because
    // from_chars accepts a minus.
    return ec == std::errc() && end == s.data() + s.size() && *v >= 0;
}

// The next tab-separated field of s from *pos.
std::string_view next_field(std::string_view s, size_t *pos) {
    const size_t b = *pos;
    const size_t t = s.find('\t', b);
    *pos = t == std::string_view::npos ? s.size() + 1 : t + 1;
    // After the last field *pos is one past the size, so further calls give an empty view. With
    // "chr1\t5" (6 characters) the second call sets *pos to 7, and the third returns empty, which
    // parse_coord rejects.
    return b > s.size() ? std::string_view() : s.substr(b, (t == std::string_view::npos ? s.size() : t) - b);
}

}  // namespace

void RegionList::add(const char *region) { items_.push_back({region, false, 0, 0, {}}); }

bool RegionList::add_file(const char *cmd, const char *path) {
    const bool is_stdin = std::strcmp(path, "-") == 0;
    std::unique_ptr<FILE, FileCloser> fp(is_stdin ? nullptr : std::fopen(path, "r"));
    FILE *in = is_stdin ? stdin : fp.get();
    if (in == nullptr) {
        std::fprintf(stderr, "[%s] failed to open the region file %s: %s\n", cmd, path, std::strerror(errno));
        return false;
    }
    std::string text;
    char buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, in)) > 0;) text.append(buf, n);
    // fread returns 0 both at the end and on an error, so a partial read is told apart here,
    // before any line is added.
    if (std::ferror(in)) {
        std::fprintf(stderr, "[%s] failed to read the region file %s\n", cmd, path);
        return false;
    }
    return add_lines(cmd, path, text);
}

bool RegionList::add_lines(const char *cmd, const char *origin, std::string_view text) {
    // Set before any line is looked at, so a file with no regions still makes restricts() true.
    had_file_ = true;
    int line_no = 0;
    for (size_t at = 0; at < text.size();) {
        const size_t nl = text.find('\n', at);
        const std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
        at = nl == std::string_view::npos ? text.size() : nl + 1;
        ++line_no;
        const std::string_view s = trimmed(line);
        if (skipped_line(s)) continue;
        item it;
        it.where = std::string(origin) + ":" + std::to_string(line_no);
        // Trimming has already removed outer tabs, so "chr1" followed by a lone tab counts as a
        // region string.
        if (s.find('\t') == std::string_view::npos) {
            it.text = std::string(s);
        } else {
            size_t pos = 0;
            const std::string_view name = next_field(s, &pos);
            const std::string_view beg = next_field(s, &pos);
            const std::string_view end = next_field(s, &pos);
            it.bed = true;
            it.text = std::string(name);
            if (name.empty() || !parse_coord(beg, &it.beg) || !parse_coord(end, &it.end) || it.end < it.beg) {
                std::fprintf(stderr, "[%s] %s: a BED line needs a name, a start and an end not before it\n", cmd,
                             it.where.c_str());
                // Items from earlier lines stay in the list.
                return false;
            }
        }
        items_.push_back(std::move(it));
    }
    return true;
}

std::string RegionList::text(size_t i) const {
    const item &it = items_[i];
    if (!it.bed) return it.text;
    // BED start 9 and end 20 print as 10-20: only the start shifts, since a half-open end equals
    // the inclusive 1-based one.
    return it.text + ":" + std::to_string(it.beg + 1) + "-" + std::to_string(it.end);
}

bool RegionList::resolve_one(bam_header_t *header, size_t i, bam_region_t *out) const {
    const item &it = items_[i];
    if (!it.bed) return bam_parse_region(header, it.text.c_str(), &out->tid, &out->beg, &out->end) == 0;
    // Needed first, because the lookup returns -1 for every name while the hash is not built.
    bam_init_header_hash(header);
    *out = {bam_get_tid(header, it.text.c_str()), it.beg, it.end};
    return out->tid >= 0;
}

bool RegionList::resolve(const char *cmd, bam_header_t *header, std::vector<bam_region_t> *out) const {
    out->clear();
    out->reserve(items_.size());
    for (size_t i = 0; i < items_.size(); ++i) {
        bam_region_t r{-1, 0, 0};
        if (!resolve_one(header, i, &r)) {
            const std::string &where = items_[i].where;
            std::fprintf(stderr, "[%s] malformatted region or wrong seqname: %s%s%s%s\n", cmd, text(i).c_str(),
                         where.empty() ? "" : " (", where.c_str(), where.empty() ? "" : ")");
            // On failure the output holds the regions resolved before this one.
            return false;
        }
        out->push_back(r);
    }
    return true;
}
