// The bitshuffle/LZ4 decoder on chunks made here, block by block: shapes whose last block is
// short, damage that must fail the chunk instead of leaving stale bytes, and the blocks of
// threads that could not be started.
#include <dlfcn.h>
#include <pthread.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "h5io_private.h"

namespace {

// While set, no thread of this process can be started, as when a process has reached its limit.
std::atomic<bool> refuse_threads{false};
std::atomic<int> refused{0};

} // namespace

// Interposes the C library's: libstdc++ starts every std::thread through it.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg)
{
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    if (refuse_threads) {
        ++refused;
        return EAGAIN;
    }
    return next(thread, attr, start, arg);
}

namespace {

using Bytes = std::vector<unsigned char>;

void put_be(Bytes& out, std::uint64_t v, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// An LZ4 block of literals only: what LZ4 decodes back to `raw`, whatever its size.
Bytes lz4_literals(const Bytes& raw)
{
    Bytes out;
    const std::size_t n = raw.size();
    out.push_back(static_cast<unsigned char>(std::min<std::size_t>(n, 15) << 4));
    if (n >= 15) {
        std::size_t rest = n - 15;
        for (; rest >= 255; rest -= 255) out.push_back(255);
        out.push_back(static_cast<unsigned char>(rest));
    }
    out.insert(out.end(), raw.begin(), raw.end());
    return out;
}

// The bit rows of m elements of `elem` bytes: row 8 b + j holds bit j of byte b of every
// element, element i at bit i % 8 of byte i / 8.
Bytes shuffle(const unsigned char* elements, std::size_t m, std::size_t elem)
{
    Bytes rows(m * elem, 0);
    const std::size_t row_bytes = m / 8;
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t b = 0; b < elem; ++b)
            for (std::size_t j = 0; j < 8; ++j)
                if (elements[i * elem + b] >> j & 1)
                    rows[(8 * b + j) * row_bytes + i / 8] |= static_cast<unsigned char>(1 << i % 8);
    return rows;
}

struct Chunk {
    Bytes bytes;
    std::vector<std::size_t> records; // where each block's record starts
};

// A chunk as the filter writes it: frame size, block size, then a record per block; the last
// block holds what is left in whole groups of 8, the rest follows as it is.
Chunk make_chunk(const Bytes& frame, std::size_t elem, std::size_t per_block)
{
    Chunk c;
    put_be(c.bytes, frame.size(), 8);
    put_be(c.bytes, per_block * elem, 4);
    const std::size_t count = frame.size() / elem;
    std::size_t done = 0;
    while (count - done >= 8) {
        const std::size_t m = std::min(per_block, (count - done) / 8 * 8);
        const Bytes block = lz4_literals(shuffle(frame.data() + done * elem, m, elem));
        c.records.push_back(c.bytes.size());
        put_be(c.bytes, block.size(), 4);
        c.bytes.insert(c.bytes.end(), block.begin(), block.end());
        done += m;
    }
    c.bytes.insert(c.bytes.end(), frame.begin() + std::ptrdiff_t(done * elem), frame.end());
    return c;
}

Bytes random_frame(std::size_t bytes, unsigned seed)
{
    std::mt19937 rng(seed);
    Bytes b(bytes);
    for (auto& v : b) v = static_cast<unsigned char>(rng());
    return b;
}

// Decodes into a buffer that held other bytes before.
bool decode(std::span<const unsigned char> chunk, std::size_t elem, Bytes& out, unsigned threads)
{
    std::fill(out.begin(), out.end(), 0x55);
    return h5io_detail::bslz4_decode(chunk, elem, out, threads);
}

TEST(Bslz4, ChunksOfEveryShapeDecodeToTheirFrame)
{
    struct Shape {
        std::size_t elem, count, per_block;
    };
    const Shape shapes[] = {
        {4, 4 * 64 + 8, 64}, // exactly 8 elements after the whole blocks: a block of one group
        {2, 100, 32},        // 4 elements outside any block
        {1, 9, 8},           {8, 24, 16}, // a short last block
        {4, 7, 64},                       // no block at all
    };
    for (const Shape& s : shapes) {
        SCOPED_TRACE(std::to_string(s.elem) + " x " + std::to_string(s.count));
        const Bytes frame = random_frame(s.elem * s.count, unsigned(s.count));
        const Chunk c = make_chunk(frame, s.elem, s.per_block);
        Bytes out(frame.size());
        ASSERT_TRUE(decode(c.bytes, s.elem, out, 1));
        EXPECT_EQ(out, frame);
    }
}

TEST(Bslz4, DamagedBlocksFailTheChunk)
{
    const std::size_t elem = 4, per_block = 64;
    const Bytes frame = random_frame(elem * 4 * per_block, 3);
    const Chunk good = make_chunk(frame, elem, per_block);
    Bytes out(frame.size());
    ASSERT_TRUE(decode(good.bytes, elem, out, 1));

    // A valid LZ4 block that gives fewer bytes than the block holds: the rest of the block
    // would be what the buffer held before.
    Chunk shorter;
    const std::size_t second = good.records[1], third = good.records[2];
    shorter.bytes.assign(good.bytes.begin(), good.bytes.begin() + std::ptrdiff_t(second));
    const Bytes few = lz4_literals(Bytes(10, 7));
    put_be(shorter.bytes, few.size(), 4);
    shorter.bytes.insert(shorter.bytes.end(), few.begin(), few.end());
    shorter.bytes.insert(shorter.bytes.end(), good.bytes.begin() + std::ptrdiff_t(third),
                         good.bytes.end());
    EXPECT_FALSE(decode(shorter.bytes, elem, out, 1));

    // The last block's record runs one byte past the chunk: the byte after it (here the
    // rest of the buffer, which would complete the block) is not the chunk's.
    const std::span<const unsigned char> cut(good.bytes.data(), good.bytes.size() - 1);
    EXPECT_FALSE(decode(cut, elem, out, 1));
}

TEST(Bslz4, BlocksOfThreadsThatCannotStartAreDecodedByTheCaller)
{
    const std::size_t elem = 2, per_block = 16;
    const Bytes frame = random_frame(elem * per_block * 96, 5); // 96 blocks: shares for 3
    const Chunk c = make_chunk(frame, elem, per_block);
    Bytes out(frame.size());
    for (const bool refuse : {false, true}) {
        SCOPED_TRACE(refuse ? "no thread starts" : "threads start");
        refuse_threads = refuse;
        const bool ok = decode(c.bytes, elem, out, 3);
        refuse_threads = false;
        ASSERT_TRUE(ok);
        EXPECT_EQ(out, frame);
    }
    EXPECT_GT(refused.load(), 0) << "no thread start was refused: the test proves nothing";
}

} // namespace
