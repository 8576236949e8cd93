// The decoder of bitshuffle/LZ4 chunks on arbitrary bytes, then on a chunk this harness encodes
// from the same bytes with a plain scalar shuffle: the first must fail cleanly or fill its
// frame, the second must give back the bytes exactly, whatever the element size, block size
// and number of threads. Byte 0 picks the element size, bytes 1-2 the number of elements,
// byte 3 the threads and byte 4 the block size of the encoded chunk.
#include "h5io_private.h"

#include <lz4.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void put_be(std::vector<unsigned char>& out, std::uint64_t v, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// Row 8 b + j of a block holds bit j of byte b of every element, element i at bit i % 8 of
// byte i / 8; the elements after the last group of 8 follow as they are.
std::vector<unsigned char> encode(const unsigned char* elems, std::size_t count, std::size_t elem,
                                  std::size_t block)
{
    std::vector<unsigned char> out;
    put_be(out, count * elem, 8);
    put_be(out, block * elem, 4);
    std::size_t done = 0;
    while (count - done >= 8) {
        const std::size_t m = std::min(block, (count - done) / 8 * 8);
        std::vector<unsigned char> rows(m * elem, 0);
        for (std::size_t i = 0; i < m; ++i)
            for (std::size_t b = 0; b < elem; ++b)
                for (std::size_t j = 0; j < 8; ++j)
                    if (elems[(done + i) * elem + b] >> j & 1)
                        rows[(8 * b + j) * (m / 8) + i / 8] |=
                            static_cast<unsigned char>(1 << (i % 8));
        std::vector<char> packed(static_cast<std::size_t>(LZ4_compressBound(int(rows.size()))));
        const int n = LZ4_compress_default(reinterpret_cast<const char*>(rows.data()),
                                           packed.data(), int(rows.size()), int(packed.size()));
        if (n <= 0) std::abort();
        put_be(out, std::uint64_t(n), 4);
        out.insert(out.end(), packed.begin(), packed.begin() + n);
        done += m;
    }
    out.insert(out.end(), elems + done * elem, elems + count * elem);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 5) return 0;
    const std::size_t elem = 1 + data[0] % 8;
    const std::size_t count = std::size_t(data[1]) << 8 | data[2];
    const unsigned threads = 1 + data[3] % 3;
    const std::size_t block = 8 * (1 + data[4] % 64);
    const std::span<const unsigned char> rest(data + 5, size - 5);

    std::vector<unsigned char> frame(count * elem);
    h5io_detail::bslz4_decode(rest, elem, frame, threads);

    // The rest as elements (as many whole ones as there are), through the encoder and back.
    const std::size_t n = std::min(count, rest.size() / elem);
    const std::vector<unsigned char> chunk = encode(rest.data(), n, elem, block);
    std::vector<unsigned char> back(n * elem, 0xA5);
    if (!h5io_detail::bslz4_decode(chunk, elem, back, threads)) std::abort();
    if (n > 0 && std::memcmp(back.data(), rest.data(), n * elem) != 0) std::abort();
    return 0;
}
