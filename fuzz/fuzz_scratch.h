// Where the harnesses put their scratch files: $FUZZ_SCRATCH when set (scripts/fuzz points it at
// a memory file system, where the writer's fsync costs nothing), /tmp otherwise.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

// Fills buf (a plain array, so that it outlives static destructors) with dir + "/" + leaf;
// aborts if it does not fit, since a cut name would write somewhere else.
template <std::size_t N> void fuzz_scratch_name(char (&buf)[N], const char* leaf)
{
    const char* dir = std::getenv("FUZZ_SCRATCH");
    if (!dir || !*dir) dir = "/tmp";
    const int n = std::snprintf(buf, N, "%s/%s", dir, leaf);
    if (n < 0 || static_cast<std::size_t>(n) >= N) std::abort();
}
