// A correctly rounded float log10 in two stages. The fast stage works in double and knows its
// own error bound; when the rounding to float cannot be decided inside that bound (about one
// input in a million), a slower stage in long double, accurate to some 2^-59, decides it. Both
// stages are written out in separate multiplies and adds, and this file is compiled without
// contraction, so no path fuses a multiply-add that another path does not.
#include "flog10.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define FLOG10_X86 1
#endif

namespace {

constexpr std::uint32_t QuietNaN = 0x7fc00000u;
// Largest float mantissa below sqrt(2) (as a float in [1, 2)): reduced mantissas above it are
// halved, so that m lies in [sqrt(1/2), sqrt(2)) and |log10 m| stays below half of log10(2):
// the exponent term then outweighs the mantissa term at least twice and nothing cancels.
constexpr std::uint32_t BelowSqrt2 = 0x3fb504f3u;

constexpr double Log10Of2 = 0.30102999566398119521373889472449302676818988146210854131;
constexpr double InvLn10 = 0.43429448190325182765112891891660508229439700580366656611;
constexpr long double Log10Of2L = 0.30102999566398119521373889472449302676818988146210854131L;
constexpr long double InvLn10L = 0.43429448190325182765112891891660508229439700580366656611L;

// log10 m = s * sum_k c_k s^(2k) with s = (m-1)/(m+1) and c_k = 2/((2k+1) ln 10), the series
// of atanh. With |s| <= 0.1716 (s^2 <= 0.0295), nine terms leave a truncation error below
// 2^-50 of the result, thirteen below 2^-66.
template <typename T, std::size_t N> constexpr std::array<T, N> atanh_coefficients(T inv_ln10)
{
    std::array<T, N> c{};
    for (std::size_t k = 0; k < N; ++k) c[k] = (T(2) * inv_ln10) / T(2 * k + 1);
    return c;
}
constexpr auto C = atanh_coefficients<double, 9>(InvLn10);
constexpr auto CL = atanh_coefficients<long double, 13>(InvLn10L);

// The fast stage's error stays below 3 * 2^-48 of the result (a few double roundings on terms at
// most three times the result's size, plus truncation); the bound used is twice that.
constexpr double FastMargin = 0x1p-45;

// x = 2^e * m for a positive normal float given by its bits; m's bits are returned.
inline std::uint32_t reduce(std::uint32_t u, int& e)
{
    std::uint32_t mb = (u & 0x007fffffu) | 0x3f800000u;
    e = int(u >> 23) - 127;
    if (mb > BelowSqrt2) {
        mb -= 0x00800000u;
        e += 1;
    }
    return mb;
}

// The fast stage in exactly the order the vector paths use.
inline double fast_log10(double m, double e)
{
    const double s = (m - 1.0) / (m + 1.0);
    const double z = s * s;
    double p = C[8];
    for (int k = 7; k >= 0; --k) p = p * z + C[k];
    return e * Log10Of2 + s * p;
}

// Whether every value within the fast stage's error of y rounds to the same float.
inline bool fast_settled(double y)
{
    const double d = y * FastMargin;
    return float(y - d) == float(y + d);
}

float slow_log10(float m, int e)
{
    const long double ml = m;
    const long double s = (ml - 1.0L) / (ml + 1.0L);
    const long double z = s * s;
    long double p = CL[12];
    for (int k = 11; k >= 0; --k) p = p * z + CL[k];
    const long double y = (long double)(e)*Log10Of2L + s * p;
    // A few long double roundings of 2^-64 on terms at most three times the result: about
    // 2^-59. The closest inputs to a rounding boundary found so far lie some 2^-53 from it; one
    // closer than this stage's error would get the float nearest to a value within 2^-59 of its
    // logarithm, and the exhaustive check would count it.
    return float(y);
}

// Positive normal inputs only.
inline float log10_normal(std::uint32_t u)
{
    int e;
    const std::uint32_t mb = reduce(u, e);
    const float m = std::bit_cast<float>(mb);
    const double y = fast_log10(double(m), double(e));
    if (fast_settled(y)) return float(y);
    return slow_log10(m, e);
}

#ifdef FLOG10_X86
// Eight floats at a time: the fast stage in two halves of four doubles, with the same operations
// in the same order as the scalar path (IEEE double operations give the same bits in any unit).
// Lanes that are not positive normal floats, or that the fast stage cannot settle, are redone
// by the scalar function.
// The fast stage on four lanes; returns the lanes it settles as a bit mask.
__attribute__((target("avx2"))) int half_log10(__m256d m, __m256d e, __m128& r)
{
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d s = _mm256_div_pd(_mm256_sub_pd(m, one), _mm256_add_pd(m, one));
    const __m256d z = _mm256_mul_pd(s, s);
    __m256d p = _mm256_set1_pd(C[8]);
    for (int k = 7; k >= 0; --k) p = _mm256_add_pd(_mm256_mul_pd(p, z), _mm256_set1_pd(C[k]));
    const __m256d y =
        _mm256_add_pd(_mm256_mul_pd(e, _mm256_set1_pd(Log10Of2)), _mm256_mul_pd(s, p));
    const __m256d d = _mm256_mul_pd(y, _mm256_set1_pd(FastMargin));
    const __m128 lo = _mm256_cvtpd_ps(_mm256_sub_pd(y, d));
    const __m128 hi = _mm256_cvtpd_ps(_mm256_add_pd(y, d));
    r = _mm256_cvtpd_ps(y);
    return _mm_movemask_ps(_mm_cmpeq_ps(lo, hi));
}

__attribute__((target("avx2"))) void log10_avx2(const float* in, float* out, std::size_t n)
{
    const __m256i min_normal = _mm256_set1_epi32(0x007fffff);
    const __m256i inf = _mm256_set1_epi32(0x7f800000);
    const __m256i mant = _mm256_set1_epi32(0x007fffff);
    const __m256i one = _mm256_set1_epi32(0x3f800000);
    const __m256i below_sqrt2 = _mm256_set1_epi32(int(BelowSqrt2));
    const __m256i half = _mm256_set1_epi32(0x00800000);
    const __m256i bias = _mm256_set1_epi32(127);

    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256i u = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
        const __m256i normal =
            _mm256_and_si256(_mm256_cmpgt_epi32(u, min_normal), _mm256_cmpgt_epi32(inf, u));
        __m256i mb = _mm256_or_si256(_mm256_and_si256(u, mant), one);
        __m256i e = _mm256_sub_epi32(_mm256_srli_epi32(u, 23), bias);
        const __m256i big = _mm256_cmpgt_epi32(mb, below_sqrt2);
        mb = _mm256_sub_epi32(mb, _mm256_and_si256(big, half));
        e = _mm256_sub_epi32(e, big);
        const __m256 m = _mm256_castsi256_ps(mb);
        __m128 r0, r1;
        const int ok0 = half_log10(_mm256_cvtps_pd(_mm256_castps256_ps128(m)),
                                   _mm256_cvtepi32_pd(_mm256_castsi256_si128(e)), r0);
        const int ok1 = half_log10(_mm256_cvtps_pd(_mm256_extractf128_ps(m, 1)),
                                   _mm256_cvtepi32_pd(_mm256_extracti128_si256(e, 1)), r1);
        const int ok = (ok0 | (ok1 << 4)) & _mm256_movemask_ps(_mm256_castsi256_ps(normal));
        if (ok == 0xff) {
            _mm256_storeu_ps(out + i, _mm256_set_m128(r1, r0));
            continue;
        }
        // in and out may be one array: redo the odd lanes before anything is stored.
        alignas(32) float r[8];
        _mm256_store_ps(r, _mm256_set_m128(r1, r0));
        for (int k = 0; k < 8; ++k)
            if (!(ok >> k & 1)) r[k] = flog10(in[i + k]);
        _mm256_storeu_ps(out + i, _mm256_load_ps(r));
    }
    for (; i < n; ++i) out[i] = flog10(in[i]);
}
#endif

} // namespace

