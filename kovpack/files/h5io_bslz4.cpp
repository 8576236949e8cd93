// Decoding of chunks written by the bitshuffle filter with LZ4 blocks, outside HDF5: the chunk
// is fetched raw (H5Dread_chunk, one call into HDF5) and decoded here, in blocks shared between
// threads, straight into the caller's frame buffer. HDF5 is not thread-safe, so decoding through
// its filter pipeline would keep every frame on one core.
//
// A chunk: the frame's size in bytes (8, big-endian), the block size in bytes (4, big-endian),
// then one record per block: its compressed size (4, big-endian) and the LZ4 data. A block of
// m elements of E bytes holds, after LZ4, 8 E rows of m bits: row 8 b + j holds bit j of byte b
// of every element, element i at bit i % 8 of byte i / 8. The elements after the last whole
// block that are not a multiple of 8 form a shorter block; the last (count % 8) elements follow
// as they are.
#include <lz4.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <future>
#include <limits>
#include <new>
#include <system_error>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "h5io_private.h"

namespace h5io_detail {

namespace {

std::uint64_t load_be64(const unsigned char* p)
{
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
    return v;
}

std::uint32_t load_be32(const unsigned char* p)
{
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// Transposes the 8 x 8 bit matrix of a word, bit 8 r + c <-> bit 8 c + r.
inline std::uint64_t transpose_bits(std::uint64_t x)
{
    std::uint64_t t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAull;
    x ^= t ^ (t << 7);
    t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCull;
    x ^= t ^ (t << 14);
    t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ull;
    x ^= t ^ (t << 28);
    return x;
}

// Byte b of elements 8 g .. 8 g + 7 of a block, from its rows (row_bytes bytes each), into the
// plane of byte b.
void plane_groups(const unsigned char* rows, std::size_t row_bytes, std::size_t b, std::size_t g0,
                  std::size_t g1, unsigned char* plane)
{
    const unsigned char* r = rows + 8 * b * row_bytes;
    for (std::size_t g = g0; g < g1; ++g) {
        std::uint64_t x = 0;
        for (std::size_t j = 0; j < 8; ++j) x |= std::uint64_t(r[j * row_bytes + g]) << (8 * j);
        x = transpose_bits(x);
        for (std::size_t i = 0; i < 8; ++i)
            plane[8 * g + i] = static_cast<unsigned char>(x >> (8 * i));
    }
}

#ifdef __SSE2__
inline __m128i transpose_bits(__m128i x)
{
    __m128i t = _mm_and_si128(_mm_xor_si128(x, _mm_srli_epi64(x, 7)),
                              _mm_set1_epi64x(0x00AA00AA00AA00AAll));
    x = _mm_xor_si128(x, _mm_xor_si128(t, _mm_slli_epi64(t, 7)));
    t = _mm_and_si128(_mm_xor_si128(x, _mm_srli_epi64(x, 14)),
                      _mm_set1_epi64x(0x0000CCCC0000CCCCll));
    x = _mm_xor_si128(x, _mm_xor_si128(t, _mm_slli_epi64(t, 14)));
    t = _mm_and_si128(_mm_xor_si128(x, _mm_srli_epi64(x, 28)),
                      _mm_set1_epi64x(0x00000000F0F0F0F0ll));
    return _mm_xor_si128(x, _mm_xor_si128(t, _mm_slli_epi64(t, 28)));
}

// As plane_groups, 16 groups at a time: the eight rows' bytes are interleaved into one word per
// group, whose bit matrix is then transposed.
std::size_t plane_groups_sse2(const unsigned char* rows, std::size_t row_bytes, std::size_t b,
                              unsigned char* plane)
{
    const unsigned char* r = rows + 8 * b * row_bytes;
    std::size_t g = 0;
    for (; g + 16 <= row_bytes; g += 16) {
        __m128i v[8];
        for (std::size_t j = 0; j < 8; ++j)
            v[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + j * row_bytes + g));
        __m128i a[8], c[8];
        for (std::size_t j = 0; j < 4; ++j) {
            a[2 * j] = _mm_unpacklo_epi8(v[2 * j], v[2 * j + 1]);
            a[2 * j + 1] = _mm_unpackhi_epi8(v[2 * j], v[2 * j + 1]);
        }
        // a[0], a[1]: rows 0-1 of groups 0-7, 8-15; a[2], a[3]: rows 2-3; ...
        for (std::size_t h = 0; h < 2; ++h) {
            const __m128i lo01 = _mm_unpacklo_epi16(a[h], a[2 + h]);
            const __m128i hi01 = _mm_unpackhi_epi16(a[h], a[2 + h]);
            const __m128i lo45 = _mm_unpacklo_epi16(a[4 + h], a[6 + h]);
            const __m128i hi45 = _mm_unpackhi_epi16(a[4 + h], a[6 + h]);
            c[4 * h + 0] = _mm_unpacklo_epi32(lo01, lo45);
            c[4 * h + 1] = _mm_unpackhi_epi32(lo01, lo45);
            c[4 * h + 2] = _mm_unpacklo_epi32(hi01, hi45);
            c[4 * h + 3] = _mm_unpackhi_epi32(hi01, hi45);
        }
        // c[k]: the words of groups 2 k and 2 k + 1.
        for (std::size_t k = 0; k < 8; ++k)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(plane + 8 * (g + 2 * k)),
                             transpose_bits(c[k]));
    }
    return g;
}
#endif

// Bits of a block (m elements of elem bytes, m a multiple of 8) back into elements.
void unshuffle_block(const unsigned char* rows, std::size_t m, std::size_t elem,
                     unsigned char* planes, unsigned char* out)
{
    const std::size_t row_bytes = m / 8;
    for (std::size_t b = 0; b < elem; ++b) {
        unsigned char* plane = elem == 1 ? out : planes + b * m;
        std::size_t g = 0;
#ifdef __SSE2__
        g = plane_groups_sse2(rows, row_bytes, b, plane);
#endif
        plane_groups(rows, row_bytes, b, g, row_bytes, plane);
    }
    if (elem == 1) return;
    // Little-endian elements: plane b is byte b. Written as whole words, which the compiler
    // turns into vector code.
    if (elem == 2) {
        for (std::size_t i = 0; i < m; ++i) {
            const std::uint16_t v = static_cast<std::uint16_t>(planes[i] | planes[m + i] << 8);
            std::memcpy(out + 2 * i, &v, 2);
        }
    } else if (elem == 4) {
        for (std::size_t i = 0; i < m; ++i) {
            const std::uint32_t v = std::uint32_t(planes[i]) | std::uint32_t(planes[m + i]) << 8 |
                                    std::uint32_t(planes[2 * m + i]) << 16 |
                                    std::uint32_t(planes[3 * m + i]) << 24;
            std::memcpy(out + 4 * i, &v, 4);
        }
    } else {
        for (std::size_t i = 0; i < m; ++i)
            for (std::size_t b = 0; b < elem; ++b) out[elem * i + b] = planes[b * m + i];
    }
}

// Blocks (8 KiB each by default) worth a thread of their own.
constexpr std::size_t MinBlocksPerThread = 16;

struct Block {
    std::size_t In = 0;       // its LZ4 data in the chunk
    std::size_t InBytes = 0;  // their size
    std::size_t Out = 0;      // its first byte in the frame
    std::size_t Elements = 0; // its elements
};

// Decodes blocks [first, last); false if one is damaged.
bool decode_blocks(const unsigned char* in, const std::vector<Block>& blocks, std::size_t first,
                   std::size_t last, std::size_t elem, std::size_t largest, unsigned char* out)
{
    std::vector<unsigned char> rows(largest), planes(largest);
    for (std::size_t k = first; k < last; ++k) {
        const Block& bl = blocks[k];
        const std::size_t bytes = bl.Elements * elem;
        const int got = LZ4_decompress_safe(reinterpret_cast<const char*>(in + bl.In),
                                            reinterpret_cast<char*>(rows.data()),
                                            static_cast<int>(bl.InBytes), static_cast<int>(bytes));
        if (got < 0 || static_cast<std::size_t>(got) != bytes) return false;
        unshuffle_block(rows.data(), bl.Elements, elem, planes.data(), out + bl.Out);
    }
    return true;
}

} // namespace

