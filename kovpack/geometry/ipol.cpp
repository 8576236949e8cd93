#include "ipol.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <utility>

namespace {

// Per-call helpers of the averaging routines, which run once per output pixel:
// their call overhead would cost as much as the summation itself.
#define HOT [[gnu::always_inline]] inline

// Set by the framework before every image is read or created.
struct IpolState {
    int mode = IPOL_NORMAL;
    int weight = IPOL_EQUAL;
    float IPolMin = 0.5f;
};
IpolState ipol;

// Dim_1 x Dim_2 values are present. Checked once per call, never per pixel.
HOT bool has_pixels(std::span<const float> Data, long Dim_1, long Dim_2)
{
    if (Data.empty() || Dim_1 <= 0 || Dim_2 <= 0) return false;
    std::size_t n = 0;
    if (__builtin_mul_overflow(std::size_t(Dim_1), std::size_t(Dim_2), &n)) return false;
    return Data.size() >= n;
}

// Inside [lo, Dim): the test is made on the float position so that the
// conversion to long that follows is always defined (NaN fails it too).
HOT bool in_range(float f, float lo, long Dim)
{
    return f >= lo && double(f) < double(Dim);
}

// floor(f) for f >= -1 whose range is checked, without a library call.
HOT long floor_long(float f)
{
    const long i = long(f);
    return float(i) > f ? i - 1 : i;
}

// Calls take(d_1, d_2, w) for the bilinear neighbours (i_1 + d_1, i_2 + d_2)
// of a point with fractional parts r_1, r_2.
template <class Take> void for_neighbours(float r_1, float r_2, Take&& take)
{
    if (r_1 >= IPOLEPS && r_2 >= IPOLEPS) {
        // The first three weights in double, rounded once: 1 - r is exact
        // there, so they are as close to the true products as a float gets.
        const double a_1 = r_1, a_2 = r_2;
        take(0, 0, float((1.0 - a_1) * (1.0 - a_2)));
        take(1, 0, float(a_1 * (1.0 - a_2)));
        take(0, 1, float((1.0 - a_1) * a_2));
        take(1, 1, r_1 * r_2);
    } else if (r_1 >= IPOLEPS) {
        take(0, 0, 1.0f - r_1);
        take(1, 0, r_1);
    } else if (r_2 >= IPOLEPS) {
        take(0, 0, 1.0f - r_2);
        take(0, 1, r_2);
    } else {
        take(0, 0, 1.0f);
    }
}

// The pixels of one axis that a rectangle meets: n pixels from a on, the first
// with weight first, the last (when n > 1) with weight last, those between
// with 1.
struct AxisCover {
    long a = 0, n = 0;
    float first = 0, last = 0;

