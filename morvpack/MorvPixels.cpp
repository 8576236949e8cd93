#include "MorvPixels.h"

#include <sys/mman.h>

#include <array>
#include <cstdint>
#include <mutex>

namespace {

constexpr std::size_t HugePage = std::size_t(2) << 20;
// Smaller arrays come from the ordinary heap: header-sized images, tests.
constexpr std::size_t Pooled = std::size_t(1) << 20;
// Enough for the input, output and variance arrays of one image.
constexpr std::size_t KeptArrays = 4;

#if defined(__SANITIZE_ADDRESS__)
#define MORV_PIXELS_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MORV_PIXELS_HEAP 1
#endif
#endif

struct Kept {
    void* p = nullptr;
    std::size_t n = 0; // mapped length
};

// Trivially destructible: arrays released by static destructors after it
// would otherwise return to a dead pool.
struct PixelPool {
    std::mutex lock;
    std::array<Kept, KeptArrays> kept{};
};
PixelPool pool;

std::size_t mapped_length(std::size_t n)
{
    return (n + HugePage - 1) / HugePage * HugePage;
}

#ifndef MORV_PIXELS_HEAP
// A 2 MiB-aligned mapping of len bytes (a multiple of 2 MiB).
void* map_aligned(std::size_t len)
{
    if (len > SIZE_MAX - HugePage) throw std::bad_alloc();
    const std::size_t span = len + HugePage;
    void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto base = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (base + HugePage - 1) & ~(HugePage - 1);
    const std::size_t head = aligned - base, tail = span - head - len;
    if (head) munmap(raw, head);
    if (tail) munmap(reinterpret_cast<void*>(aligned + len), tail);
    void* p = reinterpret_cast<void*>(aligned);
    madvise(p, len, MADV_HUGEPAGE); // advice only: without it the pages are just smaller
    return p;
}
#endif

} // namespace

void* morv_pixels_allocate(std::size_t n)
{
#ifdef MORV_PIXELS_HEAP
    // The sanitizer watches heap arrays only.
    return ::operator new(n);
#else
    if (n < Pooled) return ::operator new(n);
    if (n > SIZE_MAX - HugePage) throw std::bad_alloc();
    const std::size_t len = mapped_length(n);
    {
        const std::lock_guard<std::mutex> hold(pool.lock);
        for (Kept& k : pool.kept)
            if (k.p && k.n == len) {
                void* p = k.p;
                k = {};
                return p;
            }
    }
    return map_aligned(len);
#endif
}

void morv_pixels_release(void* p, std::size_t n) noexcept
{
    if (!p) return;
#ifdef MORV_PIXELS_HEAP
    (void)n;
    ::operator delete(p);
#else
    if (n < Pooled) {
        ::operator delete(p);
        return;
    }
    const std::size_t len = mapped_length(n);
    {
        const std::lock_guard<std::mutex> hold(pool.lock);
        for (Kept& k : pool.kept)
            if (!k.p) {
                k = {p, len};
                return;
            }
    }
    munmap(p, len);
#endif
}

void morv_pixels_trim() noexcept
{
#ifndef MORV_PIXELS_HEAP
    const std::lock_guard<std::mutex> hold(pool.lock);
    for (Kept& k : pool.kept)
        if (k.p) {
            munmap(k.p, k.n);
            k = {};
        }
#endif
}
