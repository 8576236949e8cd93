#include "flog10.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace {

std::uint32_t bits(float x)
{
    return std::bit_cast<std::uint32_t>(x);
}
float from_bits(std::uint32_t u)
{
    return std::bit_cast<float>(u);
}

// Inputs whose logarithm lies within 2^-50 (relative) of the midpoint between two floats, found
// by scanning bit patterns against log10l; a double evaluation alone rounds the first two wrong.
constexpr std::uint32_t HardCases[] = {
    0x120b93dc, 0x13ae78d3, 0x10b88aec, 0x1266ada7, 0x0225f259, 0x33b5ebfc,
    0x427a28e9, 0x0a4d4ce8, 0x43079cce, 0x5d610fe9, 0x7f6362e7, 0x0ab667dd,
    0x5f3315a3, 0x73cb20d6, 0x499271d9, 0x711016a5, 0x6a581bf5, 0x13b57a47,
};

enum class Verdict { Right, Wrong, Unsettled };

// The long double reference (about 2^-63 relative on x86-64) decides the rounding unless it
// lies within 2^-60 of a midpoint; then either neighbour of that midpoint is accepted.
Verdict against_reference(float x, float got)
{
    const long double r = log10l((long double)x);
    const float want = float(r);
    const float up = std::nextafter(want, INFINITY), down = std::nextafter(want, -INFINITY);
    const long double tol = fabsl(r) * 0x1p-60L;
    if (fabsl(r - ((long double)want + up) / 2) < tol)
        return got == want || got == up ? Verdict::Unsettled : Verdict::Wrong;
    if (fabsl(r - ((long double)want + down) / 2) < tol)
        return got == want || got == down ? Verdict::Unsettled : Verdict::Wrong;
    return bits(got) == bits(want) ? Verdict::Right : Verdict::Wrong;
}

// A fixed sample: random positive finite bit patterns (so every binade weighs alike, subnormals
// included), random floats near 1 where the result is small, the neighbours of 1e-33, the
// hard cases and the ends of the range.
std::vector<float> sample(std::size_t n)
{
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<std::uint32_t> any(1, 0x7f7fffff);
    std::uniform_int_distribution<std::uint32_t> near_one(0x3f000000, 0x3fffffff);
    std::vector<float> v;
    v.reserve(n + 64);
    for (std::size_t k = 0; k < n; ++k)
        v.push_back(from_bits(k % 4 == 0 ? near_one(rng) : any(rng)));
    for (int d = -16; d <= 16; ++d) v.push_back(from_bits(std::uint32_t(int(bits(1e-33f)) + d)));
    for (std::uint32_t u : HardCases) v.push_back(from_bits(u));
    // The ends of the subnormals and of the normals.
    for (std::uint32_t u : {0x00000001u, 0x007fffffu, 0x00800000u, 0x7f7fffffu})
        v.push_back(from_bits(u));
    return v;
}

} // namespace

TEST(Flog10, SpecialValues)
{
    const float inf = std::numeric_limits<float>::infinity();
    const std::uint32_t quiet_nan = 0x7fc00000;
    struct Case {
        const char* what;
        std::uint32_t x, want;
    };
    const Case cases[] = {
        {"+0", 0x00000000, bits(-inf)},
        {"-0", 0x80000000, bits(-inf)},
        {"+inf", 0x7f800000, bits(inf)},
        {"-inf", 0xff800000, quiet_nan},
        {"-1", bits(-1.0f), quiet_nan},
        {"smallest negative subnormal", 0x80000001, quiet_nan},
        {"largest negative", 0xff7fffff, quiet_nan},
        {"quiet NaN", 0x7fc00000, quiet_nan},
        {"signalling NaN", 0x7f800001, quiet_nan},
        {"negative NaN with payload", 0xffc12345, quiet_nan},
        {"1 gives +0", bits(1.0f), 0x00000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(bits(flog10(from_bits(c.x))), c.want);
    }
}

TEST(Flog10, PowersOfTenAreExact)
{
    float p = 1.0f; // 10^k is an exact float up to 10^10
    for (int k = 0; k <= 10; ++k, p *= 10.0f) {
        SCOPED_TRACE(k);
        EXPECT_EQ(flog10(p), float(k));
    }
}

TEST(Flog10, CorrectlyRoundedOnHardCasesAndSample)
{
    for (std::uint32_t u : HardCases) {
        SCOPED_TRACE(testing::Message() << std::hex << u);
        const float x = from_bits(u);
        EXPECT_EQ(against_reference(x, flog10(x)), Verdict::Right);
    }
    int wrong = 0, unsettled = 0;
    for (float x : sample(1 << 20)) {
        const Verdict v = against_reference(x, flog10(x));
        if (v == Verdict::Wrong && ++wrong <= 10)
            ADD_FAILURE() << std::hexfloat << "log10(" << x << ") gave " << flog10(x);
        unsettled += v == Verdict::Unsettled;
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(unsettled, 0) << "the reference cannot settle these; look at them by hand";
}

TEST(Flog10, ArrayGivesTheScalarBitsInPlaceAndAtEveryLength)
{
    std::vector<float> in = sample(1 << 16);
    // Specials between ordinary values, so vector blocks mix lanes the fast stage takes with
    // lanes it hands back.
    const std::uint32_t specials[] = {0x00000000, 0x80000000, 0x7f800000, 0xff800000,
                                      0x7fc00000, 0x00000001, 0x007fffff, 0xbf800000};
    for (std::size_t k = 0; k < std::size(specials); ++k) in[3 + 11 * k] = from_bits(specials[k]);
    for (std::size_t n : {std::size_t(0), std::size_t(1), std::size_t(7), std::size_t(8),
                          std::size_t(13), in.size()}) {
        SCOPED_TRACE(n);
        std::vector<float> out(n, 0.5f);
        flog10_array(std::span<const float>(in.data(), n), out);
        std::vector<float> same(in.begin(), in.begin() + std::ptrdiff_t(n));
        flog10_array(same, same);
        for (std::size_t k = 0; k < n; ++k) {
            ASSERT_EQ(bits(out[k]), bits(flog10(in[k]))) << std::hexfloat << in[k];
            ASSERT_EQ(bits(same[k]), bits(out[k])) << std::hexfloat << in[k];
        }
    }
}
