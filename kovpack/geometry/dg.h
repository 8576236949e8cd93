// Detector geometry of one two-dimensional image as a single parameter set: projection,
// raster orientation, axis types, dimensions, offsets, binning, raster region, pixel sizes,
// point of normal incidence (PONI), sample distance, detector rotations, wavelength, beam
// centre, beam distance and detector tilts; its transformation into another raster
// orientation, together with the image's data and variance arrays.
//
// Positions are pixel coordinates of the image (array coordinates of the detector in image
// pixels), angles radians, lengths metres. Every value carries a flag I: 0 not set, non-zero
// set (a value copied from an image header keeps the header's flag, -1 for a user's value).
// Failures are error values (DG_*), never exceptions; dg_errval2str gives their texts.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <span>
#include <string>

struct dg_int {
    int V = 0;
    int I = 0;
};
struct dg_long {
    long V = 0;
    int I = 0;
};
struct dg_double {
    double V = 0.0;
    int I = 0;
};

// The field order is the order of the printed and text forms (DGPARAMS).
struct dg_params {
    dg_int pro;      // projection type: 1 as taken on the detector, 2 wide-angle projection
    dg_long ori;     // raster orientation number 1 .. 16
    dg_int axis1;    // axis type of axis 1: 1 distance, 2 angle, 3 numerator
    dg_int axis2;    // axis type of axis 2
    dg_long dim1;    // dimension 1 of the 2-D array
    dg_long dim2;    // dimension 2
    dg_double off1;  // offset 1 of array coordinates
    dg_double off2;  // offset 2
    dg_double bis1;  // binning size 1 (raw pixels per image pixel)
    dg_double bis2;  // binning size 2
    dg_double ras1;  // raster region of axis 1: extent of the detector in raw pixels
    dg_double ras2;  // raster region of axis 2
    dg_double pix1;  // pixel size 1 [m]
    dg_double pix2;  // pixel size 2 [m]
    dg_double cen1;  // PONI 1
    dg_double cen2;  // PONI 2
    dg_double dis;   // distance sample-PONI [m]
    dg_double rot1;  // detector rotation 1 [rad]
    dg_double rot2;  // detector rotation 2 [rad]
    dg_double rot3;  // detector rotation 3 [rad]
    dg_double wvl;   // wavelength [m]
    dg_double bcen1; // beam centre 1: pixel coordinate where the direct beam meets the detector
    dg_double bcen2; // beam centre 2
    dg_double bdis;  // distance sample-beam centre [m]
    dg_double tilt1; // detector tilt 1 [rad]: direction of the tilt axis
    dg_double tilt2; // detector tilt 2 [rad]: angle between detector normal and beam
    dg_double tilt3; // detector tilt 3 [rad]: rotation in the detector plane
};

// Header line of the text form, the field names in order.
inline constexpr const char* DGPARAMS = "#pro ori axis1 axis2 dim1 dim2 off1 off2 bis1 bis2 ras1 "
                                        "ras2 pix1 pix2 cen1 cen2 dis rot1 rot2 rot3 wvl bcen1 "
                                        "bcen2 bdis tilt1 tilt2 tilt3";

// Error values. Values above DG_RASTER_ERROR are DG_RASTER_ERROR + the error value of a
// failed raster normalisation.
enum DgErrval : int {
    DG_SUCCESS = 0,
    DG_NULL_POINTER = 1,
    DG_INVALID_PROJECTION = 2,
    DG_INVALID_ORIENTATION = 3,
    DG_INVALID_AXISTYPE = 4,
    DG_MEMORY_ALLOCATION_ERROR = 5,
    DG_ORDER_CALCULATION_ERROR = 6,
    DG_MATRIX_CALCULATION_ERROR = 7,
    DG_ANGLE_CALCULATION_ERROR = 8,
    DG_BEAMCENTER_CALCULATION_ERROR = 9,
    DG_BEAMDISTANCE_CALCULATION_ERROR = 10,
    DG_CENTER_CALCULATION_ERROR = 11,
    DG_DISTANCE_CALCULATION_ERROR = 12,
    DG_COPY_ERROR = 13,
    DG_ARRAY_TOOSMALL = 14,
    DG_RASTER_ERROR = 15,
};

