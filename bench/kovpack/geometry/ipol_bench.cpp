// The averaging routines over a whole 2048 x 2048 output image, one call per
// output pixel as the logarithm routine makes them, next to the floor: a plain
// loop that writes log10f(v) or the dummy over an array of the same size.
#include "ipol.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <vector>

namespace {

constexpr long Out = 2048;
constexpr float Dummy = -1.0f;
constexpr float DDummy = 0.1f;

// Input of Out * ratio pixels per axis with about 1 % dummies.
struct Input {
    long dim;
    std::vector<float> data, var;
    explicit Input(double ratio) : dim(long(std::ceil(Out * ratio)))
    {
        const std::size_t n = std::size_t(dim) * std::size_t(dim);
        data.resize(n);
        var.resize(n);
        for (std::size_t k = 0; k < n; ++k) {
            data[k] = k % 97 == 0 ? Dummy : 1.0f + float(k % 1000);
            var[k] = 0.5f + float(k % 7);
        }
    }
};

const Input& input(double ratio)
{
    static const Input one(1.0), onehalf(1.5), two(2.0);
    return ratio == 1.0 ? one : ratio == 1.5 ? onehalf : two;
}

// ratio: input pixels per output pixel along each axis (1, 1.5 or 2).
template <bool Variance> void BM_Isum(benchmark::State& state)
{
    const float ratio = float(state.range(0)) / 10.0f;
    const Input& in = input(ratio);
    std::vector<float> out(std::size_t(Out * Out), Dummy);
    for (auto _ : state) {
        for (long i_2 = 0; i_2 < Out; ++i_2) {
            const float c2 = float(i_2) * ratio - 0.5f;
            for (long i_1 = 0; i_1 < Out; ++i_1) {
                const float c1 = float(i_1) * ratio - 0.5f;
                float sum, weight, varsum, varweight;
                int n;
                if constexpr (Variance)
                    n = Isum2ldwE(in.data, in.var, in.dim, in.dim, Dummy, DDummy, c1, c2,
                                  c1 + ratio, c2 + ratio, &sum, &weight, &varsum, &varweight);
                else
                    n = Isum2ldw(in.data, in.dim, in.dim, Dummy, DDummy, c1, c2, c1 + ratio,
                                 c2 + ratio, &sum, &weight);
                if (n) out[std::size_t(i_1 + i_2 * Out)] = sum / weight;
            }
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * Out * Out);
}

void BM_Floor(benchmark::State& state)
{
    const Input& in = input(1.0);
    std::vector<float> out(std::size_t(Out * Out));
    for (auto _ : state) {
        for (std::size_t k = 0; k < out.size(); ++k) {
            const float v = in.data[k];
            out[k] = v > 1e-33f ? log10f(v) : Dummy;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * Out * Out);
}

// What the 2 x 2 case costs written inline for exactly that geometry: the
// price of the general routine's per-call setup shows against it.
void BM_Inline2x2(benchmark::State& state)
{
    const Input& in = input(2.0);
    std::vector<float> out(std::size_t(Out * Out), Dummy);
    for (auto _ : state) {
        for (long i_2 = 0; i_2 < Out; ++i_2) {
            for (long i_1 = 0; i_1 < Out; ++i_1) {
                const float* p = in.data.data() + 2 * i_1 + 2 * i_2 * in.dim;
                float sum = 0, weight = 0;
                for (long j = 0; j < 2; ++j)
                    for (long i = 0; i < 2; ++i) {
                        const float v = p[i + j * in.dim];
                        if (std::fabs(v - Dummy) > DDummy) sum += v, weight += 1.0f;
                    }
                if (weight >= 2.0f) out[std::size_t(i_1 + i_2 * Out)] = sum / weight;
            }
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * Out * Out);
}

} // namespace

BENCHMARK(BM_Floor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Isum<false>)->Arg(10)->Arg(15)->Arg(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Isum<true>)->Arg(10)->Arg(15)->Arg(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Inline2x2)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
