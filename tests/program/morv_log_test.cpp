#include "MorvError.h"
#include "MorvImage.h"
#include "MorvOption.h"
#include "flog10.h"
#include "ipol.h"
#include "morv_log.h"
#include "reference.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

constexpr float D = -1.0f; // dummy of both images unless a test says otherwise
const float NaN = std::numeric_limits<float>::quiet_NaN();

// Output block 0 and input block 1 in memory, as the image loop hands them
// to the per-image routine.
struct Calc {
    CommandBlock cb;
    std::array<ImageBlock, 2> ib;
    std::vector<ImageHeaderBlock> ihb = morv_new_all_images(2);
    std::array<long, 2> num{1, 1};

    explicit Calc(long RSys = IO_Image)
    {
        InitOptions("", "", nullptr, 1, &cb, ib);
        cb.RSys = {RSys, 1};
    }

    // Input: d1 x d2 pixels with the given values, variances if any.
    void input(long d1, long d2, std::vector<float> data, std::vector<float> var = {})
    {
        ImageHeaderBlock& h = ihb[1];
        const std::array<long, 4> dim{2, d1, d2, 0};
        int status;
        alloc_image_memory(&cb, dim, &h, 0.0f, 0, 0, 0.0f, 0, &status);
        ASSERT_EQ(status, Success);
        h.Data.assign(data.begin(), data.end());
        h.VarDat.assign(var.begin(), var.end());
        h.Dummy = {D, 1};
        h.DDummy = {0.1f, 1};
        h.Offset[1] = h.Offset[2] = {0.0f, 1};
    }

    // Output: d1 x d2 pixels holding the dummy (and a variance image of -1).
    void output(long d1, long d2, bool var = false, float dummy = D)
    {
        ImageHeaderBlock& h = ihb[0];
        const std::array<long, 4> dim{2, d1, d2, 0};
        int status;
        alloc_image_memory(&cb, dim, &h, dummy, 1, var, VarDummy, 1, &status);
        ASSERT_EQ(status, Success);
        h.Dummy = {dummy, 1};
        h.DDummy = {0.1f, 1};
        h.Offset[1] = h.Offset[2] = {0.0f, 1};
    }

    int run()
    {
        int status = -99;
        morv_log(&cb, num, ihb, &status);
        return status;
    }

    std::vector<float> out() const { return {ihb[0].Data.begin(), ihb[0].Data.end()}; }
    std::vector<float> var() const { return {ihb[0].VarDat.begin(), ihb[0].VarDat.end()}; }
};

// The logarithm as the routine forms it for an output pixel holding the dummy:
// correctly rounded.
float lg(double v)
{
    return flog10(float(v));
}

TEST(MorvLog, PixelRuleOnIdenticalGeometry)
{
    Calc c;
    // Values at the threshold and below it, zero, negative, NaN and a dummy
    // all leave the output dummy.
    c.input(4, 3,
            {100, 10, 1, 0.001f,      //
             1e-33f, 1.1e-33f, 0, -5, //
             NaN, D, -0.95f, 3e7f});
    c.output(4, 3);
    ASSERT_EQ(c.run(), Success);
    const std::vector<float> want{2, 1,           0, lg(0.001), //
                                  D, lg(1.1e-33), D, D,         //
                                  D, D,           D, lg(3e7)};
    for (std::size_t k = 0; k < want.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(c.out()[k], want[k]);
    }
}

