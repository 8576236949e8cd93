// Pieces shared by the benchmark programs.
#pragma once
#include <cstddef>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace bench {

// Sample values spanning the range of a scattering image, about 1 % dummies
// (value `dummy`) and a few zeros, so that every branch of the pixel rules is
// taken.
inline std::vector<float> sample(std::size_t n, float dummy)
{
    std::vector<float> v(n);
    for (std::size_t k = 0; k < n; ++k)
        v[k] = k % 97 == 0 ? dummy : k % 101 == 0 ? 0.0f : 1.5f + float((k * 7919) % 200000);
    return v;
}

// The framework prints progress lines per image; keep them out of the table.
struct QuietStdout {
    int saved;
    QuietStdout()
    {
        std::fflush(stdout);
        saved = dup(1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(null);
    }
    ~QuietStdout()
    {
        std::fflush(stdout);
        dup2(saved, 1);
        close(saved);
    }
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;
};

} // namespace bench
