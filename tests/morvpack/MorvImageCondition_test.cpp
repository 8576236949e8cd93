/*
 * Tests the 2-D image conditioning steps on small float images with variance arrays: clipping,
 * gnawing around dummies, rebinning, factor and constant, value and variance programs, and the
 * marker pattern. Pixels are stored with the first index fastest (i1 + i2 * d1). A value counts as
 * dummy through DUMMY with a dummy and its tolerance, and VarDummy marks a variance as unknown.
 * condition_2d applies the steps to an ImageHeaderBlock and updates its geometry; the *_data_2d
 * and rebin routines work on bare arrays. Gnawing is checked against a pixel-by-pixel oracle, and
 * rebinning in shares against one IpolRebin2 pass.
 */
#include "MorvDefinition.h"
#include "MorvError.h"
#include "MorvImage.h"
#include "ipol.h"
#include "numio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

namespace {

// A dim_1 x dim_2 image filled with fill, variances var.
struct Img {
    long d1, d2;
    std::vector<float> data, var;
    // Both arrays hold dim_1 * dim_2 entries in the same order.
    Img(long dim_1, long dim_2, float fill, float v = 1.0f)
        : d1(dim_1), d2(dim_2), data(std::size_t(dim_1 * dim_2), fill),
          var(std::size_t(dim_1 * dim_2), v)
    {
    }
    float& at(long i1, long i2) { return data[std::size_t(i1 + i2 * d1)]; }
    float& vat(long i1, long i2) { return var[std::size_t(i1 + i2 * d1)]; }
    long count(float v) const { return long(std::count(data.begin(), data.end(), v)); }
};

// Compiles with the variable i1val, or with i1val and i1err. A failure is reported but the result
// is still returned, so callers check it for null.
NumProg* compile(const char* name, const char* text, int nvar)
{
    int errval = NumSuccess;
    NumProg* p = nvar == 1 ? num_str2prog(name, text, nullptr, &errval, 1, "i1val")
                           : num_str2prog(name, text, nullptr, &errval, 2, "i1val", "i1err");
    EXPECT_EQ(errval, NumSuccess) << text;
    return p;
}

} // namespace

TEST(MorvImageCondition, ClipMakesOutliersDummyOrTheLimit)
{
    struct Case {
        const char* what;
        float dummy, v;
        bool minI;
        float want, wantvar;
        std::array<float, 4> var{1, 2, 4, 8};
    };
    // Pixel 1 is tested against a minimum of 0 or a maximum of 10, with the other limit off.
    // Outside the limit it becomes the dummy when one is defined, otherwise the limit itself;
    // either way its variance becomes VarDummy. A pixel that already is dummy keeps its variance,
    // and pixel 0, with value 3, must not change.
    const Case cases[] = {
        {"below min, dummy defined", -1, -5, true, -1, VarDummy},
        {"dummy pixel untouched", -1, -1, true, -1, 1},
        {"equal to min kept", -1, 0, true, 0, 1},
        {"below min, no dummy", 0, -5, true, 0, VarDummy},
        {"above max, dummy defined", -1, 12, false, -1, VarDummy},
        {"above max, no dummy", 0, 12, false, 10, VarDummy},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Img m(2, 1, 3);
        m.data[1] = c.v;
        clip_data_2d(m.data, m.var, 2, 1, c.dummy, 0.1f, 0, c.minI, 10, !c.minI);
        EXPECT_EQ(m.data[1], c.want);
        EXPECT_EQ(m.var[1], c.wantvar);
        EXPECT_EQ(m.data[0], 3);
        EXPECT_EQ(m.var[0], 1);
    }
}