bool bslz4_decode(std::span<const unsigned char> in, std::size_t elem, std::span<unsigned char> out,
                  unsigned threads)
{
    if (elem == 0 || in.size() < 12 || out.size() % elem != 0 || load_be64(in.data()) != out.size())
        return false;
    const std::size_t block_bytes = load_be32(in.data() + 8);
    // LZ4 counts in int; a block must be whole groups of 8 elements.
    if (block_bytes == 0 || block_bytes % (8 * elem) != 0 ||
        block_bytes > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return false;
    const std::size_t count = out.size() / elem;
    const std::size_t per_block = block_bytes / elem;
    try {
        std::vector<Block> blocks;
        // Each block has a 4-byte record in the chunk: no more entries than the chunk can hold.
        blocks.reserve(std::min(count / per_block + 1, in.size() / 4));
        std::size_t at = 12, done = 0;
        while (count - done >= 8) {
            const std::size_t m = std::min(per_block, (count - done) / 8 * 8);
            if (in.size() - at < 4) return false;
            const std::size_t n = load_be32(in.data() + at);
            at += 4;
            if (n > in.size() - at || n > static_cast<std::size_t>(std::numeric_limits<int>::max()))
                return false;
            blocks.push_back({at, n, done * elem, m});
            at += n;
            done += m;
        }
        // The buffers of a thread: the largest block there is, never more than the frame
        // (whatever block size the chunk claims).
        const std::size_t largest = blocks.empty() ? 0 : blocks.front().Elements * elem;
        const std::size_t tail = (count - done) * elem;
        if (in.size() - at < tail) return false;
        if (tail > 0) std::memcpy(out.data() + done * elem, in.data() + at, tail);

        // Equal shares of blocks for the threads; this one takes the first share, and the
        // shares of threads that could not be started.
        // A thread costs tens of microseconds to start: each gets at least MinBlocksPerThread.
        const std::size_t useful =
            std::min<std::size_t>(threads, blocks.size() / MinBlocksPerThread);
        std::size_t share = blocks.size();
        if (useful > 1) share = (blocks.size() + useful - 1) / useful;
        std::vector<std::future<bool>> others;
        std::size_t started = share;
        try {
            for (; started < blocks.size(); started += share) {
                const std::size_t k = started;
                others.push_back(std::async(std::launch::async, [&, k] {
                    return decode_blocks(in.data(), blocks, k, std::min(k + share, blocks.size()),
                                         elem, largest, out.data());
                }));
            }
        } catch (const std::system_error&) {
        }
        bool ok =
            decode_blocks(in.data(), blocks, 0, share, elem, largest, out.data()) &&
            decode_blocks(in.data(), blocks, started, blocks.size(), elem, largest, out.data());
        for (auto& f : others) ok = f.get() && ok;
        return ok;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

} // namespace h5io_detail
