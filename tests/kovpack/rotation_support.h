// Matrix comparisons shared by the rotation and tilt tests.
#pragma once

#include "rot3d.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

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

} // namespace rotation_test