TEST(MorvImageCondition, GnawFillsTheEllipseAroundEachDummy)
{
    struct Case {
        long g1, g2, dummies;
    };
    // With radii 1,1 the rule is 2d1² + 2d2² <= 4, which keeps the whole 3 × 3 square: 9. With 2,2
    // it becomes d1² + d2² <= 5, the 5 × 5 square minus its four corners: 21. With 2,0 it is a run
    // of 5, and with 0,0 only the dummy itself, whose variance is not changed.
    for (const Case c : {Case{1, 1, 9}, Case{2, 2, 21}, Case{2, 0, 5}, Case{0, 0, 1}}) {
        SCOPED_TRACE(testing::Message() << c.g1 << " " << c.g2);
        Img m(7, 7, 1);
        m.at(3, 3) = -1;
        int status = Failed;
        gnaw_data_2d(m.data, m.var, 7, 7, -1, 0.1f, c.g1, c.g2, &status);
        ASSERT_EQ(status, Success);
        EXPECT_EQ(m.count(-1), c.dummies);
        // Every gnawed pixel, the dummy itself included, loses its variance.
        EXPECT_EQ(long(std::count(m.var.begin(), m.var.end(), VarDummy)),
                  c.g1 || c.g2 ? c.dummies : 0);
    }
    // Two dummies: marks come from the input only, so they do not spread.
    Img m(9, 1, 1);
    m.at(0, 0) = -1;
    m.at(8, 0) = -1;
    int status = Failed;
    // An empty variance span is accepted. Only pixels 1 and 7 join the two dummies; pixels 2 and 6
    // stay data, so marks do not seed further marks.
    gnaw_data_2d(m.data, {}, 9, 1, -1, 0.1f, 1, 0, &status);
    EXPECT_EQ(m.count(-1), 4);
}

// Gnawing marks computed pixel by pixel, the slow way: a pixel is marked when
// some dummy of the input lies within |d1| <= g1, |d2| <= g2 and
// d1^2 (g2^2+1) + d2^2 (g1^2+1) <= (g1^2+1)(g2^2+1). Exact in 128 bits for
// radii up to 2^31; beyond, the offsets of these small images stay so far
// inside or outside the ellipse that long double decides it safely.
static std::vector<bool> gnaw_oracle(const std::vector<float>& in, long d1, long d2, long g1,
                                     long g2)
{
    // Negative radii act as zero.
    g1 = std::max(g1, 0L);
    g2 = std::max(g2, 0L);
    // Takes the absolute offsets between a pixel and a dummy.
    const auto inside = [&](long a1, long a2) {
        if (a1 > g1 || a2 > g2) return false;
        // For radii up to 2^31, a and c are at most 2^62 + 1 and each term stays below 2^125, so
        // the 128-bit sums cannot overflow.
        if (g1 <= (1L << 31) && g2 <= (1L << 31)) {
            using i128 = __int128;
            const i128 a = i128(g1) * g1 + 1, c = i128(g2) * g2 + 1;
            return i128(a1) * a1 * c + i128(a2) * a2 * a <= a * c;
        }
        const long double a = (long double)g1 * g1 + 1, c = (long double)g2 * g2 + 1;
        return (long double)a1 * a1 / a + (long double)a2 * a2 / c <= 1;
    };
    std::vector<bool> mark(in.size(), false);
    for (long j2 = 0; j2 < d2; ++j2)
        for (long j1 = 0; j1 < d1; ++j1) {
            // Only dummies of the input are sources, since marks go to a separate vector.
            if (!DUMMY(in[std::size_t(j1 + j2 * d1)], -1, 0.1f)) continue;
            for (long i2 = 0; i2 < d2; ++i2)
                for (long i1 = 0; i1 < d1; ++i1)
                    if (inside(std::labs(i1 - j1), std::labs(i2 - j2)))
                        mark[std::size_t(i1 + i2 * d1)] = true;
        }
    return mark;
}

