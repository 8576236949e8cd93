// The durable floor of a whole run: every image of a KOV file read through the library, its
// base-10 logarithm taken by the same vector routine as morv_log's, the floats written to one
// output file, its disk writes started image by image, and synced. No header, no dummies, no
// geometry, no variances. One thread and no read-ahead: morv_log, which reads the next image on
// a thread of its own and shares the pixel work among the cores, beats it on a machine with
// more than one core (measured: 0.22-0.25 s against 0.44 s for 10 x 2048^2 floats on 2 cores),
// so that morv/floor below 1 says how far this floor is from a true one, not morv_log.
//   log_floor INPUT.kov OUTPUT
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <span>
#include <vector>

#include "flog10.h"
#include "kovio.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: log_floor INPUT.kov OUTPUT\n");
        return 2;
    }
    int err = 0, status = 0;
    const int in = kov_open_data_file(argv[1], "read", &err, &status);
    if (status != 0) {
        std::fprintf(stderr, "log_floor: cannot open %s\n", argv[1]);
        return 1;
    }
    std::vector<long> numbers;
    kov_chain_numbers(in, 1, &numbers, &err, &status);
    const int out = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        std::perror(argv[2]);
        return 1;
    }
    std::vector<float> values, logs;
    for (long n : numbers) {
        long* dim = nullptr;
        std::size_t size = values.size() * sizeof(float);
        void* data = values.data();
        kov_read_data(in, n, 1, &dim, &size, &data, MFloat, &err, &status);
        if (status != 0) {
            std::fprintf(stderr, "log_floor: cannot read image %ld\n", n);
            return 1;
        }
        const auto count = static_cast<std::size_t>(kov_dim_product(dim));
        if (data != values.data()) {
            // The library's buffer was used: keep one of that size for the next image.
            values.assign(static_cast<const float*>(data), static_cast<const float*>(data) + count);
        }
        logs.resize(count);
        flog10_array(std::span<const float>(values.data(), count), logs);
        const char* p = reinterpret_cast<const char*>(logs.data());
        const off_t at = ::lseek(out, 0, SEEK_CUR);
        for (std::size_t left = count * sizeof(float); left > 0;) {
            const ssize_t w = ::write(out, p, left);
            if (w <= 0) {
                std::perror(argv[2]);
                return 1;
            }
            p += w;
            left -= static_cast<std::size_t>(w);
        }
        // The disk starts on each image while the next is computed, as morv_log's writer does:
        // the final fsync then waits only for the last one.
        ::sync_file_range(out, at, static_cast<off_t>(count * sizeof(float)),
                          SYNC_FILE_RANGE_WRITE);
    }
    kov_close_data_file(in, &err, &status);
    if (::fsync(out) != 0 || ::close(out) != 0) {
        std::perror(argv[2]);
        return 1;
    }
    return 0;
}
