// Opens arbitrary bytes as a BSL header beside two small binary files ("b" of 16 floats, "c" of
// 3), through the BSL reader and through the file library, and reads every frame it accepts.
// Run with -close_fd_mask=2 to silence the library's messages.
#include "bslio.h"
#include "fuzz_scratch.h"
#include "kovio.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

bool put(const std::string& name, const void* bytes, std::size_t size)
{
    std::FILE* f = std::fopen(name.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(bytes, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

// Removed at exit; a plain array outlives the destructors of static objects.
char scratch[256];

// A directory of this process holding the binary files; the header is written next to them.
const std::string& scratch_dir()
{
    static const std::string dir = [] {
        fuzz_scratch_name(scratch, ("bslio_fuzz_" + std::to_string(getpid())).c_str());
        const std::string d = scratch;
        mkdir(d.c_str(), 0700);
        std::atexit([] {
            for (const char* f : {"/b", "/c", "/h"})
                std::remove((std::string(scratch) + f).c_str());
            rmdir(scratch);
        });
        std::array<float, 16> b{};
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<float>(i) - 3.5f;
        put(d + "/b", b.data(), sizeof b);
        put(d + "/c", b.data(), 3 * sizeof(float));
        return d;
    }();
    return dir;
}

void read_bsl(const char* name)
{
    int bsl = open_bsl_file(name, "read");
    if (bsl < 0) return;
    const char *first = nullptr, *second = nullptr;
    read_bsl_file_headers(bsl, &first, &second);
    long minmem = 0, maxmem = 0;
    if (bsl_memory_range(bsl, &minmem, &maxmem) == 0)
        for (long m = minmem; m <= maxmem && m < minmem + 4; ++m) {
            long lo = 0, hi = 0;
            if (bsl_frame_range(bsl, m, &lo, &hi) != 0) continue;
            for (long f = lo; f <= hi && f < lo + 8; ++f) read_bsl_data_spec(bsl, m, f);
        }
    close_bsl_file(bsl);
}

void read_stream(int stream)
{
    int err = 0, status = 0;
    for (long chain = 1; chain <= 3; ++chain) {
        long lo = 0, hi = 0;
        if (kov_search_minmax_number(stream, chain, &lo, &hi, &err, &status) != 1) continue;
        for (long n = lo; n <= hi && n < lo + 8; ++n) {
            std::array<float, 16> small{};
            void* data = small.data();
            std::size_t size = sizeof small;
            long* dim = nullptr;
            kov_read_data(stream, n, chain, &dim, &size, &data, MFloat, &err, &status);
            data = nullptr;
            size = 0;
            dim = nullptr;
            kov_read_data(stream, n, chain, &dim, &size, &data, MDouble, &err, &status);
            kov_read_header(stream, n, chain, "fuzz", &err, &status);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size)
{
    static const std::string name = scratch_dir() + "/h";
    if (!put(name, bytes, size)) return 0;
    read_bsl(name.c_str());
    int err = 0, status = 0;
    kov_set_bsl_input_byteorder(size % 3); // machine order, then either explicit order
    int stream = kov_open_data_file(name.c_str(), "read", &err, &status);
    if (stream >= 0) {
        read_stream(stream);
        kov_close_data_file(stream, &err, &status);
    }
    kov_free_all();
    return 0;
}
