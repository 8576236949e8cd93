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
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>

#if defined(__x86_64__) && defined(__GNUC__)
// GCC 12 flags the deliberately undefined vectors inside some AVX-512 intrinsics.
#if defined(__clang__)
#include <immintrin.h>
#else
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif
#define FLOG10_X86 1
// fast_log10 below has vector signatures for targets the file is not built for; it is always
// inlined into functions built for them, so no call crosses the differing conventions.
#pragma GCC diagnostic ignored "-Wpsabi"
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
// most three times the result's size, plus truncation). The bound used is 2^8 units in the last
// place of the result y: with 2^k <= |y| < 2^(k+1) a unit is 2^(k-52), so 2^8 units are at
// least 2^-45 |y|, over twice the error. The test needs only y's bits: the 29 bits a float
// drops from a double must lie more than 2^8 units from 2^28, the midpoint between two floats
// (every result is 0 or a normal float, 2.5e-8 <= |y| < 39).
constexpr std::uint32_t DroppedBits = 0x1fffffffu;
constexpr std::uint32_t Midpoint = 0x10000000u;
constexpr std::uint32_t FastUlps = 0x100u;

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

// The fast stage, for one double or for a vector of them: GCC's vector types take the same
// operators lane by lane, so every path runs this one sequence of operations, and IEEE double
// operations give the same bits in any unit.
// Vectors go by reference: a vector passed by value to a function not built for its width is a
// call across calling conventions, which some compilers refuse even when it is inlined.
template <typename D> [[gnu::always_inline]] inline void fast_log10(const D& m, const D& e, D& y)
{
    const D s = (m - 1.0) / (m + 1.0);
    const D z = s * s;
    D p = D{} + C[8];
#pragma GCC unroll 8
    for (int k = 7; k >= 0; --k) p = p * z + C[k];
    y = e * Log10Of2 + s * p;
}

// Whether every value within the fast stage's error of y rounds to the same float: the dropped
// bits, less the lower end of the unsettled window, wrap around to above the window's width
// (unsigned) everywhere outside it.
inline bool fast_settled(double y)
{
    const std::uint32_t low = std::uint32_t(std::bit_cast<std::uint64_t>(y)) & DroppedBits;
    return low - (Midpoint - FastUlps) > 2 * FastUlps;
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
    double y;
    fast_log10(double(m), double(e), y);
    if (fast_settled(y)) return float(y);
    return slow_log10(m, e);
}

#ifdef FLOG10_X86
// The vector paths take blocks of 4, 8 or 16 floats: the reduction in 32-bit integer lanes, the
// fast stage in two halves of doubles, fast_settled on the packed low halves of the results. Lanes
// that are not positive normal floats, or that the fast stage cannot settle, are redone by flog10,
// so that the special values and the slow stage have one implementation. The tail of an array
// shorter than a block goes to flog10 as well.

// The lanes of a block given as bits in redo get flog10 of x; x must still hold the inputs.
inline void redo_lanes(const float* x, float* r, unsigned redo)
{
    for (; redo != 0; redo &= redo - 1) {
        const int k = std::countr_zero(redo);
        r[k] = flog10(x[k]);
    }
}