    float at(long k) const { return k == 0 ? first : (k == n - 1 ? last : 1.0f); }
};

// [f1, f3] with f1 <= f3 in index coordinates. False when it misses the array
// (also for NaN ends, which would otherwise reach a float-to-long conversion).
HOT bool cover_axis(float f1, float f3, long Dim, AxisCover& ax)
{
    // Pixel-start coordinates: pixel i covers [i, i + 1).
    const float g1 = f1 + 0.5f, g3 = f3 + 0.5f;
    if (!(double(g1) < double(Dim)) || !(g3 > 0.0f)) return false;
    long i1 = 0;
    float w1 = 1.0f; // the part before the array is dropped
    if (g1 >= 0.0f) {
        i1 = long(g1); // floor, g1 being non-negative
        w1 = 1.0f - (g1 - float(i1));
    }
    long i3 = Dim;
    float w3 = 0.0f; // zero or minus the part of pixel i3 - 1 beyond g3
    if (double(g3) <= double(Dim)) {
        i3 = long(g3); // ceil, g3 being positive
        if (float(i3) < g3) ++i3;
        w3 = g3 - float(i3);
    }
    ax.a = i1;
    ax.n = i3 - i1; // 0 only for an empty interval on a pixel border
    if (ax.n == 1) {
        ax.first = w1 + w3;
        ax.last = ax.first;
    } else {
        ax.first = w1;
        ax.last = 1.0f + w3;
    }
    return true;
}

// A rectangle prepared for summation: steps common to every averaging routine.
struct Rect {
    float Df_1 = 0, Df_2 = 0; // signed, unwidened extents
    float s = 1.0f;           // sign (normal) or covered fraction (antialiased)
    float t = 1.0f;           // variance scale
    AxisCover c, r;           // columns (axis 1) and rows (axis 2)
};

// Orders the corners, widens in antialiased mode and finds the pixels.
// False when the rectangle does not meet the array.
HOT bool prepare_rect(float f1_1, float f1_2, float f3_1, float f3_2, long Dim_1, long Dim_2,
                      Rect& R)
{
    R.Df_1 = f3_1 - f1_1;
    R.Df_2 = f3_2 - f1_2;
    float s = 1.0f;
    if (R.Df_1 < 0.0f) {
        std::swap(f1_1, f3_1);
        s = -s;
    }
    if (R.Df_2 < 0.0f) {
        std::swap(f1_2, f3_2);
        s = -s;
    }
    float e_1 = std::fabs(R.Df_1), e_2 = std::fabs(R.Df_2);
    R.s = s;
    R.t = 1.0f;
    if (ipol.mode == IPOL_ANTIALIASED) {
        auto widen = [](float& f1, float& f3, float& e) {
            if (e <= 1.0f) {
                const float m = (f1 + f3) * 0.5f;
                f1 = m - 0.5f;
                f3 = m + 0.5f;
                e = 1.0f;
            }
        };
        widen(f1_1, f3_1, e_1);
        widen(f1_2, f3_2, e_2);
        const float A = e_1 * e_2;
        R.s = (R.Df_1 * R.Df_2 / A) * s;
        R.t = std::fabs(R.Df_1 * R.Df_2) / A;
    }
    return cover_axis(f1_1, f3_1, Dim_1, R.c) && cover_axis(f1_2, f3_2, Dim_2, R.r);
}

// At least the fraction IPolMin of the (widened) rectangle is covered. In
// double, against the unwidened extents.
HOT bool usable(float weight, const Rect& R)
{
    const double aw = std::fabs(double(weight));
    return aw >= 1e-32 && aw >= std::fabs(double(R.Df_1) * double(R.Df_2)) * double(ipol.IPolMin);
}

// Calls row(offset of the row's first pixel, row weight) for every row.
template <class Row> HOT void for_rows(const Rect& R, long Dim_1, Row&& row)
{
    std::size_t off = std::size_t(R.r.a) * std::size_t(Dim_1) + std::size_t(R.c.a);
    for (long j = 0; j < R.r.n; ++j, off += std::size_t(Dim_1)) row(off, R.r.at(j));
}

// Calls pixel(index, value, column weight) for every pixel of the row that
// starts at index off and whose value is not a dummy. Whole pixels between the
// edges get the literal weight 1, which folds away; Defined is the dummy test
// hoisted out of the loop. The row must hold at least one pixel.
template <bool Defined, class Pixel>
HOT void walk_row(const float* Data, std::size_t off, const AxisCover& c, float Dummy, float DDummy,
                  Pixel&& pixel)
{
    const float* row = Data + off;
    auto visit = [&](long i, float w) {
        const float v = row[i];
        if (!Defined || std::fabs(v - Dummy) > DDummy) pixel(off + std::size_t(i), v, w);
    };
    visit(0, c.first);
    if (c.n == 1) return;
    const long end = c.n - 1;
    for (long i = 1; i < end; ++i) visit(i, 1.0f);
    visit(end, c.last);
}

// Sums of row values with column weights; the row weight multiplies the row
// total, which is the same area weighting with fewer products.
template <bool Defined>
int isum_plain(const float* Data, long Dim_1, const Rect& R, float Dummy, float DDummy, float* sum,
               float* weight)
{
    if (R.c.n <= 0) return 0;
    int count = 0;
    float S = 0.0f, W = 0.0f; // locals: *sum could alias Data for the compiler
    for_rows(R, Dim_1, [&](std::size_t off, float rw) {
        float s = 0.0f, w = 0.0f;
        walk_row<Defined>(Data, off, R.c, Dummy, DDummy, [&](std::size_t, float v, float c) {
            s += c * v;
            w += c;
            ++count;
        });
        S += rw * s;
        W += rw * w;
    });
    *sum = S;
    *weight = W;
    return count;
}

// Equal weighting: the variance sum follows the value sum pixel by pixel.
template <bool Defined, bool HasVar>
int isum_equal(const float* Data, const float* Var, long Dim_1, const Rect& R, float Dummy,
               float DDummy, float* sum, float* weight, float* varsum, bool* varok)
{
    if (R.c.n <= 0) return 0;
    int count = 0;
    bool ok = true;
    float S = 0.0f, W = 0.0f, VS = 0.0f;
    for_rows(R, Dim_1, [&](std::size_t off, float rw) {
        float s = 0.0f, w = 0.0f, vs = 0.0f;
        walk_row<Defined>(Data, off, R.c, Dummy, DDummy, [&](std::size_t k, float v, float c) {
            s += c * v;
            w += c;
            ++count;
            if constexpr (HasVar) {
                const float q = Var[k];
                if (q >= 0.0f)
                    vs += c * q;
                else
                    ok = false;
            }
        });
        S += rw * s;
        W += rw * w;
        VS += rw * vs;
    });
    *sum = S;
    *weight = W;
    *varsum = VS;
    *varok = ok;
    return count;
}

// Inverse-variance weighting sums; exact pixels (variance 0) are kept apart
// and win at the end when there is any.
struct WeightedSums {
    float sum = 0, weight = 0;            // exact pixels, area weighted
    int exact = 0;                        // their accumulations
    int n = 0;                            // pixels with a positive variance
    float inv = 0, w = 0, wv = 0, wq = 0; // sums of 1/q, w, w*value/q, w/q
};

template <bool Defined>
void isum_weighted(const float* Data, const float* Var, long Dim_1, const Rect& R, float Dummy,
                   float DDummy, WeightedSums& ws)
{
    if (R.c.n <= 0) return;
    for_rows(R, Dim_1, [&](std::size_t off, float rw) {
        walk_row<Defined>(Data, off, R.c, Dummy, DDummy, [&](std::size_t k, float v, float c) {
            const float w = c * rw;
            const float q = Var ? Var[k] : 0.0f;
            if (q == 0.0f) {
                ws.sum += w * v;
                ws.weight += w;
                ++ws.exact;
            } else if (q > 0.0f && ws.exact == 0) {
                ++ws.n;
                ws.inv += 1.0f / q;
                ws.w += w;
                ws.wv += w * v / q;
                ws.wq += w / q;
            }
        });
    });
}

// A variance array is usable when absent or as long as the image.
bool var_fits(std::span<const float> VarDat, long Dim_1, long Dim_2)
{
    return VarDat.empty() || has_pixels(VarDat, Dim_1, Dim_2);
}

} // namespace

