// Interpolation and area-weighted averaging of single-precision images that
// contain dummy pixels (pixels without data).
//
// Images are float arrays of Dim_1 x Dim_2 values, axis 1 fastest: pixel
// (i_1, i_2) is element i_1 + i_2 * Dim_1. Positions are index coordinates:
// the centre of pixel i is at i, the pixel covers [i - 0.5, i + 0.5].
// An empty span means "no data". A span shorter than Dim_1 * Dim_2 is treated
// as no data as well, so that a bad caller never reads past the array.
#pragma once

#include <algorithm>
#include <cmath>
#include <span>
#include <type_traits>

// Smallest tolerance around a dummy value, and the smallest |Dummy| that
// means "this image has dummies at all". Kept in double on purpose: a dummy of
// 0.1 stored as a float is a little above 0.1 and must count as defined.
inline constexpr double MinDDummy = 0.1;
// Relative tolerance used to derive a default DDummy from a dummy value.
inline constexpr double AccDummy = 1e-5;
// Written where a pixel has no variance.
inline constexpr float VarDummy = -1.0f;
// A fractional position below this is taken as exactly on the pixel centre.
inline constexpr float IPOLEPS = 1e-4f;

namespace ipol_detail {
// std::fabs is not constexpr in C++20; at run time the library call keeps the
// hot loops branch-free.
template <class T> constexpr T absval(T x)
{
    if (std::is_constant_evaluated()) return x < T(0) ? -x : x;
    return std::fabs(x);
}
} // namespace ipol_detail

// Default DDummy for a dummy value D: max(0.1, |D| * 1e-5).
constexpr float DDSET(float D)
{
    return float(std::max(MinDDummy, double(ipol_detail::absval(D)) * AccDummy));
}

// Whether an image with dummy D and tolerance DD has dummies at all. In double:
// both floats are widened before max(DD, 0.1) is formed and compared.
constexpr bool DUMMYDEFINED(float D, float DD)
{
    return double(ipol_detail::absval(D)) > std::max(double(DD), MinDDummy);
}

constexpr bool NODUMMYDEFINED(float D, float DD)
{
    return !DUMMYDEFINED(D, DD);
}

// |V - D| <= DD is evaluated in single precision. Note that a NaN value is
// neither DUMMY nor NODUMMY while dummies are defined: the averaging routines
// test NODUMMY, so they skip it.
constexpr bool DUMMY(float V, float D, float DD)
{
    return ipol_detail::absval(V - D) <= DD && DUMMYDEFINED(D, DD);
}

constexpr bool NODUMMY(float V, float D, float DD)
{
    return ipol_detail::absval(V - D) > DD || NODUMMYDEFINED(D, DD);
}

// Accumulates V into E, which may still hold the dummy.
constexpr void UPDATE(float& E, float V, float D, float DD)
{
    if (DUMMY(E, D, DD))
        E = V;
    else
        E += V;
}

// Interpolation mode: antialiased widens rectangles narrower than one pixel.
enum IpolMode : int { IPOL_NORMAL = 1, IPOL_ANTIALIASED = 2 };
// Variance weighting used by Isum2ldwE.
enum IpolWeight : int { IPOL_EQUAL = 4, IPOL_WEIGHTED = 8 };

// Sets the mode when mode is 1 or 2; anything else (0 by convention) only
// asks. Returns the current mode.
int Ipolmode(int mode);
// "normal", "antialiased" or "undefined".
const char* Ipolmode2str(int mode);
// Sets the weighting when method is 4 or 8, else only asks; returns it.
int Ipolweight(int method);
// "equal", "weighted" or "undefined".
const char* Ipolweight2str(int method);
// Sets the minimum coverage when minimum >= 0 (-1 by convention only asks);
// returns the current value.
float Ipolmin(float minimum);

// Bilinear sum at (f_1, f_2) over the valid neighbours: *sum gets the weighted
// values, *weight the weights. Returns the number of neighbours used (1..4),
// or 0 when there is no data or *weight is below the minimum coverage.
int Ipol2ldw(std::span<const float> Data, long Dim_1, long Dim_2, float Dummy, float DDummy,
             float f_1, float f_2, float* sum, float* weight);

// Ipol2ldw divided out: *value is meaningful only when the result is non-zero.
int Ipol2ld(std::span<const float> Data, long Dim_1, long Dim_2, float Dummy, float DDummy,
            float f_1, float f_2, float* value);

// Second name of Ipol2ld.
int Ipol2d(std::span<const float> Data, long Dim_1, long Dim_2, float Dummy, float DDummy,
           float f_1, float f_2, float* value);

// Area-weighted sum over the rectangle with corners (f1_1, f1_2) and
// (f3_1, f3_2); each valid pixel counts with the area it shares with the
// rectangle. Returns a positive count when at least the fraction Ipolmin() of
// the rectangle is covered by valid pixels, else 0 (*sum and *weight then keep
// what was accumulated). In normal mode a rectangle reversed on one axis gives
// negative *sum and *weight; in antialiased mode both are scaled to the area
// of the true rectangle.
int Isum2ldw(std::span<const float> Data, long Dim_1, long Dim_2, float Dummy, float DDummy,
             float f1_1, float f1_2, float f3_1, float f3_2, float* sum, float* weight);

// Isum2ldw carrying a variance array along (empty VarDat: every variance is
// 0); dispatches on Ipolweight() to Isum2ldwEe or Isum2ldwEw. *varsum is
// VarDummy when the variance of the sum is unknown; *varsum / *varweight^2 is
// the variance of the average.
int Isum2ldwE(std::span<const float> Data, std::span<const float> VarDat, long Dim_1, long Dim_2,
              float Dummy, float DDummy, float f1_1, float f1_2, float f3_1, float f3_2, float* sum,
              float* weight, float* varsum, float* varweight);

// Equal weighting: *varsum is the area-weighted sum of the pixel variances,
// VarDummy if any contributing pixel has a negative variance.
int Isum2ldwEe(std::span<const float> Data, std::span<const float> VarDat, long Dim_1, long Dim_2,
               float Dummy, float DDummy, float f1_1, float f1_2, float f3_1, float f3_2,
               float* sum, float* weight, float* varsum, float* varweight);

// Inverse-variance weighting. Pixels with variance 0 are exact and, once one
// is met, are the only ones that count; pixels with a negative variance are
// left out.
int Isum2ldwEw(std::span<const float> Data, std::span<const float> VarDat, long Dim_1, long Dim_2,
               float Dummy, float DDummy, float f1_1, float f1_2, float f3_1, float f3_2,
               float* sum, float* weight, float* varsum, float* varweight);

// Plain bilinear interpolation without dummies; *value is 0 without data.
// Neighbours outside the array are left out.
void Ipol2(std::span<const float> Data, long Dim_1, long Dim_2, float f_1, float f_2, float* value);

// Bins complete Bin_1 x Bin_2 blocks into DataOut (sum, or mean when Average
// is non-zero, of the non-dummy values; Dummy for a block without any).
// *pOutDim_1 / *pOutDim_2 (either may be null) receive the output dimensions.
// DataOut may share its storage with Data; an empty DataOut only sets the
// dimensions, and so does a DataOut too small for the result.
void IpolRebin2(std::span<const float> Data, long Dim_1, long Dim_2, std::span<float> DataOut,
                long* pOutDim_1, long* pOutDim_2, float Dummy, float DDummy, long Bin_1, long Bin_2,
                int Average);
