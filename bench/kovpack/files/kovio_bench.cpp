// Reading and writing a 2048 x 2048 float image (16 MiB) through the KOV library next to the
// floor: plain POSIX read and write of the same bytes in the same place. Every iteration opens,
// transfers and closes, so header parsing and writing count. Files live in /dev/shm (the page
// cache), so the disk does not enter the figures.
#include "kovio.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr long Side = 2048;
constexpr std::size_t Pixels = std::size_t(Side) * Side;
constexpr std::size_t Bytes = Pixels * sizeof(float);

std::string scratch(const char* name)
{
    return "/dev/shm/kovio_bench_" + std::to_string(getpid()) + "_" + name;
}

const std::vector<float>& image()
{
    static const std::vector<float> data = [] {
        std::vector<float> d(Pixels);
        for (std::size_t k = 0; k < Pixels; ++k) d[k] = float(k % 4093) * 0.25f;
        return d;
    }();
    return data;
}

// A file holding the image as image 1, in machine byte order or swapped.
std::string make_file(const char* name, bool swapped)
{
    const std::string path = scratch(name);
    std::vector<float> data = image();
    long order = kov_byteorder();
    if (swapped) {
        kov_bswap(data.data(), data.data(), sizeof(float), Pixels);
        order = order == LowByteFirst ? HighByteFirst : LowByteFirst;
    }
    int err = 0, status = 0;
    int stream = kov_open_data_file(path.c_str(), "new", &err, &status);
    const long dim[] = {2, Side, Side};
    kov_write_data_raw(stream, 1, 1, dim, data.data(), FloatValue, 0, order, 1, &err, &status);
    kov_close_data_file(stream, &err, &status);
    if (status != status_success)
        std::fprintf(stderr, "kovio_bench: cannot write %s\n", path.c_str());
    return path;
}

void BM_PlainRead(benchmark::State& state)
{
    const std::string path = make_file("plain_read.kov", false);
    std::vector<float> buf(Pixels);
    for (auto _ : state) {
        int fd = open(path.c_str(), O_RDONLY);
        ssize_t n = pread(fd, buf.data(), Bytes, 8192);
        close(fd);
        if (n != ssize_t(Bytes)) state.SkipWithError("short read");
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Bytes));
    unlink(path.c_str());
}

// swapped: the file holds the other byte order, so every element is swapped after reading.
void BM_KovRead(benchmark::State& state)
{
    const bool swapped = state.range(0) != 0;
    const std::string path = make_file(swapped ? "swap_read.kov" : "kov_read.kov", swapped);
    std::vector<float> buf(Pixels);
    for (auto _ : state) {
        int err = 0, status = 0;
        int stream = kov_open_data_file(path.c_str(), "read", &err, &status);
        void* data = buf.data();
        std::size_t size = Bytes;
        long* dim = nullptr;
        kov_read_data(stream, 1, 1, &dim, &size, &data, MFloat, &err, &status);
        if (status != status_success || data != buf.data()) state.SkipWithError("read failed");
        kov_close_data_file(stream, &err, &status);
        benchmark::DoNotOptimize(buf.data());
    }
    if (buf[4097] != image()[4097]) state.SkipWithError("wrong data");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Bytes));
    unlink(path.c_str());
}

void BM_PlainWrite(benchmark::State& state)
{
    const std::string path = scratch("plain_write.kov");
    const std::vector<float>& data = image();
    for (auto _ : state) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ssize_t n = write(fd, data.data(), Bytes);
        close(fd);
        if (n != ssize_t(Bytes)) state.SkipWithError("short write");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Bytes));
    unlink(path.c_str());
}

void BM_KovWrite(benchmark::State& state)
{
    const std::string path = scratch("kov_write.kov");
    const std::vector<float>& data = image();
    const long dim[] = {2, Side, Side};
    for (auto _ : state) {
        int err = 0, status = 0;
        int stream = kov_open_data_file(path.c_str(), "new", &err, &status);
        kov_write_data(stream, 1, 1, dim, data.data(), MFloat, &err, &status);
        if (status != status_success) state.SkipWithError("write failed");
        kov_close_data_file(stream, &err, &status);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Bytes));
    unlink(path.c_str());
}

BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KovRead)->Arg(0)->Arg(1)->ArgName("swapped")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KovWrite)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
