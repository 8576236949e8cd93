#include "rot3d.h"
#include "rotation_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

namespace {

constexpr double Pi = std::numbers::pi;

using namespace rotation_test;

double round_trip_error(const Angles3& a, Angles3* found)
{
    return rotation_test::round_trip_error(rot3d_matrix, rot3d_angles, a, found);
}

// Right-handed rotations about the first, second and third axis acting on column vectors.
Matrix3 Rx(double a)
{
    return {{{1, 0, 0}, {0, std::cos(a), -std::sin(a)}, {0, std::sin(a), std::cos(a)}}};
}
Matrix3 Ry(double a)
{
    return {{{std::cos(a), 0, std::sin(a)}, {0, 1, 0}, {-std::sin(a), 0, std::cos(a)}}};
}
Matrix3 Rz(double a)
{
    return {{{std::cos(a), -std::sin(a), 0}, {std::sin(a), std::cos(a), 0}, {0, 0, 1}}};
}
Matrix3 mul(const Matrix3& A, const Matrix3& B)
{
    Matrix3 C{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) C[i][j] += A[i][k] * B[k][j];
    return C;
}

// Angle triples including the gimbal positions rot2 = +-pi/2 and angles beyond pi.
const Angles3 AngleCases[] = {
    {0, 0, 0},         {0.1, 0, 0},        {0, 0.1, 0},         {0, 0, 0.1},
    {0.3, -0.7, 2.9},  {-2.5, 1.2, -0.4},  {Pi, 0, 0},          {0, Pi / 2, 0.3},
    {0.4, -Pi / 2, 0}, {0.2, Pi / 2, 0.5}, {4.0, -3.5, 7.0},    {-Pi / 2, 0.25, Pi},
    {1.0, 2.0, 3.0},   {0, Pi, 0},         {3.0, -Pi / 2, 1.0}, {-0.2, 0.3, -Pi + 0.5},
};

} // namespace