TEST(MorvLog, WholePixelStepsMatchTheAveragingRoutine)
{
    // When every output pixel covers whole input pixels the routine sums rows
    // itself; it must give what one averaging call per pixel gives, also for
    // offsets, clipping at the edges, NaN, sums, coverages above 1, and for
    // variances (absent, negative or NaN ones included).
    const long d1 = 9, d2 = 7;
    std::vector<float> img(std::size_t(d1 * d2)), vimg(img.size());
    for (std::size_t k = 0; k < img.size(); ++k) {
        img[k] = k % 5 == 0 ? D : k % 7 == 0 ? NaN : k % 3 == 0 ? -2.0f : 0.37f * float(k);
        vimg[k] = k % 17 == 0 ? -1.0f : k == 23 ? NaN : 0.01f * float(k * k % 31);
    }
    struct Case {
        long k1, k2;
        float o1, o2, pmin;
        long ave;
    };
    const Case cases[] = {
        {1, 1, 0, 0, 0.5f, 1}, {1, 1, 3, -2, 0.5f, 1}, {1, 1, -4, 1, 0.5f, 0},
        {1, 1, 0, 0, 1.5f, 1}, {2, 2, 0, 0, 0.5f, 1},  {2, 2, 1, -3, 0.5f, 1},
        {2, 2, 0, 0, 0.5f, 0}, {3, 2, -2, 1, 0.3f, 1}, {1, 2, 0, 0, 0.5f, 1},
        {2, 2, 0, 0, 0.0f, 1},
    };
    enum class Var { None, Given, Absent };
    for (const Var var : {Var::None, Var::Given, Var::Absent})
        for (const Case& k : cases) {
            SCOPED_TRACE(testing::Message()
                         << k.k1 << "x" << k.k2 << " offset " << k.o1 << "," << k.o2 << " pmin "
                         << k.pmin << " ave " << k.ave << " variance " << int(var));
            const float before = Ipolmin(-1.0f);
            Ipolmin(k.pmin);
            Calc c(IO_Region);
            const std::vector<float> in_var = var == Var::Given ? vimg : std::vector<float>{};
            c.input(d1, d2, img, in_var);
            c.ihb[1].Offset[1] = {k.o1, 1};
            c.ihb[1].Offset[2] = {k.o2, 1};
            c.ib[1].Ave = {k.ave, 1};
            const long od = 6;
            c.output(od, od, var != Var::None);
            c.ihb[0].BinSiz[1] = {float(k.k1), 1};
            c.ihb[0].BinSiz[2] = {float(k.k2), 1};
            const int status = c.run();
            for (long i_2 = 0; i_2 < od; ++i_2)
                for (long i_1 = 0; i_1 < od; ++i_1) {
                    // Output pixel i covers input indices from i * k - offset - 0.5 on.
                    const float f_1 = float(i_1 * k.k1) - k.o1 - 0.5f;
                    const float f_2 = float(i_2 * k.k2) - k.o2 - 0.5f;
                    const float g_1 = f_1 + float(k.k1), g_2 = f_2 + float(k.k2);
                    float sum, weight, varsum = 0, varweight = 0, want = D, want_var = VarDummy;
                    const int n =
                        var == Var::None
                            ? Isum2ldw(img, d1, d2, D, 0.1f, f_1, f_2, g_1, g_2, &sum, &weight)
                            : Isum2ldwE(img, in_var, d1, d2, D, 0.1f, f_1, f_2, g_1, g_2, &sum,
                                        &weight, &varsum, &varweight);
                    const float V = k.ave ? sum / weight : sum;
                    if (n && V > 1e-33f) {
                        want = flog10(V);
                        if (varsum >= 0.0f)
                            want_var = (k.ave ? varsum / (varweight * varweight) : varsum) / V / V;
                    }
                    const std::size_t at = std::size_t(i_1 + od * i_2);
                    EXPECT_EQ(c.out()[at], want) << i_1 << "," << i_2;
                    if (var != Var::None) {
                        EXPECT_EQ(c.var()[at], want_var) << i_1 << "," << i_2;
                    }
                }
            Ipolmin(before);
            ASSERT_EQ(status, Success);
        }
}

