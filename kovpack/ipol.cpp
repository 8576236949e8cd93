#include "ipol.h"

#include <cstddef>
#include <utility>

namespace {

// Set by the framework before every image is read or created.
struct IpolState {
    int mode = IPOL_NORMAL;
    int weight = IPOL_EQUAL;
    float IPolMin = 0.5f;
};
IpolState ipol;

// Dim_1 x Dim_2 values are present. Checked once per call, never per pixel.
bool has_pixels(std::span<const float> Data, long Dim_1, long Dim_2)
{
    if (Data.empty() || Dim_1 <= 0 || Dim_2 <= 0) return false;
    std::size_t n = 0;
    if (__builtin_mul_overflow(std::size_t(Dim_1), std::size_t(Dim_2), &n)) return false;
    return Data.size() >= n;
}

// Bilinear neighbours of a point, relative to its floor (i_1, i_2).
struct Neighbours {
    long i_1 = 0, i_2 = 0;
    int n = 0;
    long d_1[4] = {}, d_2[4] = {};
    float w[4] = {};
};

// False when the point lies too far outside the array. The test is made on
// the float position so that the conversion to long below is always defined
// (a NaN position fails it as well).
bool neighbours(float f_1, float f_2, long Dim_1, long Dim_2, Neighbours& nb)
{
    if (!(f_1 >= -1.0f && double(f_1) < double(Dim_1) && f_2 >= -1.0f &&
          double(f_2) < double(Dim_2)))
        return false;
    const float fl_1 = std::floor(f_1), fl_2 = std::floor(f_2);
    nb.i_1 = long(fl_1);
    nb.i_2 = long(fl_2);
    const float r_1 = f_1 - fl_1, r_2 = f_2 - fl_2;
    auto put = [&nb](long d_1, long d_2, float w) {
        nb.d_1[nb.n] = d_1;
        nb.d_2[nb.n] = d_2;
        nb.w[nb.n] = w;
        ++nb.n;
    };
    if (r_1 >= IPOLEPS && r_2 >= IPOLEPS) {
        // The first three weights in double, rounded once: 1 - r is exact
        // there, so they are as close to the true products as a float gets.
        const double a_1 = r_1, a_2 = r_2;
        put(0, 0, float((1.0 - a_1) * (1.0 - a_2)));
        put(1, 0, float(a_1 * (1.0 - a_2)));
        put(0, 1, float((1.0 - a_1) * a_2));
        put(1, 1, r_1 * r_2);
    } else if (r_1 >= IPOLEPS) {
        put(0, 0, 1.0f - r_1);
        put(1, 0, r_1);
    } else if (r_2 >= IPOLEPS) {
        put(0, 0, 1.0f - r_2);
        put(0, 1, r_2);
    } else {
        put(0, 0, 1.0f);
    }
    return true;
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
bool cover_axis(float f1, float f3, long Dim, AxisCover& ax)
{
    // Pixel-start coordinates: pixel i covers [i, i + 1).
    const float g1 = f1 + 0.5f, g3 = f3 + 0.5f;
    if (!(double(g1) < double(Dim)) || !(g3 > 0.0f)) return false;
    long i1 = 0;
    float w1 = 1.0f; // the part before the array is dropped
    if (g1 >= 0.0f) {
        const float fl = std::floor(g1);
        i1 = long(fl);
        w1 = 1.0f - (g1 - fl);
    }
    long i3 = Dim;
    float w3 = 0.0f; // zero or minus the part of pixel i3 - 1 beyond g3
    if (double(g3) <= double(Dim)) {
        const float cl = std::ceil(g3);
        i3 = long(cl);
        w3 = g3 - cl;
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
bool prepare_rect(float f1_1, float f1_2, float f3_1, float f3_2, long Dim_1, long Dim_2, Rect& R)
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
bool usable(float weight, const Rect& R)
{
    const double aw = std::fabs(double(weight));
    return aw >= 1e-32 && aw >= std::fabs(double(R.Df_1) * double(R.Df_2)) * double(ipol.IPolMin);
}

// Calls row(offset of the row's first pixel, row weight) for every row.
template <class Row> void for_rows(const Rect& R, long Dim_1, Row&& row)
{
    std::size_t off = std::size_t(R.r.a) * std::size_t(Dim_1) + std::size_t(R.c.a);
    for (long j = 0; j < R.r.n; ++j, off += std::size_t(Dim_1)) row(off, R.r.at(j));
}

// Partial sums of one row, column weights applied, row weight not yet.
struct RowSum {
    float sum = 0, weight = 0;
    int count = 0;
};

// Whole pixels in the middle of the row get weight 1 and need no multiply;
// the two edge pixels carry their partial weights. Defined is the dummy test
// hoisted out of the loop.
template <bool Defined>
RowSum sum_row(const float* row, const AxisCover& c, float Dummy, float DDummy)
{
    RowSum rs;
    auto edge = [&](float v, float w) {
        if (!Defined || std::fabs(v - Dummy) > DDummy) {
            rs.sum += w * v;
            rs.weight += w;
            ++rs.count;
        }
    };
    edge(row[0], c.first);
    if (c.n == 1) return rs;
    const long end = c.n - 1;
    if constexpr (Defined) {
        for (long i = 1; i < end; ++i) {
            const float v = row[i];
            if (std::fabs(v - Dummy) > DDummy) {
                rs.sum += v;
                rs.weight += 1.0f;
                ++rs.count;
            }
        }
    } else {
        for (long i = 1; i < end; ++i) rs.sum += row[i];
        // Adding 1.0f end - 1 times is exact, so one addition is the same.
        rs.weight += float(end - 1);
        rs.count += int(end - 1);
    }
    edge(row[end], c.last);
    return rs;
}

template <bool Defined>
int isum_plain(const float* Data, long Dim_1, const Rect& R, float Dummy, float DDummy, float* sum,
               float* weight)
{
    if (R.c.n <= 0) return 0;
    int count = 0;
    for_rows(R, Dim_1, [&](std::size_t off, float rw) {
        const RowSum rs = sum_row<Defined>(Data + off, R.c, Dummy, DDummy);
        *sum += rw * rs.sum;
        *weight += rw * rs.weight;
        count += rs.count;
    });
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
    for_rows(R, Dim_1, [&](std::size_t off, float rw) {
        const float* row = Data + off;
        float s = 0, w = 0, vs = 0;
        for (long i = 0; i < R.c.n; ++i) {
            const float v = row[i];
            if (Defined && !(std::fabs(v - Dummy) > DDummy)) continue;
            const float c = R.c.at(i);
            s += c * v;
            w += c;
            ++count;
            if constexpr (HasVar) {
                const float q = Var[off + std::size_t(i)];
                if (q >= 0.0f)
                    vs += c * q;
                else
                    ok = false;
            }
        }
        *sum += rw * s;
        *weight += rw * w;
        *varsum += rw * vs;
    });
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
        const float* row = Data + off;
        const float* vrow = Var ? Var + off : nullptr;
        for (long i = 0; i < R.c.n; ++i) {
            const float v = row[i];
            if (Defined && !(std::fabs(v - Dummy) > DDummy)) continue;
            const float w = R.c.at(i) * rw;
            const float q = vrow ? vrow[i] : 0.0f;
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
        }
    });
}

// A variance array is usable when absent or as long as the image.
bool var_fits(std::span<const float> VarDat, long Dim_1, long Dim_2)
{
    return VarDat.empty() || has_pixels(VarDat, Dim_1, Dim_2);
}

} // namespace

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
    Neighbours nb;
    if (!neighbours(f_1, f_2, Dim_1, Dim_2, nb)) return 0;
    int count = 0;
    for (int k = 0; k < nb.n; ++k) {
        const long j_1 = nb.i_1 + nb.d_1[k], j_2 = nb.i_2 + nb.d_2[k];
        if (j_1 < 0 || j_1 >= Dim_1 || j_2 < 0 || j_2 >= Dim_2) continue;
        const float v = Data[std::size_t(j_1) + std::size_t(j_2) * std::size_t(Dim_1)];
        if (NODUMMY(v, Dummy, DDummy)) {
            *weight += nb.w[k];
            *sum += nb.w[k] * v;
            ++count;
        }
    }
    if (*weight < ipol.IPolMin) return 0;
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
    Neighbours nb;
    if (!neighbours(f_1, f_2, Dim_1, Dim_2, nb)) return;
    float sum = 0.0f, weight = 0.0f;
    for (int k = 0; k < nb.n; ++k) {
        const long j_1 = nb.i_1 + nb.d_1[k], j_2 = nb.i_2 + nb.d_2[k];
        if (j_1 < 0 || j_1 >= Dim_1 || j_2 < 0 || j_2 >= Dim_2) continue;
        sum += nb.w[k] * Data[std::size_t(j_1) + std::size_t(j_2) * std::size_t(Dim_1)];
        weight += nb.w[k];
    }
    if (weight > 0.0f) *value = sum / weight;
}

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
    const std::size_t stride = std::size_t(Dim_1);
    // In place is safe: output k is written after block k is read, and every
    // later block starts beyond index k.
    std::size_t k = 0;
    for (long b_2 = 0; b_2 < Out_2; ++b_2) {
        for (long b_1 = 0; b_1 < Out_1; ++b_1) {
            const std::size_t start = std::size_t(b_2 * Bin_2) * stride + std::size_t(b_1 * Bin_1);
            float sum = 0.0f;
            long n = 0;
            for (long j = 0; j < Bin_2; ++j) {
                const float* row = Data.data() + start + std::size_t(j) * stride;
                for (long i = 0; i < Bin_1; ++i) {
                    const float v = row[i];
                    if (defined && !(std::fabs(v - Dummy) > DDummy)) continue;
                    sum += v;
                    ++n;
                }
            }
            DataOut[k++] = n == 0 ? Dummy : (Average ? sum / float(n) : sum);
        }
    }
    if (pOutDim_1) *pOutDim_1 = Out_1;
    if (pOutDim_2) *pOutDim_2 = Out_2;
}
