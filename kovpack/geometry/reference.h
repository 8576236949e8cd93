// Reference systems: how an image axis maps its pixel index onto a world
// coordinate shared by all images of one calculation, and the conversions
// between index, array, offset and pixel-size values of each system.
//
// Coordinates: pixel i of an axis covers the index interval [i-0.5, i+0.5];
// array coordinates put the lower border of the first pixel at 0.
// Everything is single precision unless the conversion involves the
// wavelength, whose wave number is always formed in double.
#ifndef KOVPACK_REFERENCE_H
#define KOVPACK_REFERENCE_H

#include <algorithm>
#include <cmath>
#include <concepts>
#include <string_view>

// Reference system numbers, as stored in the command block and in messages.
enum RefSys : long {
    IO_NoRSys = 0,
    IO_Array = 1,
    IO_Image = 2,
    IO_Center = 3,
    IO_Region = 4,
    IO_Real = 5,
    IO_Normal = 6,
    IO_Tangens = 7,
    IO_Morv = 8,
};

// Projection types of the header key "ProjectionType".
enum ProjectionType : long { IO_NoPro = 0, IO_ProMorv = 1, IO_ProWaxs = 2 };

// Axis types of the header keys "AxisType_1", "AxisType_2".
enum AxisTypeNumber : long {
    IO_NoAxisType = 0,
    IO_AxisTypeDistance = 1,
    IO_AxisTypeAngle = 2,
    IO_AxisTypeNumerator = 3,
};

// First pixel index; its centre sits at index 0.
inline constexpr long INDEXSTART = 0;
// Index of the lower border of the first pixel.
inline constexpr float LOWERBORDER = -0.5f;
// Array coordinate of the centre of the first pixel.
inline constexpr float ARRAYSTART = 0.5f;
// array = index + DAI.
inline constexpr float DAI = 0.5f;
// Pixel numbers, as users count them, start at 1.
inline constexpr long NUMBERSTART = 1;
// One nanometre: wave numbers are inverse wavelengths in nanometres.
inline constexpr double WaveLength0 = 1e-9;

// Display name of a reference system; "<unknown>" outside 1 .. 8.
const char* reftostr(long RSys);
// Display name of a projection type; "<unknown>" outside 1 .. 2.
const char* protostr(long Projection);
// Display name of an axis type; "<unknown>" outside 1 .. 3.
const char* axistostr(long AxisType);
// Reference system of an option keyword ("array" .. "morv", compared
// exactly, the caller lower-cases); 0 when none matches.
long strtoref(std::string_view keyword);
// Projection type of a name, without regard to case; 0 when none matches.
long strtopro(std::string_view text);
// Axis type of a name, without regard to case; 0 when none matches.
long strtoaxis(std::string_view text);
// Module name, version and date.
const char* reference_version();

// Offset and pixel size of one image axis in one reference system.
struct RefOffPs {
    float Off;
    float Ps;
};

// Header values of one image axis that the reference systems draw on
// (offset, centre, bin size, pixel size, sample distance, wavelength), each
// with whether it is set.
struct RefAxisValues {
    float O = 0, C = 0, B = 1, P = 1, S = 1, W = 1;
    bool OI = false, CI = false, PI = false, SI = false, WI = false;
};

// Outcome of reference_offps.
enum RefResult : int { RefOk = 0, RefUnknownSystem = 1, RefMissingValues = 2 };

// (Off, Ps) of an axis in system RSys. On failure *out is left unchanged:
// the system is unknown, or a value the system needs is not set.
RefResult reference_offps(long RSys, const RefAxisValues& v, RefOffPs* out);

// world = (I + Off) * Ps
template <std::floating_point T> constexpr T WORLD(T I, T Off, T Ps)
{
    return (I + Off) * Ps;
}
// index = X / Ps - Off
template <std::floating_point T> constexpr T INDEX(T X, T Off, T Ps)
{
    return X / Ps - Off;
}

// Inverse wavelength in nanometres; always double, whatever W is.
constexpr double WAVENUMBER(double W)
{
    return WaveLength0 / W;
}

