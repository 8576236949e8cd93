// Worker threads for the pixel work of one image. The rows of an image are
// cut into one contiguous share per worker; each row is computed the same way
// whoever computes it, so results never depend on the number of threads.
// File access and the library's process-wide state stay in the calling
// thread: a share must touch pixels and the read-only averaging settings only.
#pragma once

#include <cstddef>
#include <utility>

// Number of workers: MORV_THREADS when it holds a number from 1 to 256, else
// every core of the machine. Read once.
int morv_threads();

// Calls share(r0, r1, worker) for consecutive parts [r0, r1) of [first, last)
// in parallel, worker from 0 to morv_threads() - 1, and returns when all are
// done. One thread (or a range of one row) runs it in the caller.
// share must not throw.
using MorvShare = void (*)(void* context, long r0, long r1, int worker);
void morv_parallel_rows(long first, long last, MorvShare share, void* context);

template <class F> void morv_parallel_rows(long first, long last, F&& share)
{
    morv_parallel_rows(
        first, last,
        [](void* c, long r0, long r1, int worker) { (*static_cast<F*>(c))(r0, r1, worker); },
        const_cast<void*>(static_cast<const void*>(&share)));
}
