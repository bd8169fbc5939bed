// The name hash decides both the grouping and the output order of bamshuf,
// so it must not drift: known answers worked out by hand from the two
// steps (31-multiplier string hash on signed bytes, then the integer mix).
#include <gtest/gtest.h>

#include <cstdint>

#include "sort/bamshuf.h"

namespace {

struct KeyCase {
    const char *name;
    uint32_t key;
};

TEST(BamshufKey, MatchesKnownAnswers) {
    const KeyCase cases[] = {
        {"", 0x4636b9c9u},         // the empty name hashes to 0 before the mix
        {"a", 0xad8b4236u},
        {"read1", 0xefc14478u},
        {"q:17/1", 0xff77b4bcu},   // the string hash wraps past 32 bits here
        {"\xc3\xa9x", 0xe023a8cbu},  // bytes above 127 count as negative
    };
    for (const KeyCase &c : cases) EXPECT_EQ(bamshuf_key(c.name), c.key) << "name '" << c.name << "'";
}

}  // namespace
