// Checks flog10 on every float bit pattern in [first, last] (default: all 2^32) against the
// C library's long double log10l, and the array path against the scalar function.
//   flog10_exhaustive [first [last]]     (hexadecimal or decimal bit patterns)
// A reference within 2^-60 (relative) of the midpoint between two floats cannot tell which of
// them is right (log10l is good to about 2^-63); such inputs are counted as unsettled, and
// accepted only if the result is one of those two floats.
#include "flog10.h"

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

enum Verdict { Right, Wrong, Unsettled };

Verdict check(float x, float got)
{
    const std::uint32_t g = std::bit_cast<std::uint32_t>(got);
    if (std::isnan(x) || x < 0) return g == 0x7fc00000u ? Right : Wrong;
    if (x == 0) return got == -INFINITY ? Right : Wrong;
    if (std::isinf(x)) return got == INFINITY ? Right : Wrong;
    const long double r = log10l((long double)x);
    const float want = float(r);
    const float up = std::nextafter(want, INFINITY), down = std::nextafter(want, -INFINITY);
    const long double mid_up = ((long double)want + up) / 2,
                      mid_down = ((long double)want + down) / 2;
    const long double tol = fabsl(r) * 0x1p-60L;
    if (fabsl(r - mid_up) < tol) return got == want || got == up ? Unsettled : Wrong;
    if (fabsl(r - mid_down) < tol) return got == want || got == down ? Unsettled : Wrong;
    return g == std::bit_cast<std::uint32_t>(want) ? Right : Wrong;
}

} // namespace

int main(int argc, char** argv)
{
    const std::uint64_t first = argc > 1 ? std::strtoull(argv[1], nullptr, 0) : 0;
    const std::uint64_t last = argc > 2 ? std::strtoull(argv[2], nullptr, 0) : 0xffffffffu;
    if (first > last || last > 0xffffffffu) {
        std::fprintf(stderr, "usage: %s [first [last]] with first <= last < 2^32\n", argv[0]);
        return 2;
    }
    constexpr std::size_t Block = 1 << 16;
    std::vector<float> in(Block), out(Block);
    std::uint64_t wrong = 0, unsettled = 0, array_differs = 0, count = 0;
    double t_scalar = 0, t_array = 0;
    for (std::uint64_t b = first; b <= last; b += Block) {
        const std::size_t n = std::size_t(std::min<std::uint64_t>(Block, last - b + 1));
        for (std::size_t k = 0; k < n; ++k) in[k] = std::bit_cast<float>(std::uint32_t(b + k));
        auto t0 = std::chrono::steady_clock::now();
        flog10_array(std::span<const float>(in.data(), n), std::span<float>(out.data(), n));
        auto t1 = std::chrono::steady_clock::now();
        volatile float sink = 0;
        for (std::size_t k = 0; k < n; ++k) sink = flog10(in[k]);
        (void)sink;
        auto t2 = std::chrono::steady_clock::now();
        t_array += std::chrono::duration<double>(t1 - t0).count();
        t_scalar += std::chrono::duration<double>(t2 - t1).count();
        for (std::size_t k = 0; k < n; ++k) {
            const float got = flog10(in[k]);
            if (std::bit_cast<std::uint32_t>(got) != std::bit_cast<std::uint32_t>(out[k])) {
                if (++array_differs <= 10)
                    std::printf("array path differs at 0x%08x\n", unsigned(b + k));
            }
            const Verdict v = check(in[k], got);
            if (v == Wrong && ++wrong <= 10)
                std::printf("wrong at 0x%08x (%a): %a\n", unsigned(b + k), in[k], got);
            if (v == Unsettled && ++unsettled <= 10)
                std::printf("unsettled at 0x%08x (%a): %a\n", unsigned(b + k), in[k], got);
        }
        count += n;
    }
    std::printf("inputs %llu  wrong %llu  unsettled %llu  array differs %llu\n",
                (unsigned long long)count, (unsigned long long)wrong, (unsigned long long)unsettled,
                (unsigned long long)array_differs);
    std::printf("ns per input: scalar %.2f  array %.2f\n", 1e9 * t_scalar / double(count),
                1e9 * t_array / double(count));
    return wrong || array_differs ? 1 : 0;
}