TEST(MorvLog, OutputPixelsCoveringSeveralInputPixels)
{
    // In the region system the pixel size is the bin size: an output bin size
    // of 2 (1.5) makes every output pixel cover 2 x 2 (1.5 x 1.5) input pixels.
    const std::vector<float> img{1,  2,  3,  4,  //
                                 5,  6,  7,  8,  //
                                 9,  10, 11, 12, //
                                 13, 14, 15, 16};
    struct Case {
        const char* what;
        float bin;
        long ave;
        long d1, d2;
        std::vector<float> want; // values before the logarithm; <= 0: dummy
    };
    const Case cases[] = {
        {"2x2 average", 2.0f, 1, 2, 2, {3.5f, 5.5f, 11.5f, 13.5f}},
        {"2x2 sum", 2.0f, 0, 2, 2, {14, 22, 46, 54}},
        // Output pixel 0 covers input [-0.5, 1.0] on each axis: pixel 0 whole,
        // pixel 1 half; pixel 1 covers [1.0, 2.5]: half of 1, whole 2.
        {"1.5x1.5 average",
         1.5f,
         1,
         2,
         2,
         {(1 * 1 + 2 * 0.5f + 5 * 0.5f + 6 * 0.25f) / 2.25f,
          (2 * 0.5f + 3 + 6 * 0.25f + 7 * 0.5f) / 2.25f,
          (5 * 0.5f + 6 * 0.25f + 9 + 10 * 0.5f) / 2.25f,
          (6 * 0.25f + 7 * 0.5f + 10 * 0.5f + 11) / 2.25f}},
        // A third output pixel would cover [2.5, 4.0]: only 1 of 1.5 columns
        // exists, enough for the default coverage of one half.
        {"1.5 partial edge",
         1.5f,
         1,
         3,
         1,
         {(1 + 2 * 0.5f + 5 * 0.5f + 6 * 0.25f) / 2.25f,
          (2 * 0.5f + 3 + 6 * 0.25f + 7 * 0.5f) / 2.25f, (4 + 8 * 0.5f) / 1.5f}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Calc c(IO_Region);
        c.input(4, 4, img);
        c.output(k.d1, k.d2);
        c.ihb[0].BinSiz[1] = c.ihb[0].BinSiz[2] = {k.bin, 1};
        c.ib[1].Ave = {k.ave, 1};
        ASSERT_EQ(c.run(), Success);
        for (std::size_t p = 0; p < k.want.size(); ++p) {
            SCOPED_TRACE(p);
            EXPECT_NEAR(c.out()[p], std::log10(k.want[p]), 2e-7);
        }
    }
}

// An output whose pixels were never set (the program does not fill new
// images) must end as one filled with dummies does: every pixel the pass gives
// no value, inside the range or outside it, gets the dummy (VarDummy).
TEST(MorvLog, UnfilledOutputEndsAsAFilledOne)
{
    std::vector<float> img(7 * 5), vimg(img.size());
    for (std::size_t k = 0; k < img.size(); ++k) {
        img[k] = k % 6 == 0 ? D : k % 4 == 0 ? -3.0f : 1.5f * float(k + 1);
        vimg[k] = k % 9 == 0 ? -1.0f : 0.5f;
    }
    struct Case {
        const char* what;
        float bin, o1, o2;
        bool disjoint;
    };
    const Case cases[] = {
        {"1x1 shifted", 1, 2, -1, false},
        {"2x2 shifted", 2, -1, 1, false},
        {"1.5x1.5", 1.5f, 0, 0, false},
        {"disjoint", 1, 100, 0, true},
    };
    for (const bool var : {false, true})
        for (const Case& k : cases) {
            SCOPED_TRACE(testing::Message() << k.what << " variance " << var);
            std::vector<float> data[2], vars[2];
            for (const bool unfilled : {false, true}) {
                Calc c(IO_Region);
                c.input(7, 5, img, var ? vimg : std::vector<float>{});
                c.ihb[1].Offset[1] = {k.o1, 1};
                c.ihb[1].Offset[2] = {k.o2, 1};
                c.output(6, 6, var);
                c.ihb[0].BinSiz[1] = c.ihb[0].BinSiz[2] = {k.bin, 1};
                if (unfilled) {
                    std::fill(c.ihb[0].Data.begin(), c.ihb[0].Data.end(), 12345.0f);
                    std::fill(c.ihb[0].VarDat.begin(), c.ihb[0].VarDat.end(), 12345.0f);
                    c.ihb[0].Unfilled = true;
                }
                ASSERT_EQ(c.run(), Success);
                data[unfilled] = c.out();
                vars[unfilled] = c.var();
            }
            EXPECT_EQ(data[1], data[0]);
            EXPECT_EQ(vars[1], vars[0]);
            const auto dummies = std::count(data[0].begin(), data[0].end(), D);
            if (k.disjoint)
                EXPECT_EQ(dummies, 36);
            else
                EXPECT_LT(dummies, 36);
        }
}

TEST(MorvLog, OffsetAndDisjointInputs)
{
    struct Case {
        const char* what;
        float o1, o2;
        std::vector<float> want;
    };
    const Case cases[] = {
        // Input starts two pixels later on axis 1: output columns 0, 1 stay.
        {"two pixels", 2.0f, 0.0f, {D, D, 1, 2, D, D, 5, 6}},
        // Half a pixel later: every output pixel covers two half pixels; the
        // first one only one half, which is just enough coverage.
        {"half pixel",
         0.5f,
         0.0f,
         {1, lg(55), lg(550), lg(5500), 5, lg(5.5e5), lg(5.5e6), lg(5.5e7)}},
        {"disjoint columns", 4.0f, 0.0f, {D, D, D, D, D, D, D, D}},
        // The input ends where the output begins: touching is not covering.
        {"touching rows", 0.0f, -2.0f, {D, D, D, D, D, D, D, D}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Calc c;
        c.input(4, 2, {10, 100, 1000, 1e4, 1e5, 1e6, 1e7, 1e8});
        c.ihb[1].Offset[1] = {k.o1, 1};
        c.ihb[1].Offset[2] = {k.o2, 1};
        c.output(4, 2);
        ASSERT_EQ(c.run(), Success);
        for (std::size_t p = 0; p < k.want.size(); ++p) {
            SCOPED_TRACE(p);
            EXPECT_NEAR(c.out()[p], k.want[p], 1e-6);
        }
    }
}

TEST(MorvLog, DummyOnlyRegionsStayDummy)
{
    Calc c(IO_Region);
    // Left 2 x 2 block all dummy (one marked pixel inside the tolerance),
    // right block three dummies and a 40.
    c.input(4, 2, {D, -1.05f, D, 40, D, D, D, D}, std::vector<float>(8, 1.0f));
    c.output(2, 1, true);
    c.ihb[0].BinSiz[1] = c.ihb[0].BinSiz[2] = {2.0f, 1};
    ASSERT_EQ(c.run(), Success);
    EXPECT_EQ(c.out()[0], D);
    EXPECT_EQ(c.var()[0], VarDummy);
    // One valid pixel covers a quarter of the output pixel: below the default
    // minimum coverage of one half.
    EXPECT_EQ(c.out()[1], D);

    // With a minimum coverage of one quarter the lone 40 is the average.
    const float before = Ipolmin(-1.0f);
    Ipolmin(0.25f);
    c.output(2, 1, true);
    const int status = c.run();
    Ipolmin(before);
    ASSERT_EQ(status, Success);
    EXPECT_EQ(c.out()[0], D);
    EXPECT_FLOAT_EQ(c.out()[1], lg(40));
    EXPECT_FLOAT_EQ(c.var()[1], 1.0f / 40 / 40);
}

TEST(MorvLog, VarianceIsRelativeWithoutLnTenFactor)
{
    struct Case {
        const char* what;
        float bin;
        long ave;
        std::vector<float> data, var;
        float value, variance; // expected output pixel 0
    };
    const Case cases[] = {
        {"one pixel", 1.0f, 1, {10}, {4}, 1.0f, 4.0f / 10 / 10},
        // Average of four 10s: varsum 16 over weight 4 squared is 1.
        {"2x2 average", 2.0f, 1, {10, 10, 10, 10}, {4, 4, 4, 4}, 1.0f, 1.0f / 10 / 10},
        {"2x2 sum",
         2.0f,
         0,
         {10, 10, 10, 10},
         {4, 4, 4, 4},
         float(std::log10(40.0)),
         16.0f / 40 / 40},
        // An unknown variance under the rectangle: the value is written, the
        // variance stays unknown.
        {"unknown variance", 2.0f, 1, {10, 10, 10, 10}, {4, -1, 4, 4}, 1.0f, VarDummy},
        // No input variance image: every variance counts as 0.
        {"no input variance", 1.0f, 1, {10}, {}, 1.0f, 0.0f},
        // A value whose logarithm is not taken leaves the variance alone.
        {"zero value", 1.0f, 1, {0}, {4}, D, VarDummy},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Calc c(IO_Region);
        const long side = k.data.size() == 4 ? 2 : 1;
        c.input(side, side, k.data, k.var);
        c.output(1, 1, true);
        c.ihb[0].BinSiz[1] = c.ihb[0].BinSiz[2] = {k.bin, 1};
        c.ib[1].Ave = {k.ave, 1};
        ASSERT_EQ(c.run(), Success);
        EXPECT_FLOAT_EQ(c.out()[0], k.value);
        EXPECT_FLOAT_EQ(c.var()[0], k.variance);
    }
}

// Pixel by pixel, output variance = input variance / V / V, to the bit, for every kind of
// variance a pixel can carry; wide enough that the row runs in vector lanes.
TEST(MorvLog, VarianceOfSinglePixelsKeepsEveryBit)
{
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> data{10, 10, 10, 10, 10, 10, D, 1e-40f, 10, 10};
    const std::vector<float> var{4, -0.0f, -3, NaN, inf, 0, 4, 4, 1e-30f, 2};
    const std::vector<float> want{0.04f, -0.0f,    VarDummy, VarDummy, inf,
                                  0.0f,  VarDummy, VarDummy, 1e-32f,   0.02f};
    Calc c;
    c.input(long(data.size()), 1, data, var);
    c.output(long(data.size()), 1, true);
    ASSERT_EQ(c.run(), Success);
    const std::vector<float> got = c.var();
    for (std::size_t k = 0; k < want.size(); ++k) {
        SCOPED_TRACE(k);
        const float w = want[k] < 0 && want[k] == VarDummy ? VarDummy : var[k] / data[k] / data[k];
        EXPECT_EQ(std::bit_cast<std::uint32_t>(got[k]), std::bit_cast<std::uint32_t>(w));
        EXPECT_EQ(std::signbit(got[k]), std::signbit(want[k]));
    }
}

// Passes into one output image (-oinc 0, -add): the logarithms add up, and so do the relative
// variances; a variance unknown so far is replaced by the first known one.
TEST(MorvLog, PassesIntoOneImageAddTheirLogarithmsAndVariances)
{
    struct Pass {
        std::vector<float> data, var;
    };
    const Pass passes[] = {
        {{10, 4}, {4, -1}},
        {{2, 100}, {1, 100}},
        {{4, 1000}, {4, 1e4f}},
    };
    Calc c;
    c.output(2, 1, true);
    float value[2] = {D, D}, variance[2] = {VarDummy, VarDummy};
    for (const Pass& p : passes) {
        c.input(2, 1, p.data, p.var);
        ASSERT_EQ(c.run(), Success);
        ++c.ihb[0].ActualLoopCount;
        for (std::size_t k = 0; k < 2; ++k) {
            const float v = p.data[k];
            value[k] = value[k] == D ? lg(v) : float(double(value[k]) + std::log10(double(v)));
            if (p.var[k] < 0) continue;
            const float rel = p.var[k] / v / v;
            variance[k] = variance[k] == VarDummy ? rel : variance[k] + rel;
        }
    }
    for (std::size_t k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(c.out()[k], value[k]);
        EXPECT_EQ(c.var()[k], variance[k]);
    }
    // Not merely the last pass's variance.
    EXPECT_NE(c.var()[0], 4.0f / 4 / 4);
}

TEST(MorvLog, UndefinedOutputDummyAccumulatesOntoZero)
{
    // Dummy 0 with DDummy 0.1 is no dummy: pixels start at 0 and receive
    // 0 + log10(V) formed in double; those without input stay 0.
    Calc c;
    c.input(2, 1, {1000, D});
    c.output(3, 1, false, 0.0f);
    ASSERT_EQ(c.run(), Success);
    EXPECT_EQ(c.out()[0], float(std::log10(1000.0)));
    EXPECT_EQ(c.out()[1], 0.0f);
    EXPECT_EQ(c.out()[2], 0.0f);

    // In a later pass into the same output image the logarithm is added to
    // what the pixel holds.
    c.ihb[0].Data = {0.5f, 0.0f, 0.0f};
    c.ihb[0].ActualLoopCount = 1;
    ASSERT_EQ(c.run(), Success);
    EXPECT_EQ(c.out()[0], float(0.5 + std::log10(1000.0)));
}

TEST(MorvLog, UndefinedNonZeroOutputDummyDoesNotShiftTheFirstPass)
{
    // An output dummy that marks nothing is still only the initial fill: the
    // first pass gives log10(V), not the dummy plus log10(V). Pixels without
    // input keep the fill.
    struct Case {
        const char* what;
        float dummy, ddummy;
    };
    const Case cases[] = {{"small dummy", 0.05f, 0.1f},
                          {"dummy inside its tolerance", -1.0f, 2.0f},
                          {"zero", 0.0f, 0.1f}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Calc c;
        c.input(3, 1, {10, 11, D});
        c.output(3, 1, false, k.dummy);
        c.ihb[0].DDummy = {k.ddummy, 1};
        ASSERT_EQ(c.run(), Success);
        EXPECT_EQ(c.out()[0], 1.0f);
        EXPECT_EQ(c.out()[1], float(std::log10(11.0)));
        EXPECT_EQ(c.out()[2], k.dummy);
    }
}

TEST(MorvLog, FailuresLeaveTheOutputUntouched)
{
    {
        SCOPED_TRACE("three image blocks");
        Calc c;
        c.input(1, 1, {10});
        c.output(1, 1);
        c.cb.ImgBlkLen = 3;
        EXPECT_EQ(c.run(), Failed);
        EXPECT_EQ(c.out()[0], D);
    }
    {
        SCOPED_TRACE("real system without pixel sizes");
        Calc c(IO_Real);
        c.input(1, 1, {10});
        c.output(1, 1);
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.run(), Failed);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("Missing parameters for the chosen reference system (Real)"),
                  std::string::npos)
            << err;
        EXPECT_EQ(c.out()[0], D);
    }
    {
        SCOPED_TRACE("region system, zero input bin size");
        Calc c(IO_Region);
        c.input(1, 1, {10});
        c.output(1, 1);
        c.ihb[1].BinSiz[1] = {0.0f, 1};
        EXPECT_EQ(c.run(), DivByZero);
        EXPECT_EQ(c.out()[0], D);
    }
    {
        SCOPED_TRACE("output without pixel memory");
        Calc c;
        c.input(2, 2, {10, 10, 10, 10});
        c.output(2, 2);
        c.ihb[0].Data.clear();
        EXPECT_EQ(c.run(), Failed);
    }
}

} // namespace
