// Decompression of arbitrary bytes, from memory and from a file, into a bounded buffer, and
// a compress/decompress round trip of the same bytes. Byte 0 picks the framing, bytes 1-2
// the output room.
#include "cmpr.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3) return 0;
    const int method = 1 + data[0] % 3; // 1 must fail cleanly
    const std::size_t room = (std::size_t(data[1]) << 8 | data[2]) * 4;
    const std::span<const char> inp(reinterpret_cast<const char*>(data) + 3, size - 3);

    std::vector<char> out(room), out_file(room);
    std::size_t converted = 0, converted_file = 0;
    int errval = 0, errval_file = 0;
    const int result = cmpr_inflate(out, inp, method, &converted, &errval);
    if (converted > room) std::abort();
    if (result == 0 && converted > cmpr_max_inflated(inp.size())) std::abort();

    // The same bytes read from a file must give the same outcome.
    std::vector<char> copy(inp.begin(), inp.end());
    if (!copy.empty()) {
        std::FILE* f = fmemopen(copy.data(), copy.size(), "rb");
        if (!f) std::abort();
        const int result_file =
            cmpr_frinflate(out_file, f, copy.size(), method, &converted_file, &errval_file);
        std::fclose(f);
        if (result_file != result || converted_file != converted || errval_file != errval ||
            !std::equal(out.begin(), out.begin() + converted, out_file.begin()))
            std::abort();
    }

    // Round trip through both framings; room for incompressible data plus the framing.
    if (method != 1) {
        std::vector<char> packed(inp.size() + inp.size() / 100 + 64), back(inp.size());
        if (cmpr_deflate(packed, inp, method, &converted, &errval) != 0) std::abort();
        std::size_t restored = 0;
        if (cmpr_inflate(back, std::span<const char>(packed).first(converted), method, &restored,
                         &errval) != 0 ||
            restored != inp.size() || !std::equal(back.begin(), back.end(), inp.begin()))
            std::abort();
    }
    return 0;
}
