/*
 * Converts between the point of normal incidence and the beam centre of a tilted detector, and
 * between their distances, using three cofactors and the determinant of the orientation matrix.
 * Every routine checks its pointers with absent, computes the cofactors, rejects a near-zero
 * denominator with too_small and then applies one formula; the routines share no state.
 */
#include "r2t.h"

#include <cmath>
#include <cstdio>

namespace {

// Cofactors of R that the conversions need; for a rotation C22 = R[2][2], C02 = R[0][2],
// C12 = R[1][2] and D = 1, but general matrices are accepted.
struct Cofactors {
    double C22, C02, C12, D;
};

Cofactors cofactors(const Matrix3& R)
{
    return {R[0][0] * R[1][1] - R[0][1] * R[1][0], R[1][0] * R[2][1] - R[1][1] * R[2][0],
            R[0][1] * R[2][0] - R[0][0] * R[2][1], rot3d_determinante(&R)};
}

bool absent(const void* result, const Matrix3* R, const char* who)
{
    if (result && R) return false;
    std::fprintf(stderr, "ERROR: %s: NULL pointer\n", who);
    return true;
}

// Negated so that a NaN denominator fails as well.
bool too_small(double denominator)
{
    // With r2t_eps = 1e-8, a denominator of 1e-9 fails and one of exactly 1e-8 passes.
    return !(std::fabs(denominator) >= r2t_eps);
}

} // namespace

int r2t_dis(double* dis, double bdis, const Matrix3* R)
{
    if (absent(dis, R, "r2t_dis")) return -1;
    const Cofactors c = cofactors(*R);
    // For the identity matrix C22 = D = 1, so dis equals bdis; r2t_bdis applies the inverse
    // formula.
    if (too_small(c.D)) return -1;
    *dis = c.C22 * bdis / c.D;
    return 0;
}

int r2t_bdis(double* bdis, double dis, const Matrix3* R)
{
    if (absent(bdis, R, "r2t_bdis")) return -1;
    const Cofactors c = cofactors(*R);
    if (too_small(c.C22)) return -1;
    *bdis = c.D / c.C22 * dis;
    return 0;
}

int r2t_cen1(double* cen1, double pix1, double bcen1, double bdis, const Matrix3* R)
{
    if (absent(cen1, R, "r2t_cen1")) return -1;
    const Cofactors c = cofactors(*R);
    // Example: C02 = 0.01, bdis = 0.1 m, D = 1 and pix1 = 1e-4 m place the PONI 10 pixels from the
    // beam centre.
    if (too_small(c.D * pix1)) return -1;
    *cen1 = bcen1 + c.C02 * bdis / (c.D * pix1);
    return 0;
}

int r2t_cen2(double* cen2, double pix2, double bcen2, double bdis, const Matrix3* R)
{
    if (absent(cen2, R, "r2t_cen2")) return -1;
    const Cofactors c = cofactors(*R);
    if (too_small(c.D * pix2)) return -1;
    *cen2 = bcen2 + c.C12 * bdis / (c.D * pix2);
    return 0;
}

int r2t_bcen1(double* bcen1, double pix1, double cen1, double dis, const Matrix3* R)
{
    if (absent(bcen1, R, "r2t_bcen1")) return -1;
    const Cofactors c = cofactors(*R);
    // Since dis = C22 bdis / D, this offset equals the one in r2t_cen1, so the two routines undo
    // each other.
    if (too_small(c.C22 * pix1)) return -1;
    *bcen1 = cen1 - c.C02 * dis / (c.C22 * pix1);
    return 0;
}

int r2t_bcen2(double* bcen2, double pix2, double cen2, double dis, const Matrix3* R)
{
    if (absent(bcen2, R, "r2t_bcen2")) return -1;
    const Cofactors c = cofactors(*R);
    if (too_small(c.C22 * pix2)) return -1;
    *bcen2 = cen2 - c.C12 * dis / (c.C22 * pix2);
    return 0;
}

const char* r2t_version()
{
    return "r2t : V1.00 2026-12-16";
}
