// morv_log on a 2048 x 2048 float input held in memory, next to the floor: a
// plain loop writing log10f(v) or the dummy over arrays of the same size.
// Geometries: identical, 2 x 2 and 1.5 x 1.5 input pixels per output pixel,
// and identical and 2 x 2 geometry with the variance image.
#include "MorvError.h"
#include "MorvImage.h"
#include "MorvOption.h"
#include "ipol.h"
#include "morv_log.h"
#include "reference.h"

#include "bench_common.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr long In = 2048;
constexpr float Dummy = -1.0f;

// bin10: output bin size times 10 (10, 15, 20); the input has bin size 1.
void BM_MorvLog(benchmark::State& state)
{
    const float bin = float(state.range(0)) / 10.0f;
    const bool var = state.range(1) != 0;
    CommandBlock cb;
    std::array<ImageBlock, 2> ib;
    InitOptions("", "", nullptr, 1, &cb, ib);
    cb.RSys = {IO_Region, 1};
    std::vector<ImageHeaderBlock> ihb = morv_new_all_images(2);
    const std::array<long, 2> num{1, 1};

    const long out = long(In / bin);
    int status;
    alloc_image_memory(&cb, std::array<long, 4>{2, In, In, 0}, &ihb[1], 0, 0, var, 0, 0, &status);
    const std::vector<float> sample = bench::sample(std::size_t(In * In), Dummy);
    ihb[1].Data.assign(sample.begin(), sample.end());
    if (var) ihb[1].VarDat.assign(ihb[1].Data.size(), 4.0f);
    ihb[1].Dummy = {Dummy, 1};
    ihb[1].DDummy = {0.1f, 1};
    alloc_image_memory(&cb, std::array<long, 4>{2, out, out, 0}, &ihb[0], Dummy, 1, var, VarDummy,
                       1, &status);
    ihb[0].Dummy = {Dummy, 1};
    ihb[0].DDummy = {0.1f, 1};
    for (int k = 0; k < 2; ++k) ihb[k].Offset[1] = ihb[k].Offset[2] = {0.0f, 1};
    ihb[0].BinSiz[1] = ihb[0].BinSiz[2] = {bin, 1};

    bench::QuietStdout quiet;
    for (auto _ : state) {
        std::fill(ihb[0].Data.begin(), ihb[0].Data.end(), Dummy);
        morv_log(&cb, num, ihb, &status);
        benchmark::DoNotOptimize(ihb[0].Data.data());
    }
    if (status != Success) state.SkipWithError("morv_log failed");
    state.SetItemsProcessed(state.iterations() * out * out);
}
BENCHMARK(BM_MorvLog)
    ->ArgNames({"bin10", "var"})
    ->Args({10, 0})
    ->Args({20, 0})
    ->Args({15, 0})
    ->Args({10, 1})
    ->Args({20, 1})
    ->Unit(benchmark::kMillisecond);

// The floor: every pixel of an image of out x out pixels read once, its
// logarithm or the dummy written.
void BM_Floor(benchmark::State& state)
{
    const long out = state.range(0);
    const std::vector<float> in = bench::sample(std::size_t(out * out), Dummy);
    std::vector<float> res(in.size());
    for (auto _ : state) {
        std::fill(res.begin(), res.end(), Dummy);
        for (std::size_t k = 0; k < in.size(); ++k) {
            const float v = in[k];
            res[k] = (std::fabs(v - Dummy) <= 0.1f || !(v > 1e-33f)) ? Dummy : log10f(v);
        }
        benchmark::DoNotOptimize(res.data());
    }
    state.SetItemsProcessed(state.iterations() * out * out);
}
BENCHMARK(BM_Floor)->Arg(2048)->Arg(1024)->Arg(1365)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
