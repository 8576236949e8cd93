// kovpack/numeric/flog10.h: base-10 logarithm of floats, correctly rounded (to nearest, ties to
// even) for every input, so that a result never depends on the C library, the processor or the
// build. Not yet used by the program.
#pragma once

#include <span>

// log10(x) rounded once to the nearest float. Negative and NaN give a quiet NaN, +-0 gives -inf,
// +inf gives +inf; exact powers of ten give exact integers.
float flog10(float x);

// flog10 of every element of in, written to out (same length; in and out may be the same
// array). The vector path, when the processor has one, gives the same bits as flog10.
void flog10_array(std::span<const float> in, std::span<float> out);
