#include "r2t.h"

#include <gtest/gtest.h>

#include <cmath>

// Detector turned by a about axis 1 (rot1 = a): the beam meets it at distance dis / cos a,
// dis tan a away from the PONI along axis 2, towards lower pixel coordinates.
TEST(R2t, HandComputedTiltAboutAxisOne)
{
    const double a = 0.2, dis = 0.5, pix2 = 1e-4, cen2 = 300.0;
    const Angles3 rot{a, 0, 0};
    Matrix3 R{};
    rot3d_matrix(&rot, &R);
    double bdis = 0, bcen2 = 0, bcen1 = 0;
    ASSERT_EQ(r2t_bdis(&bdis, dis, &R), 0);
    EXPECT_NEAR(bdis, dis / std::cos(a), 1e-15);
    ASSERT_EQ(r2t_bcen2(&bcen2, pix2, cen2, dis, &R), 0);
    EXPECT_NEAR(bcen2, cen2 - dis * std::tan(a) / pix2, 1e-9);
    ASSERT_EQ(r2t_bcen1(&bcen1, pix2, 40.0, dis, &R), 0);
    EXPECT_NEAR(bcen1, 40.0, 1e-12);
}

TEST(R2t, BeamCentreAndPoniRoundTrip)
{
    const Angles3 rotations[] = {{0, 0, 0}, {0.3, -0.2, 1.1}, {-0.7, 0.4, -2.0}, {0, 1.2, 0}};
    for (const Angles3& rot : rotations) {
        SCOPED_TRACE(testing::Message() << rot[0] << " " << rot[1] << " " << rot[2]);
        Matrix3 R{};
        rot3d_matrix(&rot, &R);
        const double dis = 0.8, pix1 = 5e-5, pix2 = 7e-5, cen1 = 120.5, cen2 = -33.0;
        double bdis = 0, bcen1 = 0, bcen2 = 0;
        ASSERT_EQ(r2t_bdis(&bdis, dis, &R), 0);
        ASSERT_EQ(r2t_bcen1(&bcen1, pix1, cen1, dis, &R), 0);
        ASSERT_EQ(r2t_bcen2(&bcen2, pix2, cen2, dis, &R), 0);
        // The beam is the third axis: its point on the detector lies dis away along the
        // normal plus the in-plane displacement, so bdis * cos(beam, normal) = dis.
        EXPECT_NEAR(bdis * R[2][2], dis, 1e-12);
        double d = 0, c1 = 0, c2 = 0;
        ASSERT_EQ(r2t_dis(&d, bdis, &R), 0);
        ASSERT_EQ(r2t_cen1(&c1, pix1, bcen1, bdis, &R), 0);
        ASSERT_EQ(r2t_cen2(&c2, pix2, bcen2, bdis, &R), 0);
        EXPECT_NEAR(d, dis, 1e-12);
        EXPECT_NEAR(c1, cen1, 1e-8);
        EXPECT_NEAR(c2, cen2, 1e-8);
    }
}

TEST(R2t, GeneralMatricesUseCofactors)
{
    // 2I: D = 8, C22 = 4, so dis = bdis / 2 and bdis = 2 dis.
    const Matrix3 twice{{{2, 0, 0}, {0, 2, 0}, {0, 0, 2}}};
    double v = 0;
    ASSERT_EQ(r2t_dis(&v, 3.0, &twice), 0);
    EXPECT_DOUBLE_EQ(v, 1.5);
    ASSERT_EQ(r2t_bdis(&v, 3.0, &twice), 0);
    EXPECT_DOUBLE_EQ(v, 6.0);
}

TEST(R2t, DenominatorsBelowTheLimitFail)
{
    // Detector parallel to the beam: R[2][2] = 0.
    const Angles3 parallel{std::acos(0.0), 0, 0};
    Matrix3 R{};
    rot3d_matrix(&parallel, &R);
    R[2][2] = 0.0;
    const Matrix3 I{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    const Matrix3 zero{};
    double v = 7.0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(r2t_bdis(&v, 1.0, &R), -1);
    EXPECT_EQ(r2t_bcen1(&v, 1e-4, 1.0, 1.0, &R), -1);
    EXPECT_EQ(r2t_bcen2(&v, 1e-4, 1.0, 1.0, &R), -1);
    EXPECT_EQ(r2t_cen1(&v, 0.0, 1.0, 1.0, &I), -1);
    EXPECT_EQ(r2t_cen2(&v, 1e-9, 1.0, 1.0, &I), -1);
    EXPECT_EQ(r2t_dis(&v, 1.0, &zero), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(v, 7.0);

    testing::internal::CaptureStderr();
    EXPECT_EQ(r2t_dis(nullptr, 1.0, &I), -1);
    EXPECT_EQ(r2t_bcen2(&v, 1.0, 1.0, 1.0, nullptr), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("ERROR: r2t_dis: NULL pointer\n"), std::string::npos);
    EXPECT_NE(err.find("ERROR: r2t_bcen2: NULL pointer\n"), std::string::npos);
}
