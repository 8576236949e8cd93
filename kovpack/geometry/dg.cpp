#include "dg.h"

#include "numio.h"
#include "r2t.h"
#include "raster.h"
#include "rot3d.h"
#include "tilt3d.h"

#include <array>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>
#include <type_traits>

namespace {

// File-wide settings: the debug bit mask, a level taken from two of its bits, and the buffer whose
// text dg_usage2str returns.
struct DgState {
    int debug = 0;
    int level = 0;
    // dg_usage2str returns a pointer into this buffer, so each call overwrites the text of the
    // previous one.
    std::array<char, DGBUFLEN> usage{};
};
DgState dg;

constexpr double Rad2Deg = 57.29577951308232;
constexpr double Eps = 1e-8; // the limit of the rotation modules

// Name, padded label and meaning of every field, in the field order.
struct FieldText {
    const char* name;
    const char* label;
    const char* meaning;
    bool angle; // also printed in degrees
};
// read_fields and dg_pr_params look entries up by the index that for_each_field hands out, so this
// order must match that function's order exactly.
constexpr std::array<FieldText, 27> Fields{{
    {"pro", "pro       ", "projection type (1,2)", false},
    {"ori", "ori       ", "orientation number (1-16)", false},
    {"axis1", "axis1     ", "type of axis 1 (1,2,3)", false},
    {"axis2", "axis2     ", "type of axis 2 (1,2,3)", false},
    {"dim1", "dim1      ", "dimension 1 of 2d array", false},
    {"dim2", "dim2      ", "dimension 2 of 2d array", false},
    {"off1", "off1      ", "offset 1 of array coordinates", false},
    {"off2", "off2      ", "offset 2 of array coordinates", false},
    {"bis1", "bis1      ", "binning size 1", false},
    {"bis2", "bis2      ", "binning size 2", false},
    {"ras1", "ras1      ", "raster region of axis 1", false},
    {"ras2", "ras2      ", "raster region of axis 2", false},
    {"pix1", "pix1      ", "pixel size 1 [m]", false},
    {"pix2", "pix2      ", "pixel size 2 [m]", false},
    {"cen1", "cen1      ", "PONI 1 (point of normal incidence)", false},
    {"cen2", "cen2      ", "PONI 2 (point of normal incidence)", false},
    {"dis", "dis       ", "distance sample-PONI [m]", false},
    {"rot1", "rot1      ", "detector rotation 1 [rad]", true},
    {"rot2", "rot2      ", "detector rotation 2 [rad]", true},
    {"rot3", "rot3      ", "detector rotation 3 [rad]", true},
    {"wvl", "wvl       ", "wavelength [m]", false},
    {"bcen1", "bcen1     ", "beam center 1", false},
    {"bcen2", "bcen2     ", "beam center 2", false},
    {"bdis", "bdis      ", "distance sample-bcen [m]", false},
    {"tilt1", "tilt1      ", "detector tilt 1 [rad]", true},
    {"tilt2", "tilt2      ", "detector tilt 2 [rad]", true},
    {"tilt3", "tilt3      ", "detector tilt 3 [rad]", true},
}};
// Compares sizes only: an added or removed member fails the build, but a reordering of members
// does not.
static_assert(sizeof(dg_params) ==
                  sizeof(dg_int) * 3 + sizeof(dg_long) * 3 + sizeof(dg_double) * 21,
              "Fields lists every member of dg_params");

// Calls f(index, field) for every field in the field order.
template <class P, class F> void for_each_field(P& p, F&& f)
{
    int i = 0;
    // i counts the calls, so each field's index is its position in the list below.
    auto g = [&](auto& field) { f(i++, field); };
    // The comma operator runs these calls left to right, which keeps the indices in field order.
    g(p.pro), g(p.ori), g(p.axis1), g(p.axis2), g(p.dim1), g(p.dim2);
    g(p.off1), g(p.off2), g(p.bis1), g(p.bis2), g(p.ras1), g(p.ras2);
    g(p.pix1), g(p.pix2), g(p.cen1), g(p.cen2), g(p.dis);
    g(p.rot1), g(p.rot2), g(p.rot3), g(p.wvl);
    g(p.bcen1), g(p.bcen2), g(p.bdis), g(p.tilt1), g(p.tilt2), g(p.tilt3);
}

// Looked up by the error value itself; the last entry is the text for any value outside the known
// range.
constexpr std::array<const char*, 17> ErrvalTexts{
    "success",
    "NULL pointer",
    "invalid projection",
    "invalid orientation",
    "invalid axis type",
    "memory allocation error",
    "order calculation error",
    "matrix calculation error",
    "angle calculation error",
    "beam center calculation error",
    "beam distance calculation error",
    "center calculation error",
    "distance calculation error",
    "copying error",
    "array size too small",
    "raster error",
    "error value",
};
// One text per value up to DG_RASTER_ERROR plus the fallback entry.
static_assert(ErrvalTexts.size() == DG_RASTER_ERROR + 2);

const char* errval_text(int errval)
{
    // A value built as DG_RASTER_ERROR plus a nonzero raster error (see reorder) lies above the
    // range and gets the fallback text "error value".
    if (errval >= DG_SUCCESS && errval <= DG_RASTER_ERROR) return ErrvalTexts[errval];
    return ErrvalTexts.back();
}

bool debug_on(int mask)
{
    return (dg.debug & mask) != 0;
}

// ---- reading ----------------------------------------------------------------------------

bool leaves_unset(const std::string& text)
{
    return text == "-" || text == "." || text == "...";
}

std::string lower(const char* text)
{
    std::string s(text);
    // The cast to unsigned char keeps tolower defined for characters with the high bit set.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Projection keywords, else an integer expression.
long read_projection(const std::string& text, int* perrval)
{
    *perrval = 0;
    // The text is already lowercased by read_fields, so the keywords match in any letter case.
    if (text == "morv" || text == "m" || text == "no") return 1;
    if (text == "waxs" || text == "sp" || text == "ewa") return 2;
    return num_str2long(text.c_str(), nullptr, perrval);
}

// Axis type keywords, else an integer expression. The angle axis is type 2 as in the
// reference systems.
long read_axistype(const std::string& text, int* perrval)
{
    *perrval = 0;
    if (text == "numerator") return 3;
    if (text == "angle") return 2;
    return num_str2long(text.c_str(), nullptr, perrval);
}

// Reads the texts into p; the numeric error value of the first text that fails, else 0.
int read_fields(dg_params& p, std::span<const char* const> argv)
{
    // errval stops all later fields after the first failure; done stops them once argv runs out or
    // holds a null entry.
    int errval = 0;
    bool done = false;
    for_each_field(p, [&](int i, auto& field) {
        if (done || errval != 0) return;
        if (static_cast<std::size_t>(i) >= argv.size() || argv[i] == nullptr) {
            done = true;
            return;
        }
        const char* text = argv[i];
        if (debug_on(DG_DEBUG)) std::printf("reading %s from >>%s<<\n", Fields[i].name, text);
        const std::string s = lower(text);
        if (leaves_unset(s)) return;
        using T = std::remove_reference_t<decltype(field)>;
        if constexpr (std::is_same_v<T, dg_int>) {
            // dg_int fields sit at index 0 (projection) and 2 and 3 (axis types), so index 0 picks
            // the projection keywords and the others the axis keywords.
            const long v = i == 0 ? read_projection(s, &errval) : read_axistype(s, &errval);
            // The parsed value is a long but the field is an int: a value outside int range is
            // reported as NumIntegerOverflow.
            if (errval == 0 && (v < INT_MIN || v > INT_MAX)) errval = NumIntegerOverflow;
            field.V = static_cast<int>(v);
        } else if constexpr (std::is_same_v<T, dg_long>) {
            // Index 1 is the orientation, read as a raster number for 3 axes; long and double
            // fields are parsed from the original text, not the lowercased one.
            field.V = i == 1 ? raster_str2number(3, text, nullptr, &errval)
                             : num_str2long(text, nullptr, &errval);
        } else {
            field.V = num_str2double(text, nullptr, &errval);
        }
        // The flag is set even after a failed parse, but dg_rd_params then discards the whole set.
        field.I = 1;
    });
    return errval;
}

// ---- transformation ---------------------------------------------------------------------

int flag(bool set)
{
    return set ? 1 : 0;
}

// Orientation number with 0 read as 1 and a negative number as the inverse of its magnitude;
// 0 when there is none.
long normal_orientation(long ori)
{
    // 0 means unset and reads as orientation 1, the value an unset input takes throughout this
    // file.
    if (ori == 0) return 1;
    // LONG_MIN has no positive counterpart to negate, so it yields 0, which valid_orientation
    // refuses.
    if (ori == LONG_MIN) return 0;
    // Example: -3 becomes raster_inversion(3); positive numbers pass unchanged.
    return ori < 0 ? raster_inversion(-ori) : ori;
}

bool valid_orientation(long ori)
{
    return ori >= 1 && ori <= 16;
}

Matrix3 product(const Matrix3& A, const Matrix3& B)
{
    // Matrix3 is indexed [row][column]; C starts at zero and accumulates the row-by-column sums of
    // A times B.
    Matrix3 C{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) C[i][j] += A[i][k] * B[k][j];
    return C;
}

Matrix3 transposed(Matrix3 A)
{
    rot3d_mat_transpose(&A);
    return A;
}

void print_matrix(const Matrix3& M, const char* label)
{
    // The raster routines take a 3x3 matrix as 9 values in column order, element (i, j) at i + 3j.
    std::array<double, 9> columns{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) columns[i + 3 * j] = M[i][j];
    raster_fprint_matrix(stdout, 3, 3, columns, label);
}

void print_updated(const char* name, double value)
{
    if (debug_on(DG_SHOWTEMP)) std::printf("inp->%s.V = %lg (updated)\n", name, value);
}

// Orientation matrix of raster number t for 3 axes: T[|o_k| - 1][k - 1] = sign(o_k).
int orientation_matrix(long t, Matrix3& T, Matrix3& inv_T)
{
    // t is turned into an axis order and its inverse; a number with no order fails as an order
    // error before any matrix is built.
    std::array<long, 4> order{}, inverse{};
    if (!raster_number2order(order, 3, t) || !raster_order_inversion(inverse, order))
        return DG_ORDER_CALCULATION_ERROR;
    std::array<double, 9> m{}, inv_m{};
    if (!raster_order2matrix(m, order) || !raster_order2matrix(inv_m, inverse))
        return DG_MATRIX_CALCULATION_ERROR;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            // Unpacks the column-ordered results into [row][column] form, the same layout
            // print_matrix packs.
            T[i][j] = m[i + 3 * j];
            inv_T[i][j] = inv_m[i + 3 * j];
        }
    return DG_SUCCESS;
}

// Detector orientation of inp: rotations given explicitly win over tilts, tilts over the
// zero default. *known tells whether any of them was given.
int detector_orientation(const dg_params& inp, Matrix3& R, bool* known)
{
    // First matrix from the rotation values as they stand (given or default), so tilts that are
    // not given take the angles of that rotation.
    Angles3 ROT{inp.rot1.V, inp.rot2.V, inp.rot3.V};
    Angles3 TILT{};
    if (rot3d_matrix(&ROT, &R)) return DG_MATRIX_CALCULATION_ERROR;
    if (tilt3d_angles(&TILT, &R)) return DG_ANGLE_CALCULATION_ERROR;
    const std::array<const dg_double*, 3> tilts{&inp.tilt1, &inp.tilt2, &inp.tilt3};
    const std::array<const dg_double*, 3> rots{&inp.rot1, &inp.rot2, &inp.rot3};
    *known = false;
    for (int i = 0; i < 3; ++i) {
        // Given tilts replace the derived ones; the rest stay consistent with the rotations.
        if (tilts[i]->I) TILT[i] = tilts[i]->V;
        *known = *known || tilts[i]->I || rots[i]->I;
    }
    if (tilt3d_matrix(&TILT, &R)) return DG_MATRIX_CALCULATION_ERROR;
    // Rotation angles read back from the tilt-based matrix; given rotations then override them, so
    // rotations win over tilts. Example: only tilt1 given: ROT is zero, TILT from the identity,
    // tilt1 replaced, and ROT derived from that tilt matrix.
    if (rot3d_angles(&ROT, &R)) return DG_ANGLE_CALCULATION_ERROR;
    for (int i = 0; i < 3; ++i)
        if (rots[i]->I) ROT[i] = rots[i]->V;
    if (rot3d_matrix(&ROT, &R)) return DG_MATRIX_CALCULATION_ERROR;
    if (debug_on(DG_SHOWTEMP)) {
        raster_fprint_matrix(stdout, 1, 3, ROT, "Angle[3]");
        print_matrix(R, "R[3][3]");
        std::printf("R[2][2] = %lg, limit = %lg\n", R[2][2], Eps);
    }
    return DG_SUCCESS;
}

// r2t_bcen1/2 and r2t_cen1/2 share this shape.
using CentreConversion = int (*)(double*, double, double, double, const Matrix3*);

// One axis of the projection as taken on the detector.
struct AxisValues {
    // References into the parameter set that complete works on, so derived values land directly in
    // inp.
    dg_double& cen;
    dg_double& bcen;
    const dg_double& pix;
    CentreConversion to_beam, to_poni;
    const char* cen_name;
    const char* bcen_name;
};

// Completes the unset beam values of inp from the PONI and then the unset PONI values from
// the beam values (step order matters: k can only grow).
int complete(dg_params& inp, const Matrix3& R, int rot, bool& k)
{
    // Projection 1: beam values are derived from PONI values and then PONI values from beam values
    // through R.
    if (inp.pro.V == 1) {
        const std::array<AxisValues, 2> axes{{
            {inp.cen1, inp.bcen1, inp.pix1, r2t_bcen1, r2t_cen1, "cen1", "bcen1"},
            {inp.cen2, inp.bcen2, inp.pix2, r2t_bcen2, r2t_cen2, "cen2", "bcen2"},
        }};
        if (!inp.bdis.I) {
            if (r2t_bdis(&inp.bdis.V, inp.dis.V, &R)) return DG_BEAMDISTANCE_CALCULATION_ERROR;
            print_updated("bdis", inp.bdis.V);
        }
        for (const AxisValues& a : axes) {
            if (a.bcen.I) continue;
            if (a.to_beam(&a.bcen.V, a.pix.V, a.cen.V, inp.dis.V, &R))
                return DG_BEAMCENTER_CALCULATION_ERROR;
            print_updated(a.bcen_name, a.bcen.V);
        }
        if (!inp.dis.I) {
            // k turns true when rot is nonzero and bdis was given, and stays true; transform later
            // uses it for every derived flag.
            if (rot && inp.bdis.I) k = true;
            if (r2t_dis(&inp.dis.V, inp.bdis.V, &R)) return DG_DISTANCE_CALCULATION_ERROR;
            // The derived dis counts as given only when k is set and bdis was given. Example: rot
            // 1, bdis given, dis unset: k becomes true and dis.I becomes 1.
            inp.dis.I = flag(k && inp.bdis.I);
            print_updated("dis", inp.dis.V);
        }
        for (const AxisValues& a : axes) {
            if (a.cen.I) continue;
            // For a PONI coordinate, k also needs the pixel size and a given distance.
            if (rot && a.bcen.I && a.pix.I && (inp.bdis.I || inp.dis.I)) k = true;
            if (a.to_poni(&a.cen.V, a.pix.V, a.bcen.V, inp.bdis.V, &R))
                return DG_CENTER_CALCULATION_ERROR;
            // The flag requires bdis itself to be given, even when only dis was given and set k.
            a.cen.I = flag(k && a.bcen.I && a.pix.I && inp.bdis.I);
            print_updated(a.cen_name, a.cen.V);
        }
        return DG_SUCCESS;
    }
    // A projection onto the plane normal to the beam: PONI and beam centre coincide.
    const std::array<std::pair<dg_double*, dg_double*>, 3> pairs{
        {{&inp.bdis, &inp.dis}, {&inp.bcen1, &inp.cen1}, {&inp.bcen2, &inp.cen2}}};
    const std::array<const char*, 3> beam_names{"bdis", "bcen1", "bcen2"};
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        auto [beam, detector] = pairs[i];
        if (!beam->I) {
            beam->V = detector->V;
            print_updated(beam_names[i], beam->V);
        }
    }
    const std::array<const char*, 3> detector_names{"dis", "cen1", "cen2"};
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        auto [beam, detector] = pairs[i];
        if (!detector->I) {
            *detector = *beam;
            print_updated(detector_names[i], detector->V);
        }
    }
    return DG_SUCCESS;
}

