/*
 * Checks the interpolation, area-sum and rebinning routines from ipol.h against hand-worked cases
 * and a brute-force oracle computed in double. The mode, weighting and minimum-fraction settings
 * are process-wide, so each test that changes them holds a PinIpol for its scope, which saves the
 * old values and restores them on exit. SettingsStartAtDefaults depends on that restoring. Pixels
 * within the tolerance of the dummy value are skipped throughout, and images are indexed row-major
 * as i + j * D1.
 */
#include "ipol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <utility>
#include <vector>

namespace {

// Puts the process-wide settings back, whatever a test changed.
struct PinIpol {
    // Fields are initialised in declaration order, before the constructor body runs, so they
    // capture the settings in force on entry. Passing 0 or a negative minimum reads a setting
    // without changing it, because the settings tests show that invalid values are rejected and
    // the current value is returned.
    int mode = Ipolmode(0);
    int weight = Ipolweight(0);
    float min = Ipolmin(-1.0f);
    // The default arguments are the settings SettingsStartAtDefaults expects, so a bare PinIpol
    // pins the defaults for the scope.
    explicit PinIpol(int m = IPOL_NORMAL, int w = IPOL_EQUAL, float pmin = 0.5f)
    {
        Ipolmode(m);
        Ipolweight(w);
        Ipolmin(pmin);
    }
    // Restores in the same order the constructor set. This runs even when an ASSERT leaves the
    // test early.
    ~PinIpol()
    {
        Ipolmode(mode);
        Ipolweight(weight);
        Ipolmin(min);
    }
};

const float NaN = std::numeric_limits<float>::quiet_NaN();

// Length of [a, b] inside pixel i, which covers [i - 0.5, i + 0.5].
double overlap(double a, double b, long i)
{
    // Clamped at zero for disjoint ranges and assumes a <= b. For example, a = 0, b = 2, i = 0
    // gives min(2, 0.5) - max(0, -0.5) = 0.5.
    return std::max(0.0, std::min(b, i + 0.5) - std::max(a, i - 0.5));
}

// Area-weighted sum by brute force over every pixel, in double, straight from
// the definition: the oracle for the fast row-wise routine.
struct Brute {
    // The weight is the covered valid area. The variance sum weights each pixel's variance by the
    // same overlap.
    double sum = 0, weight = 0, varsum = 0;
};
// Each reversed axis flips the sign of the result. In aa mode, any axis of width at most 1 is
// widened to unit width around its midpoint, and the totals are scaled by true area / widened
// area. As a result, reversed corners give positive results in aa mode.
Brute brute_isum(const std::vector<float>& img, const std::vector<float>& var, long D1, long D2,
                 float Dummy, float DDummy, double a1, double a2, double b1, double b2, bool aa)
{
    Brute r;
    double sign = 1;
    // Reversing both axes flips twice, so the sign comes back to +1.
    if (b1 < a1) std::swap(a1, b1), sign = -sign;
    if (b2 < a2) std::swap(a2, b2), sign = -sign;
    // Taken after ordering, so the area is never negative. It is the true area, before any
    // widening.
    const double area = (b1 - a1) * (b2 - a2);
    if (aa) {
        auto widen = [](double& a, double& b) {
            // For example, [0.2, 0.3] has midpoint 0.25 and becomes [-0.25, 0.75]. An axis wider
            // than 1 is left alone.
            if (b - a <= 1) {
                const double m = (a + b) / 2;
                a = m - 0.5, b = m + 0.5;
            }
        };
        widen(a1, b1);
        widen(a2, b2);
        // This replaces the reversal sign with a positive ratio. For a 0.1 x 0.1 square it is 0.01
        // / 1 = 0.01.
        sign = area / ((b1 - a1) * (b2 - a2));
    }
    for (long j = 0; j < D2; ++j)
        for (long i = 0; i < D1; ++i) {
            const float v = img[i + j * D1];
            // A dummy adds nothing to the value, weight or variance sums. Its variance is ignored
            // too.
            if (DUMMY(v, Dummy, DDummy)) continue;
            const double w = overlap(a1, b1, i) * overlap(a2, b2, j);
            r.sum += w * v;
            r.weight += w;
            r.varsum += w * var[i + j * D1];
        }
    // In normal mode the variance sum is left unsigned, which matches Isum2ldwEe keeping the
    // variance positive for reversed corners.
    if (aa) r.varsum *= sign;
    r.sum *= sign;
    r.weight *= sign;
    return r;
}

} // namespace