// Two doubles per operation: the baseline every x86-64 processor has.
__attribute__((target("sse2"))) void log10_sse2(const float* in, float* out, std::size_t n)
{
    const __m128i min_normal = _mm_set1_epi32(0x007fffff);
    const __m128i inf = _mm_set1_epi32(0x7f800000);
    const __m128i mant = _mm_set1_epi32(0x007fffff);
    const __m128i one = _mm_set1_epi32(0x3f800000);
    const __m128i below_sqrt2 = _mm_set1_epi32(int(BelowSqrt2));
    const __m128i half = _mm_set1_epi32(0x00800000);
    const __m128i bias = _mm_set1_epi32(127);
    // fast_settled's unsigned compare as a signed one: both sides shifted by 2^31.
    const __m128i dropped = _mm_set1_epi32(int(DroppedBits));
    const __m128i shift = _mm_set1_epi32(int(0x80000000u - (Midpoint - FastUlps)));
    const __m128i width = _mm_set1_epi32(int(0x80000000u + 2 * FastUlps));

    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        // Signed compares: negative inputs fall below min_normal.
        const __m128i normal =
            _mm_and_si128(_mm_cmpgt_epi32(u, min_normal), _mm_cmpgt_epi32(inf, u));
        __m128i mb = _mm_or_si128(_mm_and_si128(u, mant), one);
        __m128i e = _mm_sub_epi32(_mm_srli_epi32(u, 23), bias);
        const __m128i big = _mm_cmpgt_epi32(mb, below_sqrt2);
        mb = _mm_sub_epi32(mb, _mm_and_si128(big, half));
        e = _mm_sub_epi32(e, big);
        const __m128 m = _mm_castsi128_ps(mb);
        __m128d y0;
        fast_log10(_mm_cvtps_pd(m), _mm_cvtepi32_pd(e), y0);
        __m128d y1;
        fast_log10(_mm_cvtps_pd(_mm_movehl_ps(m, m)), _mm_cvtepi32_pd(_mm_unpackhi_epi64(e, e)),
                   y1);
        // The low 32 bits of the four results, in order.
        const __m128i low = _mm_and_si128(
            _mm_castps_si128(_mm_shuffle_ps(_mm_castpd_ps(y0), _mm_castpd_ps(y1), 0x88)), dropped);
        const __m128i settled = _mm_cmpgt_epi32(_mm_add_epi32(low, shift), width);
        const __m128 r = _mm_movelh_ps(_mm_cvtpd_ps(y0), _mm_cvtpd_ps(y1));
        const unsigned ok =
            unsigned(_mm_movemask_ps(_mm_castsi128_ps(_mm_and_si128(settled, normal))));
        if (ok == 0xf) {
            _mm_storeu_ps(out + i, r);
            continue;
        }
        // in and out may be one array: redo the odd lanes before anything is stored.
        alignas(16) float t[4];
        _mm_store_ps(t, r);
        redo_lanes(in + i, t, ~ok & 0xf);
        _mm_storeu_ps(out + i, _mm_load_ps(t));
    }
    for (; i < n; ++i) out[i] = flog10(in[i]);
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
    const __m256i dropped = _mm256_set1_epi32(int(DroppedBits));
    const __m256i shift = _mm256_set1_epi32(int(0x80000000u - (Midpoint - FastUlps)));
    const __m256i width = _mm256_set1_epi32(int(0x80000000u + 2 * FastUlps));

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
        __m256d y0;
        fast_log10(_mm256_cvtps_pd(_mm256_castps256_ps128(m)),
                   _mm256_cvtepi32_pd(_mm256_castsi256_si128(e)), y0);
        __m256d y1;
        fast_log10(_mm256_cvtps_pd(_mm256_extractf128_ps(m, 1)),
                   _mm256_cvtepi32_pd(_mm256_extracti128_si256(e, 1)), y1);
        // The low 32 bits of the eight results: the shuffle takes them per 128-bit lane, the
        // permutation puts the lanes' pairs in order.
        const __m256i low = _mm256_and_si256(
            _mm256_permute4x64_epi64(_mm256_castps_si256(_mm256_shuffle_ps(
                                         _mm256_castpd_ps(y0), _mm256_castpd_ps(y1), 0x88)),
                                     0xd8),
            dropped);
        const __m256i settled = _mm256_cmpgt_epi32(_mm256_add_epi32(low, shift), width);
        const __m256 r = _mm256_set_m128(_mm256_cvtpd_ps(y1), _mm256_cvtpd_ps(y0));
        const unsigned ok =
            unsigned(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_and_si256(settled, normal))));
        if (ok == 0xff) {
            _mm256_storeu_ps(out + i, r);
            continue;
        }
        alignas(32) float t[8];
        _mm256_store_ps(t, r);
        redo_lanes(in + i, t, ~ok & 0xff);
        _mm256_storeu_ps(out + i, _mm256_load_ps(t));
    }
    for (; i < n; ++i) out[i] = flog10(in[i]);
}

// Two 256-bit halves as one 512-bit vector (with AVX-512F alone).
__attribute__((target("avx512f"))) inline __m512 join(__m256 lo, __m256 hi)
{
    return _mm512_castpd_ps(
        _mm512_insertf64x4(_mm512_castps_pd(_mm512_castps256_ps512(lo)), _mm256_castps_pd(hi), 1));
}

