/*
 * Collects read group names from a file and uses them to thin out a header's @RG lines.
 * read_group_set_load splits the file into words one character at a time, and add_name stores each
 * new word and enters a pointer to that copy in the hash set. header_keep_read_groups then looks
 * up the ID of each @RG line it reads and replaces the header text with the lines that stay.
 */
#include "commands/view_readgroups.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

namespace samview {

namespace {

constexpr size_t kMaxNameLength = 1023;

struct FileCloser {
    void operator()(FILE *f) const { std::fclose(f); }
};

void add_name(read_group_set &rgs, std::string &word) {
    kh_rg_t *set = rgs.set.get();
    if (kh_get(set, word.c_str()) == kh_end(set)) {
        // The key points at the stored copy, which never moves.
        rgs.names.push_back(word);
        int ret = 0;
        kh_put(set, rgs.names.back().c_str(), &ret);
    }
    word.clear();
}

// The ID value of one "@RG" line, or an empty view when it has none.
std::string_view id_of(std::string_view line) {
    // The tab in the pattern ties the match to the start of a field; the fields @RG, ID:a and SM:x
    // give a.
    const size_t p = line.find("\tID:");
    if (p == std::string_view::npos) return {};
    const std::string_view rest = line.substr(p + 4);
    return rest.substr(0, rest.find_first_of("\t\n"));
}

}  // namespace

bool read_group_set_load(const char *fn, read_group_set &rgs) {
    std::unique_ptr<FILE, FileCloser> fp(std::fopen(fn, "r"));
    if (!fp) {
        std::fprintf(stderr, "[main_samview] fail to open the read group file \"%s\": %s\n", fn,
                     std::strerror(errno));
        return false;
    }
    // An existing set is kept and added to.
    if (!rgs.set) rgs.set.reset(kh_init<kh_rg_t>());
    std::string word;
    int c;
    while ((c = std::getc(fp.get())) != EOF) {
        if (std::isspace(c)) {
            if (!word.empty()) add_name(rgs, word);
            continue;
        }
        // The 1023rd character still fits; the next one is refused before it is stored.
        if (word.size() == kMaxNameLength) {
            std::fprintf(stderr, "[main_samview] read group name longer than %zu characters in \"%s\"\n",
                         kMaxNameLength, fn);
            return false;
        }
        word.push_back(static_cast<char>(c));
    }
    if (std::ferror(fp.get())) {
        std::fprintf(stderr, "[main_samview] fail to read the read group file \"%s\"\n", fn);
        return false;
    }
    // The last name may run up to the end of the file with no whitespace after it.
    if (!word.empty()) add_name(rgs, word);
    return true;
}

bool header_keep_read_groups(bam_header_t *h, const kh_rg_t *set) {
    // The text ends at its first NUL (headers may be padded with them).
    const std::string_view text(h->text ? h->text : "", h->text ? strnlen(h->text, h->l_text) : 0);
    std::string kept;
    std::string id;
    size_t p = 0;
    while (p < text.size()) {
        const size_t nl = text.find('\n', p);
        const std::string_view line = text.substr(p, nl == std::string_view::npos ? nl : nl - p);
        if (line.size() < 3) break;
        bool keep = true;
        if (line.starts_with("@RG\t")) {
            // The lookup needs a terminated string, which a view into the line is not. A line
            // without an ID is dropped, because add_name is not called with an empty word.
            id.assign(id_of(line));
            keep = kh_get(set, id.c_str()) != kh_end(set);
        }
        if (keep) {
            kept.append(line);
            kept.push_back('\n');
        }
        if (nl == std::string_view::npos) break;
        p = nl + 1;
    }
    char *t = static_cast<char *>(std::malloc(kept.size() + 1));
    // On failure the header still has its old text, which is freed only once the new copy is
    // complete.
    if (!t) return false;
    std::memcpy(t, kept.data(), kept.size());
    t[kept.size()] = '\0';
    std::free(h->text);
    h->text = t;
    h->l_text = static_cast<uint32_t>(kept.size());
    return true;
}

}  // namespace samview
