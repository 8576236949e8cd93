// Checks flog10 on every float bit pattern in [first, last] (default: all 2^32) against the
// C library's long double log10l, and every array path this processor runs against flog10,
// bit for bit; prints the counts and the processor time per input of each.
//   flog10_exhaustive [first [last]]     (hexadecimal or decimal bit patterns)
// A reference within 2^-60 (relative) of the midpoint between two floats cannot tell which of
// them is right (log10l is good to about 2^-63); such inputs are counted as unsettled, and
// accepted only if the result is one of those two floats.
#include "flog10.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <time.h>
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

// Processor time of this thread: the machine is shared, so wall time would count the others.
double cpu_seconds()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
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
    struct Path {
        Flog10Path path;
        const char* name;
        std::uint64_t differs = 0;
        double seconds = 0;
    };
    std::vector<Path> paths;
    for (Path p : {Path{Flog10Path::Scalar, "scalar"}, Path{Flog10Path::Sse2, "sse2"},
                   Path{Flog10Path::Avx2, "avx2"}, Path{Flog10Path::Avx512, "avx512"}})
        if (flog10_path_supported(p.path)) paths.push_back(p);

    constexpr std::size_t Block = 1 << 16;
    std::vector<float> in(Block), want(Block), out(Block);
    std::uint64_t wrong = 0, unsettled = 0, count = 0;
    double t_flog10 = 0;
    for (std::uint64_t b = first; b <= last; b += Block) {
        const std::size_t n = std::size_t(std::min<std::uint64_t>(Block, last - b + 1));
        for (std::size_t k = 0; k < n; ++k) in[k] = std::bit_cast<float>(std::uint32_t(b + k));
        const std::span<const float> block(in.data(), n);
        double t0 = cpu_seconds();
        for (std::size_t k = 0; k < n; ++k) want[k] = flog10(in[k]);
        t_flog10 += cpu_seconds() - t0;
        for (Path& p : paths) {
            t0 = cpu_seconds();
            flog10_array_path(p.path, block, std::span<float>(out.data(), n));
            p.seconds += cpu_seconds() - t0;
            for (std::size_t k = 0; k < n; ++k)
                if (std::bit_cast<std::uint32_t>(out[k]) != std::bit_cast<std::uint32_t>(want[k]) &&
                    ++p.differs <= 10)
                    std::printf("%s path differs at 0x%08x\n", p.name, unsigned(b + k));
        }
        for (std::size_t k = 0; k < n; ++k) {
            const Verdict v = check(in[k], want[k]);
            if (v == Wrong && ++wrong <= 10)
                std::printf("wrong at 0x%08x (%a): %a\n", unsigned(b + k), in[k], want[k]);
            if (v == Unsettled && ++unsettled <= 10)
                std::printf("unsettled at 0x%08x (%a): %a\n", unsigned(b + k), in[k], want[k]);
        }
        count += n;
    }
    std::printf(
        "inputs %llu  flog10 wrong %llu  unsettled %llu  (%.2f ns of processor time per input)\n",
        (unsigned long long)count, (unsigned long long)wrong, (unsigned long long)unsettled,
        1e9 * t_flog10 / double(count));
    bool differs = false;
    for (const Path& p : paths) {
        std::printf(
            "path %-6s differs from flog10 at %llu inputs  (%.2f ns of processor time per input)\n",
            p.name, (unsigned long long)p.differs, 1e9 * p.seconds / double(count));
        differs = differs || p.differs != 0;
    }
    return wrong || differs ? 1 : 0;
}