__attribute__((target("avx512f"))) void log10_avx512(const float* in, float* out, std::size_t n)
{
    const __m512i min_normal = _mm512_set1_epi32(0x00800000);
    const __m512i normal_span = _mm512_set1_epi32(0x7f000000);
    const __m512i mant = _mm512_set1_epi32(0x007fffff);
    const __m512i one = _mm512_set1_epi32(0x3f800000);
    const __m512i below_sqrt2 = _mm512_set1_epi32(int(BelowSqrt2));
    const __m512i half = _mm512_set1_epi32(0x00800000);
    const __m512i bias = _mm512_set1_epi32(127);
    const __m512i plus1 = _mm512_set1_epi32(1);
    const __m512i dropped = _mm512_set1_epi32(int(DroppedBits));
    const __m512i window_start = _mm512_set1_epi32(int(Midpoint - FastUlps));
    const __m512i width = _mm512_set1_epi32(int(2 * FastUlps));
    const __m512i evens =
        _mm512_set_epi32(30, 28, 26, 24, 22, 20, 18, 16, 14, 12, 10, 8, 6, 4, 2, 0);

    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512i u = _mm512_loadu_si512(in + i);
        // As in flog10: positive normal when u - min_normal, unsigned, is below the span.
        const __mmask16 normal =
            _mm512_cmplt_epu32_mask(_mm512_sub_epi32(u, min_normal), normal_span);
        __m512i mb = _mm512_or_si512(_mm512_and_si512(u, mant), one);
        __m512i e = _mm512_sub_epi32(_mm512_srli_epi32(u, 23), bias);
        const __mmask16 big = _mm512_cmpgt_epi32_mask(mb, below_sqrt2);
        mb = _mm512_mask_sub_epi32(mb, big, mb, half);
        e = _mm512_mask_add_epi32(e, big, e, plus1);
        const __m512 m = _mm512_castsi512_ps(mb);
        __m512d y0;
        fast_log10(_mm512_cvtps_pd(_mm512_castps512_ps256(m)),
                   _mm512_cvtepi32_pd(_mm512_castsi512_si256(e)), y0);
        __m512d y1;
        fast_log10(
            _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(m), 1))),
            _mm512_cvtepi32_pd(_mm512_extracti64x4_epi64(e, 1)), y1);
        // The low 32 bits of the sixteen results, in order.
        const __m512i low = _mm512_and_si512(
            _mm512_permutex2var_epi32(_mm512_castpd_si512(y0), evens, _mm512_castpd_si512(y1)),
            dropped);
        const unsigned ok =
            _mm512_mask_cmpgt_epu32_mask(normal, _mm512_sub_epi32(low, window_start), width);
        const __m512 r = join(_mm512_cvtpd_ps(y0), _mm512_cvtpd_ps(y1));
        // Lanes left out of the store still hold their inputs when in and out are one array.
        _mm512_mask_storeu_ps(out + i, __mmask16(ok), r);
        if (ok != 0xffff) redo_lanes(in + i, out + i, ~ok & 0xffff);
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
    double y;
    fast_log10(double(m), double(e), y);
    if (fast_settled(y)) return float(y);
    return slow_log10(m, e);
}

bool flog10_path_supported(Flog10Path path)
{
    switch (path) {
    case Flog10Path::Scalar:
        return true;
#ifdef FLOG10_X86
    case Flog10Path::Sse2:
        return true; // part of x86-64 itself
    case Flog10Path::Avx2:
        __builtin_cpu_init(); // in case this runs before the constructors
        return __builtin_cpu_supports("avx2");
    case Flog10Path::Avx512:
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f");
#endif
    default:
        return false;
    }
}

bool flog10_array_path(Flog10Path path, std::span<const float> in, std::span<float> out)
{
    if (!flog10_path_supported(path)) return false;
    const std::size_t n = in.size() < out.size() ? in.size() : out.size();
    switch (path) {
#ifdef FLOG10_X86
    case Flog10Path::Sse2:
        log10_sse2(in.data(), out.data(), n);
        return true;
    case Flog10Path::Avx2:
        log10_avx2(in.data(), out.data(), n);
        return true;
    case Flog10Path::Avx512:
        log10_avx512(in.data(), out.data(), n);
        return true;
#endif
    default:
        for (std::size_t i = 0; i < n; ++i) out[i] = flog10(in[i]);
        return true;
    }
}

Flog10Path flog10_best_path()
{
    static const Flog10Path chosen = [] {
        constexpr Flog10Path all[] = {Flog10Path::Scalar, Flog10Path::Sse2, Flog10Path::Avx2,
                                      Flog10Path::Avx512};
        constexpr const char* names[] = {"scalar", "sse2", "avx2", "avx512"};
        Flog10Path best = Flog10Path::Scalar;
        for (Flog10Path p : all)
            if (flog10_path_supported(p)) best = p;
        const char* forced = std::getenv("MORV_FLOG10_PATH");
        for (std::size_t k = 0; forced && k < std::size(all); ++k)
            if (std::strcmp(forced, names[k]) == 0 && flog10_path_supported(all[k])) return all[k];
        return best;
    }();
    return chosen;
}

void flog10_array(std::span<const float> in, std::span<float> out)
{
    flog10_array_path(flog10_best_path(), in, out);
}