// Reverses one axis of out: the offset mirrored inside the raster region when there is one,
// the PONI mirrored about the middle of the axis.
void reverse_axis(const dg_double& ras, const dg_double& bis, long dim, const dg_double& off,
                  const dg_double& cen, dg_double& out_off, dg_double& out_cen)
{
    // With a raster region the new offset is ras/bis - (dim + off). Example: ras 1024, bis 2, dim
    // 512, off 0 gives 0.
    if (ras.I) out_off = {ras.V / bis.V - (static_cast<double>(dim) + off.V), 1};
    // Without a raster region out_off still holds the input offset copied into out. Example: off
    // 10 kept, dim 100, cen 30 gives 10 + 10 + 100 - 30 = 90; the PONI keeps its given flag.
    out_cen = {out_off.V + off.V + static_cast<double>(dim) - cen.V, cen.I};
}

// Beam values of out from its PONI in the new axes.
int beam_values(dg_params& out, const Matrix3& TRT, bool k)
{
    // Projection 1: beam values recomputed from the PONI through TRT, the detector rotation in the
    // new axes.
    if (out.pro.V == 1) {
        if (r2t_bdis(&out.bdis.V, out.dis.V, &TRT)) return DG_BEAMDISTANCE_CALCULATION_ERROR;
        // Derived beam values count as given only when k is set and their sources were given.
        out.bdis.I = flag(k && out.dis.I);
        if (r2t_bcen1(&out.bcen1.V, out.pix1.V, out.cen1.V, out.dis.V, &TRT) ||
            r2t_bcen2(&out.bcen2.V, out.pix2.V, out.cen2.V, out.dis.V, &TRT))
            return DG_BEAMCENTER_CALCULATION_ERROR;
        out.bcen1.I = flag(k && out.cen1.I && out.pix1.I);
        out.bcen2.I = flag(k && out.cen2.I && out.pix2.I);
        return DG_SUCCESS;
    }
    // Other projections: beam values equal the PONI values, with the same flag rule.
    out.bdis = {out.dis.V, flag(k && out.dis.I)};
    out.bcen1 = {out.cen1.V, flag(k && out.cen1.I)};
    out.bcen2 = {out.cen2.V, flag(k && out.cen2.I)};
    return DG_SUCCESS;
}

