#include "tilt3d.h"

#include <cmath>
#include <cstdio>
#include <numbers>

namespace {

constexpr double Pi = std::numbers::pi;

int null_pointer(const char* text)
{
    std::fprintf(stderr, "%s", text);
    return -1;
}

} // namespace

int tilt3d_matrix(const Angles3* TILT, Matrix3* R)
{
    if (!TILT || !R) return null_pointer("ERROR: tilt3d_matrix: NULL pointer\n");
    const double a = (*TILT)[0] + Pi / 2.0, b = (*TILT)[1], c = a + (*TILT)[2];
    const double ca = std::cos(a), sa = std::sin(a);
    const double cb = std::cos(b), sb = std::sin(b);
    const double cc = std::cos(c), sc = std::sin(c);
    *R = Matrix3{{{ca * cc + sa * cb * sc, -sa * cb * cc + ca * sc, -sb * sa},
                  {sa * cc - ca * cb * sc, ca * cb * cc + sa * sc, ca * sb},
                  {sb * sc, -sb * cc, cb}}};
    return 0;
}

int tilt3d_inverse_matrix(const Angles3* TILT, Matrix3* R)
{
    if (tilt3d_matrix(TILT, R)) return -1;
    return tilt3d_mat_transpose(R);
}

double tilt3d_determinante(const Matrix3* A)
{
    if (!A) {
        null_pointer("ERROR: tilt3d_determinante: NULL pointer\n");
        return 0.0;
    }
    return rot3d_determinante(A);
}

int tilt3d_isnottilt(const Matrix3* R)
{
    if (!R) return null_pointer("ERROR:  tilt3d_isnottilt: NULL pointer\n");
    return rot3d_isnotrot(R);
}

int tilt3d_mat_scale(Matrix3* A, double scale)
{
    if (!A) return null_pointer("ERROR: tilt3d_mat_scale: NULL pointer\n");
    return rot3d_mat_scale(A, scale);
}

int tilt3d_mat_transpose(Matrix3* A)
{
    if (!A) return null_pointer("ERROR: tilt3d_mat_transpose: NULL pointer\n");
    return rot3d_mat_transpose(A);
}

int tilt3d_angles(Angles3* TILT, Matrix3* R)
{
    if (!TILT || !R) return null_pointer("ERROR: tilt3d_angles: NULL pointer\n");
    *TILT = Angles3{-Pi / 2.0, 0.0, 0.0};
    if (rot3d_unit_rotation(R, "tilt3d_angles")) return -1;
    const Matrix3& r = *R;

    // tilt2 = 0 and pi are singular: there the tilt axis has no direction. The case is
    // decided on |sin tilt2| as the matrix holds it, the quantity the last step tests on the
    // angle it found; deciding it on 1 - |cos tilt2| instead would take tilts up to 1.4e-4 rad
    // for singular and turn small rotations into a false direction of the tilt axis. A
    // singular matrix is put exactly onto the singular point, which moves no element by more
    // than the limit, and the sine of that tilt leads the last step to the singular formula.
    const bool regular = std::hypot(r[0][2], r[1][2]) > tilt3d_eps;

    // phi is the direction of the tilt axis shifted by pi/2 (the angle a of tilt3d_matrix).
    double phi = 0.0;
    if (regular)
        phi = std::atan2(-r[0][2], r[1][2]);
    else if (r[2][2] > 0.0)
        phi = 0.0;
    else if (r[1][0] >= 0.0)
        phi = std::atan2(r[1][0], r[0][0]) / 2.0;
    else
        phi = (std::atan2(r[1][0], r[0][0]) + 2.0 * Pi) / 2.0;
    phi = rot3d_wrap(phi);

    // The tilt angle is kept non-negative by turning the tilt axis by pi; two turns at most.
    double tilt2 = r[2][2] > 0.0 ? 0.0 : Pi;
    for (int turn = 0; regular && turn < 3; ++turn) {
        const double c = std::cos(phi), s = std::sin(phi);
        // sin tilt2 from the column entry whose factor s or c is the larger: a small sine or
        // cosine of an angle near pi carries the rounding of pi itself, relatively large.
        tilt2 = std::fabs(s) > std::fabs(c) ? std::atan2(-r[0][2] / s, r[2][2])
                                            : std::atan2(r[1][2] / c, r[2][2]);
        tilt2 = rot3d_wrap(tilt2);
        if (tilt2 >= 0.0) break;
        if (tilt2 > -tilt3d_eps) {
            tilt2 = 0.0;
            break;
        }
        phi += Pi;
        if (phi > Pi) phi -= 2.0 * Pi;
    }

    const double s2 = std::sin(tilt2);
    double tilt3 = 0.0;
    if (std::fabs(s2) > tilt3d_eps)
        tilt3 = std::atan2(r[2][0] / s2, -r[2][1] / s2) - phi;
    else if (r[2][2] > 0.0)
        tilt3 = std::atan2(r[0][1], r[1][1]);
    else
        tilt3 = std::atan2(r[1][0], r[0][0]) - 2.0 * phi;
    tilt3 = rot3d_wrap(tilt3);

    double tilt1 = phi - Pi / 2.0;
    if (tilt1 > Pi)
        tilt1 -= 2.0 * Pi;
    else if (tilt1 <= -Pi)
        tilt1 += 2.0 * Pi;

    *TILT = Angles3{tilt1, tilt2, tilt3};
    return 0;
}

const char* tilt3d_version()
{
    return "tilt3d : V1.00 2026-12-16";
}
