// Turning a KOV series of 10 frames of 1024 x 1024 floats (40 MiB) into NeXus, uncompressed,
// deflated and bitshuffled, next to the floor: the same frames read and written again as KOV.
// Files live in /dev/shm (the page cache), so the disk does not enter the figures.
#include "kovio.h"
#include "nxwrite.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_common.h"

namespace {

// Each frame is 1024 x 1024 floats, 4 MiB, so the ten frames make the 40 MiB that both benchmarks
// report as bytes processed per iteration.
constexpr long Side = 1024;
constexpr long Frames = 10;
constexpr std::size_t Pixels = std::size_t(Side) * Side;

std::string scratch(const char* name)
{
    return "/dev/shm/nxwrite_bench_" + std::to_string(getpid()) + "_" + name;
}

const std::string& series()
{
    // The input series is written once, on the first call, and is shared by both benchmarks. All
    // ten frames hold the same sample with dummy -1, so about 1 % of the pixels are dummies and a
    // few are zeros.
    static const std::string path = [] {
        const std::string p = scratch("in.kov");
        const std::vector<float> data = bench::sample(Pixels, -1.0f);
        int err = 0, status = 0;
        const int s = kov_open_data_file(p.c_str(), "new", &err, &status);
        const long dim[] = {2, Side, Side};
        for (long n = 1; n <= Frames; ++n)
            kov_write_data(s, n, 1, dim, data.data(), MFloat, &err, &status);
        kov_close_data_file(s, &err, &status);
        if (status != status_success)
            std::fprintf(stderr, "nxwrite_bench: cannot write %s\n", p.c_str());
        return p;
    }();
    return path;
}

// Each iteration opens the series, reads every frame into one buffer, writes it to a fresh KOV
// file and closes both files.
void BM_KovCopy(benchmark::State& state)
{
    const std::string out = scratch("out.kov");
    std::vector<float> frame(Pixels);
    for (auto _ : state) {
        int err = 0, status = 0;
        const int in = kov_open_data_file(series().c_str(), "read", &err, &status);
        const int o = kov_open_data_file(out.c_str(), "new", &err, &status);
        for (long n = 1; n <= Frames; ++n) {
            // dim starts null and is filled by the read, so each written frame has the dimensions
            // that were read.
            long* dim = nullptr;
            std::size_t size = Pixels * sizeof(float);
            void* data = frame.data();
            kov_read_data(in, n, 1, &dim, &size, &data, MFloat, &err, &status);
            kov_write_data(o, n, 1, dim, data, MFloat, &err, &status);
        }
        kov_close_data_file(in, &err, &status);
        kov_close_data_file(o, &err, &status);
        // status holds only the result of the last call, the close of the output file.
        if (status != status_success) state.SkipWithError("KOV copy failed");
    }
    state.SetBytesProcessed(state.iterations() * Frames * long(Pixels * sizeof(float)));
    std::remove(out.c_str());
}

// Argument: the compression number (1 none, 2 gzip as deflate, NxBitshuffleLZ4).
void BM_NexusFromKov(benchmark::State& state)
{
    const std::string out = scratch("out.h5");
    NxWriteOptions options;
    options.Compression = state.range(0);
    for (auto _ : state) {
        int err = 0, status = 0;
        // Each iteration converts the whole series into the same output file.
        nx_write_kov_as_nexus(series().c_str(), out.c_str(), options, true, &err, &status);
        if (status != status_success) state.SkipWithError(nx_report_error(err).c_str());
    }
    state.SetBytesProcessed(state.iterations() * Frames * long(Pixels * sizeof(float)));
    std::remove(out.c_str());
}

BENCHMARK(BM_KovCopy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NexusFromKov)->Arg(1)->Arg(2)->Arg(NxBitshuffleLZ4)->Unit(benchmark::kMillisecond);

} // namespace

// Written out instead of BENCHMARK_MAIN so that the shared series file is removed after all runs.
// If no benchmark ran, series() first writes the file here and then it is removed.
int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::remove(series().c_str());
    return 0;
}