int transform(dg_params& out, const dg_params& params_in, long ori, int rot)
{
    dg_params inp = params_in; // out may be params_in
    // Zero in the projection or an axis type reads as type 1, as dg_init_params sets them.
    if (inp.pro.V == 0) inp.pro.V = 1;
    inp.ori.V = normal_orientation(inp.ori.V);
    if (inp.axis1.V == 0) inp.axis1.V = 1;
    if (inp.axis2.V == 0) inp.axis2.V = 1;
    if (debug_on(DG_SHOWDATA)) {
        std::printf("  Input parameters\n");
        dg_pr_params(stdout, &inp);
    }
    if (inp.pro.V != 1 && inp.pro.V != 2) return DG_INVALID_PROJECTION;
    // Below 1 as well: the inverse of a number without an order reads as 0.
    if (!valid_orientation(inp.ori.V)) return DG_INVALID_ORIENTATION;
    // Axis types must be 1, 2 or 3.
    for (const dg_int* axis : {&inp.axis1, &inp.axis2})
        if (axis->V < 1 || axis->V > 3) return DG_INVALID_AXISTYPE;

    // ori 0 keeps the input orientation; otherwise it is normalised like the input.
    const long o = ori != 0 ? normal_orientation(ori) : inp.ori.V;
    if (debug_on(DG_SHOWDATA)) std::printf("  Output orientation = %ld\n", o);
    if (!valid_orientation(o)) return DG_INVALID_ORIENTATION;

    Matrix3 R{};
    bool k = false;
    if (const int err = detector_orientation(inp, R, &k)) return err;
    // When |R[2][2]| is not above Eps the beam and PONI values are left as read.
    if (std::fabs(R[2][2]) > Eps)
        if (const int err = complete(inp, R, rot, k)) return err;

    dg_new(&out);
    out = inp;
    // The output orientation always counts as given.
    out.ori = {o, 1};

    // t is the relative orientation: the output orientation times the inverse of the input one.
    const long t = raster_multiplication(o, raster_inversion(inp.ori.V));
    Matrix3 T{}, inv_T{};
    if (const int err = orientation_matrix(t, T, inv_T)) return err;

    // The bits of t - 1 select the steps. Example: t 2 gives m 1 (reverse the first axis only), t
    // 5 gives m 4 (swap only), t 8 gives m 7 (both reversals, then the swap).
    const long m = t - 1;
    if (m % 2 == 1) {
        if (debug_on(DG_DEBUG)) std::printf("  invert first coordinate\n");
        // Reversals read input values and write into out before the swap, so they act on the input
        // axes.
        reverse_axis(inp.ras1, inp.bis1, inp.dim1.V, inp.off1, inp.cen1, out.off1, out.cen1);
    }
    if (m % 4 >= 2) {
        if (debug_on(DG_DEBUG)) std::printf("  invert second coordinate\n");
        reverse_axis(inp.ras2, inp.bis2, inp.dim2.V, inp.off2, inp.cen2, out.off2, out.cen2);
    }
    if (m % 8 >= 4) {
        if (debug_on(DG_DEBUG)) std::printf("  swap first and second coordinates\n");
        // Every per-axis field moves with its axis; the beam values are recomputed below instead.
        std::swap(out.axis1, out.axis2);
        std::swap(out.dim1, out.dim2);
        std::swap(out.off1, out.off2);
        std::swap(out.cen1, out.cen2);
        std::swap(out.bis1, out.bis2);
        std::swap(out.pix1, out.pix2);
        std::swap(out.ras1, out.ras2);
    }

    // TRT = T^T R T, the detector rotation expressed in the output axes.
    const Matrix3 RT = product(R, T);
    const Matrix3 TRT = product(transposed(T), RT);
    if (debug_on(DG_SHOWTEMP)) {
        print_matrix(T, "T[3][3]");
        print_matrix(inv_T, "inv_T[3][3]");
        print_matrix(RT, "RT[3][3]");
        print_matrix(TRT, "TRT[3][3]");
    }

    // The angle routines normalise the matrix they get: each works on its own copy.
    Matrix3 for_rot = TRT, for_tilt = TRT;
    Angles3 ROT{}, TILT{};
    if (rot3d_angles(&ROT, &for_rot) || tilt3d_angles(&TILT, &for_tilt))
        return DG_ANGLE_CALCULATION_ERROR;
    // Angle flags follow k alone, so without k the angles are derived values that count as not
    // given.
    out.rot1 = {ROT[0], flag(k)};
    out.rot2 = {ROT[1], flag(k)};
    out.rot3 = {ROT[2], flag(k)};
    out.tilt1 = {TILT[0], flag(k)};
    out.tilt2 = {TILT[1], flag(k)};
    out.tilt3 = {TILT[2], flag(k)};

    // Same near-zero test as for R: beam values are recomputed only when it passes.
    if (std::fabs(TRT[2][2]) > Eps)
        if (const int err = beam_values(out, TRT, k)) return err;

    if (debug_on(DG_SHOWDATA)) {
        std::printf("  Output parameters\n");
        dg_pr_params(stdout, &out);
    }
    return DG_SUCCESS;
}

