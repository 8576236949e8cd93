// Detector tilts: the tilt angles of a detector orientation and back. tilt2 is the angle between
// detector normal and beam (never negative when computed), tilt1 the direction of the tilt
// axis, tilt3 the remaining rotation in the detector plane. An untilted detector has the tilt
// angles (-pi/2, 0, 0). Matrices and angles are those of rot3d.h.
#pragma once

#include "rot3d.h"

// Limit below which a value counts as zero.
inline constexpr double tilt3d_eps = 1e-8;

// R from TILT: Rz(a) Rx(-tilt2) Rz(-c) with a = tilt1 + pi/2, c = a + tilt3. 0, or -1.
int tilt3d_matrix(const Angles3* TILT, Matrix3* R);
// The transpose of tilt3d_matrix. 0, or -1.
int tilt3d_inverse_matrix(const Angles3* TILT, Matrix3* R);
// Angles whose tilt3d_matrix is R; R is scaled in place to determinant 1. 0, or -1.
int tilt3d_angles(Angles3* TILT, Matrix3* R);
// Determinant; 0 for an absent matrix.
double tilt3d_determinante(const Matrix3* A);
// 1 when R is no rotation, 0 for a rotation, -1 for an absent matrix.
int tilt3d_isnottilt(const Matrix3* R);
// Multiplies every element by scale. 0, or -1.
int tilt3d_mat_scale(Matrix3* A, double scale);
// Transposes A in place. 0, or -1.
int tilt3d_mat_transpose(Matrix3* A);
// Module name, version and date.
const char* tilt3d_version();