TEST(Rot3d, MatrixIsTransposedProductOfAxisRotations)
{
    for (const Angles3& a : AngleCases) {
        SCOPED_TRACE(testing::Message() << a[0] << " " << a[1] << " " << a[2]);
        Matrix3 R{};
        ASSERT_EQ(rot3d_matrix(&a, &R), 0);
        Matrix3 expected = mul(mul(Rz(a[2]), Ry(a[1])), Rx(a[0]));
        ASSERT_EQ(rot3d_mat_transpose(&expected), 0);
        expect_matrix_near(R, expected, 1e-15);
        Matrix3 inverse{};
        ASSERT_EQ(rot3d_inverse_matrix(&a, &inverse), 0);
        expect_matrix_near(mul(R, inverse), Matrix3{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, 1e-15);
    }
}

TEST(Rot3d, AnglesGiveBackTheMatrix)
{
    for (const Angles3& a : AngleCases) {
        SCOPED_TRACE(testing::Message() << a[0] << " " << a[1] << " " << a[2]);
        Matrix3 R{}, again{};
        ASSERT_EQ(rot3d_matrix(&a, &R), 0);
        const Matrix3 original = R;
        Angles3 found{};
        ASSERT_EQ(rot3d_angles(&found, &R), 0);
        for (double x : found) {
            EXPECT_GT(x, -Pi);
            EXPECT_LE(x, Pi);
        }
        ASSERT_EQ(rot3d_matrix(&found, &again), 0);
        expect_matrix_near(again, original, 1e-12);
    }
}

TEST(Rot3d, AnglesOfSmallRotationsAreTheGivenOnes)
{
    const Angles3 cases[] = {{0.1, 0, 0}, {0, 0.1, 0}, {0, 0, 0.1}, {0.3, -0.7, 2.9}};
    for (const Angles3& a : cases) {
        Matrix3 R{};
        rot3d_matrix(&a, &R);
        Angles3 found{};
        ASSERT_EQ(rot3d_angles(&found, &R), 0);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(found[i], a[i], 1e-12);
    }
    // An angle within the limit above -pi is taken as +pi.
    const Angles3 near_minus_pi{-0.2, 0.3, -Pi + 1e-10};
    Matrix3 N{};
    rot3d_matrix(&near_minus_pi, &N);
    Angles3 snapped{};
    ASSERT_EQ(rot3d_angles(&snapped, &N), 0);
    EXPECT_NEAR(snapped[0], -0.2, 1e-9);
    EXPECT_DOUBLE_EQ(snapped[2], Pi);
    // Hand-computed: a quarter turn about the first axis.
    const Angles3 quarter{Pi / 2, 0, 0};
    Matrix3 R{};
    rot3d_matrix(&quarter, &R);
    expect_matrix_near(R, Matrix3{{{1, 0, 0}, {0, 0, 1}, {0, -1, 0}}}, 1e-15);
}

// Around rot2 = +-pi/2 only rot1 - rot3 or rot1 + rot3 is defined. The angles found there
// must still give back the matrix: a matrix whose |cos rot2| is within the limit is taken as
// lying on the singular point, which moves no element by more than that cosine; one just
// outside the limit must come back exact. Offsets from the singular point run log-spaced
// from 1e-12 to 1e-3 rad on both sides, across the limit; the other two angles include
// combinations whose sum or difference is near 0 or pi.
TEST(Rot3d, AnglesNearTheSingularPointGiveBackTheMatrix)
{
    const std::array<double, 2> others[] = {
        {0, 0},     {0.7, -2.1}, {-1.3, 0.4},       {2.9, 3.0}, {0.5, -0.5},
        {0.5, 0.5}, {2e-8, 0},   {0.4, 0.4 - 3e-8}, {Pi, 0},    {-3.0, 0.14}};
    sweep_singular_band({Pi / 2, -Pi / 2}, others, [](const Angles3& a, double delta) {
        // |cos rot2| of the matrix is delta; rounding of the matrix and of the angle functions
        // stays far below 1e-14.
        const double tol = 1e-14 + (delta <= 2 * rot3d_eps ? delta : 0.0);
        Angles3 found{};
        EXPECT_LE(round_trip_error(a, &found), tol);
    });
}

// With rot2 beyond +-pi/2 a small rot1 comes back as one near pi, whose sine carries the
// rounding of pi (1e-16) and is relatively inexact; cos rot2 must not be taken from it.
TEST(Rot3d, FirstAngleComingBackNearPiGivesBackTheMatrix)
{
    for (double x : {2e-8, 5e-8, 1e-7, 1e-6, -3e-8}) {
        for (const Angles3& a : {Angles3{x, 2.0, 0.2}, Angles3{x, -2.5, -1.0}}) {
            SCOPED_TRACE(testing::Message() << a[0] << " " << a[1] << " " << a[2]);
            Angles3 found{};
            EXPECT_LE(round_trip_error(a, &found), 1e-14);
        }
    }
}

TEST(Rot3d, AnglesScaleTheMatrixToUnitDeterminant)
{
    const Angles3 a{0.3, -0.7, 2.9};
    Matrix3 R{};
    rot3d_matrix(&a, &R);
    const Matrix3 unit = R;
    ASSERT_EQ(rot3d_mat_scale(&R, 2.0), 0);
    EXPECT_NEAR(rot3d_determinante(&R), 8.0, 1e-12);
    Angles3 found{};
    ASSERT_EQ(rot3d_angles(&found, &R), 0);
    expect_matrix_near(R, unit, 1e-14);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(found[i], a[i], 1e-12);
}

TEST(Rot3d, AnglesRefuseNonRotations)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        Matrix3 R;
    };
    const Case cases[] = {
        {"mirror", {{{1, 0, 0}, {0, 1, 0}, {0, 0, -1}}}},
        {"zero", {{{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}}},
        {"shear", {{{1, 0.5, 0}, {0, 1, 0}, {0, 0, 1}}}},
        {"stretch", {{{2, 0, 0}, {0, 0.5, 0}, {0, 0, 1}}}},
        {"not a number", {{{nan, 0, 0}, {0, 1, 0}, {0, 0, 1}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Matrix3 R = c.R;
        Angles3 found{9, 9, 9};
        testing::internal::CaptureStderr();
        EXPECT_EQ(rot3d_angles(&found, &R), -1);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("ERROR: rot3d_angles: "),
                  std::string::npos);
        EXPECT_NE(rot3d_isnotrot(&c.R), 0);
    }
}

TEST(Rot3d, MatrixHelpersCheckTheirArguments)
{
    Matrix3 M{{{1, 2, 3}, {4, 5, 6}, {7, 8, 10}}};
    EXPECT_DOUBLE_EQ(rot3d_determinante(&M), -3.0);
    ASSERT_EQ(rot3d_mat_transpose(&M), 0);
    EXPECT_EQ(M[0][1], 4.0);
    EXPECT_EQ(M[2][1], 6.0);
    const Matrix3 I{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    EXPECT_EQ(rot3d_isnotrot(&I), 0);

    testing::internal::CaptureStderr();
    Angles3 a{};
    EXPECT_EQ(rot3d_matrix(nullptr, &M), -1);
    EXPECT_EQ(rot3d_matrix(&a, nullptr), -1);
    EXPECT_EQ(rot3d_inverse_matrix(&a, nullptr), -1);
    EXPECT_EQ(rot3d_angles(nullptr, &M), -1);
    EXPECT_EQ(rot3d_determinante(nullptr), 0.0);
    EXPECT_EQ(rot3d_isnotrot(nullptr), -1);
    EXPECT_EQ(rot3d_mat_scale(nullptr, 2.0), -1);
    EXPECT_EQ(rot3d_mat_transpose(nullptr), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("ERROR: rot3d_matrix: NULL pointer\n"), std::string::npos);
    EXPECT_NE(err.find("ERROR:  rot3d_isnotrot: NULL pointer\n"), std::string::npos);
    EXPECT_NE(err.find("ERROR: rot3d_determinante: NULL pointer\n"), std::string::npos);
}

TEST(Rot3d, WrapBringsAnglesIntoHalfOpenRange)
{
    EXPECT_DOUBLE_EQ(rot3d_wrap(-Pi), Pi);
    EXPECT_DOUBLE_EQ(rot3d_wrap(-Pi + 5e-9), Pi);
    EXPECT_DOUBLE_EQ(rot3d_wrap(Pi), Pi);
    EXPECT_NEAR(rot3d_wrap(1.5 * Pi), -0.5 * Pi, 1e-15);
    EXPECT_NEAR(rot3d_wrap(-1.5 * Pi), 0.5 * Pi, 1e-15);
    EXPECT_DOUBLE_EQ(rot3d_wrap(0.25), 0.25);
}