TEST(MorvImageCondition, GnawMatchesTheEllipseRuleForAnyRadius)
{
    const long big = std::numeric_limits<long>::max();
    // The radii include a negative one and values near LONG_MAX, whose squares do not fit in a
    // long.
    const long radii[][2] = {{0, 0},
                             {1, 0},
                             {0, 2},
                             {1, 1},
                             {2, 1},
                             {1, 3},
                             {3, 3},
                             {4, 2},
                             {-5, 2},
                             {8, 6},
                             {9, 7},
                             {20, 1},
                             {1, 20},
                             {40, 3},
                             {56000, 56000},
                             {100000, 100000},
                             {100000, 1},
                             {0, 100000},
                             {big / 2, big / 2},
                             {big, 0},
                             {big, 2},
                             {3, big},
                             {big, big}};
    // Images of 9 x 7, one row and one column, with dummies at corners, edges
    // and inside.
    struct Shape {
        long d1, d2;
        std::vector<long> dummies;
    };
    const Shape shapes[] = {
        {9, 7, {0, 13, 31, 62}},
        {9, 1, {2}},
        {1, 7, {6}},
    };
    for (const Shape& sh : shapes)
        for (const auto& g : radii) {
            SCOPED_TRACE(testing::Message()
                         << sh.d1 << "x" << sh.d2 << " radii " << g[0] << " " << g[1]);
            // Variance 2 makes a VarDummy variance distinguishable from one left alone.
            Img m(sh.d1, sh.d2, 1, 2);
            for (long k : sh.dummies) m.data[std::size_t(k)] = -1;
            const std::vector<bool> want = gnaw_oracle(m.data, sh.d1, sh.d2, g[0], g[1]);
            int status = Failed;
            gnaw_data_2d(m.data, m.var, sh.d1, sh.d2, -1, 0.1f, g[0], g[1], &status);
            ASSERT_EQ(status, Success);
            const bool gnawing = g[0] > 0 || g[1] > 0;
            for (std::size_t k = 0; k < want.size(); ++k) {
                ASSERT_EQ(m.data[k] == -1, want[k]) << "pixel " << k;
                // A variance becomes VarDummy only when some radius is positive; with radii 0,0
                // the dummies keep variance 2.
                ASSERT_EQ(m.var[k] == VarDummy, want[k] && gnawing) << "pixel " << k;
            }
        }
}

