// How the file library scales with what a file holds: headers of very many keys, files of very
// many blocks in random order, and headers that end in another program's layout. The figures
// to read are the ratios between the sizes (1 x, 10 x, 100 x): time must grow linearly. Files
// live in /dev/shm (the page cache), so the disk does not enter the figures.
#include "kovio.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <numeric>
#include <string>
#include <vector>

namespace {

std::string scratch(const std::string& name)
{
    return "/dev/shm/kovio_scale_bench_" + std::to_string(getpid()) + "_" + name;
}

// Files made once per size, removed when the program ends.
struct Made {
    std::map<long, std::string> paths;
    ~Made()
    {
        for (const auto& [n, path] : paths) unlink(path.c_str());
    }
};

// A permutation of 0 .. n-1 that is the same on every run (a multiplicative step coprime to
// n visits every index once).
std::vector<long> shuffled(long n)
{
    long step = 7919;
    while (n > 1 && std::gcd(step, n) != 1) ++step;
    std::vector<long> p(static_cast<std::size_t>(n));
    for (long k = 0; k < n; ++k) p[static_cast<std::size_t>(k)] = (k * step + 13) % n;
    return p;
}

// Keys of every kind the key order knows: history lines, mixed case, "KOV_"-like keys of the
// caller, values long enough to need continuation keys; inserted in shuffled order.
std::string header_key(long k)
{
    switch (k % 5) {
    case 0:
        return "History-" + std::to_string(k);
    case 1:
        return "sAmPle_" + std::to_string(k);
    case 2:
        return "Detector" + std::to_string(k);
    case 3:
        return "key" + std::to_string(k);
    default:
        return "Zeta-" + std::to_string(k);
    }
}

// A file with one image whose header holds n extra keys, made once per size.
const std::string& header_file(long n)
{
    static Made made;
    auto it = made.paths.find(n);
    if (it != made.paths.end()) return it->second;
    const std::string path = scratch("keys_" + std::to_string(n) + ".kov");
    int err = 0, status = 0;
    kov_new_header("bench_make");
    for (long k : shuffled(n)) {
        std::string value = k % 97 == 0 ? std::string(600, 'v') : "value " + std::to_string(k);
        kov_add_header_element("bench_make", header_key(k).c_str(), value.c_str(), &err, &status);
    }
    int stream = kov_open_data_file(path.c_str(), "new", &err, &status);
    const long dim[] = {2, 4, 4};
    const float data[16] = {};
    kov_write_header(stream, 1, 1, "bench_make", &err, &status);
    kov_write_data(stream, 1, 1, dim, data, MFloat, &err, &status);
    kov_close_data_file(stream, &err, &status);
    kov_free_header("bench_make");
    if (status != status_success) std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return made.paths.emplace(n, path).first->second;
}

// Reading a header of n keys into a list and writing it to a new file.
void BM_HeaderReadRewrite(benchmark::State& state)
{
    const long n = state.range(0);
    const std::string& in = header_file(n);
    const std::string out = scratch("rewrite.kov");
    const long dim[] = {2, 4, 4};
    const float data[16] = {};
    for (auto _ : state) {
        int err = 0, status = 0;
        int s = kov_open_data_file(in.c_str(), "read", &err, &status);
        kov_read_header(s, 1, 1, "bench", &err, &status);
        kov_close_data_file(s, &err, &status);
        int t = kov_open_data_file(out.c_str(), "new", &err, &status);
        kov_write_header(t, 1, 1, "bench", &err, &status);
        kov_write_data(t, 1, 1, dim, data, MFloat, &err, &status);
        kov_close_data_file(t, &err, &status);
        kov_free_header("bench");
        if (status != status_success) state.SkipWithError("read or rewrite failed");
    }
    state.SetComplexityN(n);
    unlink(out.c_str());
}

// A file of n small images written in random order of their numbers, made once per size.
const std::string& block_file(long n)
{
    static Made made;
    auto it = made.paths.find(n);
    if (it != made.paths.end()) return it->second;
    const std::string path = scratch("blocks_" + std::to_string(n) + ".kov");
    int err = 0, status = 0;
    int stream = kov_open_data_file(path.c_str(), "new", &err, &status);
    const long dim[] = {2, 2, 2};
    const float data[4] = {1, 2, 3, 4};
    for (long k : shuffled(n)) kov_write_data(stream, k + 1, 1, dim, data, MFloat, &err, &status);
    kov_close_data_file(stream, &err, &status);
    if (status != status_success) std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return made.paths.emplace(n, path).first->second;
}

// Opening a file locates all its blocks; the last image is read to show they were all found.
void BM_OpenRandomBlocks(benchmark::State& state)
{
    const long n = state.range(0);
    const std::string& path = block_file(n);
    for (auto _ : state) {
        int err = 0, status = 0;
        int s = kov_open_data_file(path.c_str(), "read", &err, &status);
        long lo = 0, hi = 0;
        kov_search_minmax_number(s, 1, &lo, &hi, &err, &status);
        if (status != status_success || lo != 1 || hi != n) state.SkipWithError("blocks lost");
        kov_close_data_file(s, &err, &status);
    }
    state.SetComplexityN(n);
}

constexpr long Dim1 = 256, Dim2 = 200;
constexpr std::size_t FrameBytes = std::size_t(Dim1) * Dim2 * sizeof(float);

// frames images of Dim1 x Dim2, written by the library (foreign false) or as another program
// writes them: LF line ends and its own padding.
std::string frames_file(long frames, bool foreign)
{
    const std::string path =
        scratch((foreign ? "foreign_" : "native_") + std::to_string(frames) + ".kov");
    std::vector<float> data(Dim1 * Dim2);
    for (std::size_t k = 0; k < data.size(); ++k) data[k] = float(k % 1000);
    if (!foreign) {
        int err = 0, status = 0;
        int stream = kov_open_data_file(path.c_str(), "new", &err, &status);
        const long dim[] = {2, Dim1, Dim2};
        for (long f = 1; f <= frames; ++f)
            kov_write_data(stream, f, 1, dim, data.data(), MFloat, &err, &status);
        kov_close_data_file(stream, &err, &status);
        if (status != status_success) std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return path;
    }
    std::FILE* f = std::fopen(path.c_str(), "wb");
    const char* order = kov_byteorder() == LowByteFirst ? "LowByteFirst" : "HighByteFirst";
    for (long k = 1; k <= frames; ++k) {
        char text[512];
        const int n = std::snprintf(text, sizeof text,
                                    "{\nKOV_DataBlockID = %ld.Image.Psd ;\nKOV_BinarySize = %zu ;\n"
                                    "ByteOrder = %s ;\nDataType = FloatValue ;\nDim_1 = %ld ;\n"
                                    "Dim_2 = %ld ;\nTitle = frame %ld ;\n",
                                    k, FrameBytes, order, Dim1, Dim2, k);
        // Padded with blanks so that the image starts on the block boundary, but ended by LF
        // alone: the end marker is never on the boundary.
        std::string header(text, std::size_t(n));
        header.append(512 - header.size() - 3, ' ');
        header += "\n}\n";
        std::fwrite(header.data(), 1, header.size(), f);
        std::fwrite(data.data(), 1, FrameBytes, f);
    }
    std::fclose(f);
    return path;
}

// Opening and reading every image; range(1) is 1 for the foreign layout.
void BM_ReadFrames(benchmark::State& state)
{
    const long frames = state.range(0);
    const std::string path = frames_file(frames, state.range(1) != 0);
    std::vector<float> buf(Dim1 * Dim2);
    for (auto _ : state) {
        int err = 0, status = 0;
        int s = kov_open_data_file(path.c_str(), "read", &err, &status);
        for (long k = 1; k <= frames; ++k) {
            void* data = buf.data();
            std::size_t size = FrameBytes;
            long* dim = nullptr;
            kov_read_data(s, k, 1, &dim, &size, &data, MFloat, &err, &status);
            if (status != status_success) break;
        }
        if (status != status_success || buf[999] != 999.0f) state.SkipWithError("read failed");
        kov_close_data_file(s, &err, &status);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * frames * int64_t(FrameBytes));
    unlink(path.c_str());
}

} // namespace

BENCHMARK(BM_HeaderReadRewrite)
    ->Arg(2000)
    ->Arg(20000)
    ->Arg(200000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();
BENCHMARK(BM_OpenRandomBlocks)
    ->Arg(400)
    ->Arg(4000)
    ->Arg(40000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();
BENCHMARK(BM_ReadFrames)
    ->Args({10, 0})
    ->Args({10, 1})
    ->Args({100, 0})
    ->Args({100, 1})
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
