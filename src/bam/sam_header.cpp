// Parsing of header text into the dictionary, and the queries over it.
#include "bam/sam_header.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

namespace {

// The header line vocabulary. The parser only needs to know whether a type
// has TAG:VALUE fields (some required or optional tags) or free text; the
// rest documents what the lines may carry.
const char *const types[] = {"HD", "SQ", "RG", "PG", "CO", nullptr};
const char *const HD_required[] = {"VN", nullptr};
const char *const HD_optional[] = {"SO", "GO", nullptr};
const char *const SQ_required[] = {"SN", "LN", nullptr};
const char *const SQ_optional[] = {"AS", "M5", "UR", "SP", nullptr};
const char *const SQ_unique[] = {"SN", nullptr};
const char *const RG_required[] = {"ID", nullptr};
const char *const RG_optional[] = {"CN", "DS", "DT", "FO", "KS", "LB", "PG", "PI", "PL", "PU", "SM", nullptr};
const char *const RG_unique[] = {"ID", nullptr};
const char *const PG_required[] = {"ID", nullptr};
const char *const PG_optional[] = {"VN", "CL", nullptr};
// Indexed in parallel with `types`, so the order of the entries must match. CO has null both here
// and in `optional_tags`, which is what marks its content as free text.
const char *const *const required_tags[] = {HD_required, SQ_required, RG_required, PG_required, nullptr, nullptr};
const char *const *const optional_tags[] = {HD_optional, SQ_optional, RG_optional, PG_optional, nullptr, nullptr};
[[maybe_unused]] const char *const *const unique_tags[] = {nullptr, SQ_unique, RG_unique, nullptr, nullptr, nullptr};

// Compares exactly two characters because keys and types are stored without a NUL, so a string
// comparison would run past them.
bool same2(const char *a, const char *b) { return a[0] == b[0] && a[1] == b[1]; }

// `type` must hold at least two characters; `parse_line` checks that before calling. A type
// missing from the table gives false, so its line is kept as free text, like a CO line.
bool has_tag_fields(std::string_view type) {
    for (int i = 0; types[i]; ++i)
        if (same2(types[i], type.data())) return required_tags[i] || optional_tags[i];
    return false;
}

// Appends to a list by walking to its end (tag lists are short).
list_t *list_append(list_t *root, void *data) {
    auto *node = static_cast<list_t *>(std::calloc(1, sizeof(list_t)));
    // The list is untouched at this point, so on null the caller still owns its old root and the
    // data it tried to add.
    if (!node) return nullptr;
    node->data = data;
    if (!root) return node;
    list_t *l = root;
    while (l->next) l = l->next;
    l->next = node;
    return root;
}

// Frees the line with its tags and their values. Each `next` is read before its node is freed.
void free_line(HeaderLine *hline) {
    if (!hline) return;
    for (list_t *t = hline->tags; t;) {
        auto *tag = static_cast<HeaderTag *>(t->data);
        std::free(tag->value);
        std::free(tag);
        list_t *next = t->next;
        std::free(t);
        t = next;
    }
    std::free(hline);
}

// Lets `parse_line` return early at any point without leaking the tags gathered so far.
struct LineDeleter {
    void operator()(HeaderLine *l) const { free_line(l); }
};
using LinePtr = std::unique_ptr<HeaderLine, LineDeleter>;

struct DictDeleter {
    void operator()(HeaderDict *d) const { sam_header_free(d); }
};
using DictPtr = std::unique_ptr<HeaderDict, DictDeleter>;

// The two failures are kept apart because `sam_header_parse2` treats them differently: a bad line
// discards the whole dictionary, while running out of memory returns the lines stored before it.
enum class LineStatus { ok, bad, no_memory };

// The first match in line order wins, so when a tag is repeated on a line the queries see its
// first value.
const HeaderTag *find_tag(const HeaderLine *hline, const char key[2]) {
    for (const list_t *t = hline->tags; t; t = t->next) {
        auto *tag = static_cast<const HeaderTag *>(t->data);
        if (same2(tag->key, key)) return tag;
    }
    return nullptr;
}

// Adds a copy of the value, so the dictionary does not depend on the header text staying alive. A
// repeated key is reported but still appended, and the line stays valid.
LineStatus add_tag(HeaderLine *hline, std::string_view line, const char key[2], std::string_view value) {
    if (find_tag(hline, key))
        std::fprintf(stderr, "The tag '%c%c' present (at least) twice on line [%.*s]\n", key[0], key[1],
                     static_cast<int>(line.size()), line.data());
    auto *tag = static_cast<HeaderTag *>(std::calloc(1, sizeof(HeaderTag)));
    if (!tag) return LineStatus::no_memory;
    tag->key[0] = key[0];
    tag->key[1] = key[1];
    tag->value = strndup(value.data(), value.size());
    // A failed value copy skips the append, so both failures share one cleanup path; the tag is
    // not yet linked into the line there, and freeing a null value is harmless.
    list_t *tags = tag->value ? list_append(hline->tags, tag) : nullptr;
    if (!tags) {
        std::free(tag->value);
        std::free(tag);
        return LineStatus::no_memory;
    }
    // The root changes only for the line's first tag; later appends return the same root.
    hline->tags = tags;
    return LineStatus::ok;
}

void multiple_tabs(std::string_view line, size_t ntabs) {
    std::fprintf(stderr, "[sam_header_line_parse] multiple tabs on line [%.*s] (%d)\n", static_cast<int>(line.size()),
                 line.data(), static_cast<int>(ntabs));
}

// `pos` may equal the line's length, which gives 0.
size_t count_tabs(std::string_view line, size_t pos) {
    size_t n = 0;
    while (pos + n < line.size() && line[pos + n] == '\t') ++n;
    return n;
}

// TAG:VALUE fields separated by single tabs; tabs at the end are accepted.
LineStatus parse_tag_fields(HeaderLine *hline, std::string_view line, size_t pos) {
    const int len = static_cast<int>(line.size());
    // For "@SQ\tSN:c1\tLN:9" the walk starts at 4. The first field ends at the tab at 9 and yields
    // SN = "c1"; one tab moves `pos` to 10, and the second field runs to the line's end at 14,
    // yielding LN = "9".
    while (pos < line.size()) {
        size_t end = line.find('\t', pos);
        if (end == std::string_view::npos) end = line.size();
        std::string_view field = line.substr(pos, end - pos);
        // A field too short to hold a value would make every later query
        // guess; reject the header instead.
        if (field.size() < 3) {
            std::fprintf(stderr, "[sam_header_line_parse] tag without value on line [%.*s]\n", len, line.data());
            return LineStatus::bad;
        }
        // The key is the field's first two characters and the value starts at the fourth, so a
        // field of exactly three characters gives an empty value.
        LineStatus st = add_tag(hline, line, field.data(), field.substr(3));
        if (st != LineStatus::ok) return st;
        const size_t ntabs = count_tabs(line, end);
        // This test has to come before the one for several tabs: any number of tabs is accepted at
        // the end of the line, but between two fields more than one is an error.
        if (end + ntabs == line.size()) break;
        if (ntabs > 1) {
            multiple_tabs(line, ntabs);
            return LineStatus::bad;
        }
        pos = end + ntabs;
    }
    return LineStatus::ok;
}

// `out` is set only on success; otherwise the partly built line is freed here.
LineStatus parse_line(std::string_view line, LinePtr &out) {
    const int len = static_cast<int>(line.size());
    if (line.empty() || line[0] != '@') {
        std::fprintf(stderr, "[sam_header_line_parse] expected '@', got [%.*s]\n", len, line.data());
        return LineStatus::bad;
    }
    size_t type_end = line.find('\t', 1);
    if (type_end == std::string_view::npos) type_end = line.size();
    // Requiring the first tab, or the line's end, at index 3 also guarantees that the two type
    // characters read below exist.
    if (type_end != 3) {
        std::fprintf(stderr,
                     "[sam_header_line_parse] expected '@XY', got [%.*s]\nHint: The header tags must be "
                     "tab-separated.\n",
                     len, line.data());
        return LineStatus::bad;
    }
    const size_t ntabs = count_tabs(line, type_end);
    // Zero tabs fail too: a bare "@CO" is rejected, whereas "@CO" followed by one tab is accepted
    // as a line without tags.
    if (ntabs != 1) {
        multiple_tabs(line, ntabs);
        return LineStatus::bad;
    }
    LinePtr hline(static_cast<HeaderLine *>(std::calloc(1, sizeof(HeaderLine))));
    if (!hline) return LineStatus::no_memory;
    hline->type[0] = line[1];
    hline->type[1] = line[2];
    const size_t pos = type_end + 1;
    LineStatus st = LineStatus::ok;
    // Free text is stored whole, tabs included, as a single tag whose key is two blanks, so it can
    // be looked up like any other tag.
    if (has_tag_fields(line.substr(1, 2)))
        st = parse_tag_fields(hline.get(), line, pos);
    else if (pos < line.size())
        st = add_tag(hline.get(), line, "  ", line.substr(pos));
    if (st == LineStatus::ok) out = std::move(hline);
    return st;
}

// Takes ownership of `hline` only when it returns true; the caller must keep its own owner until
// then.
bool dict_append(DictPtr &dict, HeaderLine *hline) {
    auto *node = static_cast<list_t *>(std::calloc(1, sizeof(list_t)));
    if (!node) return false;
    node->data = hline;
    if (!dict) {
        dict.reset(node);
    } else {
        dict->last->next = node;
    }
    // `dict` still points at the first node, so this updates the one `last` that appends rely on.
    // For the first line, the node points at itself.
    dict->last = node;
    return true;
}

void out_of_memory() { std::fputs("[nextline] Insufficient memory!\n", stderr); }

// Valid only for the nodes of a dictionary; in a line's tag list `data` is a HeaderTag instead.
const HeaderLine *line_of(const list_t *node) { return static_cast<const HeaderLine *>(node->data); }

}  // namespace