#undef HOT

int Ipolmode(int mode)
{
    if (mode == IPOL_NORMAL || mode == IPOL_ANTIALIASED) ipol.mode = mode;
    return ipol.mode;
}

const char* Ipolmode2str(int mode)
{
    switch (mode) {
    case IPOL_NORMAL:
        return "normal";
    case IPOL_ANTIALIASED:
        return "antialiased";
    default:
        return "undefined";
    }
}

int Ipolweight(int method)
{
    if (method == IPOL_EQUAL || method == IPOL_WEIGHTED) ipol.weight = method;
    return ipol.weight;
}

const char* Ipolweight2str(int method)
{
    switch (method) {
    case IPOL_EQUAL:
        return "equal";
    case IPOL_WEIGHTED:
        return "weighted";
    default:
        return "undefined";
    }
}

float Ipolmin(float minimum)
{
    if (minimum >= 0.0f) ipol.IPolMin = minimum;
    return ipol.IPolMin;
}

int Ipol2ldw(std::span<const float> Data, long Dim_1, long Dim_2, float Dummy, float DDummy,
             float f_1, float f_2, float* sum, float* weight)
{
    *sum = 0.0f;
    *weight = 0.0f;
    if (!has_pixels(Data, Dim_1, Dim_2)) return 0;
    if (!in_range(f_1, -1.0f, Dim_1) || !in_range(f_2, -1.0f, Dim_2)) return 0;
    const long i_1 = floor_long(f_1), i_2 = floor_long(f_2);
    const float r_1 = f_1 - float(i_1), r_2 = f_2 - float(i_2);
    const bool defined = DUMMYDEFINED(Dummy, DDummy);
    const float* D = Data.data();
    float s = 0.0f, w = 0.0f;
    int count = 0;
    for_neighbours(r_1, r_2, [&](long d_1, long d_2, float wk) {
        const long j_1 = i_1 + d_1, j_2 = i_2 + d_2;
        if (j_1 < 0 || j_1 >= Dim_1 || j_2 < 0 || j_2 >= Dim_2) return;
        const float v = D[std::size_t(j_1) + std::size_t(j_2) * std::size_t(Dim_1)];
        if (defined && !(std::fabs(v - Dummy) > DDummy)) return;
        w += wk;
        s += wk * v;
        ++count;
    });
    *sum = s;
    *weight = w;
    if (w < ipol.IPolMin) return 0;
    return count;
}