// Prints the end of dg_tf_params under DG_DEBUG, stores the error value and returns it so callers
// can test it in one step.
int tf_params_end(int errval, int* perrval)
{
    if (debug_on(DG_DEBUG)) {
        if (errval)
            std::printf("dg_tf_params END (error=%d)\n", errval);
        else
            std::printf("dg_tf_params END\n");
    }
    if (perrval) *perrval = errval;
    return errval;
}

// Reorders the data and variance pairs that are present from the input orientation into
// that of out.
int reorder(const dg_params& out, long in_ori, void* data_out, void* variance_out, long item_number,
            const void* data_in, const void* variance_in, std::size_t item_size)
{
    // Each array is processed only when both its input and output pointers are present.
    const bool data_pair = data_in && data_out;
    const bool variance_pair = variance_in && variance_out;
    // With no pair to reorder, success is returned before the orientations are even checked.
    if (!data_pair && !variance_pair) return DG_SUCCESS;

    // Stored input axis k runs along normal axis in[k], which is output axis out_inv[|in[k]|]:
    // the product in . out_inv, the inverse of the relative orientation t of the header
    // transformation (out_inv . in would move pixels against the header whenever the input
    // orientation is not the normal one). An unset input orientation reads as the normal
    // one, as in the header transformation.
    const long ori_in = normal_orientation(in_ori);
    std::array<long, 4> order_in{}, order_out{}, order_out_inv{}, order_tf{};
    if (!raster_number2order(order_in, 3, ori_in) ||
        !raster_number2order(order_out, 3, out.ori.V) ||
        !raster_order_inversion(order_out_inv, order_out) ||
        !raster_order_multiplication(order_tf, order_in, order_out_inv))
        return DG_INVALID_ORIENTATION;
    if (debug_on(DG_DEBUG)) {
        std::printf("  reorder arrays: orientation %ld -> %ld\n", ori_in, out.ori.V);
        std::printf("    order_in=%ld\n", raster_order2number(order_in));
        std::printf("    order_out=%ld\n", raster_order2number(order_out));
        std::printf("    order_out_inv=%ld\n", raster_order2number(order_out_inv));
        std::printf("    order_tf=%ld\n", raster_order2number(order_tf));
    }

    const std::array<long, 4> dims{3, out.dim1.V, out.dim2.V, 1};
    long needed = 0;
    // An element count beyond a long fits no array: too small as well. Negative dimensions
    // are refused by the normalisation.
    if (__builtin_mul_overflow(out.dim1.V, out.dim2.V, &needed) || item_number < needed)
        return DG_ARRAY_TOOSMALL;

    int errval = 0;
    // The raster error is added onto DG_RASTER_ERROR; a failed data pass leaves the variances
    // untouched.
    if (data_pair &&
        raster_order_normalization(data_out, data_in, dims, order_tf, item_size, &errval))
        return DG_RASTER_ERROR + errval;
    if (variance_pair &&
        raster_order_normalization(variance_out, variance_in, dims, order_tf, item_size, &errval))
        return DG_RASTER_ERROR + errval;
    return DG_SUCCESS;
}

