// Detector rotations: the rotation matrix of three angles and the angles of a rotation matrix,
// with the small 3 x 3 matrix helpers the detector-geometry module needs.
//
// A matrix is addressed R[i][j] (row i, column j). Indices 0 and 1 belong to image axes 1 and
// 2, index 2 to the axis along the beam, so R[2][2] is the cosine of the angle between beam
// and detector normal. Angles are in radians; computed angles lie in (-pi, pi].
// Every routine that fails prints a line beginning "ERROR:" on standard error.
#pragma once

#include <array>

// 3 x 3 matrix of doubles, row by row.
using Matrix3 = std::array<std::array<double, 3>, 3>;
// Three angles in radians.
using Angles3 = std::array<double, 3>;

// Limit below which a value counts as zero.
inline constexpr double rot3d_eps = 1e-8;

// R from ROT = (rot1, rot2, rot3): the transpose of Rz(rot3) Ry(rot2) Rx(rot1). 0, or -1.
int rot3d_matrix(const Angles3* ROT, Matrix3* R);
// The transpose of rot3d_matrix. 0, or -1.
int rot3d_inverse_matrix(const Angles3* ROT, Matrix3* R);
// Angles whose rot3d_matrix is R. R is first scaled in place to determinant 1; a matrix
// whose determinant is not positive, or that is then no rotation, fails. 0, or -1.
int rot3d_angles(Angles3* ROT, Matrix3* R);
// Determinant; 0 for an absent matrix.
double rot3d_determinante(const Matrix3* A);
// 1 when A is no rotation (determinant or a squared row length off 1 by more than rot3d_eps,
// or not a number), 0 for a rotation, -1 for an absent matrix.
int rot3d_isnotrot(const Matrix3* R);
// Multiplies every element by scale. 0, or -1.
int rot3d_mat_scale(Matrix3* A, double scale);
// Transposes A in place. 0, or -1.
int rot3d_mat_transpose(Matrix3* A);
// Angle x brought into (-pi, pi]; values within rot3d_eps above -pi become -pi first.
double rot3d_wrap(double x);
// Steps shared by rot3d_angles and tilt3d_angles: scales R in place to determinant 1 and
// checks that it is then a rotation; messages begin "ERROR: <who>:". 0, or -1.
int rot3d_unit_rotation(Matrix3* R, const char* who);
// Module name, version and date.
const char* rot3d_version();
