// The image loop on 2048 x 2048 float frames: one frame read from a KOV file,
// passed through a per-image copy and written into a new KOV file, next to the
// floor of reading and writing the same bytes with stdio. Then the
// conditioning steps on one frame in memory.
#include "MorvError.h"
#include "MorvImage.h"
#include "MorvOption.h"
#include "ipol.h"
#include "kovio.h"
#include "numio.h"

#include "bench_common.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr long N = 2048;
constexpr float Dummy = -1.0f;

// The constructor creates a private directory under /tmp, and the destructor removes it with
// everything in it when the benchmark function returns.
struct Scratch {
    std::string dir;
    Scratch()
    {
        char tmpl[] = "/tmp/morvimage_bench_XXXXXX";
        dir = mkdtemp(tmpl);
    }
    ~Scratch() { std::filesystem::remove_all(dir); }
};

// This is the per-image callback ImageLoop calls. ihb[1] is the input frame and ihb[0] the output,
// matching ib[1] and ib[0] below. The callback copies every input value to the start of the output
// and reports Success.
void copy_frame(CommandBlock*, std::span<const long>, std::span<ImageHeaderBlock> ihb, int* pstatus)
{
    std::copy(ihb[1].Data.begin(), ihb[1].Data.end(), ihb[0].Data.begin());
    *pstatus = Success;
}

void BM_ImageLoopFrame(benchmark::State& state)
{
    Scratch s;
    const std::string in = s.dir + "/in.kov", out = s.dir + "/out.kov";
    {
        // The input file is written once, outside the loop, as image 1 with a Dummy header value
        // and dim {2, N, N}. The leading 2 gives the number of dimensions.
        int err = 0, st = 0;
        const int stream = kov_open_data_file(in.c_str(), "new", &err, &st);
        const std::vector<float> data = bench::sample(std::size_t(N * N), Dummy);
        const long dim[3] = {2, N, N};
        kov_write_header_float(stream, 1, 1, "Dummy", Dummy, &err, &st);
        kov_write_data(stream, 1, 1, dim, data.data(), MFloat, &err, &st);
        kov_close_data_file(stream, &err, &st);
    }
    for (auto _ : state) {
        // Every iteration is set up untimed: the output from the last pass is removed and the
        // options are rebuilt, so IO_New always creates a fresh file.
        state.PauseTiming();
        std::filesystem::remove(out);
        CommandBlock cb;
        std::array<ImageBlock, 2> ib;
        InitOptions("", "", nullptr, 1, &cb, ib);
        ib[1].Name = {in, 1};
        // The input is opened as an existing file with write protection, so repeated passes never
        // change it.
        ib[1].OpenMode = {IO_Old | IO_FileProtect, 1};
        ib[0].Name = {out, 1};
        ib[0].OpenMode = {IO_New, 1};
        state.ResumeTiming();
        int status = Failed;
        {
            // QuietStdout silences ImageLoop's printing for this pass only. It stays inside the
            // timed region.
            bench::QuietStdout quiet;
            ImageLoop(&cb, ib, copy_frame, nullptr, nullptr, 1, &status);
        }
        if (status != Success) state.SkipWithError("ImageLoop failed");
    }
    // Each iteration reads and writes one frame: 2048 * 2048 * 4 bytes * 2 = 33,554,432 bytes.
    state.SetBytesProcessed(state.iterations() * N * N * 4 * 2);
}
BENCHMARK(BM_ImageLoopFrame)->Unit(benchmark::kMillisecond);