int tf_img(dg_params* params_out, void* data_out, void* variance_out, long item_number,
           const dg_params* params_in, const void* data_in, const void* variance_in,
           std::size_t item_size, long ori, int rot)
{
    // A null params_in makes dg_cp_params fail and returns DG_COPY_ERROR.
    if (!params_out) return DG_NULL_POINTER;
    // The copy keeps the input orientation available for reorder even when params_out is params_in
    // and has already been overwritten.
    dg_params copy;
    if (!dg_cp_params(&copy, params_in)) return DG_COPY_ERROR;
    int errval = 0;
    if (!dg_tf_params(params_out, &copy, ori, rot, &errval)) return errval;
    return reorder(*params_out, copy.ori.V, data_out, variance_out, item_number, data_in,
                   variance_in, item_size);
}

} // namespace

dg_params* dg_init_params(dg_params* params)
{
    if (!params) return nullptr;
    *params = dg_params{};
    params->pro.V = 1;
    params->ori.V = 1;
    params->axis1.V = 1;
    params->axis2.V = 1;
    // dim1 starts at 0 and dim2 at 1.
    params->dim1.V = 0;
    params->dim2.V = 1;
    // These fields start at 1.0 rather than 0; bis, for example, is a divisor in reverse_axis.
    for (dg_double* one : {&params->bis1, &params->bis2, &params->pix1, &params->pix2, &params->dis,
                           &params->wvl, &params->bdis})
        one->V = 1.0;
    return params;
}