float flog10(float x)
{
    const std::uint32_t u = std::bit_cast<std::uint32_t>(x);
    if (u - 0x00800000u < 0x7f000000u) // positive normal
        return log10_normal(u);
    if ((u & 0x7fffffffu) == 0) return -std::numeric_limits<float>::infinity();
    if (u == 0x7f800000u) return x;
    if (u >= 0x80000000u || u > 0x7f800000u) // negative or NaN
        return std::bit_cast<float>(QuietNaN);
    // Positive subnormal: 2^32 x is normal and exact.
    const std::uint32_t v = std::bit_cast<std::uint32_t>(x * 0x1p32f);
    int e;
    const std::uint32_t mb = reduce(v, e);
    e -= 32;
    const float m = std::bit_cast<float>(mb);
    const double y = fast_log10(double(m), double(e));
    if (fast_settled(y)) return float(y);
    return slow_log10(m, e);
}

void flog10_array(std::span<const float> in, std::span<float> out)
{
    const std::size_t n = in.size() < out.size() ? in.size() : out.size();
#ifdef FLOG10_X86
    if (__builtin_cpu_supports("avx2")) {
        log10_avx2(in.data(), out.data(), n);
        return;
    }
#endif
    for (std::size_t i = 0; i < n; ++i) out[i] = flog10(in[i]);
}
