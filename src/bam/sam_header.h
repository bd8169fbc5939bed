// The header text dictionary: the "@" lines of a header parsed into typed
// lines with their TAG:VALUE fields, and the queries built over it (key to
// value tables, lists of one tag, rows of several tags, key/value walks).
//
// A header builds its dictionary lazily into its `dict` field and frees it
// with itself; tables point into the dictionary's strings and must not
// outlive it.
#pragma once

#include "base/khash.h"

// Singly linked list node. `last` is kept up to date only in the first node
// of a dictionary, so lines are appended in constant time.
struct list_t {
    list_t *last, *next;
    void *data;
};

struct HeaderTag {
    char key[2];  // not NUL-terminated
    char *value;  // owned, NUL-terminated
};

struct HeaderLine {
    char type[2];
    list_t *tags;  // of HeaderTag, in the order of the line
};

// A list of HeaderLine in text order; the empty dictionary is null.
using HeaderDict = list_t;

// Key string -> value string, both pointing into a dictionary.
using kh_str_t = khash_map<kh_cstr_t, const char *>;

// A new dictionary, or null for a null or empty text and on any parse error
// (the message names the offending line).
HeaderDict *sam_header_parse2(const char *headerText);
void sam_header_free(HeaderDict *dict);

// Type and tag arguments below are compared by their first two characters.

// Lines of `type` carrying both tags, keyed by the key tag's value; the last
// line wins for a repeated key. Never null.
kh_str_t *sam_header2tbl(const HeaderDict *dict, const char type[2], const char key_tag[2],
                         const char value_tag[2]);
const char *sam_tbl_get(const kh_str_t *tbl, const char *key);
void sam_tbl_destroy(kh_str_t *tbl);

// The values of `tag` on the lines of `type` that have it, in line order.
// The caller frees the returned array (not the strings) with free().
const char **sam_header2list(const HeaderDict *dict, const char type[2], const char tag[2], int *n);

// One row per line of `type`; row i holds one value per name of the
// null-terminated `tags`, null where the line lacks the tag. The rows live in
// the same allocation as the row array: the caller frees the result only,
// with free(). Null with *n = 0 for a null dictionary or no such line.
const char ***sam_header2tbl_n(const HeaderDict *dict, const char type[2], const char *const *tags,
                               int *n);

// From `iter` on, the first line of `type` that has both tags: stores their
// values and returns the node after that line; without such a line stores
// null in both outputs and returns null. A match on the last line also
// returns null, so walk on the outputs:
//     for (const HeaderDict *it = dict; it;) {
//         it = sam_header2key_val(it, "RG", "ID", "SM", &key, &val);
//         if (!key) break;
//         ...
//     }
const HeaderDict *sam_header2key_val(const HeaderDict *iter, const char type[2], const char key_tag[2],
                                     const char value_tag[2], const char **key, const char **value);
