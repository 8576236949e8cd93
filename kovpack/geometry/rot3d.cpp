#include "rot3d.h"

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

double rot3d_wrap(double x)
{
    if (std::fabs(x + Pi) < rot3d_eps) x = -Pi;
    if (x > Pi) x -= 2.0 * Pi;
    if (x <= -Pi) x += 2.0 * Pi;
    return x;
}

int rot3d_matrix(const Angles3* ROT, Matrix3* R)
{
    if (!ROT || !R) return null_pointer("ERROR: rot3d_matrix: NULL pointer\n");
    const double c1 = std::cos((*ROT)[0]), s1 = std::sin((*ROT)[0]);
    const double c2 = std::cos((*ROT)[1]), s2 = std::sin((*ROT)[1]);
    const double c3 = std::cos((*ROT)[2]), s3 = std::sin((*ROT)[2]);
    *R = Matrix3{{{c2 * c3, c2 * s3, -s2},
                  {s1 * s2 * c3 - c1 * s3, c1 * c3 + s1 * s2 * s3, s1 * c2},
                  {c1 * s2 * c3 + s1 * s3, c1 * s2 * s3 - s1 * c3, c1 * c2}}};
    return 0;
}

int rot3d_inverse_matrix(const Angles3* ROT, Matrix3* R)
{
    if (rot3d_matrix(ROT, R)) return -1;
    return rot3d_mat_transpose(R);
}

double rot3d_determinante(const Matrix3* A)
{
    if (!A) {
        null_pointer("ERROR: rot3d_determinante: NULL pointer\n");
        return 0.0;
    }
    const Matrix3& a = *A;
    return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
           a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
           a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
}

int rot3d_isnotrot(const Matrix3* R)
{
    if (!R) return null_pointer("ERROR:  rot3d_isnotrot: NULL pointer\n");
    // Written as "not within" so that a matrix holding NaN is never taken for a rotation.
    if (!(std::fabs(rot3d_determinante(R) - 1.0) <= rot3d_eps)) return 1;
    for (const auto& row : *R) {
        const double len2 = row[0] * row[0] + row[1] * row[1] + row[2] * row[2];
        if (!(std::fabs(len2 - 1.0) <= rot3d_eps)) return 1;
    }
    return 0;
}

int rot3d_mat_scale(Matrix3* A, double scale)
{
    if (!A) return null_pointer("ERROR: rot3d_mat_scale: NULL pointer\n");
    if (scale == 1.0) return 0;
    for (auto& row : *A)
        for (double& v : row) v *= scale;
    return 0;
}

int rot3d_mat_transpose(Matrix3* A)
{
    if (!A) return null_pointer("ERROR: rot3d_mat_transpose: NULL pointer\n");
    Matrix3& a = *A;
    for (int i = 0; i < 3; ++i)
        for (int j = i + 1; j < 3; ++j) std::swap(a[i][j], a[j][i]);
    return 0;
}

int rot3d_unit_rotation(Matrix3* R, const char* who)
{
    const double d = rot3d_determinante(R);
    // Negated so that NaN fails as well.
    if (!(d >= rot3d_eps)) {
        std::fprintf(stderr, "ERROR: %s: Det(R) = %lg is not positive\n", who, d);
        return -1;
    }
    rot3d_mat_scale(R, 1.0 / std::cbrt(d));
    if (rot3d_isnotrot(R)) {
        std::fprintf(stderr, "ERROR: %s: R is not a rotation matrix\n", who);
        return -1;
    }
    return 0;
}

int rot3d_angles(Angles3* ROT, Matrix3* R)
{
    if (!ROT || !R) return null_pointer("ERROR: rot3d_angles: NULL pointer\n");
    *ROT = Angles3{0.0, 0.0, 0.0};
    if (rot3d_unit_rotation(R, "rot3d_angles")) return -1;
    const Matrix3& r = *R;

    // rot2 = +-pi/2 is singular: there only rot1 - rot3 or rot1 + rot3 is defined. The case
    // is decided on |cos rot2| as the matrix holds it, the quantity the last step tests on
    // the angle it found; deciding it on 1 - |sin rot2| instead would take angles up to
    // 1.4e-4 rad away for singular and give back another matrix. A singular matrix is put
    // exactly onto the singular point, which moves no element by more than the limit, and
    // its cosine then leads the last step to the singular formula as well.
    const bool regular = std::hypot(r[1][2], r[2][2]) > rot3d_eps;
    double rot1 = 0.0;
    if (regular)
        rot1 = std::atan2(r[1][2], r[2][2]);
    else if (r[0][2] >= 0.0)
        rot1 = std::atan2(-r[1][0], -r[2][0]);
    else
        rot1 = std::atan2(r[1][0], r[2][0]);
    const double c1 = std::cos(rot1), s1 = std::sin(rot1);
    rot1 = rot3d_wrap(rot1);

    // cos rot2 from the row whose factor s1 or c1 is the larger: a small sine or cosine of an
    // angle near pi carries the rounding of pi itself, relatively large, and dividing by it
    // would give back another matrix.
    double rot2 = 0.0;
    if (!regular)
        rot2 = std::atan2(-r[0][2], 0.0);
    else if (std::fabs(s1) > std::fabs(c1))
        rot2 = std::atan2(-r[0][2], r[1][2] / s1);
    else
        rot2 = std::atan2(-r[0][2], r[2][2] / c1);
    const double c2 = std::cos(rot2);
    rot2 = rot3d_wrap(rot2);

    double rot3 = 0.0;
    if (std::fabs(c2) > rot3d_eps)
        rot3 = std::atan2(r[0][1] / c2, r[0][0] / c2);
    else
        rot3 = std::atan2(-(s1 * r[1][1] + c1 * r[2][1]) / r[0][2],
                          -(s1 * r[1][0] + c1 * r[2][0]) / r[0][2]);
    rot3 = rot3d_wrap(rot3);

    *ROT = Angles3{rot1, rot2, rot3};
    return 0;
}

const char* rot3d_version()
{
    return "rot3d : V1.00 2026-12-16";
}
