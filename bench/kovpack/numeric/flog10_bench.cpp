// The correctly rounded float logarithm over a 4-megapixel image, on each processor path and
// beside a loop of the C library's log10f (which is not guaranteed to round correctly).
#include "bench_common.h"
#include "flog10.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

constexpr std::size_t Pixels = 2048 * 2048;

// Positive values over the orders of magnitude of scattering intensities.
std::vector<float> intensities()
{
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> exponent(-3.0f, 6.0f);
    std::vector<float> v(Pixels);
    for (float& x : v) x = std::pow(10.0f, exponent(rng));
    return v;
}

void BM_flog10_array(benchmark::State& state)
{
    const std::vector<float> in = intensities();
    std::vector<float> out(Pixels);
    for (auto _ : state) {
        flog10_array(in, out);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * std::int64_t(Pixels));
}
BENCHMARK(BM_flog10_array)->Unit(benchmark::kMillisecond);

// One path over an image as the pixel loop sees it: bench::sample's intensities with 1 %
// dummies (-1, which give NaN) and 1 % zeros, all of which the vector paths hand to flog10.
void BM_flog10_path(benchmark::State& state, Flog10Path path)
{
    if (!flog10_path_supported(path)) {
        state.SkipWithError("this processor lacks the path");
        return;
    }
    const std::vector<float> in = bench::sample(Pixels, -1.0f);
    std::vector<float> out(Pixels);
    for (auto _ : state) {
        flog10_array_path(path, in, out);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * std::int64_t(Pixels));
}
BENCHMARK_CAPTURE(BM_flog10_path, scalar, Flog10Path::Scalar)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_flog10_path, sse2, Flog10Path::Sse2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_flog10_path, avx2, Flog10Path::Avx2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_flog10_path, avx512, Flog10Path::Avx512)->Unit(benchmark::kMillisecond);

void BM_flog10_scalar(benchmark::State& state)
{
    const std::vector<float> in = intensities();
    std::vector<float> out(Pixels);
    for (auto _ : state) {
        for (std::size_t k = 0; k < Pixels; ++k) out[k] = flog10(in[k]);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * std::int64_t(Pixels));
}
BENCHMARK(BM_flog10_scalar)->Unit(benchmark::kMillisecond);

void BM_log10f(benchmark::State& state)
{
    const std::vector<float> in = intensities();
    std::vector<float> out(Pixels);
    for (auto _ : state) {
        for (std::size_t k = 0; k < Pixels; ++k) out[k] = std::log10(in[k]);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * std::int64_t(Pixels));
}
BENCHMARK(BM_log10f)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
