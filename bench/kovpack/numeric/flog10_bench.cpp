// The correctly rounded float logarithm over a 4-megapixel image, beside a loop of the C
// library's log10f (which is not guaranteed to round correctly).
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
