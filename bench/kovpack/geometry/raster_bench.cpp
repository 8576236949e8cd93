// Normalisation of a 2048 x 2048 float image stored in orientation 5 (axes exchanged, a
// transpose) and in orientation 4 (both axes reversed), next to the floor: a plain copy of
// the same bytes.
#include "raster.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <numeric>
#include <vector>

namespace {

constexpr long Dim = 2048;

struct Arrays {
    std::vector<float> src = std::vector<float>(Dim * Dim), dest = std::vector<float>(Dim * Dim);
    Arrays() { std::iota(src.begin(), src.end(), 0.0f); }
};

Arrays& arrays()
{
    static Arrays a;
    return a;
}

void BM_PlainCopy(benchmark::State& state)
{
    Arrays& a = arrays();
    for (auto _ : state) {
        std::memcpy(a.dest.data(), a.src.data(), a.src.size() * sizeof(float));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(a.src.size() * sizeof(float)));
}

void BM_RasterNormalization(benchmark::State& state)
{
    Arrays& a = arrays();
    const long dim[] = {2, Dim, Dim};
    const long number = state.range(0);
    for (auto _ : state) {
        int errval = 0;
        if (raster_normalization(a.dest.data(), a.src.data(), dim, number, sizeof(float),
                                 &errval) != 0)
            state.SkipWithError("normalisation failed");
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(a.src.size() * sizeof(float)));
}

// The two side by side, one after the other in every iteration, so that both see the same
// machine load; "times_copy" is the normalisation time over the copy time of the whole run.
void BM_NormalizationOverCopy(benchmark::State& state)
{
    Arrays& a = arrays();
    const long dim[] = {2, Dim, Dim};
    const long number = state.range(0);
    double copy_s = 0, norm_s = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        std::memcpy(a.dest.data(), a.src.data(), a.src.size() * sizeof(float));
        benchmark::ClobberMemory();
        const auto t1 = std::chrono::steady_clock::now();
        int errval = 0;
        if (raster_normalization(a.dest.data(), a.src.data(), dim, number, sizeof(float),
                                 &errval) != 0)
            state.SkipWithError("normalisation failed");
        benchmark::ClobberMemory();
        const auto t2 = std::chrono::steady_clock::now();
        copy_s += std::chrono::duration<double>(t1 - t0).count();
        norm_s += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
    }
    state.counters["copy_ms"] =
        benchmark::Counter(copy_s * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["times_copy"] = copy_s > 0 ? norm_s / copy_s : 0;
}

} // namespace

BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RasterNormalization)->Arg(5)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NormalizationOverCopy)->Arg(5)->Arg(4)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