// Debug switches of dg_debug_set.
enum DgDebug : int {
    DG_VERBOSE = 0x1,
    DG_LEVEL = 0x6, // bits 1 and 2: the level 0 .. 3
    DG_SHOWDATA = 0x8,
    DG_SHOWTEMP = 0x10,
    DG_DEBUG = 0x20,
    DG_RASTER_DEBUG = 0x40,
};

// Size of the module's text buffers.
inline constexpr std::size_t DGBUFLEN = 1024;

// Every field to its default, every flag to 0; nullptr for an absent set.
dg_params* dg_init_params(dg_params* params);
// The same.
dg_params* dg_init(dg_params* params);
// params initialised; nullptr for an absent set.
dg_params* dg_new(dg_params* params);
// A new initialised set; nullptr when memory runs out.
std::unique_ptr<dg_params> dg_new();
// Releases a set from dg_new(); returns nullptr.
dg_params* dg_free(std::unique_ptr<dg_params> params);
// params_out as a copy of params_in; nullptr when either is absent.
dg_params* dg_cp_params(dg_params* params_out, const dg_params* params_in);

// Text of an error value, cut to the buffer and terminated; nullptr for an empty buffer.
char* dg_errval2str(std::span<char> buffer, int errval);
// Text of an error value.
std::string dg_errval2str(int errval);

// One line per field: marker "X" (set) or blank, value and meaning.
void dg_pr_params(std::FILE* out, const dg_params* params);
// Every field as "%d ", "%ld " or "%lg " when set and "- " when not, no line break at the end;
// head > 0 first prints DGPARAMS and a line break.
void dg_pr_params_line(std::FILE* out, const dg_params* params, int head);
// Parameter set read from texts in the order of DGPARAMS, into params_out (initialised first).
// Reading stops at the end of argv or at its first absent entry; "-", "." and "..." leave a
// parameter unset. nullptr with the numeric error value in *perrval on a reading error.
dg_params* dg_rd_params(dg_params* params_out, std::span<const char* const> argv, int* perrval);
// The same into a new set.
std::unique_ptr<dg_params> dg_rd_params(std::span<const char* const> argv, int* perrval);

// params_in brought into orientation ori (0: keep it; negative: the inverse of its magnitude)
// and completed: beam values from the PONI and back through the detector orientation, which
// rotations given explicitly set before tilts. rot != 0 lets given beam values mark the
// orientation as known. params_out (may be params_in) receives the result; nullptr with
// *perrval on failure (DG_NULL_POINTER for an absent params_out), nullptr with 0 for an
// absent params_in.
dg_params* dg_tf_params(dg_params* params_out, const dg_params* params_in, long ori, int rot,
                        int* perrval);
// The same into a new set.
std::unique_ptr<dg_params> dg_tf_params(const dg_params* params_in, long ori, int rot,
                                        int* perrval);
// dg_tf_params into params_out, then the data and variance arrays (item_size bytes each)
// reordered into the output orientation; a pair whose input or output is absent is skipped.
// The output arrays may be the input arrays; they hold item_number elements, the input arrays
// dim1 x dim2. 0, or -1 with *perrval.
int dg_tf_img(dg_params* params_out, void* data_out, void* variance_out, long item_number,
              const dg_params* params_in, const void* data_in, const void* variance_in,
              std::size_t item_size, long ori, int rot, int* perrval);

// Sets the debug switches; the level becomes (debug >> 1) & 3, the raster module's trace
// follows DG_RASTER_DEBUG.
void dg_debug_set(int debug);
// The debug switches.
int dg_debug();
// The debug level.
int dg_level();
// Prints the debug switches.
void fprint_debug(std::FILE* out);
// Text naming the debug switches and their masks.
const char* dg_usage2str();
// Module name, version and date.
const char* dg_version();