// Cuts the text at line ends, parses each piece and appends it. An empty text never enters the
// loop and so gives null. A blank line between others reaches `parse_line` as an empty piece and
// makes the whole header fail.
HeaderDict *sam_header_parse2(const char *headerText) {
    if (!headerText) return nullptr;
    DictPtr dict;
    const char *p = headerText;
    while (*p) {
        const char *e = p;
        while (*e && *e != '\n' && *e != '\r') ++e;
        // A lone carriage return is not consumed: the line after it is
        // empty, which is then rejected as not starting with "@".
        const char *next = e;
        if (*e == '\n')
            next = e + 1;
        else if (e[0] == '\r' && e[1] == '\n')
            next = e + 2;
        LinePtr hline;
        LineStatus st = parse_line(std::string_view(p, static_cast<size_t>(e - p)), hline);
        // Returning here also frees the lines already collected, through the dictionary's owner.
        if (st == LineStatus::bad) return nullptr;
        if (st == LineStatus::no_memory || !dict_append(dict, hline.get())) {
            out_of_memory();
            return dict.release();
        }
        // The dictionary owns the line from here on; releasing it before the append succeeded
        // would leak it on failure.
        hline.release();
        p = next;
    }
    return dict.release();
}

void sam_header_free(HeaderDict *dict) {
    for (list_t *l = dict; l;) {
        free_line(static_cast<HeaderLine *>(l->data));
        list_t *next = l->next;
        std::free(l);
        l = next;
    }
}