int Ipol2ld(std::span<const float> Data, long Dim_1, long Dim_2, float Dummy, float DDummy,
            float f_1, float f_2, float* value)
{
    float sum = 0.0f, weight = 0.0f;
    const int n = Ipol2ldw(Data, Dim_1, Dim_2, Dummy, DDummy, f_1, f_2, &sum, &weight);
    if (n) *value = sum / weight;
    return n;
}

int Ipol2d(std::span<const float> Data, long Dim_1, long Dim_2, float Dummy, float DDummy,
           float f_1, float f_2, float* value)
{
    return Ipol2ld(Data, Dim_1, Dim_2, Dummy, DDummy, f_1, f_2, value);
}

int Isum2ldw(std::span<const float> Data, long Dim_1, long Dim_2, float Dummy, float DDummy,
             float f1_1, float f1_2, float f3_1, float f3_2, float* sum, float* weight)
{
    // A rectangle of exactly one pixel: the bilinear weights at its centre
    // are the shared areas, and the point routine is cheaper.
    if (f3_1 - f1_1 == 1.0f && f3_2 - f1_2 == 1.0f)
        return Ipol2ldw(Data, Dim_1, Dim_2, Dummy, DDummy, f1_1 + 0.5f, f1_2 + 0.5f, sum, weight);
    *weight = 0.0f;
    *sum = 0.0f;
    if (!has_pixels(Data, Dim_1, Dim_2)) return 0;
    Rect R;
    if (!prepare_rect(f1_1, f1_2, f3_1, f3_2, Dim_1, Dim_2, R)) return 0;
    const int count = DUMMYDEFINED(Dummy, DDummy)
                          ? isum_plain<true>(Data.data(), Dim_1, R, Dummy, DDummy, sum, weight)
                          : isum_plain<false>(Data.data(), Dim_1, R, Dummy, DDummy, sum, weight);
    *sum = R.s * *sum;
    *weight = R.s * *weight;
    return usable(*weight, R) ? count : 0;
}

int Isum2ldwE(std::span<const float> Data, std::span<const float> VarDat, long Dim_1, long Dim_2,
              float Dummy, float DDummy, float f1_1, float f1_2, float f3_1, float f3_2, float* sum,
              float* weight, float* varsum, float* varweight)
{
    if (ipol.weight == IPOL_WEIGHTED)
        return Isum2ldwEw(Data, VarDat, Dim_1, Dim_2, Dummy, DDummy, f1_1, f1_2, f3_1, f3_2, sum,
                          weight, varsum, varweight);
    return Isum2ldwEe(Data, VarDat, Dim_1, Dim_2, Dummy, DDummy, f1_1, f1_2, f3_1, f3_2, sum,
                      weight, varsum, varweight);
}

