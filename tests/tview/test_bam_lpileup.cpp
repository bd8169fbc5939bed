// The leveled pileup: the levels of reads worked out by hand for the reuse
// rules (the two-column wait, list order, dropped levels, reads of one
// column), and on random reads the properties the viewer relies on.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/bam_fixture.h"
#include "tview/bam_lpileup.h"

namespace {

struct Entry {
    std::string name;
    int level;
};

// What the client saw: per column, its position and entries.
struct Seen {
    std::vector<std::pair<int, std::vector<Entry>>> columns;
    std::map<std::string, int> level_of;  // the level each read was first given
};

int record(uint32_t, uint32_t pos, int n, const bam_pileup1_t *pl, void *data) {
    auto *seen = static_cast<Seen *>(data);
    std::vector<Entry> col;
    for (int i = 0; i < n; ++i) {
        col.push_back({bam1_qname(pl[i].b), pl[i].level});
        seen->level_of.emplace(bam1_qname(pl[i].b), pl[i].level);
    }
    seen->columns.emplace_back(static_cast<int>(pos), col);
    return 0;
}

struct Read {
    std::string name;
    int pos;  // 0-based
    int len;  // aligned bases
};

struct Leveled {
    Seen seen;
    bam_lplbuf_t *buf = bam_lplbuf_init(record, &seen);
    ~Leveled() { bam_lplbuf_destroy(buf); }

    void push(const std::vector<Read> &reads) {
        for (const Read &r : reads) {
            bam1Ptr b = make_bam(r.name, 0, 0, r.pos, 30, std::to_string(r.len) + "M", -1, -1, 0,
                                 std::string(static_cast<size_t>(r.len), 'A'), "*");
            ASSERT_EQ(bam_lplbuf_push(b.get(), buf), 0);
        }
        ASSERT_EQ(bam_lplbuf_push(nullptr, buf), 0);
    }
    int level(const std::string &name) const {
        auto it = seen.level_of.find(name);
        return it == seen.level_of.end() ? -1 : it->second;
    }
};

struct LevelCase {
    const char *what;
    std::vector<Read> reads;
    std::map<std::string, int> levels;
};

TEST(LeveledPileup, LevelsOfReads) {
    const LevelCase cases[] = {
        {"reads of the first column take 1, 2, 3 in column order",
         {{"a", 0, 5}, {"b", 0, 3}, {"c", 0, 8}},
         {{"a", 1}, {"b", 2}, {"c", 3}}},
        // "a" ends at 4 on level 1; "b" keeps level 2 going so columns are delivered.
        {"a level freed in column k is not taken in k",
         {{"a", 0, 5}, {"b", 0, 20}, {"c", 4, 5}},
         {{"a", 1}, {"b", 2}, {"c", 3}}},
        {"nor in k + 1", {{"a", 0, 5}, {"b", 0, 20}, {"c", 5, 5}}, {{"a", 1}, {"b", 2}, {"c", 3}}},
        {"but in k + 2", {{"a", 0, 5}, {"b", 0, 20}, {"c", 6, 5}}, {{"a", 1}, {"b", 2}, {"c", 1}}},
        // Levels 2 and 4 free since column 4, level 1 free from column 8 on;
        // level 5 holds the column maximum up.
        {"older free levels first, lowest first, then fresh ones",
         {{"l1", 0, 7},
          {"l2", 0, 3},
          {"l3", 0, 30},
          {"l4", 0, 3},
          {"l5", 0, 30},
          {"s1", 8, 5},
          {"s2", 8, 5},
          {"s3", 8, 5},
          {"s4", 8, 5}},
         {{"s1", 2}, {"s2", 4}, {"s3", 1}, {"s4", 6}}},
        // "x" starts and ends in column 0 on level 2 and never returns it, so "y"
        // gets level 3; by column 3 the maximum is 1 and "z" gets 2 as a fresh level.
        {"a one-column read's level comes back only as a fresh one",
         {{"a", 0, 10}, {"x", 0, 1}, {"y", 1, 2}, {"z", 4, 2}},
         {{"a", 1}, {"x", 2}, {"y", 3}, {"z", 2}}},
        // Levels 2 and 3 end at 2; by column 3 the maximum is 1 and their
        // nodes are dropped, so three later starts get 2, 3 and 4.
        {"levels above the ones in use are numbered afresh",
         {{"a", 0, 20}, {"b", 0, 3}, {"c", 0, 3}, {"d", 6, 3}, {"e", 6, 3}, {"f", 6, 3}},
         {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 2}, {"e", 3}, {"f", 4}}},
    };
    for (const LevelCase &c : cases) {
        Leveled lp;
        lp.push(c.reads);
        for (const auto &[name, level] : c.levels) EXPECT_EQ(lp.level(name), level) << c.what << ": " << name;
    }
}

TEST(LeveledPileup, ResetStartsAgainAtLevelOne) {
    Leveled lp;
    lp.push({{"a", 0, 5}, {"b", 2, 5}, {"c", 3, 5}});
    bam_lplbuf_reset(lp.buf);
    lp.seen = {};
    lp.push({{"d", 100, 5}, {"e", 100, 5}});
    EXPECT_EQ(lp.level("d"), 1);
    EXPECT_EQ(lp.level("e"), 2);
}

// Destroying right after init or after a reset must find every node back
// in the pool: the destructor's assertion would stop the test otherwise.
TEST(LeveledPileup, DestroyAfterInitAndAfterReset) {
    { Leveled lp; }
    Leveled lp;
    lp.push({{"a", 0, 5}, {"b", 0, 2}, {"c", 4, 5}});
    bam_lplbuf_reset(lp.buf);
    SUCCEED();
}

// Random reads: a read keeps one level over its span, no two reads of a
// column share one, and two reads on the same level are at least one
// column apart.
TEST(LeveledPileup, RandomReadsKeepTheirRows) {
    std::mt19937 rng(7);
    for (int round = 0; round < 20; ++round) {
        std::vector<Read> reads;
        int pos = 0;
        for (int i = 0; i < 300; ++i) {
            pos += static_cast<int>(rng() % 4);
            reads.push_back({"r" + std::to_string(i), pos, 1 + static_cast<int>(rng() % 30)});
        }
        Leveled lp;
        lp.push(reads);
        std::map<int, std::vector<const Read *>> on_level;
        for (const Read &r : reads) on_level[lp.level(r.name)].push_back(&r);
        for (const auto &[pos_, col] : lp.seen.columns) {
            std::map<int, int> used;
            for (const Entry &e : col) {
                EXPECT_EQ(e.level, lp.level(e.name)) << e.name << " at " << pos_;
                EXPECT_EQ(++used[e.level], 1) << "level " << e.level << " twice at " << pos_;
            }
        }
        for (const auto &[level, rs] : on_level) {
            ASSERT_GE(level, 1);
            for (size_t k = 1; k < rs.size(); ++k)
                EXPECT_GE(rs[k]->pos, rs[k - 1]->pos + rs[k - 1]->len + 1)
                    << rs[k - 1]->name << " and " << rs[k]->name << " on level " << level;
        }
    }
}

}  // namespace