// The table borrows its keys and values from the dictionary. Lines lacking either tag are skipped
// without a message.
kh_str_t *sam_header2tbl(const HeaderDict *dict, const char type[2], const char key_tag[2],
                         const char value_tag[2]) {
    kh_str_t *tbl = kh_init<kh_str_t>();
    if (!tbl) return nullptr;
    for (const list_t *l = dict; l; l = l->next) {
        const HeaderLine *hline = line_of(l);
        if (!same2(hline->type, type)) continue;
        const HeaderTag *key = find_tag(hline, key_tag);
        const HeaderTag *value = find_tag(hline, value_tag);
        if (!key || !value) continue;
        int ret;
        khiter_t k = kh_put(tbl, key->value, &ret);
        // `ret` is 0 when the key was already in the table. The message is only a warning: the
        // assignment below then replaces the earlier value, which makes the last line win.
        if (ret == 0) std::fprintf(stderr, "[sam_header_lookup_table] They key %s not unique.\n", key->value);
        tbl->vals[k] = value->value;
    }
    return tbl;
}

// A null result can mean a null table or an absent key; callers cannot tell them apart.
const char *sam_tbl_get(const kh_str_t *tbl, const char *key) {
    if (!tbl) return nullptr;
    khiter_t k = kh_get(tbl, key);
    return k == kh_end(tbl) ? nullptr : kh_val(tbl, k);
}