int Isum2ldwEe(std::span<const float> Data, std::span<const float> VarDat, long Dim_1, long Dim_2,
               float Dummy, float DDummy, float f1_1, float f1_2, float f3_1, float f3_2,
               float* sum, float* weight, float* varsum, float* varweight)
{
    *varsum = VarDummy;
    *varweight = 0.0f;
    *weight = 0.0f;
    *sum = 0.0f;
    if (!has_pixels(Data, Dim_1, Dim_2) || !var_fits(VarDat, Dim_1, Dim_2)) return 0;
    Rect R;
    if (!prepare_rect(f1_1, f1_2, f3_1, f3_2, Dim_1, Dim_2, R)) return 0;
    *varsum = 0.0f;
    const float* D = Data.data();
    const float* V = VarDat.data();
    bool ok = true;
    int count;
    if (DUMMYDEFINED(Dummy, DDummy))
        count =
            V ? isum_equal<true, true>(D, V, Dim_1, R, Dummy, DDummy, sum, weight, varsum, &ok)
              : isum_equal<true, false>(D, V, Dim_1, R, Dummy, DDummy, sum, weight, varsum, &ok);
    else
        count =
            V ? isum_equal<false, true>(D, V, Dim_1, R, Dummy, DDummy, sum, weight, varsum, &ok)
              : isum_equal<false, false>(D, V, Dim_1, R, Dummy, DDummy, sum, weight, varsum, &ok);
    *sum = R.s * *sum;
    *weight = R.s * *weight;
    *varsum = ok ? R.t * *varsum : VarDummy;
    *varweight = std::fabs(*weight);
    return usable(*weight, R) ? count : 0;
}

int Isum2ldwEw(std::span<const float> Data, std::span<const float> VarDat, long Dim_1, long Dim_2,
               float Dummy, float DDummy, float f1_1, float f1_2, float f3_1, float f3_2,
               float* sum, float* weight, float* varsum, float* varweight)
{
    *varsum = VarDummy;
    *varweight = 0.0f;
    *weight = 0.0f;
    *sum = 0.0f;
    if (!has_pixels(Data, Dim_1, Dim_2) || !var_fits(VarDat, Dim_1, Dim_2)) return 0;
    Rect R;
    if (!prepare_rect(f1_1, f1_2, f3_1, f3_2, Dim_1, Dim_2, R)) return 0;
    *varsum = 0.0f;
    WeightedSums ws;
    const float* V = VarDat.empty() ? nullptr : VarDat.data();
    if (DUMMYDEFINED(Dummy, DDummy))
        isum_weighted<true>(Data.data(), V, Dim_1, R, Dummy, DDummy, ws);
    else
        isum_weighted<false>(Data.data(), V, Dim_1, R, Dummy, DDummy, ws);
    int count;
    if (ws.exact > 0) {
        *sum = ws.sum;
        *weight = ws.weight;
        count = ws.exact;
    } else {
        if (ws.n == 0) return 0;
        const float m = ws.inv / float(ws.n); // mean inverse variance
        *sum = ws.wv / m;
        *weight = ws.wq / m;
        *varsum = ws.w / m;
        count = ws.n;
    }
    *sum = R.s * *sum;
    *weight = R.s * *weight;
    *varsum = R.t * *varsum;
    *varweight = std::fabs(*weight);
    return usable(*weight, R) ? count : 0;
}

void Ipol2(std::span<const float> Data, long Dim_1, long Dim_2, float f_1, float f_2, float* value)
{
    *value = 0.0f;
    if (!has_pixels(Data, Dim_1, Dim_2)) return;
    if (!in_range(f_1, -1.0f, Dim_1) || !in_range(f_2, -1.0f, Dim_2)) return;
    const long i_1 = floor_long(f_1), i_2 = floor_long(f_2);
    float sum = 0.0f, weight = 0.0f;
    for_neighbours(f_1 - float(i_1), f_2 - float(i_2), [&](long d_1, long d_2, float w) {
        const long j_1 = i_1 + d_1, j_2 = i_2 + d_2;
        if (j_1 < 0 || j_1 >= Dim_1 || j_2 < 0 || j_2 >= Dim_2) return;
        sum += w * Data[std::size_t(j_1) + std::size_t(j_2) * std::size_t(Dim_1)];
        weight += w;
    });
    if (weight > 0.0f) *value = sum / weight;
}

