// Compression of a 2048 x 2048 float image (16 MiB) by the compression module next to the
// system's gzip tool on the same bytes: `gzip -6` for writing, `gzip -dc` for reading. The
// tool runs as a child process writing to /dev/null, so its figure includes a process start
// (about a millisecond, small against the work). The whole path of the file library is
// measured too: a gzip-compressed KOV file written and read back, header included, in
// /dev/shm so that the disk does not enter the figures.
#include "cmpr.h"
#include "kovio.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr std::size_t Dim = 2048;

// A scattering pattern: a radial decay with counting noise, stored as floats.
std::vector<char> image_bytes()
{
    std::vector<float> pixels(Dim * Dim);
    std::mt19937 gen(1);
    for (std::size_t y = 0; y < Dim; ++y)
        for (std::size_t x = 0; x < Dim; ++x) {
            const double dx = double(x) - 1000.0, dy = double(y) - 1100.0;
            const double mean = 20000.0 / (1.0 + (dx * dx + dy * dy) / 400.0);
            std::poisson_distribution<int> counts(mean + 0.5);
            pixels[y * Dim + x] = float(counts(gen));
        }
    const char* p = reinterpret_cast<const char*>(pixels.data());
    return std::vector<char>(p, p + pixels.size() * sizeof(float));
}

// The image, its gzip stream from the module, and both as files for the tool.
struct Fixture {
    std::vector<char> plain = image_bytes();
    std::vector<char> gz;
    fs::path plain_file, gz_file;
    Fixture()
    {
        const std::string stem =
            (fs::temp_directory_path() / ("cmpr_bench." + std::to_string(::getpid()))).string();
        plain_file = stem + ".raw";
        gz_file = stem + ".gz";
        gz.resize(plain.size());
        std::size_t converted = 0;
        int errval = 0;
        if (cmpr_deflate(gz, plain, GzipCompression, &converted, &errval) != 0) std::abort();
        gz.resize(converted);
        write(plain_file, plain);
        write(gz_file, gz);
    }
    ~Fixture()
    {
        fs::remove(plain_file);
        fs::remove(gz_file);
    }
    static void write(const fs::path& path, const std::vector<char>& bytes)
    {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
        std::fclose(f);
    }
};

Fixture& fixture()
{
    static Fixture f;
    return f;
}

void BM_CmprDeflateGzip(benchmark::State& state)
{
    Fixture& f = fixture();
    // As the file library does: a buffer of the uncompressed size.
    std::vector<char> out(f.plain.size());
    for (auto _ : state) {
        std::size_t converted = 0;
        int errval = 0;
        benchmark::DoNotOptimize(cmpr_deflate(out, f.plain, GzipCompression, &converted, &errval));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.plain.size()));
    state.counters["ratio"] = double(f.plain.size()) / double(f.gz.size());
}

void BM_CmprFrinflateGzip(benchmark::State& state)
{
    Fixture& f = fixture();
    std::vector<char> out(f.plain.size());
    for (auto _ : state) {
        std::FILE* in = std::fopen(f.gz_file.c_str(), "rb");
        std::size_t converted = 0;
        int errval = 0;
        if (cmpr_frinflate(out, in, f.gz.size(), GzipCompression, &converted, &errval) != 0)
            state.SkipWithError("inflate failed");
        std::fclose(in);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.plain.size()));
}

std::string kov_scratch(const char* name)
{
    return "/dev/shm/cmpr_bench_" + std::to_string(::getpid()) + "_" + name;
}

const long KovDim[] = {2, long(Dim), long(Dim)};

// Opens, writes the image as a gzip-compressed block and closes; status_success or not.
bool write_kov_gzip(const std::string& path)
{
    kov_set_datacompression(GzipCompression);
    int err = 0, status = 0;
    const int stream = kov_open_data_file(path.c_str(), "new", &err, &status);
    kov_write_data(stream, 1, 1, KovDim, fixture().plain.data(), MFloat, &err, &status);
    const bool ok = status == status_success;
    kov_close_data_file(stream, &err, &status);
    kov_set_datacompression(0); // back to the library's default, none
    // A block that does not shrink would be refused, so a small file shows it was compressed.
    return ok && status == status_success && fs::file_size(path) < fixture().plain.size() / 2;
}

void BM_KovWriteGzip(benchmark::State& state)
{
    const std::string path = kov_scratch("write.kov");
    for (auto _ : state)
        if (!write_kov_gzip(path)) state.SkipWithError("KOV write failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fixture().plain.size()));
    ::unlink(path.c_str());
}

void BM_KovReadGzip(benchmark::State& state)
{
    Fixture& f = fixture();
    const std::string path = kov_scratch("read.kov");
    if (!write_kov_gzip(path)) state.SkipWithError("KOV write failed");
    std::vector<char> buf(f.plain.size());
    for (auto _ : state) {
        int err = 0, status = 0;
        const int stream = kov_open_data_file(path.c_str(), "read", &err, &status);
        void* data = buf.data();
        std::size_t size = buf.size();
        long* dim = nullptr;
        kov_read_data(stream, 1, 1, &dim, &size, &data, MFloat, &err, &status);
        if (status != status_success || data != buf.data()) state.SkipWithError("KOV read failed");
        kov_close_data_file(stream, &err, &status);
        benchmark::ClobberMemory();
    }
    if (buf != f.plain) state.SkipWithError("KOV read gave other data");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.plain.size()));
    ::unlink(path.c_str());
}

void run_tool(benchmark::State& state, const std::string& command)
{
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) state.SkipWithError("gzip tool failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fixture().plain.size()));
}

void BM_SystemGzip6(benchmark::State& state)
{
    run_tool(state, "gzip -6 -c " + fixture().plain_file.string() + " > /dev/null");
}

void BM_SystemGzipDc(benchmark::State& state)
{
    run_tool(state, "gzip -dc " + fixture().gz_file.string() + " > /dev/null");
}

} // namespace

BENCHMARK(BM_CmprDeflateGzip)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SystemGzip6)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CmprFrinflateGzip)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SystemGzipDc)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KovWriteGzip)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KovReadGzip)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