void sam_tbl_destroy(kh_str_t *tbl) {
    if (tbl) kh_destroy(tbl);
}

// Counts the matches first, then fills an array of that exact size. Both passes must apply the
// same test, or the second could write past the end. `*n` stays 0 whenever null is returned.
const char **sam_header2list(const HeaderDict *dict, const char type[2], const char tag[2], int *n) {
    *n = 0;
    int count = 0;
    for (const list_t *l = dict; l; l = l->next)
        if (same2(line_of(l)->type, type) && find_tag(line_of(l), tag)) ++count;
    if (count == 0) return nullptr;
    auto *list = static_cast<const char **>(std::malloc(sizeof(char *) * static_cast<size_t>(count)));
    if (!list) return nullptr;
    for (const list_t *l = dict; l; l = l->next) {
        if (!same2(line_of(l)->type, type)) continue;
        if (const HeaderTag *t = find_tag(line_of(l), tag)) list[(*n)++] = t->value;
    }
    return list;
}

const char ***sam_header2tbl_n(const HeaderDict *dict, const char type[2], const char *const *tags, int *n) {
    *n = 0;
    size_t ntags = 0, nrows = 0;
    while (tags[ntags]) ++ntags;
    for (const list_t *l = dict; l; l = l->next)
        if (same2(line_of(l)->type, type)) ++nrows;
    if (nrows == 0) return nullptr;
    // One block holds the row pointers followed by all cells. With 2 lines and 3 tags that is 2 +
    // 6 pointers; row 0 starts at cell 0 and row 1 at cell 3.
    const size_t bytes = nrows * sizeof(const char **) + nrows * ntags * sizeof(const char *);
    auto *rows = static_cast<const char ***>(std::malloc(bytes));
    if (!rows) return nullptr;
    auto *cells = static_cast<const char **>(static_cast<void *>(rows + nrows));
    for (const list_t *l = dict; l; l = l->next) {
        if (!same2(line_of(l)->type, type)) continue;
        // `*n` serves as the index of the row being filled and is raised only once its cells are
        // written.
        const char **row = cells + static_cast<size_t>(*n) * ntags;
        for (size_t j = 0; j < ntags; ++j) {
            const HeaderTag *t = find_tag(line_of(l), tags[j]);
            row[j] = t ? t->value : nullptr;
        }
        rows[(*n)++] = row;
    }
    return rows;
}

const HeaderDict *sam_header2key_val(const HeaderDict *iter, const char type[2], const char key_tag[2],
                                     const char value_tag[2], const char **key, const char **value) {
    for (const list_t *l = iter; l; l = l->next) {
        const HeaderLine *hline = line_of(l);
        if (!same2(hline->type, type)) continue;
        const HeaderTag *k = find_tag(hline, key_tag);
        const HeaderTag *v = find_tag(hline, value_tag);
        if (!k || !v) continue;
        *key = k->value;
        *value = v->value;
        // Returning the following node lets the next call resume there without meeting this line
        // again.
        return l->next;
    }
    *key = *value = nullptr;
    return nullptr;
}
