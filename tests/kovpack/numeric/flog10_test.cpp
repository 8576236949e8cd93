#include "flog10.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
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

namespace {

constexpr Flog10Path AllPaths[] = {Flog10Path::Scalar, Flog10Path::Sse2, Flog10Path::Avx2,
                                   Flog10Path::Avx512};

const char* name(Flog10Path p)
{
    constexpr const char* names[] = {"scalar", "sse2", "avx2", "avx512"};
    return names[int(p)];
}

// Where a path can go wrong on its own: the lanes it hands back to flog10 (zeros, negatives,
// subnormals, inf, NaN with payloads, hard cases), both sides of the smallest normal, of the
// mantissa halving point, of 1 and of 1e-33, powers of ten and the ends of the range.
std::vector<float> edge_inputs()
{
    std::vector<float> v;
    for (std::uint32_t u :
         {0x00000000u, 0x80000000u, 0x7f800000u, 0xff800000u, 0x7fc00000u, 0x7f800001u, 0x7fbfffffu,
          0xffc12345u, 0x7fffffffu, 0x00000001u, 0x00000002u, 0x00012345u, 0x007fffffu, 0x80000001u,
          0x807fffffu, 0x00800000u, 0x00800001u, 0x80800000u, 0x7f7fffffu, 0xff7fffffu, 0xbf800000u,
          0x3fb504f2u, 0x3fb504f3u, 0x3fb504f4u, 0x3f3504f3u})
        v.push_back(from_bits(u));
    for (std::uint32_t u : HardCases) v.push_back(from_bits(u));
    for (int k = -12; k <= 12; ++k) v.push_back(std::pow(10.0f, float(k)));
    for (int d = -8; d <= 8; ++d) {
        v.push_back(from_bits(std::uint32_t(int(bits(1.0f)) + d)));
        v.push_back(from_bits(std::uint32_t(int(bits(1e-33f)) + d)));
    }
    return v;
}

} // namespace

TEST(Flog10, EveryPathGivesTheScalarBitsOnEdgesTailsAndInPlace)
{
    const std::vector<float> edges = edge_inputs();
    ASSERT_GE(edges.size(), 40u); // every length below and the misaligned starts fit
    const float guard = from_bits(0x7fa5a5a5);
    for (Flog10Path p : AllPaths) {
        if (!flog10_path_supported(p)) continue;
        SCOPED_TRACE(name(p));
        for (std::size_t start : {0, 1, 2, 3}) {
            for (std::size_t n :
                 {std::size_t(0), std::size_t(1), std::size_t(7), std::size_t(15), std::size_t(16),
                  std::size_t(17), std::size_t(33), edges.size() - start}) {
                SCOPED_TRACE(testing::Message() << "start " << start << " length " << n);
                const std::span<const float> in(edges.data() + start, n);
                // The output starts at another alignment than the input, and a guard after its
                // end must survive.
                std::vector<float> out(n + 2, guard);
                ASSERT_TRUE(flog10_array_path(p, in, std::span<float>(out.data() + 1, n)));
                std::vector<float> same(in.begin(), in.end());
                same.push_back(guard);
                ASSERT_TRUE(flog10_array_path(p, std::span<const float>(same.data(), n),
                                              std::span<float>(same.data(), n)));
                for (std::size_t k = 0; k < n; ++k) {
                    const std::uint32_t want = bits(flog10(in[k]));
                    ASSERT_EQ(bits(out[k + 1]), want) << std::hex << bits(in[k]);
                    ASSERT_EQ(bits(same[k]), want) << std::hex << bits(in[k]) << " in place";
                }
                EXPECT_EQ(bits(out[0]), bits(guard));
                EXPECT_EQ(bits(out[n + 1]), bits(guard));
                EXPECT_EQ(bits(same[n]), bits(guard));
            }
        }
    }
}

TEST(Flog10, EveryPathGivesTheScalarBitsOnRandomBitPatterns)
{
    // 2^22 patterns over all 2^32, so that vector blocks take every mix of lanes they settle
    // themselves and lanes they hand back.
    std::mt19937 rng(7122);
    std::vector<float> in(std::size_t(1) << 22);
    for (float& x : in) x = from_bits(std::uint32_t(rng()));
    std::vector<std::uint32_t> want(in.size());
    for (std::size_t k = 0; k < in.size(); ++k) want[k] = bits(flog10(in[k]));
    std::vector<float> out(in.size());
    for (Flog10Path p : AllPaths) {
        if (!flog10_path_supported(p)) continue;
        SCOPED_TRACE(name(p));
        std::fill(out.begin(), out.end(), 0.0f);
        ASSERT_TRUE(flog10_array_path(p, in, out));
        int differ = 0;
        for (std::size_t k = 0; k < in.size(); ++k)
            if (bits(out[k]) != want[k] && ++differ <= 10)
                ADD_FAILURE() << std::hex << "input " << bits(in[k]) << " gave " << bits(out[k])
                              << ", flog10 " << want[k];
        EXPECT_EQ(differ, 0);
    }
}

TEST(Flog10, PathsRunExactlyWhenSupported)
{
    EXPECT_TRUE(flog10_path_supported(Flog10Path::Scalar));
#if defined(__x86_64__)
    EXPECT_TRUE(flog10_path_supported(Flog10Path::Sse2)); // part of every x86-64 processor
#endif
    const std::vector<float> in = {10.0f, 100.0f, 1000.0f, 2.0f};
    for (Flog10Path p : AllPaths) {
        SCOPED_TRACE(name(p));
        std::vector<float> out(in.size(), -7.0f);
        const bool ran = flog10_array_path(p, in, out);
        EXPECT_EQ(ran, flog10_path_supported(p));
        EXPECT_EQ(out[2], ran ? 3.0f : -7.0f);
    }
}

TEST(Flog10, EnvironmentForcesASupportedPath)
{
    // Each case runs in a fresh process (the path is chosen once per process), so this test
    // must not ask for the path itself.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Flog10Path fastest = Flog10Path::Scalar;
    for (Flog10Path p : AllPaths)
        if (flog10_path_supported(p)) fastest = p;
    struct Case {
        const char* setting;
        Flog10Path want;
    };
    std::vector<Case> cases = {
        {"none", fastest}, {"", fastest}, {"AVX2", fastest}, {"sse", fastest}};
    for (Flog10Path p : AllPaths)
        cases.push_back({name(p), flog10_path_supported(p) ? p : fastest});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        EXPECT_EXIT(
            {
                setenv("MORV_FLOG10_PATH", c.setting, 1);
                std::exit(int(flog10_best_path()));
            },
            testing::ExitedWithCode(int(c.want)), "");
    }
}
