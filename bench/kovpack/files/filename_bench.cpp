// Opening a frame of a series as the image loop does (full name, existence, open and close of
// the KOV file) in a directory of 200 files and in one of 20,000: the time per open must not
// grow with the directory. The same 200 small frames lie in both; the rest are empty files.
// Read the two rows of each benchmark against each other.
#include "filename.h"
#include "kovio.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

namespace {

constexpr int Frames = 200;

std::string frame(const std::string& dir, int n)
{
    char name[32];
    std::snprintf(name, sizeof name, "/frame_%05d.kov", n);
    return dir + name;
}

// One directory per size, made once, removed when the program ends.
struct Dirs {
    std::map<long, std::string> made;
    ~Dirs()
    {
        std::error_code ec;
        for (const auto& [n, dir] : made) std::filesystem::remove_all(dir, ec);
    }
    const std::string& of(long files)
    {
        auto it = made.find(files);
        if (it != made.end()) return it->second;
        const std::string dir =
            "/tmp/filename_bench_" + std::to_string(getpid()) + "_" + std::to_string(files);
        std::filesystem::create_directory(dir);
        int err = 0, status = 0;
        long dim[] = {2, 4, 4};
        const std::vector<float> data(16, 1.0f);
        for (int n = 1; n <= Frames; ++n) {
            const int s = kov_open_data_file(frame(dir, n).c_str(), "new", &err, &status);
            kov_write_data(s, 1, 1, dim, data.data(), MFloat, &err, &status);
            kov_close_data_file(s, &err, &status);
        }
        for (long k = Frames; k < files; ++k) {
            const std::string other = dir + "/other_" + std::to_string(k) + ".dat";
            close(open(other.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
        }
        return made.emplace(files, dir).first->second;
    }
};

Dirs dirs;

// Full name and existence: what the image loop asks before every open.
void BM_FullAndExists(benchmark::State& state)
{
    const std::string& dir = dirs.of(state.range(0));
    std::array<char, FilenameMaxLen + 1> full{};
    int n = 0;
    for (auto _ : state) {
        const std::string name = frame(dir, n % Frames + 1);
        benchmark::DoNotOptimize(filename_full(full, name.c_str()));
        benchmark::DoNotOptimize(filename_exists(full.data()));
        ++n;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FullAndExists)->Arg(200)->Arg(20000);

// The whole open: the two checks, then open and close of the file through the library.
void BM_OpenFrame(benchmark::State& state)
{
    const std::string& dir = dirs.of(state.range(0));
    std::array<char, FilenameMaxLen + 1> full{};
    int n = 0;
    for (auto _ : state) {
        const std::string name = frame(dir, n % Frames + 1);
        int err = 0, status = 0;
        if (!filename_full(full, name.c_str()) || !filename_exists(full.data())) {
            state.SkipWithError("frame not found");
            break;
        }
        const int s = kov_open_data_file(full.data(), "read", &err, &status);
        kov_close_data_file(s, &err, &status);
        if (status != 0) {
            state.SkipWithError("open failed");
            break;
        }
        ++n;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenFrame)->Arg(200)->Arg(20000);

} // namespace

BENCHMARK_MAIN();
