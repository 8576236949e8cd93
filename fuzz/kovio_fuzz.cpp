// Opens arbitrary bytes as a KOV file and reads every header and array it claims to hold, then
// rewrites one header in place. Run with -close_fd_mask=2 to silence the library's messages.
#include "fuzz_scratch.h"
#include "kovio.h"

#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Removed at exit; a plain array outlives the destructors of static objects.
char scratch[256];

std::string scratch_file()
{
    fuzz_scratch_name(scratch, ("kovio_fuzz_" + std::to_string(getpid()) + ".kov").c_str());
    std::atexit([] { std::remove(scratch); });
    return scratch;
}

void read_images(int stream, long chain)
{
    int err = 0, status = 0;
    long lo = 0, hi = 0;
    if (kov_search_minmax_number(stream, chain, &lo, &hi, &err, &status) != 1) return;
    for (long n = lo; n <= hi && n < lo + 8; ++n) {
        if (!kov_test_header(stream, n, chain, &err, &status)) continue;
        const char* text = nullptr;
        kov_read_header_string(stream, n, chain, "Title", &text, &err, &status);
        long value = 0;
        kov_read_header_long(stream, n, chain, "Dim_1", &value, &err, &status);
        float f = 0;
        kov_read_header_float(stream, n, chain, "Dummy", &f, &err, &status);
        std::array<long, 3> dim{2, 0, 0};
        long* pdim = dim.data();
        std::size_t bytes = 0;
        kov_read_data_dimension(stream, n, chain, &pdim, &bytes, &err, &status);
        std::array<float, 64> small{};
        void* data = small.data();
        std::size_t size = sizeof small;
        pdim = nullptr;
        kov_read_data(stream, n, chain, &pdim, &size, &data, MFloat, &err, &status);
        data = nullptr;
        size = 0;
        pdim = nullptr;
        kov_read_data(stream, n, chain, &pdim, &size, &data, MDouble, &err, &status);
        kov_read_header(stream, n, chain, "fuzz", &err, &status);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size)
{
    static const std::string name = scratch_file();
    std::FILE* f = std::fopen(name.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(bytes, 1, size, f);
    std::fclose(f);

    int err = 0, status = 0;
    int stream = kov_open_data_file(name.c_str(), "read", &err, &status);
    if (stream >= 0) {
        for (long chain : {1L, -1L, 2L}) read_images(stream, chain);
        kov_close_data_file(stream, &err, &status);
    }
    // Rewriting in place must keep within the blocks the file already has.
    stream = kov_open_data_file(name.c_str(), "old", &err, &status);
    if (stream >= 0) {
        long lo = 0, hi = 0;
        if (kov_search_minmax_number(stream, 1, &lo, &hi, &err, &status) == 1)
            kov_write_header_string(stream, lo, 1, "Title", "fuzz; {x}", &err, &status);
        kov_close_data_file(stream, &err, &status);
    }
    kov_free_all();
    return 0;
}