namespace {

// Sums of Bin_1 x Bin_2 blocks for IpolRebin2. Up to Chunk blocks of a row
// at a time, each summed in the order of its pixels (rows, then columns) as
// one block alone would be; running over the blocks innermost lets the loop
// vectorise (Step: Bin_1 when known here, else 0). A skipped pixel adds -0,
// which leaves every sum as it was. In place is safe: blocks k .. k+m-1 are
// written after they are read, and every later block starts beyond.
template <long Step, class Count>
void rebin_rows(const float* Data, long Dim_1, long Out_1, long Out_2, float* DataOut, bool defined,
                float Dummy, float DDummy, long Bin_1, long Bin_2, int Average)
{
    const long step = Step ? Step : Bin_1;
    const std::size_t stride = std::size_t(Dim_1);
    constexpr long Chunk = 256;
    float sum[Chunk];
    Count count[Chunk];
    std::size_t k = 0;
    for (long b_2 = 0; b_2 < Out_2; ++b_2) {
        for (long b_1 = 0; b_1 < Out_1; b_1 += Chunk) {
            const long m = std::min(Chunk, Out_1 - b_1);
            std::fill(sum, sum + m, 0.0f);
            std::fill(count, count + m, Count(0));
            for (long j = 0; j < Bin_2; ++j) {
                const float* row =
                    Data + std::size_t(b_2 * Bin_2 + j) * stride + std::size_t(b_1 * step);
                for (long i = 0; i < step; ++i) {
                    for (long t = 0; t < m; ++t) {
                        const float v = row[t * step + i];
                        const bool keep = !defined || std::fabs(v - Dummy) > DDummy;
                        sum[t] += keep ? v : -0.0f;
                        count[t] += keep ? Count(1) : Count(0);
                    }
                }
            }
            for (long t = 0; t < m; ++t)
                DataOut[k++] =
                    count[t] == 0 ? Dummy : (Average ? sum[t] / float(count[t]) : sum[t]);
        }
    }
}

} // namespace

void IpolRebin2(std::span<const float> Data, long Dim_1, long Dim_2, std::span<float> DataOut,
                long* pOutDim_1, long* pOutDim_2, float Dummy, float DDummy, long Bin_1, long Bin_2,
                int Average)
{
    if (pOutDim_1) *pOutDim_1 = Dim_1;
    if (pOutDim_2) *pOutDim_2 = Dim_2;
    Bin_1 = std::max(Bin_1, 1L);
    Bin_2 = std::max(Bin_2, 1L);
    if (DataOut.empty() || (Bin_1 == 1 && Bin_2 == 1 && DataOut.data() == Data.data())) return;
    if (!has_pixels(Data, Dim_1, Dim_2)) return;
    const long Out_1 = Dim_1 / Bin_1, Out_2 = Dim_2 / Bin_2;
    // Out_1 * Out_2 <= Dim_1 * Dim_2, which has_pixels showed to fit.
    if (DataOut.size() < std::size_t(Out_1) * std::size_t(Out_2)) return;
    const bool defined = DUMMYDEFINED(Dummy, DDummy);
    // Counts in int where a block's pixel count fits: the lanes stay as wide
    // as the sums' (Bin_1 * Bin_2 <= Dim_1 * Dim_2, which fits in size_t).
    if (std::size_t(Bin_1) * std::size_t(Bin_2) <= std::size_t(INT_MAX)) {
        if (Bin_1 == 2)
            rebin_rows<2, int>(Data.data(), Dim_1, Out_1, Out_2, DataOut.data(), defined, Dummy,
                               DDummy, Bin_1, Bin_2, Average);
        else
            rebin_rows<0, int>(Data.data(), Dim_1, Out_1, Out_2, DataOut.data(), defined, Dummy,
                               DDummy, Bin_1, Bin_2, Average);
    } else {
        rebin_rows<0, long>(Data.data(), Dim_1, Out_1, Out_2, DataOut.data(), defined, Dummy,
                            DDummy, Bin_1, Bin_2, Average);
    }
    if (pOutDim_1) *pOutDim_1 = Out_1;
    if (pOutDim_2) *pOutDim_2 = Out_2;
}
