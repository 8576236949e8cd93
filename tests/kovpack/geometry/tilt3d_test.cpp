#include "rotation_support.h"
#include "tilt3d.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <vector>

namespace {

constexpr double Pi = std::numbers::pi;

using namespace rotation_test;

double round_trip_error(const Angles3& a, Angles3* found)
{
    return rotation_test::round_trip_error(tilt3d_matrix, tilt3d_angles, a, found);
}

} // namespace

TEST(Tilt3d, UntiltedDetectorIsTheUnitMatrix)
{
    const Angles3 untilted{-Pi / 2, 0, 0};
    Matrix3 R{};
    ASSERT_EQ(tilt3d_matrix(&untilted, &R), 0);
    const Matrix3 I{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    expect_matrix_near(R, I, 1e-15);
    Matrix3 unit = I;
    Angles3 found{};
    ASSERT_EQ(tilt3d_angles(&found, &unit), 0);
    EXPECT_NEAR(found[0], -Pi / 2, 1e-15);
    EXPECT_EQ(found[1], 0.0);
    EXPECT_EQ(found[2], 0.0);
}

// Each single detector rotation seen as a tilt: hand-derived from the two matrix forms.
TEST(Tilt3d, AnglesOfSingleRotations)
{
    struct Case {
        Angles3 rot, tilt;
    };
    const Case cases[] = {
        {{0.1, 0, 0}, {-Pi / 2, 0.1, 0}},
        {{-0.1, 0, 0}, {Pi / 2, 0.1, 0}},
        {{0, 0.1, 0}, {0, 0.1, 0}},
        {{0, 0, 0.1}, {-Pi / 2, 0, 0.1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rot[0] << " " << c.rot[1] << " " << c.rot[2]);
        Matrix3 R{};
        ASSERT_EQ(rot3d_matrix(&c.rot, &R), 0);
        Angles3 tilt{};
        ASSERT_EQ(tilt3d_angles(&tilt, &R), 0);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(tilt[i], c.tilt[i], 1e-12);
    }
}

TEST(Tilt3d, AnglesGiveBackTheMatrix)
{
    // Rotations of every kind, including a detector facing away (tilt2 = pi) and normal
    // incidence with an in-plane turn.
    const Angles3 rotations[] = {
        {0, 0, 0},         {0.1, 0, 0},  {0, 0.1, 0},      {0, 0, 0.1},      {0.3, -0.7, 2.9},
        {-2.5, 1.2, -0.4}, {Pi, 0, 0},   {0, Pi, 0.4},     {0, Pi / 2, 0.3}, {1.0, 2.0, 3.0},
        {0, 0, -2.0},      {Pi, 0, 1.3}, {-0.2, Pi, -0.6}, {2.0, -0.5, 0.9},
    };
    for (const Angles3& a : rotations) {
        SCOPED_TRACE(testing::Message() << a[0] << " " << a[1] << " " << a[2]);
        Matrix3 R{}, again{};
        ASSERT_EQ(rot3d_matrix(&a, &R), 0);
        const Matrix3 original = R;
        Angles3 tilt{};
        ASSERT_EQ(tilt3d_angles(&tilt, &R), 0);
        EXPECT_GE(tilt[1], 0.0);
        for (double x : tilt) {
            EXPECT_GT(x, -Pi);
            EXPECT_LE(x, Pi);
        }
        ASSERT_EQ(tilt3d_matrix(&tilt, &again), 0);
        expect_matrix_near(again, original, 1e-12);
        Matrix3 inverse{};
        ASSERT_EQ(tilt3d_inverse_matrix(&tilt, &inverse), 0);
        ASSERT_EQ(tilt3d_mat_transpose(&inverse), 0);
        expect_matrix_near(inverse, original, 1e-12);
    }
}

// At tilt2 = 0 and pi the direction of the tilt axis is undefined. A matrix whose
// |sin tilt2| is within the limit is taken as lying there, which moves no element by more
// than that sine; one just outside the limit must come back exact. Offsets from the
// singular points run log-spaced from 1e-12 to 1e-3 rad on both sides (a negative tilt turns
// the tilt axis), across the limit, with tilt axes and in-plane turns of every kind.
TEST(Tilt3d, AnglesNearTheSingularPointsGiveBackTheMatrix)
{
    const std::array<double, 2> others[] = {{-Pi / 2, 0}, {0, 0},      {0.7, -2.1}, {-1.3, 0.4},
                                            {2.9, 3.0},   {0.5, -0.5}, {Pi / 4, 0}, {2e-8, 0},
                                            {Pi, -1.0},   {-3.0, 0.14}};
    sweep_singular_band({0.0, Pi}, others, [](const Angles3& a, double delta) {
        // |sin tilt2| of the matrix is delta; rounding of the matrix and of the angle functions
        // stays far below 1e-14.
        const double tol = 1e-14 + (delta <= 2 * tilt3d_eps ? delta : 0.0);
        Angles3 found{};
        EXPECT_LE(round_trip_error(a, &found), tol);
        EXPECT_GE(found[1], 0.0);
    });
}

// Detector rotations of 0.005 deg about the first two axes, no third: the detector
// geometry goes through the tilt angles and back to the rotations, and the third rotation
// must stay 0, not become the 45 deg direction of the tilt axis.
TEST(Tilt3d, SmallRotationsSurviveTheWayThroughTheTilts)
{
    const double small = 0.005 * Pi / 180.0;
    const Angles3 rotations[] = {{small, small, 0}, {small, 0, 0}, {0, -small, 0}};
    for (const Angles3& rot : rotations) {
        SCOPED_TRACE(testing::Message() << rot[0] << " " << rot[1] << " " << rot[2]);
        Matrix3 R{};
        ASSERT_EQ(rot3d_matrix(&rot, &R), 0);
        Angles3 tilt{}, back{};
        ASSERT_EQ(tilt3d_angles(&tilt, &R), 0);
        ASSERT_EQ(tilt3d_matrix(&tilt, &R), 0);
        ASSERT_EQ(rot3d_angles(&back, &R), 0);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(back[i], rot[i], 1e-15) << i;
    }
}

// A negative tilt about an axis near the first one comes back with the axis turned to near
// pi, whose sine carries the rounding of pi (1e-16) and is relatively inexact; the tilt must
// not be taken from it.
TEST(Tilt3d, TiltAxisTurnedNearPiGivesBackTheMatrix)
{
    for (double x : {2e-8, 5e-8, 1e-7, 1e-6, -3e-8}) {
        for (const Angles3& a : {Angles3{-Pi / 2 + x, -0.3, 0.2}, Angles3{Pi / 2 + x, 0.3, 0.2}}) {
            SCOPED_TRACE(testing::Message() << a[0] << " " << a[1] << " " << a[2]);
            Angles3 found{};
            EXPECT_LE(round_trip_error(a, &found), 1e-14);
        }
    }
}

TEST(Tilt3d, NegativeTiltTurnsTheTiltAxis)
{
    // A negative tilt is the same detector as a positive one about the opposite axis.
    const Angles3 negative{0.2, -0.3, 0.1};
    Matrix3 R{};
    tilt3d_matrix(&negative, &R);
    Angles3 found{};
    ASSERT_EQ(tilt3d_angles(&found, &R), 0);
    EXPECT_NEAR(found[1], 0.3, 1e-12);
    EXPECT_NEAR(found[0], 0.2 - Pi, 1e-12);
    EXPECT_NEAR(found[2], 0.1, 1e-12);
}

TEST(Tilt3d, RefusesNonRotationsAndAbsentArguments)
{
    Matrix3 mirror{{{1, 0, 0}, {0, -1, 0}, {0, 0, 1}}};
    Matrix3 stretch{{{2, 0, 0}, {0, 0.5, 0}, {0, 0, 1}}};
    Angles3 tilt{};
    testing::internal::CaptureStderr();
    EXPECT_EQ(tilt3d_angles(&tilt, &mirror), -1);
    EXPECT_EQ(tilt3d_angles(&tilt, &stretch), -1);
    EXPECT_EQ(tilt3d_isnottilt(&stretch), 1);
    EXPECT_EQ(tilt3d_matrix(nullptr, &mirror), -1);
    EXPECT_EQ(tilt3d_angles(nullptr, &mirror), -1);
    EXPECT_EQ(tilt3d_determinante(nullptr), 0.0);
    EXPECT_EQ(tilt3d_isnottilt(nullptr), -1);
    EXPECT_EQ(tilt3d_mat_scale(nullptr, 3.0), -1);
    EXPECT_EQ(tilt3d_mat_transpose(nullptr), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("ERROR: tilt3d_angles: Det(R) = -1 is not positive\n"), std::string::npos);
    EXPECT_NE(err.find("ERROR: tilt3d_angles: R is not a rotation matrix\n"), std::string::npos);
    EXPECT_NE(err.find("ERROR:  tilt3d_isnottilt: NULL pointer\n"), std::string::npos);
    EXPECT_NE(err.find("ERROR: tilt3d_mat_scale: NULL pointer\n"), std::string::npos);
    EXPECT_DOUBLE_EQ(tilt3d_determinante(&stretch), 1.0);
}