// Per-system (Off, Ps): sums and P / S in single precision.
constexpr RefOffPs ARRAYREF()
{
    return {ARRAYSTART, 1.0f};
}
constexpr RefOffPs IMAGEREF(float O)
{
    return {O + DAI, 1.0f};
}
constexpr RefOffPs CENTERREF(float O, float C)
{
    return {O - C + DAI, 1.0f};
}
constexpr RefOffPs REGIONREF(float O, float B)
{
    return {O + DAI, B};
}
constexpr RefOffPs REALREF(float O, float P)
{
    return {O + DAI, P};
}
constexpr RefOffPs NORMALREF(float O, float P, float C)
{
    return {O - C + DAI, P};
}
constexpr RefOffPs TANGENSREF(float O, float P, float C, float S)
{
    return {O - C + DAI, P / S};
}
// P / S stays float, widened to double for the product with the wave number.
constexpr RefOffPs MORVREF(float O, float P, float C, float S, float W)
{
    return {O - C + DAI, static_cast<float>(static_cast<double>(P / S) * WAVENUMBER(W))};
}

// World coordinate of a system -> index. T is the caller's precision.
template <std::floating_point T> constexpr T A2INDEX(T I)
{
    return I - T(DAI);
}
template <std::floating_point T> constexpr T I2INDEX(T I, T O)
{
    return I - O - T(DAI);
}
template <std::floating_point T> constexpr T C2INDEX(T I, T O, T C)
{
    return I - (O - C) - T(DAI);
}
template <std::floating_point T> constexpr T R2INDEX(T I, T O, T P)
{
    return I / P - O - T(DAI);
}
template <std::floating_point T> constexpr T N2INDEX(T I, T O, T P, T C)
{
    return I / P - (O - C) - T(DAI);
}
template <std::floating_point T> constexpr T T2INDEX(T I, T O, T P, T C, T S)
{
    return N2INDEX(I, O, T(P / S), C);
}
// The wave number makes the arithmetic double; the result is rounded to T.
template <std::floating_point T> constexpr T M2INDEX(T I, T O, T P, T C, T S, T W)
{
    return static_cast<T>(I / (static_cast<double>(P / S) * WAVENUMBER(W)) - (O - C) - DAI);
}

// Index -> world coordinate of a system.
template <std::floating_point T> constexpr T INDEX2A(T I)
{
    return I + T(DAI);
}
template <std::floating_point T> constexpr T INDEX2I(T I, T O)
{
    return I + O + T(DAI);
}
template <std::floating_point T> constexpr T INDEX2C(T I, T O, T C)
{
    return I + (O - C) + T(DAI);
}
template <std::floating_point T> constexpr T INDEX2R(T I, T O, T P)
{
    return (I + O + T(DAI)) * P;
}
template <std::floating_point T> constexpr T INDEX2N(T I, T O, T P, T C)
{
    return (I + (O - C) + T(DAI)) * P;
}
template <std::floating_point T> constexpr T INDEX2T(T I, T O, T P, T C, T S)
{
    return INDEX2N(I, O, T(P / S), C);
}
template <std::floating_point T> constexpr T INDEX2M(T I, T O, T P, T C, T S, T W)
{
    return static_cast<T>((I + (O - C) + T(DAI)) * (static_cast<double>(P / S) * WAVENUMBER(W)));
}

// Coordinates and distances between the reference and the user system.
template <std::floating_point T> constexpr T REF2USER(T X, T ROff, T RPs, T UOff, T UPs)
{
    return WORLD(INDEX(X, ROff, RPs), UOff, UPs);
}
template <std::floating_point T> constexpr T USER2REF(T X, T ROff, T RPs, T UOff, T UPs)
{
    return WORLD(INDEX(X, UOff, UPs), ROff, RPs);
}
template <std::floating_point T> constexpr T DREF2DUSER(T D, T RPs, T UPs)
{
    return D * (UPs / RPs);
}
template <std::floating_point T> constexpr T DUSER2DREF(T D, T RPs, T UPs)
{
    return D * (RPs / UPs);
}

