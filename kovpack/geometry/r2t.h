// Point of normal incidence (PONI) and beam centre of a rotated detector. The PONI is the foot
// of the perpendicular from the sample onto the detector plane at distance dis; the beam
// centre is where the direct beam meets the plane, at distance bdis. Centres are pixel
// coordinates, pixel sizes and distances metres, R the detector orientation of rot3d.h.
// Every routine returns 0, or -1: with a message for an absent argument, silently when its
// denominator is below r2t_eps (the detector is parallel to the beam).
#pragma once

#include "rot3d.h"

// Limit below which a denominator counts as zero.
inline constexpr double r2t_eps = 1e-8;

// Distance sample-PONI from the distance sample-beam centre.
int r2t_dis(double* dis, double bdis, const Matrix3* R);
// Distance sample-beam centre from the distance sample-PONI.
int r2t_bdis(double* bdis, double dis, const Matrix3* R);
// PONI on axis 1 from the beam centre.
int r2t_cen1(double* cen1, double pix1, double bcen1, double bdis, const Matrix3* R);
// PONI on axis 2 from the beam centre.
int r2t_cen2(double* cen2, double pix2, double bcen2, double bdis, const Matrix3* R);
// Beam centre on axis 1 from the PONI.
int r2t_bcen1(double* bcen1, double pix1, double cen1, double dis, const Matrix3* R);
// Beam centre on axis 2 from the PONI.
int r2t_bcen2(double* bcen2, double pix2, double cen2, double dis, const Matrix3* R);
// Module name, version and date.
const char* r2t_version();