TEST(MorvImageCondition, RebinAveragesCompleteBinsAndUpdatesTheHeader)
{
    ImageHeaderBlock h;
    const std::array<long, 3> dim{2, 5, 5};
    int status = Failed;
    // Dimensions {2, 5, 5}: two dimensions of 5 each, with Data and VarDat allocated.
    alloc_image_memory(nullptr, dim, &h, 0, 0, 1, 0, 0, &status);
    ASSERT_EQ(status, Success);
    for (std::size_t k = 0; k < 25; ++k) {
        h.Data[k] = float(k);
        h.VarDat[k] = 2;
    }
    h.Data[0] = -1; // one dummy in the first bin (pixels 0, 1, 5, 6)
    h.Data[2] = h.Data[3] = h.Data[7] = h.Data[8] = -1; // second bin all dummy
    h.Dummy = {-1, 1};
    h.DDummy = {0.1f, 1};
    h.Offset[1] = {10, 1};
    h.PixSiz[1] = {1e-4f, 1};
    h.Center[1] = {100, 1};
    const IO_float off{0, 0};
    const IO_long no{0, 0}, two{2, -1};
    // Binning 2 by 2 turns 5 × 5 into 2 × 2; the last row and column are dropped.
    condition_2d(&h, off, off, no, no, two, two, {}, {}, off, off, 1, 0, 0, 0, &status);
    ASSERT_EQ(status, Success);
    EXPECT_EQ(h.Dim[1], 2);
    EXPECT_EQ(h.Dim[2], 2);
    // In bin 0 the dummy leaves 1, 5 and 6, so the mean is 4 and the variance 3·2/3² = 6/9. Bin 3
    // is full, so its variance is 4·2/16 = 0.5.
    EXPECT_FLOAT_EQ(h.Data[0], (1 + 5 + 6) / 3.0f);
    EXPECT_FLOAT_EQ(h.VarDat[0], 6 / 9.0f);
    EXPECT_EQ(h.Data[1], -1);
    EXPECT_EQ(h.VarDat[1], VarDummy);
    EXPECT_FLOAT_EQ(h.Data[2], (10 + 11 + 15 + 16) / 4.0f);
    EXPECT_FLOAT_EQ(h.VarDat[3], 8 / 16.0f);
    // The offset halves from 10 to 5, the pixel size doubles, and the centre goes from 100 to 50.
    EXPECT_FLOAT_EQ(h.Offset[1].V, 5);
    EXPECT_FLOAT_EQ(h.PixSiz[1].V, 2e-4f);
    EXPECT_FLOAT_EQ(h.Center[1].V, 50);
    EXPECT_EQ(h.BinSiz[1].V, 2);
    EXPECT_EQ(h.BinSiz[1].I, 1);

    // Summing instead of averaging; the simulation only changes the header.
    Img m(4, 2, 1, 3);
    long d1 = 4, d2 = 2;
    // With ave 0 the bin is summed: four ones give 4, variance 4·3 = 12, with the same array as
    // input and output.
    rebin_data_2d(m.data, m.data, m.var, m.var, &d1, &d2, -1, 0.1f, 2, 2, 0);
    EXPECT_EQ(d1, 2);
    EXPECT_EQ(d2, 1);
    EXPECT_EQ(m.data[0], 4);
    EXPECT_EQ(m.var[1], 12);
    ImageHeaderBlock s;
    s.Dim = {2, 5, 7, 0};
    // This call differs from the first by one flag set to 1. {2, 5, 7} binned by 2 and 3 gives 2 ×
    // 2, and Data stays empty.
    condition_2d(&s, off, off, no, no, two, {3, 1}, {}, {}, off, off, 1, 0, 1, 0, &status);
    EXPECT_EQ(s.Dim[1], 2);
    EXPECT_EQ(s.Dim[2], 2);
    EXPECT_TRUE(s.Data.empty());
}

