#include "gamma.h"

#include <cfloat>
#include <cmath>

namespace {

// Log-gamma of X >= 20 with x = X - 1.
double stirling(double X)
{
    const double x = X - 1.0;
    if (x <= 1.0) return 1.0;
    const double h = 1.0 / x;
    const double h3 = h * h * h;
    const double h5 = h3 * h * h;
    const double h7 = h5 * h * h;
    return (x + 0.5) * std::log(x) - x + 0.5 * std::log(6.283185307179586) + h / 12.0 - h3 / 360.0 +
           h5 / 1260.0 - h7 / 1680.0;
}

// Gamma on [2, 3) as a polynomial of f = X - 2.
double poly(double f)
{
    return ((((((((0.0016063118 * f + 0.0051589951) * f + 0.00445114) * f + 0.0721101567) * f +
                0.0821117404) *
                   f +
               0.4117741955) *
                  f +
              0.4227874605) *
                 f +
             0.9999999758));
}

} // namespace

namespace kov {

double gamma(double X)
{
    double H = 1.0;
    while (std::fabs(X - 2.0) >= 1e-6) {
        if (std::fabs(X) < 1e-30) return DBL_MAX;
        if (X < 2.0) {
            H /= X;
            // Far below zero the factor underflows long before X gets near 2, and for
            // huge |X| the step X + 1 would not even change X: the result is 0 then.
            if (H == 0.0) return H;
            X += 1.0;
            continue;
        }
        if (X >= 20.0) return std::exp(stirling(X));
        if (X < 3.0) return H * poly(X - 2.0);
        X -= 1.0;
        H *= X;
    }
    return H;
}

double loggamma(double X)
{
    double logH = 0.0;
    while (std::fabs(X - 2.0) >= 1e-6) {
        if (X < 1e-30) return DBL_MAX;
        if (X < 2.0) {
            logH -= std::log(X);
            X += 1.0;
            continue;
        }
        if (X >= 20.0) return stirling(X);
        if (X >= 3.0) {
            X -= 1.0;
            logH += std::log(X);
            continue;
        }
        return std::log(poly(X - 2.0)) + logH;
    }
    return logH;
}

} // namespace kov