TEST(Ipol, DummyRulesFollowTheirPrecision)
{
    struct Case {
        const char* what;
        float V, D, DD;
        bool dummy, nodummy;
    };
    // Each case gives the value, the dummy and its tolerance, then the expected DUMMY and NODUMMY
    // results. A dummy of 0, or one whose tolerance is too large, counts as undefined, so every
    // value is data. With a defined dummy, NaN satisfies neither test.
    const Case cases[] = {
        {"dummy 0 defines nothing, not even 0", 0.0f, 0.0f, 0.1f, false, true},
        {"inside the tolerance, low side", -1.05f, -1.0f, 0.1f, true, false},
        {"inside the tolerance, high side", -0.95f, -1.0f, 0.1f, true, false},
        {"outside the tolerance", -0.8f, -1.0f, 0.1f, false, true},
        {"0.1 as a float is above 0.1 in double", 0.1f, 0.1f, 0.05f, true, false},
        {"but not above its own float tolerance", 0.1f, 0.1f, 0.1f, false, true},
        {"a large tolerance disables the dummy", 5.0f, 5.0f, 6.0f, false, true},
        {"NaN is neither while dummies exist", NaN, -1.0f, 0.1f, false, false},
        {"NaN is data without dummies", NaN, 0.0f, 0.1f, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(DUMMY(c.V, c.D, c.DD), c.dummy);
        EXPECT_EQ(NODUMMY(c.V, c.D, c.DD), c.nodummy);
    }
    EXPECT_FALSE(DUMMYDEFINED(0.0f, 0.1f));
    EXPECT_TRUE(NODUMMYDEFINED(0.0f, 0.1f));
    // These are the tolerances DDSET derives from these two dummy values.
    EXPECT_FLOAT_EQ(DDSET(-1.0f), 0.1f);
    EXPECT_FLOAT_EQ(DDSET(1e6f), 10.0f);

    // E starts equal to the dummy, so the first UPDATE stores 3 instead of adding. The second adds
    // 2 to give 5.
    float E = -1.0f;
    UPDATE(E, 3.0f, -1.0f, 0.1f);
    EXPECT_EQ(E, 3.0f);
    UPDATE(E, 2.0f, -1.0f, 0.1f);
    EXPECT_EQ(E, 5.0f);
}

TEST(Ipol, SettingsSetOnlyValidValues)
{
    PinIpol pin;
    // Ipolmode(0) is rejected and returns the current mode. After 2 is set, 3 is rejected too and
    // the call still reports 2. The same holds for weight 5 after 8, and for a minimum of -1 or
    // NaN after 0.
    EXPECT_EQ(Ipolmode(0), IPOL_NORMAL);
    EXPECT_EQ(Ipolmode(2), IPOL_ANTIALIASED);
    EXPECT_EQ(Ipolmode(3), IPOL_ANTIALIASED);
    EXPECT_EQ(Ipolweight(8), IPOL_WEIGHTED);
    EXPECT_EQ(Ipolweight(5), IPOL_WEIGHTED);
    EXPECT_EQ(Ipolmin(0.0f), 0.0f);
    EXPECT_EQ(Ipolmin(-1.0f), 0.0f);
    EXPECT_EQ(Ipolmin(NaN), 0.0f);
    EXPECT_STREQ(Ipolmode2str(1), "normal");
    EXPECT_STREQ(Ipolmode2str(2), "antialiased");
    EXPECT_STREQ(Ipolmode2str(0), "undefined");
    EXPECT_STREQ(Ipolweight2str(4), "equal");
    EXPECT_STREQ(Ipolweight2str(8), "weighted");
    EXPECT_STREQ(Ipolweight2str(1), "undefined");
}

TEST(Ipol, SettingsStartAtDefaults)
{
    // Runs in the same process as the others, which all restore what they set.
    EXPECT_EQ(Ipolmode(0), IPOL_NORMAL);
    EXPECT_EQ(Ipolweight(0), IPOL_EQUAL);
    EXPECT_EQ(Ipolmin(-1.0f), 0.5f);
}

TEST(Ipol, Ipol2ldwUsesValidNeighbours)
{
    const float D = -1.0f;
    // 3 x 2, dummy at (2, 1)
    const std::vector<float> img{1, 2, 3, 4, 5, D};
    struct Case {
        const char* what;
        float pmin, f1, f2;
        int n;
        float sum, w;
    };
    // Each case lists the minimum fraction and the point, then the expected count of pixels used,
    // the weighted sum and the weight. Next to the dummy, at (1.5, 0.5), each of four pixels gets
    // weight 0.25. This gives sum 0.25 * (2 + 3 + 5) = 2.5 and weight 0.75 from 3 pixels. At
    // -0.75, pixel 0 gets weight 0.25. That is below a minimum of 0.5 but passes 0.2, and the sum
    // and weight are written either way.
    const Case cases[] = {
        {"pixel centre", 0.5f, 1.0f, 1.0f, 1, 5, 1},
        {"dummy centre", 0.5f, 2.0f, 1.0f, 0, 0, 0},
        {"between two columns", 0.5f, 0.5f, 0.0f, 2, 1.5f, 1},
        {"between four pixels", 0.5f, 0.5f, 0.5f, 4, 3, 1},
        {"next to the dummy", 0.5f, 1.5f, 0.5f, 3, 2.5f, 0.75f},
        {"before column 0, too little", 0.5f, -0.75f, 0.0f, 0, 0.25f, 0.25f},
        {"before column 0, enough", 0.2f, -0.75f, 0.0f, 1, 0.25f, 0.25f},
        {"beyond the array", 0.0f, -1.5f, 0.0f, 0, 0, 0},
        {"at the far end", 0.0f, 3.0f, 0.0f, 0, 0, 0},
        {"not a number", 0.0f, NaN, 0.0f, 0, 0, 0},
        {"infinite", 0.0f, 0.0f, std::numeric_limits<float>::infinity(), 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PinIpol pin(IPOL_NORMAL, IPOL_EQUAL, c.pmin);
        // The -7 sentinels show that sum and weight are overwritten even when the return is 0.
        float sum = -7, w = -7;
        EXPECT_EQ(Ipol2ldw(img, 3, 2, D, 0.1f, c.f1, c.f2, &sum, &w), c.n);
        EXPECT_FLOAT_EQ(sum, c.sum);
        EXPECT_FLOAT_EQ(w, c.w);
    }
    float sum = 1, w = 1;
    EXPECT_EQ(Ipol2ldw({}, 3, 2, D, 0.1f, 0, 0, &sum, &w), 0);
    EXPECT_EQ(w, 0.0f);
    // A short array is taken as no data rather than read past.
    EXPECT_EQ(Ipol2ldw(std::span(img).first(5), 3, 2, D, 0.1f, 0, 0, &sum, &w), 0);
}

TEST(Ipol, Ipol2ldwFormsCornerWeightInDouble)
{
    // (1 - r)^2 for r = 1e-4 rounds differently in float than in double.
    const std::vector<float> img{1, 0, 0, 0};
    float sum = 0, w = 0;
    // All four corners get some weight. Pixel 0's weight, (1 - 1e-4)^2, is the sum itself because
    // the other pixels are 0.
    ASSERT_EQ(Ipol2ldw(img, 2, 2, 0.0f, 0.1f, 1e-4f, 1e-4f, &sum, &w), 4);
    EXPECT_EQ(sum, 0.999800026f);
    // Below IPOLEPS the point is on the centre.
    ASSERT_EQ(Ipol2ldw(img, 2, 2, 0.0f, 0.1f, 9e-5f, 9e-5f, &sum, &w), 1);
    EXPECT_EQ(sum, 1.0f);
}

TEST(Ipol, Ipol2ldAndIpol2dDivideOut)
{
    const std::vector<float> img{1, 2, 3, 4};
    float v = -5;
    // At (0.5, 0.5) the four pixels share equally: 10 / 4 = 2.5. At (0.25, 0) the result is 0.75 *
    // 1 + 0.25 * 2 = 1.25 from 2 pixels.
    EXPECT_EQ(Ipol2ld(img, 2, 2, -1.0f, 0.1f, 0.5f, 0.5f, &v), 4);
    EXPECT_FLOAT_EQ(v, 2.5f);
    v = -5;
    EXPECT_EQ(Ipol2d(img, 2, 2, -1.0f, 0.1f, 0.25f, 0.0f, &v), 2);
    EXPECT_FLOAT_EQ(v, 1.25f);
    v = -5;
    EXPECT_EQ(Ipol2ld(img, 2, 2, -1.0f, 0.1f, 5.0f, 0.0f, &v), 0);
    EXPECT_EQ(v, -5.0f); // left alone when there is nothing
}

TEST(Ipol, Isum2ldwWeightsByCoveredArea)
{
    PinIpol pin;
    const float D = -1.0f;
    // 4 x 2, dummies at (3, 0) and (2, 1)
    const std::vector<float> img{1, 2, 3, D, 5, 6, D, 8};
    struct Case {
        const char* what;
        float a1, a2, b1, b2;
        int ok;
        float sum, w;
    };
    // Each case lists the rectangle corners, whether the result is accepted, and the expected sum
    // and weight. For [0, 2] x [-0.5, 0.5], pixels 0 and 2 are half covered and pixel 1 fully: 0.5
    // + 2 + 1.5, weight 2. For "exactly enough", valid weight 1 over area 2 meets the 0.5 minimum,
    // while b2 = 1.6 makes the area 2.2 and fails. The clipped cases keep their partial sums but
    // are rejected.
    const Case cases[] = {
        {"one pixel (shortcut)", -0.5f, -0.5f, 0.5f, 0.5f, 1, 1, 1},
        {"one pixel off centre (shortcut)", 0.0f, -0.5f, 1.0f, 0.5f, 1, 1.5f, 1},
        {"two pixels", -0.5f, -0.5f, 1.5f, 0.5f, 1, 3, 2},
        {"half edges", 0.0f, -0.5f, 2.0f, 0.5f, 1, 0.5f + 2 + 1.5f, 2},
        {"2 x 2 block", -0.5f, -0.5f, 1.5f, 1.5f, 1, 14, 4},
        {"1.5 x 1.5 block", -0.5f, -0.5f, 1.0f, 1.0f, 1, 1 + 1 + 2.5f + 1.5f, 2.25f},
        {"reversed axis 1", 1.5f, -0.5f, -0.5f, 0.5f, 1, -3, -2},
        {"reversed both axes", 1.5f, 0.5f, -0.5f, -0.5f, 1, 3, 2},
        {"clipped at the start", -2.5f, -0.5f, 0.5f, 0.5f, 0, 1, 1},
        {"clipped at the end", 1.5f, -0.5f, 4.5f, 0.5f, 0, 3, 1},
        {"half on dummies: exactly enough", 1.5f, 0.5f, 3.5f, 1.5f, 1, 8, 1},
        {"less than half valid", 1.5f, 0.5f, 3.5f, 1.6f, 0, 8, 1},
        {"only dummy", 1.5f, 0.5f, 2.5f, 1.5f, 0, 0, 0},
        {"wholly before the array", -3.0f, -0.5f, -0.7f, 0.5f, 0, 0, 0},
        {"wholly after the array", 3.5f, -0.5f, 5.0f, 0.5f, 0, 0, 0},
        {"empty on a pixel border", 0.5f, -0.5f, 0.5f, 0.5f, 0, 0, 0},
        {"not a number", NaN, -0.5f, 1.0f, 0.5f, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        float sum = -7, w = -7;
        const int n = Isum2ldw(img, 4, 2, D, 0.1f, c.a1, c.a2, c.b1, c.b2, &sum, &w);
        // Only acceptance is compared, not the count returned.
        EXPECT_EQ(n > 0, c.ok != 0);
        EXPECT_FLOAT_EQ(sum, c.sum);
        EXPECT_FLOAT_EQ(w, c.w);
    }
}

TEST(Ipol, Isum2ldwMatchesBruteForceOverlap)
{
    // Random rectangles, both orientations, partly outside, over an image with
    // dummies (defined or not), against the overlap areas computed pixel by
    // pixel in double. The variance path must agree on the same rectangles.
    const long D1 = 7, D2 = 5;
    std::mt19937 rng(12345);
    std::uniform_real_distribution<float> val(0.0f, 10.0f), pos(-2.0f, 8.0f), ext(-3.0f, 3.0f);
    std::vector<float> img(D1 * D2), var(D1 * D2);
    // Roughly one pixel in five gets -1. That value is a dummy when D is -1 and plain data when D
    // is 0.
    for (float& v : img) v = rng() % 5 == 0 ? -1.0f : val(rng);
    for (float& q : var) q = val(rng);
    for (auto [mode, D] : {std::pair{IPOL_NORMAL, -1.0f}, std::pair{IPOL_ANTIALIASED, -1.0f},
                           std::pair{IPOL_NORMAL, 0.0f}, std::pair{IPOL_ANTIALIASED, 0.0f}}) {
        // A minimum of 0 accepts any positive weight, so acceptance can be compared with the
        // oracle's weight.
        PinIpol pin(mode, IPOL_EQUAL, 0.0f);
        for (int k = 0; k < 2000; ++k) {
            const float a1 = pos(rng), a2 = pos(rng);
            const float b1 = a1 + ext(rng), b2 = a2 + ext(rng);
            float sum = 0, w = 0;
            const int n = Isum2ldw(img, D1, D2, D, 0.1f, a1, a2, b1, b2, &sum, &w);
            // Unit rectangles are still summed, but not compared with the oracle, because that
            // path rounds differently.
            if (b1 - a1 == 1.0f && b2 - a2 == 1.0f) continue; // the shortcut rounds
            // IPOL_ANTIALIASED is the mode that Ipolmode(2) reports, so mode == 2 selects the
            // oracle's widening.
            const Brute ref = brute_isum(img, var, D1, D2, D, 0.1f, a1, a2, b1, b2, mode == 2);
            SCOPED_TRACE(testing::Message() << "mode " << mode << " dummy " << D << " [" << a1
                                            << ", " << b1 << "] x [" << a2 << ", " << b2 << "]");
            float esum = 0, ew = 0, evs = 0, evw = 0;
            const int en =
                Isum2ldwEe(img, var, D1, D2, D, 0.1f, a1, a2, b1, b2, &esum, &ew, &evs, &evw);
            // The variance routine must accept and sum exactly like the plain one on the same
            // rectangle.
            EXPECT_EQ(en > 0, n > 0);
            EXPECT_FLOAT_EQ(esum, sum);
            EXPECT_FLOAT_EQ(ew, w);
            // The variance sum is only checked when accepted, since a rejected call leaves it at
            // -1, as in the "outside" case of Isum2ldwEeAddsAreaWeightedVariances.
            if (en > 0) {
                EXPECT_NEAR(evs, ref.varsum, 1e-3);
            }
            EXPECT_NEAR(w, ref.weight, 1e-4);
            EXPECT_NEAR(sum, ref.sum, 1e-3);
            // These thresholds leave slack for float rounding near zero weight.
            if (std::fabs(ref.weight) > 1e-3) {
                EXPECT_GT(n, 0);
            }
            if (ref.weight == 0.0) {
                EXPECT_EQ(n, 0);
            }
        }
    }
}

TEST(Ipol, Isum2ldwAntialiasedWidensSmallRectangles)
{
    PinIpol pin(IPOL_ANTIALIASED);
    const std::vector<float> img{1, 2, 3, 4};
    float sum = 0, w = 0;
    // [0.2, 0.3] widens to [-0.25, 0.75] on each axis, so pixels 0 and 1 get 0.75 and 0.25 per
    // axis. Those are the bilinear weights at (0.25, 0.25), which is why sum / w matches Ipol2
    // there.
    ASSERT_GT(Isum2ldw(img, 2, 2, -1.0f, 0.1f, 0.2f, 0.2f, 0.3f, 0.3f, &sum, &w), 0);
    // widened to [-0.25, 0.75]^2: weight 1, scaled by the true area 0.01
    EXPECT_NEAR(w, 0.01f, 1e-6);
    float bilinear = 0;
    Ipol2(img, 2, 2, 0.25f, 0.25f, &bilinear);
    EXPECT_FLOAT_EQ(sum / w, bilinear);
    // Reversed corners stay positive in this mode.
    ASSERT_GT(Isum2ldw(img, 2, 2, -1.0f, 0.1f, 0.3f, 0.2f, 0.2f, 0.3f, &sum, &w), 0);
    EXPECT_GT(w, 0.0f);
    EXPECT_FLOAT_EQ(sum / w, bilinear);
    // Large rectangles are not touched.
    ASSERT_GT(Isum2ldw(img, 2, 2, -1.0f, 0.1f, -0.5f, -0.5f, 1.5f, 0.5f, &sum, &w), 0);
    EXPECT_FLOAT_EQ(w, 2.0f);
    EXPECT_FLOAT_EQ(sum, 3.0f);
}

TEST(Ipol, Isum2ldwEeAddsAreaWeightedVariances)
{
    PinIpol pin;
    const float D = -1.0f;
    // The dummy is at index 4. Its variance of 7 must not appear in any sum.
    const std::vector<float> img{1, 2, 3, 4, D, 6};
    const std::vector<float> var{0.5f, 1, -1, 2, 7, 3};
    struct Case {
        const char* what;
        float a1, a2, b1, b2;
        bool withvar;
        int ok;
        float sum, w, vs, vw;
    };
    // The columns after the corners are whether a variance array is passed, acceptance, sum,
    // weight, variance sum and variance weight. For [0, 1.5] x [-0.5, 0.5], pixel 0 is half
    // covered: variance 0.5 * 0.5 + 1 = 1.25. Pixel 2's variance of -1 makes the whole variance
    // sum -1. A reversed rectangle negates sum and weight but not the variance sum or the variance
    // weight.
    const Case cases[] = {
        {"two whole pixels", -0.5f, -0.5f, 1.5f, 0.5f, true, 1, 3, 2, 1.5f, 2},
        {"half edges", 0.0f, -0.5f, 1.5f, 0.5f, true, 1, 2.5f, 1.5f, 1.25f, 1.5f},
        {"dummy's variance is ignored", 0.5f, 0.5f, 2.5f, 1.5f, true, 1, 6, 1, 3, 1},
        {"a pixel without variance", 0.5f, -0.5f, 2.5f, 0.5f, true, 1, 5, 2, -1, 2},
        {"no variance array", -0.5f, -0.5f, 1.5f, 0.5f, false, 1, 3, 2, 0, 2},
        {"reversed: variance stays positive", 1.5f, -0.5f, -0.5f, 0.5f, true, 1, -3, -2, 1.5f, 2},
        {"outside", 5.0f, -0.5f, 7.0f, 0.5f, true, 0, 0, 0, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        float sum = -7, w = -7, vs = -7, vw = -7;
        // An empty span means no variances. The test expects a variance sum of 0 with a normal
        // variance weight.
        std::span<const float> v =
            c.withvar ? std::span<const float>(var) : std::span<const float>();
        const int n = Isum2ldwEe(img, v, 3, 2, D, 0.1f, c.a1, c.a2, c.b1, c.b2, &sum, &w, &vs, &vw);
        EXPECT_EQ(n > 0, c.ok != 0);
        EXPECT_FLOAT_EQ(sum, c.sum);
        EXPECT_FLOAT_EQ(w, c.w);
        EXPECT_FLOAT_EQ(vs, c.vs);
        EXPECT_FLOAT_EQ(vw, c.vw);
    }
}

TEST(Ipol, Isum2ldwEeScalesVarianceInAntialiasedMode)
{
    PinIpol pin(IPOL_ANTIALIASED);
    const std::vector<float> img{1, 2, 3, 4};
    const std::vector<float> var{4, 4, 4, 4};
    float sum, w, vs, vw;
    // [0, 0.5] widens to [-0.25, 0.75] on both axes, a unit square with variance sum 4. The true
    // area of 0.25 scales it to 1, and scales the weight to 0.25.
    ASSERT_GT(Isum2ldwEe(img, var, 2, 2, -1.0f, 0.1f, 0.0f, 0.0f, 0.5f, 0.5f, &sum, &w, &vs, &vw),
              0);
    // widened to a unit square: variance sum 4, scaled by the area 0.25
    EXPECT_FLOAT_EQ(vs, 1.0f);
    EXPECT_FLOAT_EQ(w, 0.25f);
    EXPECT_FLOAT_EQ(vw, 0.25f);
}

TEST(Ipol, Isum2ldwEwWeightsByInverseVariance)
{
    PinIpol pin(IPOL_NORMAL, IPOL_WEIGHTED, 0.0f);
    const std::vector<float> img{1, 4, 7, 9};
    struct Case {
        const char* what;
        std::array<float, 4> var;
        float b1;
        int n;
        float sum, w, vs;
    };
    // Each case gives the pixel variances and the right edge b1, then the expected count, sum,
    // weight and variance sum. A zero variance makes that pixel alone the result, with a variance
    // sum of 0, even after positive ones. A negative variance drops the pixel. Equal variances of
    // 2 over three pixels give sum 1 + 4 + 7 = 12, weight 3 and variance sum 3 * 2 = 6.
    const Case cases[] = {
        // m = (1 + 1/4) / 2: sum (1 + 1) / m, weight (1 + 1/4) / m, varsum 2 / m
        {"inverse-variance average", {1, 4, 1, 1}, 1.5f, 2, 3.2f, 2, 3.2f},
        {"exact pixel wins", {0, 4, 1, 1}, 1.5f, 1, 1, 1, 0},
        {"exact pixel after positive ones", {2, 3, 0, 1}, 2.5f, 1, 7, 1, 0},
        {"negative variance left out", {-1, 4, 1, 1}, 1.5f, 1, 4, 1, 4},
        {"only negative variances", {-1, -1, 1, 1}, 1.5f, 0, 0, 0, 0},
        {"equal variances as equal weighting", {2, 2, 2, 2}, 2.5f, 3, 12, 3, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        float sum = -7, w = -7, vs = -7, vw = -7;
        const int n =
            Isum2ldwE(img, c.var, 4, 1, -1.0f, 0.1f, -0.5f, -0.5f, c.b1, 0.5f, &sum, &w, &vs, &vw);
        EXPECT_EQ(n, c.n);
        EXPECT_FLOAT_EQ(sum, c.sum);
        EXPECT_FLOAT_EQ(w, c.w);
        EXPECT_FLOAT_EQ(vs, c.vs);
        // The variance weight is expected to be the absolute weight in every case.
        EXPECT_FLOAT_EQ(vw, std::fabs(c.w));
    }
}

TEST(Ipol, Isum2ldwEDispatchesOnWeighting)
{
    const std::vector<float> img{1, 4};
    const std::vector<float> var{1, 4};
    for (int method : {IPOL_EQUAL, IPOL_WEIGHTED}) {
        PinIpol pin(IPOL_NORMAL, method);
        float sum, w, vs, vw;
        ASSERT_GT(
            Isum2ldwE(img, var, 2, 1, -1.0f, 0.1f, -0.5f, -0.5f, 1.5f, 0.5f, &sum, &w, &vs, &vw),
            0);
        // Equal weighting gives (1 + 4) / 2 = 2.5. Inverse-variance weights of 1 and 1/4 give (1 +
        // 1) / 1.25 = 1.6.
        EXPECT_FLOAT_EQ(sum / w, method == IPOL_EQUAL ? 2.5f : 1.6f);
    }
}

TEST(Ipol, Ipol2InterpolatesWithoutDummies)
{
    const std::vector<float> img{0, 10, 20, 30};
    struct Case {
        float f1, f2, v;
    };
    // For example, (0, 0.25) lies a quarter of the way from 0 to 20 down column 0, which gives 5.
    const Case cases[] = {{0, 0, 0}, {1, 1, 30}, {0.5f, 0, 5}, {0, 0.25f, 5}, {0.5f, 0.5f, 15}};
    for (const Case& c : cases) {
        float v = -1;
        Ipol2(img, 2, 2, c.f1, c.f2, &v);
        EXPECT_FLOAT_EQ(v, c.v) << c.f1 << ", " << c.f2;
    }
    float v = -1;
    // Both an empty image and a point outside it give 0 rather than leaving the output alone.
    Ipol2({}, 2, 2, 0, 0, &v);
    EXPECT_EQ(v, 0.0f);
    v = -1;
    Ipol2(img, 2, 2, -3.0f, 0, &v);
    EXPECT_EQ(v, 0.0f);
}

TEST(Ipol, IpolRebin2SumsCompleteBlocks)
{
    const float D = -1.0f;
    // 5 x 3: the last column and the last row are incomplete for 2 x 2 bins
    const std::vector<float> img{1, 2, D, D, 9, //
                                 3, 4, D, D, 9, //
                                 9, 9, 9, 9, 9};
    struct Case {
        const char* what;
        long b1, b2;
        int average;
        long o1, o2;
        std::vector<float> out;
    };
    // Each case gives the bin factors and whether to average, then the expected output size and
    // values. In 2 x 2 bins, the first block is 1 + 2 + 3 + 4 = 10 and the second is all dummies,
    // so it yields D. The incomplete fifth column and third row are dropped. With 1 x 3 bins,
    // column 2 holds D, D and 9, and the sum is 9.
    const Case cases[] = {
        {"sums", 2, 2, 0, 2, 1, {10, D}},
        {"means", 2, 2, 1, 2, 1, {2.5f, D}},
        {"rows only", 1, 3, 0, 5, 1, {13, 15, 9, 9, 27}},
        {"factors below 1 count as 1", 0, -3, 0, 5, 3, img},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The 99 fill shows any entry left unwritten. The vector is cut to o1 * o2 before
        // comparing.
        std::vector<float> out(img.size(), 99.0f);
        long o1 = 0, o2 = 0;
        IpolRebin2(img, 5, 3, out, &o1, &o2, D, 0.1f, c.b1, c.b2, c.average);
        EXPECT_EQ(o1, c.o1);
        EXPECT_EQ(o2, c.o2);
        out.resize(std::size_t(o1 * o2));
        EXPECT_EQ(out, c.out);
    }
}

TEST(Ipol, IpolRebin2WorksInPlaceAndOnlySetsDimensionsWithoutOutput)
{
    std::vector<float> img{1, 2, 3, 4, 5, 6, 7, 8, //
                           1, 1, 1, 1, 1, 1, 1, 1};
    long o1 = 0, o2 = 0;
    // Input and output are the same buffer, and o2 is passed as null. The 4 x 2 result fills the
    // first 8 entries in reading order: 1 + 2 = 3, and so on.
    IpolRebin2(img, 8, 2, img, &o1, nullptr, 0.0f, 0.1f, 2, 1, 0);
    EXPECT_EQ(o1, 4);
    img.resize(8);
    EXPECT_EQ(img, (std::vector<float>{3, 7, 11, 15, 2, 2, 2, 2}));

    o1 = o2 = 0;
    // With an empty output span, only the output dimensions are reported.
    IpolRebin2(img, 4, 2, {}, &o1, &o2, 0.0f, 0.1f, 2, 2, 0);
    EXPECT_EQ(o1, 4);
    EXPECT_EQ(o2, 2);
}

// Rows of many blocks, in place and not: every block equals its own sum taken
// pixel by pixel in reading order, dummies skipped, to the bit.
TEST(Ipol, IpolRebin2LongRowsSumEachBlockInOrder)
{
    // 1031 is not a multiple of 2, 3 or 5, so every bin factor here leaves an incomplete last
    // column to drop.
    const long d1 = 1031, d2 = 7;
    const float D = -1.0f;
    std::vector<float> img(std::size_t(d1 * d2));
    for (std::size_t k = 0; k < img.size(); ++k)
        img[k] = k % 11 == 0 ? D : k % 13 == 0 ? -0.0f : 0.1f * float(k % 97) + 1e-3f * float(k);
    for (const auto& [b1, b2] : {std::pair{2L, 2L}, {3L, 1L}, {1L, 3L}, {5L, 2L}})
        for (const int average : {0, 1})
            for (const bool in_place : {false, true}) {
                SCOPED_TRACE(testing::Message() << b1 << "x" << b2 << " average " << average
                                                << " in place " << in_place);
                const long o1 = d1 / b1, o2 = d2 / b2;
                std::vector<float> want(std::size_t(o1 * o2));
                for (long y = 0; y < o2; ++y)
                    for (long x = 0; x < o1; ++x) {
                        float s = 0.0f;
                        long n = 0;
                        for (long j = 0; j < b2; ++j)
                            for (long i = 0; i < b1; ++i) {
                                const float v = img[std::size_t((y * b2 + j) * d1 + x * b1 + i)];
                                // This keeps a pixel only when it lies more than the tolerance
                                // from D, the NODUMMY rule for a defined dummy.
                                if (!(std::fabs(v - D) > 0.1f)) continue;
                                s += v;
                                ++n;
                            }
                        // A block with no valid pixel yields D. Otherwise it yields the float sum,
                        // or the sum divided by the count.
                        want[std::size_t(y * o1 + x)] = n == 0 ? D : average ? s / float(n) : s;
                    }
                // In place, data is both source and target, and out stays empty.
                std::vector<float> data = img, out(in_place ? 0 : want.size());
                std::span<float> target = in_place ? std::span<float>(data) : std::span<float>(out);
                long r1 = 0, r2 = 0;
                IpolRebin2(data, d1, d2, target, &r1, &r2, D, 0.1f, b1, b2, average);
                ASSERT_EQ(r1, o1);
                ASSERT_EQ(r2, o2);
                // Comparing bits requires the same float rounding, and so the same adding order,
                // as the reference. It also tells -0.0 from 0.0.
                for (std::size_t k = 0; k < want.size(); ++k)
                    ASSERT_EQ(std::bit_cast<std::uint32_t>(target[k]),
                              std::bit_cast<std::uint32_t>(want[k]))
                        << k;
            }
}
