#include "MorvPixels.h"

#include <gtest/gtest.h>

#include <cstdint>

// Large arrays are 2 MiB-aligned, keep their contents when they grow, and a
// released array serves the next one of its size only.
TEST(MorvPixels, LargeArraysAreAlignedKeptAndReusedBySize)
{
    const std::size_t n = std::size_t(3) << 20; // 12 MiB of floats
    PixelArray a(n, 2.0f);
    a[n - 1] = 5.0f;
    const void* first = a.data();
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first) % (std::size_t(2) << 20), 0u);
#endif
    a.resize(n + 1000, 7.0f);
    EXPECT_EQ(a[0], 2.0f);
    EXPECT_EQ(a[n - 1], 5.0f);
    EXPECT_EQ(a[n + 999], 7.0f);
    const void* grown = a.data();
    const std::size_t grown_capacity = a.capacity();
    a = PixelArray();

    // Same capacity again: the kept array; a smaller one gets its own.
    PixelArray b;
    b.reserve(grown_capacity);
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_EQ(b.data(), grown);
#endif
    PixelArray c(n / 2, 1.0f);
    EXPECT_NE(c.data(), b.data());
    for (float v : c) ASSERT_EQ(v, 1.0f);
    morv_pixels_trim();
}