// The floor: the same bytes read with fread and written with fwrite.
void BM_StdioFrameFloor(benchmark::State& state)
{
    Scratch s;
    const std::string in = s.dir + "/in.raw", out = s.dir + "/out.raw";
    std::vector<float> data = bench::sample(std::size_t(N * N), Dummy);
    {
        std::FILE* f = std::fopen(in.c_str(), "wb");
        std::fwrite(data.data(), sizeof(float), data.size(), f);
        std::fclose(f);
    }
    for (auto _ : state) {
        // Allocating a, copying to b and reopening the files all happen inside the timed loop,
        // matching the work ImageLoop does per pass.
        std::vector<float> a(data.size());
        std::FILE* f = std::fopen(in.c_str(), "rb");
        if (std::fread(a.data(), sizeof(float), a.size(), f) != a.size())
            state.SkipWithError("read");
        std::fclose(f);
        std::vector<float> b(a);
        f = std::fopen(out.c_str(), "wb");
        std::fwrite(b.data(), sizeof(float), b.size(), f);
        std::fclose(f);
        benchmark::DoNotOptimize(b.data());
    }
    state.SetBytesProcessed(state.iterations() * N * N * 4 * 2);
}
BENCHMARK(BM_StdioFrameFloor)->Unit(benchmark::kMillisecond);

// One conditioning step on a fresh copy of a frame with variances.
template <class Step> void condition(benchmark::State& state, Step step)
{
    // The frame and its variances are built once. Every step changes d and v in place, so each
    // iteration restores them untimed from these originals.
    const std::vector<float> data = bench::sample(std::size_t(N * N), Dummy);
    const std::vector<float> var(data.size(), 2.0f);
    std::vector<float> d(data.size()), v(var.size());
    for (auto _ : state) {
        state.PauseTiming();
        d = data;
        v = var;
        state.ResumeTiming();
        step(d, v);
        benchmark::DoNotOptimize(d.data());
    }
    // The count is N * N input pixels per iteration, even for steps like rebinning that produce
    // fewer output pixels.
    state.SetItemsProcessed(state.iterations() * N * N);
}

void BM_Clip(benchmark::State& state)
{
    condition(state, [](std::vector<float>& d, std::vector<float>& v) {
        clip_data_2d(d, v, N, N, Dummy, 0.1f, 10.0f, 1, 1e5f, 1);
    });
}
BENCHMARK(BM_Clip)->Unit(benchmark::kMillisecond);

void BM_Gnaw22(benchmark::State& state)
{
    condition(state, [](std::vector<float>& d, std::vector<float>& v) {
        int status = 0;
        gnaw_data_2d(d, v, N, N, Dummy, 0.1f, 2, 2, &status);
    });
}
BENCHMARK(BM_Gnaw22)->Unit(benchmark::kMillisecond);

void BM_Rebin22WithVariances(benchmark::State& state)
{
    condition(state, [](std::vector<float>& d, std::vector<float>& v) {
        long d1 = N, d2 = N;
        // d1 and d2 are passed by address and may be updated by the call, so they are fresh locals
        // in every iteration. The same vectors serve as source and destination.
        rebin_data_2d(d, d, v, v, &d1, &d2, Dummy, 0.1f, 2, 2, 1);
    });
}
BENCHMARK(BM_Rebin22WithVariances)->Unit(benchmark::kMillisecond);

void BM_ValueProgramWithVariances(benchmark::State& state)
{
    int errval = 0;
    // The program is compiled once, outside condition's timed loop, with the variable named i1val.
    NumProg* p = num_str2prog("i1val", "2*_i1val+1", nullptr, &errval, 1, "i1val");
    condition(state, [p](std::vector<float>& d, std::vector<float>& v) {
        int status = 0;
        prog_data_2d(d, v, N, N, Dummy, 0.1f, p, &status);
    });
    // The program is freed only after every iteration has used it.
    num_rmprog(p, &errval);
}
BENCHMARK(BM_ValueProgramWithVariances)->Unit(benchmark::kMillisecond);

void BM_Transform(benchmark::State& state)
{
    // Transform gets the data alone; the restored variances are ignored.
    condition(state, [](std::vector<float>& d, std::vector<float>&) {
        transform_float_2d(d, N, N, Dummy, 0.1f, 2.0f, 1.0f);
    });
}
BENCHMARK(BM_Transform)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
