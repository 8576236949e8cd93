// kovpack/numeric/gamma.h: the gamma function of the expression language. The C library already
// exports a function named gamma, so these live in namespace kov.
#pragma once

namespace kov {
// Gamma function by recursion to the interval [2, 3), a polynomial there (accurate to about
// 1e-7) and the Stirling series from 20 on; exact for small positive integers (gamma(5) = 24).
// |X| < 1e-30 gives the largest double.
double gamma(double X);
// The same walk in logarithms; X < 1e-30 gives the largest double.
double loggamma(double X);
} // namespace kov
