// Matrix comparisons shared by the rotation and tilt tests.
#pragma once

#include "rot3d.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <span>
#include <vector>

namespace rotation_test {

inline void expect_matrix_near(const Matrix3& A, const Matrix3& B, double tol)
{
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_NEAR(A[i][j], B[i][j], tol) << "[" << i << "][" << j << "]";
}

inline double max_difference(const Matrix3& A, const Matrix3& B)
{
    double d = 0.0;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) d = std::max(d, std::fabs(A[i][j] - B[i][j]));
    return d;
}

// How far the matrix of the angles that `angles` finds in the matrix of `a` lies from that
// matrix; infinite when a step fails.
inline double round_trip_error(int (*matrix)(const Angles3*, Matrix3*),
                               int (*angles)(Angles3*, Matrix3*), const Angles3& a, Angles3* found)
{
    Matrix3 R{}, again{};
    if (matrix(&a, &R) != 0) return HUGE_VAL;
    Matrix3 work = R;
    if (angles(found, &work) != 0) return HUGE_VAL;
    if (matrix(found, &again) != 0) return HUGE_VAL;
    return max_difference(again, R);
}

// Calls check(a, delta) for the angles a = {o[0], pole +- delta, o[1]} of every pole, both
// sides, offsets 0 and 1e-12 to 1e-3 rad in half decades (across the singular limit of
// 1e-8), and every pair o of other angles.
template <class Check>
void sweep_singular_band(std::initializer_list<double> poles,
                         std::span<const std::array<double, 2>> others, Check check)
{
    std::vector<double> offsets{0.0};
    for (int k = 24; k >= 6; --k) offsets.push_back(std::pow(10.0, -k / 2.0));
    for (double pole : poles)
        for (double side : {1.0, -1.0})
            for (double delta : offsets)
                for (const auto& o : others) {
                    const Angles3 a{o[0], pole + side * delta, o[1]};
                    SCOPED_TRACE(testing::Message()
                                 << a[0] << " " << pole << " + " << side * delta << " " << a[2]);
                    check(a, delta);
                }
}

} // namespace rotation_test