// Offset that puts the lower border of the first pixel at world coordinate
// I of the system.
template <std::floating_point T> constexpr T I2OFFSET(T I)
{
    return I;
}
template <std::floating_point T> constexpr T C2OFFSET(T I, T C)
{
    return I + C;
}
template <std::floating_point T> constexpr T R2OFFSET(T I, T P)
{
    return I / P;
}
template <std::floating_point T> constexpr T N2OFFSET(T I, T P, T C)
{
    return I / P + C;
}
template <std::floating_point T> constexpr T T2OFFSET(T I, T P, T C, T S)
{
    return (I / P) * S + C;
}
template <std::floating_point T> constexpr T M2OFFSET(T I, T P, T C, T S, T W)
{
    return static_cast<T>((I / P) * S / WAVENUMBER(W) + C);
}

// Pixel size in metres from a pixel size D expressed in the system, and back.
template <std::floating_point T> constexpr T R2PSIZE(T D)
{
    return D;
}
template <std::floating_point T> constexpr T N2PSIZE(T D)
{
    return D;
}
template <std::floating_point T> constexpr T T2PSIZE(T D, T S)
{
    return D * S;
}
template <std::floating_point T> constexpr T M2PSIZE(T D, T S, T W)
{
    return static_cast<T>(D * S / WAVENUMBER(W));
}
template <std::floating_point T> constexpr T PSIZE2R(T P)
{
    return P;
}
template <std::floating_point T> constexpr T PSIZE2N(T P)
{
    return P;
}
template <std::floating_point T> constexpr T PSIZE2T(T P, T S)
{
    return P / S;
}
template <std::floating_point T> constexpr T PSIZE2M(T P, T S, T W)
{
    return static_cast<T>(static_cast<double>(P / S) * WAVENUMBER(W));
}

// Centre between metres and pixels; normal and Morv coordinates.
template <std::floating_point T> constexpr T R2CENTER(T I, T P)
{
    return I / P;
}
template <std::floating_point T> constexpr T CENTER2R(T I, T P)
{
    return I * P;
}
template <std::floating_point T> constexpr T N2M(T I, T S, T W)
{
    return static_cast<T>((I / S) * WAVENUMBER(W));
}
template <std::floating_point T> constexpr T M2N(T I, T S, T W)
{
    return static_cast<T>(I * S / WAVENUMBER(W));
}

// Array coordinate of the middle of an axis of D pixels.
template <std::floating_point T> constexpr T SETCTRDEF(T D)
{
    return (D - 1) * T(0.5) + T(0.5);
}
// Extent of an axis of D pixels in raw (unbinned) pixels.
template <std::floating_point T> constexpr T RASREG(T B, T D)
{
    return D * B;
}
// Offset after the axis is reversed inside a raster region of R raw pixels.
template <std::floating_point T> constexpr T OSWAP2(T R, T B, T O, T D)
{
    return R / B - (O + D);
}
// Centre after the axis is reversed; OO is the offset after the reversal.
template <std::floating_point T> constexpr T CSWAP2(T OO, T C, T O, T D)
{
    return OO + O + D - C;
}
// Centre after the axis is reversed with the offset kept.
template <std::floating_point T> constexpr T CSWAP(T C, T O, T D)
{
    return CSWAP2(O, C, O, D);
}

// Header values of an axis after binning by Bin pixels (factors below 1
// count as 1). World coordinates of every system stay where they were.
// The offset quotient is formed in double.
template <std::floating_point T> constexpr void AREBIN(T& O, T& B, T& P, T& C, long Bin)
{
    const long b = std::max(1L, Bin);
    O = static_cast<T>((static_cast<double>(ARRAYSTART + LOWERBORDER) * static_cast<double>(1 - b) +
                        static_cast<double>(O)) /
                       static_cast<double>(b));
    B = static_cast<T>(B * b);
    P = static_cast<T>(P * b);
    C = static_cast<T>(C / b);
}

// Rounding of range ends: the lower end includes a pixel overlapped by a
// positive length, the upper end likewise; a touching pixel is excluded.
inline double ROUND1(double x)
{
    return std::floor(x + 0.5);
}
inline double ROUND3(double x)
{
    return std::ceil(x - 0.5);
}

#endif