dg_params* dg_init(dg_params* params)
{
    return dg_init_params(params);
}

dg_params* dg_new(dg_params* params)
{
    return dg_init_params(params);
}

std::unique_ptr<dg_params> dg_new()
{
    // An allocation failure comes back as a null pointer instead of an exception.
    try {
        auto params = std::make_unique<dg_params>();
        dg_init_params(params.get());
        return params;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

dg_params* dg_free(std::unique_ptr<dg_params> params)
{
    // Returns null so a caller can clear its own pointer with the result.
    params.reset();
    return nullptr;
}

dg_params* dg_cp_params(dg_params* params_out, const dg_params* params_in)
{
    if (!params_out || !params_in) return nullptr;
    *params_out = *params_in;
    return params_out;
}

char* dg_errval2str(std::span<char> buffer, int errval)
{
    // Copies at most size - 1 characters and always terminates. Example: a 5-byte buffer given
    // "NULL pointer" receives "NULL".
    if (buffer.empty() || !buffer.data()) return nullptr;
    const char* text = errval_text(errval);
    const std::size_t len = std::min(std::strlen(text), buffer.size() - 1);
    std::memcpy(buffer.data(), text, len);
    buffer[len] = '\0';
    return buffer.data();
}

std::string dg_errval2str(int errval)
{
    return errval_text(errval);
}

void dg_pr_params(std::FILE* out, const dg_params* params)
{
    if (!out || !params) return;
    for_each_field(*params, [&](int i, const auto& field) {
        const FieldText& f = Fields[i];
        // "X" marks a field that was given.
        std::fprintf(out, "  %s %s= ", field.I ? "X" : " ", f.label);
        using T = std::remove_cvref_t<decltype(field)>;
        if constexpr (std::is_same_v<T, dg_int>)
            std::fprintf(out, "%10d", field.V);
        else if constexpr (std::is_same_v<T, dg_long>)
            std::fprintf(out, "%10ld", field.V);
        else
            std::fprintf(out, "%10lg", field.V);
        std::fprintf(out, " : %s", f.meaning);
        if constexpr (std::is_same_v<T, dg_double>)
            if (f.angle) std::fprintf(out, " (%10lg deg)", field.V * Rad2Deg);
        std::fprintf(out, "\n");
    });
}

void dg_pr_params_line(std::FILE* out, const dg_params* params, int head)
{
    if (!out || !params) return;
    // The header line DGPARAMS comes first only when head is positive; the values follow separated
    // by spaces, with no trailing newline.
    if (head > 0) std::fprintf(out, "%s\n", DGPARAMS);
    for_each_field(*params, [&](int, const auto& field) {
        using T = std::remove_cvref_t<decltype(field)>;
        if (!field.I)
            std::fprintf(out, "- ");
        else if constexpr (std::is_same_v<T, dg_int>)
            std::fprintf(out, "%d ", field.V);
        else if constexpr (std::is_same_v<T, dg_long>)
            std::fprintf(out, "%ld ", field.V);
        else
            std::fprintf(out, "%lg ", field.V);
    });
}

dg_params* dg_rd_params(dg_params* params_out, std::span<const char* const> argv, int* perrval)
{
    if (!params_out) {
        if (perrval) *perrval = DG_NULL_POINTER;
        return nullptr;
    }
    // Reads into a fresh default set: fields not given take the defaults, not the old content of
    // params_out.
    dg_params read;
    dg_init_params(&read);
    int errval = 0;
    try {
        errval = read_fields(read, argv);
    } catch (const std::bad_alloc&) {
        errval = DG_MEMORY_ALLOCATION_ERROR;
    }
    if (perrval) *perrval = errval;
    if (debug_on(DG_DEBUG)) {
        if (errval)
            std::printf("dg_rd_params END (errval=%d)\n", errval);
        else
            std::printf("dg_rd_params END\n");
    }
    // params_out is written only on success and stays untouched on any failure.
    if (errval) return nullptr;
    *params_out = read;
    return params_out;
}

std::unique_ptr<dg_params> dg_rd_params(std::span<const char* const> argv, int* perrval)
{
    // Heap version: allocation failure gives DG_MEMORY_ALLOCATION_ERROR; a read failure frees the
    // set and returns null.
    std::unique_ptr<dg_params> params = dg_new();
    if (!params) {
        if (perrval) *perrval = DG_MEMORY_ALLOCATION_ERROR;
        return nullptr;
    }
    if (!dg_rd_params(params.get(), argv, perrval)) return nullptr;
    return params;
}

dg_params* dg_tf_params(dg_params* params_out, const dg_params* params_in, long ori, int rot,
                        int* perrval)
{
    if (debug_on(DG_DEBUG)) std::printf("dg_tf_params BEGIN\n");
    if (!params_in) {
        tf_params_end(DG_SUCCESS, perrval);
        return nullptr;
    }
    if (!params_out) {
        tf_params_end(DG_NULL_POINTER, perrval);
        return nullptr;
    }
    // transform works on a local result, so params_out changes only when the transformation
    // succeeds.
    dg_params result;
    if (tf_params_end(transform(result, *params_in, ori, rot), perrval)) return nullptr;
    *params_out = result;
    return params_out;
}

std::unique_ptr<dg_params> dg_tf_params(const dg_params* params_in, long ori, int rot, int* perrval)
{
    if (!params_in) {
        if (perrval) *perrval = DG_SUCCESS;
        return nullptr;
    }
    // The new set is freed automatically when the transformation fails.
    std::unique_ptr<dg_params> params = dg_new();
    if (!params) {
        if (perrval) *perrval = DG_MEMORY_ALLOCATION_ERROR;
        return nullptr;
    }
    if (!dg_tf_params(params.get(), params_in, ori, rot, perrval)) return nullptr;
    return params;
}

int dg_tf_img(dg_params* params_out, void* data_out, void* variance_out, long item_number,
              const dg_params* params_in, const void* data_in, const void* variance_in,
              std::size_t item_size, long ori, int rot, int* perrval)
{
    // Returns 0 or -1; the detailed error value goes through perrval.
    const int errval = tf_img(params_out, data_out, variance_out, item_number, params_in, data_in,
                              variance_in, item_size, ori, rot);
    if (perrval) *perrval = errval;
    if (errval == DG_SUCCESS) return 0;
    if (debug_on(DG_DEBUG)) std::printf("dg_tf_img END (error=%d)\n", errval);
    return -1;
}

void dg_debug_set(int debug)
{
    dg.debug = debug;
    // level is bits 1 and 2 of the mask. Example: debug 0x6 gives level 3.
    dg.level = (debug >> 1) & 3;
    // The raster module's debugging follows the DG_RASTER_DEBUG bit.
    raster_debug((debug & DG_RASTER_DEBUG) ? 1 : 0);
    if (debug_on(DG_DEBUG)) fprint_debug(stdout);
}

int dg_debug()
{
    return dg.debug;
}

int dg_level()
{
    return dg.level;
}

void fprint_debug(std::FILE* out)
{
    if (!out) return;
    std::fprintf(out, "debug      = 0x%x\n", static_cast<unsigned>(dg.debug));
    std::fprintf(out, "verbose    = %d\n", flag(debug_on(DG_VERBOSE)));
    std::fprintf(out, "level      = %d\n", dg.level);
    std::fprintf(out, "showdata   = %d\n", flag(debug_on(DG_SHOWDATA)));
    std::fprintf(out, "showtemp   = %d\n", flag(debug_on(DG_SHOWTEMP)));
    std::fprintf(out, "dgdebug    = %d\n", flag(debug_on(DG_DEBUG)));
    std::fprintf(out, "dgraster   = %d\n", flag(debug_on(DG_RASTER_DEBUG)));
}

const char* dg_usage2str()
{
    // snprintf cuts the text to DGBUFLEN - 1 characters when it does not fit.
    std::snprintf(dg.usage.data(), dg.usage.size(),
                  "verbose:0x%x,level:0x%x,showdata:0x%x,showtemp:0x%x,dgdebug:0x%x,"
                  "dgraster:0x%x",
                  DG_VERBOSE, DG_LEVEL, DG_SHOWDATA, DG_SHOWTEMP, DG_DEBUG, DG_RASTER_DEBUG);
    return dg.usage.data();
}

const char* dg_version()
{
    return "dg : V1.00 2026-12-16";
}