TEST(MorvImageCondition, RebinCountsTheSamePixelsForValueAndVariance)
{
    // One 2 x 2 bin, variances 1, 2, 4, 8, so that the variance tells which
    // pixels were counted. With a defined dummy a NaN is no data, like a
    // dummy; without one it is data and the mean becomes NaN.
    const float D = -1, N = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* what;
        float dummy;
        std::array<float, 4> v;
        long ave;
        float want, wantvar;
        std::array<float, 4> var{1, 2, 4, 8};
    };
    // With a dummy defined, "NaN, mean" counts 1, 2 and 3: mean 2, variance (1+2+4)/9. "NaN and
    // dummy" counts 1 and 3: mean 2, variance (1+4)/4. Without a dummy the variance is
    // (1+2+4+8)/16. For "unknown variance", (1+0+1+1)/16 = 3/16.
    const Case cases[] = {
        {"NaN, mean", D, {1, 2, 3, N}, 1, 2, 7 / 9.0f},
        {"NaN, sum", D, {1, 2, 3, N}, 0, 6, 7},
        {"dummy, mean", D, {1, 2, 3, D}, 1, 2, 7 / 9.0f},
        {"NaN and dummy, mean", D, {1, N, 3, D}, 1, 2, 5 / 4.0f},
        {"NaN and dummy, sum", D, {1, N, 3, D}, 0, 4, 5},
        {"only NaN and dummies", D, {N, D, N, D}, 1, D, VarDummy},
        {"NaN without dummies is data", 0, {1, 2, 3, N}, 1, N, 15 / 16.0f},
        // An unknown variance under a value counts as 0; it is never subtracted.
        {"unknown variance", D, {10, 10, 10, 10}, 1, 10, 3 / 16.0f, {1, VarDummy, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> data(c.v.begin(), c.v.end()), var(c.var.begin(), c.var.end());
        long d1 = 2, d2 = 2;
        rebin_data_2d(data, data, var, var, &d1, &d2, c.dummy, 0.1f, 2, 2, c.ave);
        ASSERT_EQ(d1 * d2, 1);
        if (std::isnan(c.want))
            EXPECT_TRUE(std::isnan(data[0]));
        else
            EXPECT_FLOAT_EQ(data[0], c.want);
        EXPECT_FLOAT_EQ(var[0], c.wantvar);
    }
}

TEST(MorvImageCondition, FactorAndConstantSkipDummiesAndScaleVariances)
{
    // Pixel 2 holds the dummy value, and pixel 1 has an unknown variance.
    Img m(3, 1, 2, 1);
    m.data[2] = -1;
    m.var[1] = VarDummy;
    ImageHeaderBlock h;
    h.Dim = {2, 3, 1, 0};
    h.Data.assign(m.data.begin(), m.data.end());
    h.VarDat.assign(m.var.begin(), m.var.end());
    h.Dummy = {-1, 1};
    h.DDummy = {0.1f, 1};
    const IO_float off{0, 0};
    const IO_long no{0, 0};
    int status = Failed;
    // 1.0000000001f rounds to 1.0f, so the factor acts as 1 and the data stay unchanged.
    condition_2d(&h, off, off, no, no, no, no, {}, {}, {1.0000000001f, -1}, off, 1, 0, 0, 0,
                 &status);
    EXPECT_EQ(h.Data, PixelArray(m.data.begin(), m.data.end()));
    // Factor 2 and constant 1 give 2·2+1 = 5 with variance 1·2² = 4. The dummy stays -1 and the
    // unknown variance stays VarDummy.
    condition_2d(&h, off, off, no, no, no, no, {}, {}, {2, -1}, {1, -1}, 1, 0, 0, 0, &status);
    ASSERT_EQ(status, Success);
    EXPECT_EQ(h.Data, (PixelArray{5, 5, -1}));
    EXPECT_EQ(h.VarDat, (PixelArray{4, VarDummy, 4}));
}

TEST(MorvImageCondition, ValueProgramPropagatesVarianceByOneSigma)
{
    NumProg* twice = compile("i1val", "2*_i1val", 1);
    NumProg* constant = compile("i2val", "7", 1);
    ASSERT_TRUE(twice && constant);
    Img m(2, 1, 3, 4);
    m.data[1] = -1;
    int status = Failed;
    // The variance comes from evaluating the program again at the value plus one sigma, here
    // sqrt(4) = 2.
    prog_data_2d(m.data, m.var, 2, 1, -1, 0.1f, twice, &status);
    ASSERT_EQ(status, Success);
    EXPECT_FLOAT_EQ(m.data[0], 6);
    EXPECT_FLOAT_EQ(m.var[0], 16); // (6 - 2 * (3 + 2))^2
    EXPECT_EQ(m.data[1], -1);
    EXPECT_EQ(m.var[1], VarDummy);

    Img c(2, 1, 3, 4);
    // A constant program has variance 0 everywhere; dummy 0 means no dummy is defined.
    prog_data_2d(c.data, c.var, 2, 1, 0, 0.1f, constant, &status);
    EXPECT_EQ(c.data, (std::vector<float>{7, 7}));
    EXPECT_EQ(c.var, (std::vector<float>{0, 0}));

    NumProg* err = compile("i1err", "_i1err+_i1val", 2);
    ASSERT_TRUE(err);
    Img v(3, 1, 3, 4);
    v.var[1] = -1; // unknown variance enters as 0
    v.data[2] = -1;
    // The variance program sees both variables: 4 + 3 = 7, and for pixel 1 the unknown variance
    // enters as 0, giving 3. The dummy pixel gets VarDummy.
    prog_vardat_2d(v.data, v.var, 3, 1, -1, 0.1f, err, &status);
    EXPECT_EQ(v.var, (std::vector<float>{7, 3, VarDummy}));
    int e = 0;
    for (NumProg* p : {twice, constant, err}) num_rmprog(p, &e);
}

TEST(MorvImageCondition, MarkerUsesTheLastBitmapRowsAndStaysDummy)
{
    for (long rows : {3L, 80L, 90L}) {
        SCOPED_TRACE(rows);
        Img m(10, rows, -1);
        m.at(0, 0) = 5; // data are never marked
        mark_float_2d(m.data, 10, rows, -1, 0.1f);
        // The mark is the dummy plus half its tolerance, which DUMMY still counts as dummy.
        const float v = -1 + 0.05f;
        long marked = 0;
        for (long i2 = 0; i2 < rows; ++i2)
            for (long i1 = 0; i1 < 10; ++i1) {
                const float x = m.at(i1, i2);
                EXPECT_TRUE(x == 5 || DUMMY(x, -1, 0.1f));
                if (x == v) {
                    ++marked;
                    // Marks fall only within 8 columns and 80 rows.
                    EXPECT_LT(i1, 8);
                    EXPECT_LT(i2, 80);
                }
            }
        EXPECT_EQ(m.at(0, 0), 5);
        // 184 cells, less cell (0, 0), which holds data.
        if (rows >= 80) {
            EXPECT_EQ(marked, 183);
        }
        // Bitmap rows 77..79 hold two cells each; row 77 marks column 3.
        if (rows == 3) {
            EXPECT_EQ(marked, 6);
            EXPECT_EQ(m.at(3, 0), v);
        }
    }
    // Without a defined dummy nothing is marked.
    Img z(8, 8, 0);
    mark_float_2d(z.data, 8, 8, 0, 0.1f);
    EXPECT_EQ(z.count(0), 64);
}

// A large image is binned in place by several workers; every bin must come out as one pass of
// the averaging routine gives it, whatever the cut: odd sizes with left-over rows and columns,
// dummies, averages and sums.
TEST(MorvImageCondition, RebinInSharesEqualsOnePass)
{
    setenv("MORV_THREADS", "3", 0); // read once per process; ctest runs each test in its own
    const long d1 = 1023, d2 = 517;
    std::vector<float> image(std::size_t(d1 * d2));
    // Linear congruential sequence. Values whose top four bits are zero, one in sixteen, become
    // dummies; the others are (x >> 8)·2^-20, spread over [0, 16).
    std::uint32_t x = 12345;
    for (float& v : image) {
        x = x * 1664525u + 1013904223u;
        v = (x >> 28) == 0 ? -1.0f : float(x >> 8) * 0x1p-20f;
    }
    for (const std::array<long, 3> c : {std::array<long, 3>{2, 2, 1}, {3, 5, 0}, {1, 2, 1}}) {
        SCOPED_TRACE(testing::Message() << c[0] << "x" << c[1] << " ave " << c[2]);
        std::vector<float> want(image.size());
        long w1 = 0, w2 = 0;
        // Reference: one pass from the image into a separate buffer.
        IpolRebin2(image, d1, d2, want, &w1, &w2, -1.0f, 0.1f, c[0], c[1], int(c[2]));
        std::vector<float> got = image;
        long g1 = d1, g2 = d2;
        // The same binning done in place, where the work may be split across workers.
        rebin_float_2d(got, got, &g1, &g2, -1.0f, 0.1f, c[0], c[1], c[2]);
        ASSERT_EQ(g1, w1);
        ASSERT_EQ(g2, w2);
        const std::size_t n = std::size_t(w1 * w2);
        // The bins must match byte for byte, not merely within a tolerance.
        EXPECT_EQ(0, std::memcmp(got.data(), want.data(), n * sizeof(float)));
    }
}
