// Reading orders from arbitrary text, and what a read order must satisfy: its number gives it
// back, and a small array normalised with it holds every element exactly once. Byte 0 picks
// the axis count (0 .. 11), the rest is the text.
#include "raster.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1) return 0;
    const long n = data[0] % 12;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const char* tail = nullptr;
    int errval = 0;
    const std::vector<long> order = raster_str2order(n, text.c_str(), &tail, &errval);
    if (tail < text.c_str() || tail > text.c_str() + text.size()) std::abort();
    if (order.empty()) {
        if (errval == 0 || errval == 7 || tail != text.c_str()) std::abort();
        return 0;
    }
    if (errval != 0 && errval != 7) std::abort();
    if (order.size() != std::size_t(n + 1) || order[0] != n) std::abort();

    const long number = raster_order2number(order);
    if (n <= 9 && number == 0) std::abort(); // a read order is always a signed permutation
    if (number != 0) {
        if (raster_number2order(n, number) != order) std::abort();
        if (raster_multiplication(number, raster_inversion(number)) != 1) std::abort();
        if (raster_order_determinante(order) == 0) std::abort();
    }

    if (n >= 1 && n <= 4) {
        std::vector<long> dim(n + 1);
        dim[0] = n;
        for (long k = 1; k <= n; ++k) dim[k] = 1 + k; // 2 x 3 x 4 x 5 at most
        std::size_t count = 1;
        for (long k = 1; k <= n; ++k) count *= std::size_t(dim[k]);
        std::vector<int> src(count), dest(count, -1);
        std::iota(src.begin(), src.end(), 0);
        if (raster_order_normalization(dest.data(), src.data(), dim, order, sizeof(int), &errval) !=
            0)
            std::abort();
        std::sort(dest.begin(), dest.end());
        if (dest != src) std::abort();
    }
    return 0;
}
