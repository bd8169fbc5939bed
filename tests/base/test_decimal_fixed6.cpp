#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "base/decimal.h"

namespace {

std::string printf_of(float v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%f", v);
    return buf;
}

// The digits, or "<printf>" when the caller must use printf.
std::string fixed_of(float v) {
    char buf[32];
    char *end = decimal::put_fixed6(buf, v);
    return end ? std::string(buf, end) : "<printf>";
}

// Every value the fast path takes must print as printf prints it.
void expect_same(float v, size_t *checked) {
    const std::string got = fixed_of(v);
    if (got == "<printf>") return;
    ++*checked;
    ASSERT_EQ(got, printf_of(v)) << "bits " << std::hex << [&] {
        uint32_t b;
        std::memcpy(&b, &v, sizeof b);
        return b;
    }();
}

TEST(DecimalFixed6, MatchesPrintfOnShares) {
    size_t checked = 0;
    // Quality shares as the likelihoods make them: a / b in single precision.
    for (int b = 1; b <= 1500; ++b)
        for (int a = 0; a <= b; ++a) expect_same(static_cast<float>(a) / static_cast<float>(b), &checked);
    EXPECT_GT(checked, 1000000u);
}

TEST(DecimalFixed6, MatchesPrintfOnTiesEdgesAndRandomBits) {
    size_t checked = 0;
    // Exact halves of a millionth (k / 2^7 and friends) round to even, as
    // printf does; the neighbours of every such value go the right way.
    for (int k = 0; k <= 1 << 12; ++k)
        for (int sh : {6, 7, 8, 9, 10, 12}) {
            const float v = std::ldexp(static_cast<float>(k), -sh);
            expect_same(v, &checked);
            expect_same(std::nextafter(v, 0.0f), &checked);
            expect_same(std::nextafter(v, 2e6f), &checked);
        }
    for (float v : {0.0f, 1.0f, 0.5f, 1e-7f, 5e-7f, 4.9999997e-7f, 5.0000006e-7f, 0.9999995f, 0.99999994f,
                    std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::min(), 1048575.9f, 123456.78f})
        expect_same(v, &checked);
    std::mt19937 rng(8);
    for (int i = 0; i < 2000000; ++i) {
        const uint32_t bits = rng() % 0x49800000u;  // the non-negative floats below 2^20
        float v;
        std::memcpy(&v, &bits, sizeof v);
        expect_same(v, &checked);
    }
    EXPECT_GT(checked, 2000000u);
}

TEST(DecimalFixed6, LeavesTheRestToPrintf) {
    for (float v : {-0.0f, -1.0f, 1048576.0f, 3e38f, std::numeric_limits<float>::infinity(),
                    std::numeric_limits<float>::quiet_NaN()}) {
        SCOPED_TRACE(v);
        EXPECT_EQ(fixed_of(v), "<printf>");
    }
}

}  // namespace
