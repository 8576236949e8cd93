// kovpack/numeric/flog10.h: base-10 logarithm of floats, correctly rounded (to nearest, ties to
// even) for every input, so that a result never depends on the C library, the processor or the
// build. Not yet used by the program.
#pragma once

#include <span>

// log10(x) rounded once to the nearest float. Negative and NaN give a quiet NaN, +-0 gives -inf,
// +inf gives +inf; exact powers of ten give exact integers.
float flog10(float x);

// The ways flog10_array can run, slowest first: the flog10 loop (any processor), then vector
// code for plain x86-64 (SSE2), AVX2 and AVX-512. Every path gives the bits of flog10.
enum class Flog10Path { Scalar, Sse2, Avx2, Avx512 };

// Whether this processor (and the build) can run the path.
bool flog10_path_supported(Flog10Path path);

// flog10 of every element of in, written to out, on the given path; false (and out untouched)
// when the processor cannot run it. Only the first min(in.size(), out.size()) elements count;
// in and out may be the same array.
bool flog10_array_path(Flog10Path path, std::span<const float> in, std::span<float> out);

// The path flog10_array takes, chosen at the first call: the fastest this processor runs, unless
// the environment variable MORV_FLOG10_PATH names a supported path ("scalar", "sse2", "avx2",
// "avx512"), which then is taken instead. Since all paths give the same bits, this only serves
// to check that whole runs are byte-identical on every path; unknown or unsupported names are
// ignored.
Flog10Path flog10_best_path();

// flog10_array_path on flog10_best_path().
void flog10_array(std::span<const float> in, std::span<float> out);
