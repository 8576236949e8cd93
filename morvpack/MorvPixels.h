// Memory for pixel arrays. Images of a series are large and alike: their
// arrays come back to a small pool when an image is released and serve the
// next image of the same size, so that a series does not fault in every page
// of every image again. Large arrays are 2 MiB-aligned and asked to be backed
// by huge pages. Growing an array leaves the new pixels uninitialised: every
// array is either filled or read into at once, and zeroing it first would be
// a needless pass over memory.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

// Raw storage for n bytes; throws std::bad_alloc like operator new.
void* morv_pixels_allocate(std::size_t n);
// Gives back what morv_pixels_allocate(n) returned, with the same n.
void morv_pixels_release(void* p, std::size_t n) noexcept;
// Releases the arrays the pool keeps for reuse.
void morv_pixels_trim() noexcept;

template <class T> struct PixelAllocator {
    using value_type = T;
    PixelAllocator() noexcept = default;
    template <class U> PixelAllocator(const PixelAllocator<U>&) noexcept {}

    T* allocate(std::size_t n)
    {
        if (n > std::size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(morv_pixels_allocate(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { morv_pixels_release(p, n * sizeof(T)); }

    // Default-initialises (for floats: leaves as it is) where a vector would value-initialise.
    template <class U> void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>)
    {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... A> void construct(U* p, A&&... a)
    {
        ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }

    template <class U> bool operator==(const PixelAllocator<U>&) const noexcept { return true; }
};

// Dim[1] * Dim[2] pixels, row after row.
using PixelArray = std::vector<float, PixelAllocator<float>>;
