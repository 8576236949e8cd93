/*
 * Works out the geometry of a calculation and reads the positional arguments that set it up.
 * GetReferenceParameters fills the per-block Off and Ps arrays of both axes through GetReferenceC
 * and reference_offps. UpdateImageParameters uses those pixel sizes to rescale the output header.
 * GetImageRange and GetLinearRange intersect or unite the blocks' world extents through rectangle,
 * then turn the result into output pixel indices and per-block index coordinates f1, f3, Df.
 * ArgvBlocks opens the inputs only to read defaults, prompts for names, ranges, dummy and
 * dimensions, and closes the inputs again. A bad block number, coordinate or mode ends the
 * process; other failures are reported through *pstatus.
 */
#include "MorvRoutine.h"

#include "MorvError.h"
#include "MorvInput.h"
#include "filename.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr const char* ModuleName = "MorvRoutine";

// Pixel sizes below this count as zero: a ratio with them is meaningless.
constexpr float MinPixelSize = 1e-30f;

// Prints the message and exits with -1. It never returns, so callers need no fallback value after
// it.
[[noreturn]] void undefined_coordinate(const char* kind, int coordinate, const char* routine)
{
    std::fprintf(stderr, "ERROR: Undefined %s coordinate %d in %s\n", kind, coordinate, routine);
    std::exit(-1);
}

// Block numbers index the header blocks and every per-block array; one
// beyond them is a caller's mistake, not bad input.
void check_block(int blk, std::size_t len, const char* routine)
{
    if (blk < 0 || static_cast<std::size_t>(blk) >= len) {
        std::fprintf(stderr, "ERROR: Block %d out of range in %s\n", blk, routine);
        std::exit(-1);
    }
}

// Returns the coordinate unchanged so it can be used inline. Only 1 and 2 pass; anything else
// exits through undefined_coordinate.
int check_coordinate(int coordinate, const char* kind, const char* routine)
{
    if (coordinate != 1 && coordinate != 2) undefined_coordinate(kind, coordinate, routine);
    return coordinate;
}

// Offsets and pixel sizes of one axis of every block.
struct AxisArrays {
    std::span<const float> Off;
    std::span<const float> Ps;
};

// Coordinate 1 selects the *_1 arrays and 2 the *_2 arrays. Because the coordinate is checked
// first, a bad one exits before any array is touched.
AxisArrays select_axis(int coordinate, const char* kind, const char* routine,
                       std::span<const float> Off_1, std::span<const float> Ps_1,
                       std::span<const float> Off_2, std::span<const float> Ps_2)
{
    if (check_coordinate(coordinate, kind, routine) == 1) return {Off_1, Ps_1};
    return {Off_2, Ps_2};
}

// Block blk must exist in the header blocks and in both arrays of the axis.
void check_axis_block(int blk, std::span<const ImageHeaderBlock> ihb, const AxisArrays& a,
                      const char* routine)
{
    // One check against the shortest of the three lengths covers the header blocks, Off and Ps
    // together.
    check_block(blk, std::min({ihb.size(), a.Off.size(), a.Ps.size()}), routine);
}

// World coordinates of the lower border of the first pixel and the upper
// border of the last, ordered. The products are formed in double.
struct Extent {
    float lo, hi;
};

// Pixel centres lie at (Off + i) * Ps, so the outer borders are half a pixel beyond the first and
// last centre. Example: Off 10, Ps 2, D 5 gives a = 9.5 * 2 = 19 and b = 14.5 * 2 = 29, so {19,
// 29}. With Ps -2 the result is {-29, -19}. With D 0, a equals b and the extent has zero width.
Extent extent_of(float Off, float Ps, long D)
{
    const auto a = static_cast<float>((static_cast<double>(Off) - 0.5) * static_cast<double>(Ps));
    const auto b = static_cast<float>((static_cast<double>(Off) + (static_cast<double>(D) - 0.5)) *
                                      static_cast<double>(Ps));
    return {std::min(a, b), std::max(a, b)};
}

// Pixel index of a rounded range end. A zero or vanishing pixel size can
// make the end infinite; it is clamped far outside any image instead of
// being converted out of range.
long index_of(float x)
{
    // 9e15 lies below 2^53, so every clamped value is still an exact integer in double.
    constexpr double Limit = 9e15;
    return static_cast<long>(std::clamp(static_cast<double>(x), -Limit, Limit));
}

// Intersection (small) or union of the extents.
void rectangle(bool small, const char* routine, std::span<const ImageHeaderBlock> ihb,
               int OutCoordinate, int InCoordinate, int OutImage, int MinImage, int MaxImage,
               std::span<const float> Off_1, std::span<const float> Ps_1,
               std::span<const float> Off_2, std::span<const float> Ps_2, float* W1, float* W3)
{
    // The input axis is resolved before the branch, so a bad InCoordinate exits even when the
    // output block seeds the extent.
    const AxisArrays in = select_axis(InCoordinate, "input", routine, Off_1, Ps_1, Off_2, Ps_2);
    Extent e{};
    // The extent is seeded from the output axis when there is an output. Otherwise it is seeded
    // from block MinImage's input axis; a negative MinImage then exits in the check.
    if (OutImage >= 0) {
        const AxisArrays out =
            select_axis(OutCoordinate, "output", routine, Off_1, Ps_1, Off_2, Ps_2);
        check_axis_block(OutImage, ihb, out, routine);
        e = extent_of(out.Off[OutImage], out.Ps[OutImage], ihb[OutImage].Dim[OutCoordinate]);
    } else {
        check_axis_block(MinImage, ihb, in, routine);
        e = extent_of(in.Off[MinImage], in.Ps[MinImage], ihb[MinImage].Dim[InCoordinate]);
    }
    *W1 = e.lo;
    *W3 = e.hi;
    // Each remaining input is folded in. Example: [19, 29] with [22, 35] gives [22, 29] for the
    // intersection and [19, 35] for the union. Disjoint extents leave W1 > W3 in the intersection.
    for (int i = std::max(MinImage, 0); i <= MaxImage; ++i) {
        check_axis_block(i, ihb, in, routine);
        // The output block was already used as the seed on its own axis, and DoNotScale blocks
        // take no part.
        if (i == OutImage || ihb[i].DoNotScale) continue;
        const Extent x = extent_of(in.Off[i], in.Ps[i], ihb[i].Dim[InCoordinate]);
        if (small) {
            *W1 = std::max(*W1, x.lo);
            *W3 = std::min(*W3, x.hi);
        } else {
            *W1 = std::min(*W1, x.lo);
            *W3 = std::max(*W3, x.hi);
        }
    }
}

} // namespace

const char* MorvRoutineVersion()
{
    return "MorvRoutine : V1.00 2026-12-16";
}

// Copies axis c's header values, each with a set flag (I != 0), into RefAxisValues. Sample
// distance and wavelength are single values shared by both axes. reference_offps then derives Off
// and Ps from them.
void GetReferenceC(long RSys, std::span<const ImageHeaderBlock> ihb, int coordinate, int blockno,
                   float* Off, float* Ps, int* pstatus)
{
    const char* routine = "GetReferenceC";
    // The coordinate and the block are checked before the header's per-axis arrays are indexed.
    const int c = check_coordinate(coordinate, "input", routine);
    check_block(blockno, ihb.size(), routine);
    const ImageHeaderBlock& h = ihb[blockno];

    RefAxisValues v;
    v.O = h.Offset[c].V;
    v.OI = h.Offset[c].I != 0;
    v.C = h.Center[c].V;
    v.CI = h.Center[c].I != 0;
    v.B = h.BinSiz[c].V;
    v.P = h.PixSiz[c].V;
    v.PI = h.PixSiz[c].I != 0;
    v.S = h.SampleDistance.V;
    v.SI = h.SampleDistance.I != 0;
    v.W = h.WaveLength.V;
    v.WI = h.WaveLength.I != 0;

    RefOffPs r{};
    // Only RefOk writes *Off and *Ps. Both known failure results print a message. Any other result
    // falls through to Failed without a message.
    switch (reference_offps(RSys, v, &r)) {
    case RefOk:
        *Off = r.Off;
        *Ps = r.Ps;
        *pstatus = Success;
        return;
    case RefUnknownSystem:
        std::fprintf(stderr, "%s : Unknown reference system %ld\n", routine, RSys);
        break;
    case RefMissingValues:
        std::fprintf(stderr, "%s : Missing parameters for the chosen reference system (%s)\n",
                     routine, reftostr(RSys));
        break;
    }
    *pstatus = Failed;
}

// The error context is set once for both axes. Axis 2 is computed only after axis 1 succeeds, so
// after a failure Off_2 and Ps_2 are left as they were.
void GetReference(long RSys, int blockno, std::span<const ImageHeaderBlock> ihb, float* Off_1,
                  float* Off_2, float* Ps_1, float* Ps_2, int* pstatus)
{
    SetMorvError(ModuleName, "GetReference", nullptr);
    GetReferenceC(RSys, ihb, 1, blockno, Off_1, Ps_1, pstatus);
    if (*pstatus != Success) return;
    GetReferenceC(RSys, ihb, 2, blockno, Off_2, Ps_2, pstatus);
}

void GetReferenceParametersC(long RSys, CommandBlock* pcb, std::span<const ImageHeaderBlock> ihb,
                             int coordinate, int MinImage, int MaxImage, std::span<float> Off,
                             std::span<float> Ps, int* pstatus)
{
    const char* routine = "GetReferenceParametersC";
    if (pcb->TestBit) std::printf("%s : %s\n", routine, reftostr(RSys));
    SetMorvError(ModuleName, routine, nullptr);
    *pstatus = Success;
    const int c = check_coordinate(coordinate, "input", routine);
    // Block numbers are checked against the shorter of Off and Ps, so both writes stay in range.
    const std::size_t len = std::min(Off.size(), Ps.size());

    // Stops at the first failing block; entries after it keep their old values.
    for (int i = MinImage; i <= MaxImage; ++i) {
        check_block(i, len, routine);
        GetReferenceC(RSys, ihb, c, i, &Off[i], &Ps[i], pstatus);
        if (*pstatus != Success) return;
    }

    // The shift is applied only when block 0 is in the requested range and the header marks it as
    // set. Index coordinates are W / Ps - Off, so lowering Off raises them. Example: Off 10, shift
    // 3, Ps 2 and W 20 give index 3 instead of 0.
    if (MinImage == 0 && !ihb.empty() && ihb[0].Shift[c].I) {
        // Checked again because the loop does not run when MaxImage < MinImage.
        check_block(0, len, routine);
        Off[0] -= ihb[0].Shift[c].V;
    }

    if (pcb->TestBit) {
        for (int i = MinImage; i <= MaxImage; ++i)
            std::printf("Off_%u[%d] = % g, Ps_%u[%d] = % g\n", static_cast<unsigned>(c), i,
                        static_cast<double>(Off[i]), static_cast<unsigned>(c), i,
                        static_cast<double>(Ps[i]));
    }
}

// Both axes use the reference system value held in the command block. Axis 2 runs only if axis 1
// succeeded.
void GetReferenceParameters(CommandBlock* pcb, std::span<const ImageHeaderBlock> ihb, int MinImage,
                            int MaxImage, std::span<float> Off_1, std::span<float> Off_2,
                            std::span<float> Ps_1, std::span<float> Ps_2, int* pstatus)
{
    GetReferenceParametersC(pcb->RSys.V, pcb, ihb, 1, MinImage, MaxImage, Off_1, Ps_1, pstatus);
    if (*pstatus != Success) return;
    GetReferenceParametersC(pcb->RSys.V, pcb, ihb, 2, MinImage, MaxImage, Off_2, Ps_2, pstatus);
}

void UpdateLinearParameters(CommandBlock* pcb, std::span<ImageHeaderBlock> ihb, int OutCoordinate,
                            int InCoordinate, int OutImage, int MinImage, int MaxImage,
                            std::span<const float> Off_1, std::span<const float> Off_2,
                            std::span<const float> Ps_1, std::span<const float> Ps_2, int* pstatus)
{
    const char* routine = "UpdateLinearParameters";
    (void)Off_1;
    (void)Off_2;
    // Named so that a zero pixel size is reported here, not at the routine
    // that computed the pixel sizes.
    SetMorvError(ModuleName, routine, nullptr);
    *pstatus = Failed;
    if (pcb->TestBit)
        std::printf("%s : (OutCoordinate %d, InCoordinate %d)\n", routine, OutCoordinate,
                    InCoordinate);

    // Without an output block, without inputs or with an empty range, there is nothing to rescale
    // and the call succeeds.
    if (OutImage < 0 || MinImage < 0 || MinImage > MaxImage) {
        *pstatus = Success;
        return;
    }
    // One array serves both blocks: OutCoordinate only picks the header values.
    const std::span<const float> Ps =
        check_coordinate(InCoordinate, "input", routine) == 1 ? Ps_1 : Ps_2;
    // Both coordinates are checked before the early return below, so a bad one exits even when
    // OutImage equals MinImage.
    const int c = check_coordinate(OutCoordinate, "output", routine);
    // Output and input are the same block, so the ratio would be 1 and nothing changes.
    if (OutImage == MinImage) {
        *pstatus = Success;
        return;
    }
    const std::size_t len = std::min(ihb.size(), Ps.size());
    check_block(OutImage, len, routine);
    check_block(MinImage, len, routine);

    // Guards the division that forms the ratio.
    if (std::fabs(Ps[MinImage]) < MinPixelSize) {
        *pstatus = DivByZero;
        return;
    }
    // Example: output Ps 0.5 and input Ps 0.25 give r = 2. A bin size of 2 becomes 4 and a centre
    // of 100 becomes 50.
    const float r = Ps[OutImage] / Ps[MinImage];

    // Values the user gave (flag -1) stay as given.
    ImageHeaderBlock& h = ihb[OutImage];
    // Only values not given by the user (I >= 0) are multiplied.
    const auto scale = [r](IO_float& x) {
        if (x.I >= 0) x.V *= r;
    };
    // The centre is divided by r, not multiplied. A vanishing r, from a zero output pixel size,
    // stops the update with DivByZero.
    const auto divide_center = [r, &h, c, pstatus]() {
        if (h.Center[c].I < 0) return true;
        if (std::fabs(r) < MinPixelSize) {
            *pstatus = DivByZero;
            return false;
        }
        h.Center[c].V /= r;
        return true;
    };
    // IO_Region rescales pixel size and centre, IO_Real rescales bin size and centre, and any
    // other system rescales only the bin size. After a DivByZero return, the size already scaled
    // in that case stays scaled.
    switch (pcb->RSys.V) {
    case IO_Region:
        scale(h.PixSiz[c]);
        if (!divide_center()) return;
        break;
    case IO_Real:
        scale(h.BinSiz[c]);
        if (!divide_center()) return;
        break;
    default:
        scale(h.BinSiz[c]);
        break;
    }
    *pstatus = Success;
}

// Output block 0; each axis is matched to the same axis of the input. Axis 2 runs only if axis 1
// succeeded.
void UpdateImageParameters(CommandBlock* pcb, std::span<ImageHeaderBlock> ihb, int MinImage,
                           int MaxImage, std::span<const float> Off_1, std::span<const float> Off_2,
                           std::span<const float> Ps_1, std::span<const float> Ps_2, int* pstatus)
{
    UpdateLinearParameters(pcb, ihb, 1, 1, 0, MinImage, MaxImage, Off_1, Off_2, Ps_1, Ps_2,
                           pstatus);
    if (*pstatus != Success) return;
    UpdateLinearParameters(pcb, ihb, 2, 2, 0, MinImage, MaxImage, Off_1, Off_2, Ps_1, Ps_2,
                           pstatus);
}

void GetSmallRectangle(CommandBlock* pcb, std::span<const ImageHeaderBlock> ihb, int OutCoordinate,
                       int InCoordinate, int OutImage, int MinImage, int MaxImage,
                       std::span<const float> Off_1, std::span<const float> Ps_1,
                       std::span<const float> Off_2, std::span<const float> Ps_2, float* W1,
                       float* W3)
{
    (void)pcb;
    // pcb is not used by either rectangle routine.
    rectangle(true, "GetSmallRectangle", ihb, OutCoordinate, InCoordinate, OutImage, MinImage,
              MaxImage, Off_1, Ps_1, Off_2, Ps_2, W1, W3);
}

void GetLargeRectangle(CommandBlock* pcb, std::span<const ImageHeaderBlock> ihb, int OutCoordinate,
                       int InCoordinate, int OutImage, int MinImage, int MaxImage,
                       std::span<const float> Off_1, std::span<const float> Ps_1,
                       std::span<const float> Off_2, std::span<const float> Ps_2, float* W1,
                       float* W3)
{
    (void)pcb;
    rectangle(false, "GetLargeRectangle", ihb, OutCoordinate, InCoordinate, OutImage, MinImage,
              MaxImage, Off_1, Ps_1, Off_2, Ps_2, W1, W3);
}

void GetLinearRange(CommandBlock* pcb, std::span<const ImageHeaderBlock> ihb, int OutCoordinate,
                    int InCoordinate, int OutImage, int MinImage, int MaxImage, int W1InI,
                    float W1In, int W3InI, float W3In, std::span<const float> Off_1,
                    std::span<const float> Ps_1, std::span<const float> Off_2,
                    std::span<const float> Ps_2, std::span<float> f1, std::span<float> f3,
                    std::span<float> Df, long* Imin, long* Imax, float* Wmin, float* Wmax,
                    float* DW, int mode)
{
    const char* routine = "GetLinearRange";
    const bool test = pcb->TestBit != 0;
    if (test)
        std::printf("%s : mode=%d (OutCoordinate %d, InCoordinate %d)\n", routine, mode,
                    OutCoordinate, InCoordinate);
    // Resolved before any result is written, so a bad InCoordinate exits with all outputs
    // untouched.
    const AxisArrays in = select_axis(InCoordinate, "input", routine, Off_1, Ps_1, Off_2, Ps_2);

    *Imin = 0;
    *Imax = -1;
    *Wmin = *Wmax = *DW = 0.0f;

    float W1 = 0.0f, W3 = 0.0f;
    // Only modes 1 and 2 exist; any other mode ends the process.
    if (mode == 1) {
        GetSmallRectangle(pcb, ihb, OutCoordinate, InCoordinate, OutImage, MinImage, MaxImage,
                          Off_1, Ps_1, Off_2, Ps_2, &W1, &W3);
    } else if (mode == 2) {
        GetLargeRectangle(pcb, ihb, OutCoordinate, InCoordinate, OutImage, MinImage, MaxImage,
                          Off_1, Ps_1, Off_2, Ps_2, &W1, &W3);
    } else {
        std::fprintf(stderr, "%s : undefined mode %d\n", routine, mode);
        std::exit(-1);
    }
    // Limits of the caller can only narrow an intersection or widen a union.
    const float a = W1InI ? W1In : W1;
    const float b = W3InI ? W3In : W3;
    // Example, mode 1: rectangle [19, 29] with only W1In = 25 set gives a = 25 and b = 29, so the
    // range becomes [25, 29]. In mode 2, W1In = 10 would give [10, 29]. Limits given in reverse
    // order are sorted by the min and max.
    if (mode == 1) {
        W1 = std::max(W1, std::min(a, b));
        W3 = std::min(W3, std::max(a, b));
    } else {
        W1 = std::min(W1, std::min(a, b));
        W3 = std::max(W3, std::max(a, b));
    }
    if (test && (W1InI || W3InI)) {
        std::printf("W1In = ");
        if (W1InI)
            std::printf("%g, ", static_cast<double>(W1In));
        else
            std::printf("(none), ");
        std::printf("W3In = ");
        if (W3InI)
            std::printf("%g, ", static_cast<double>(W3In));
        else
            std::printf("(none) ");
        std::printf("\n");
    }

    // Per-block results must have a place for every block written.
    const std::size_t rlen = std::min({f1.size(), f3.size(), Df.size()});
    // Stays 1 when there is no output block, so input Df is then neither written nor divided.
    long n = 1;
    if (OutImage >= 0) {
        const AxisArrays out =
            select_axis(OutCoordinate, "output", routine, Off_1, Ps_1, Off_2, Ps_2);
        check_axis_block(OutImage, ihb, out, routine);
        check_block(OutImage, rlen, routine);
        const auto o = static_cast<unsigned>(OutImage);
        const float Off = out.Off[o];
        const float Ps = out.Ps[o];
        const long D = ihb[o].Dim[static_cast<std::size_t>(OutCoordinate)];

        // Inverts the centre formula (Off + f) * Ps. Example: Off 10, Ps 2, W1 22 and W3 29 give
        // f1 = 1 and f3 = 4.5.
        f1[o] = W1 / Ps - Off;
        f3[o] = W3 / Ps - Off;
        if (pcb->TestBit > 1) {
            std::printf(" Begin intermediate results\n");
            std::printf("       W1 = %g,      W3 = %g\n", static_cast<double>(W1),
                        static_cast<double>(W3));
            std::printf("  f1[%3u] = %g, f3[%3u] = %g\n", o, static_cast<double>(f1[o]), o,
                        static_cast<double>(f3[o]));
            std::printf(" End intermediate results\n");
        }

        // Sorted because a negative pixel size reverses the order of f1 and f3.
        const float lo = std::min(f1[o], f3[o]);
        const float hi = std::max(f1[o], f3[o]);
        // ROUND1 is applied to the lower end and ROUND3 to the upper end, giving whole pixel
        // indices fmin and fmax.
        auto fmin = static_cast<float>(ROUND1(lo));
        auto fmax = static_cast<float>(ROUND3(hi));
        if (std::isnan(fmin) || std::isnan(fmax)) {
            // No pixel size to measure with (0 / 0): nothing is covered.
            fmin = 0.0f;
            fmax = -1.0f;
        }
        // Clamped to the pixels 0 .. D-1 of the output. A range wholly outside the image ends with
        // fmin > fmax, and D 0 gives fmax -1.
        fmin = std::max(fmin, 0.0f);
        fmax = std::min(fmax, static_cast<float>(D - 1));

        // f1 and f3 become the outer borders of pixels fmin and fmax. W1 and W3 are recomputed
        // from these clamped borders, so the inputs below are mapped onto exactly the output
        // pixels.
        f1[o] = fmin - 0.5f;
        f3[o] = fmax + 0.5f;
        W1 = (f1[o] + Off) * Ps;
        W3 = (f3[o] + Off) * Ps;

        *Imin = index_of(fmin);
        *Imax = index_of(fmax);
        *Wmin = (fmin + Off) * Ps;
        *Wmax = (fmax + Off) * Ps;

        // Example: fmin 1 and fmax 4 with Off 10 and Ps 2 give f1 0.5, f3 4.5, W1 21, W3 29, Imin
        // 1, Imax 4, n 4, DW 8 / 4 = 2 and Df 1. An empty range gives n <= 0 and leaves DW and Df
        // undivided.
        n = *Imax - *Imin + 1;
        *DW = W3 - W1;
        Df[o] = f3[o] - f1[o];
        if (n > 1) {
            *DW /= static_cast<float>(n);
            Df[o] /= static_cast<float>(n);
        }
        if (test) {
            std::printf(" Output image\n");
            std::printf("         W1 = %g,      W3 = %g\n", static_cast<double>(W1),
                        static_cast<double>(W3));
            std::printf("    f1[%3u] = %g, f3[%3u] = %g, Df[%3u] = %g\n", o,
                        static_cast<double>(f1[o]), o, static_cast<double>(f3[o]), o,
                        static_cast<double>(Df[o]));
            std::printf("  fmin      = %g, fmax    = %g\n", static_cast<double>(fmin),
                        static_cast<double>(fmax));
            std::printf("  Imin      = %ld, Imax    = %ld\n", *Imin, *Imax);
            std::printf("       Wmin = %g,    Wmax = %g ,   DW = %g\n", static_cast<double>(*Wmin),
                        static_cast<double>(*Wmax), static_cast<double>(*DW));
        }
    }

    if (test) {
        std::printf(" Input images\n");
        std::printf("         W1 = %g,      W3 = %g\n", static_cast<double>(W1),
                    static_cast<double>(W3));
    }
    // Each input is mapped from the same W1 and W3. Example: input Off 0 and Ps 1 with W1 21 and
    // W3 29 give f1 21, f3 29 and, with n 4, Df 2 input pixels per output pixel.
    for (int i = std::max(MinImage, 0); i <= MaxImage; ++i) {
        check_axis_block(i, ihb, in, routine);
        // The output block and DoNotScale blocks keep their f1, f3 and Df entries.
        if (i == OutImage || ihb[i].DoNotScale) continue;
        check_block(i, rlen, routine);
        f1[i] = W1 / in.Ps[i] - in.Off[i];
        f3[i] = W3 / in.Ps[i] - in.Off[i];
        if (OutImage >= 0) {
            Df[i] = f3[i] - f1[i];
            if (n > 1) Df[i] /= static_cast<float>(n);
        }
        if (test) {
            const auto u = static_cast<unsigned>(i);
            if (OutImage >= 0)
                std::printf("    f1[%3u] = %g, f3[%3u] = %g, Df[%3u] = %g\n", u,
                            static_cast<double>(f1[i]), u, static_cast<double>(f3[i]), u,
                            static_cast<double>(Df[i]));
            else
                std::printf("    f1[%3u] = %g, f3[%3u] = %g\n", u, static_cast<double>(f1[i]), u,
                            static_cast<double>(f3[i]));
        }
    }
}

// Both axes use block 0 as the output and no world limits. This routine's own order is Off_1,
// Off_2, Ps_1, Ps_2, and it passes them on in the order GetLinearRange expects: Off_1, Ps_1,
// Off_2, Ps_2.
void GetImageRange(CommandBlock* pcb, std::span<const ImageHeaderBlock> ihb, int MinImage,
                   int MaxImage, std::span<const float> Off_1, std::span<const float> Off_2,
                   std::span<const float> Ps_1, std::span<const float> Ps_2, std::span<float> f1_1,
                   std::span<float> f3_1, std::span<float> Df_1, std::span<float> f1_2,
                   std::span<float> f3_2, std::span<float> Df_2, long* Imin_1, long* Imax_1,
                   long* Imin_2, long* Imax_2, float* Wmin_1, float* Wmax_1, float* DW_1,
                   float* Wmin_2, float* Wmax_2, float* DW_2, int mode)
{
    GetLinearRange(pcb, ihb, 1, 1, 0, MinImage, MaxImage, 0, 0.0f, 0, 0.0f, Off_1, Ps_1, Off_2,
                   Ps_2, f1_1, f3_1, Df_1, Imin_1, Imax_1, Wmin_1, Wmax_1, DW_1, mode);
    GetLinearRange(pcb, ihb, 2, 2, 0, MinImage, MaxImage, 0, 0.0f, 0, 0.0f, Off_1, Ps_1, Off_2,
                   Ps_2, f1_2, f3_2, Df_2, Imin_2, Imax_2, Wmin_2, Wmax_2, DW_2, mode);
}

namespace {

// Default output name with an extension: input 1's name without directory
// and extension, followed by the extension.
std::string output_default(const std::string& input, const char* Extension)
{
    // Without an extension the name is fixed and input 1 is ignored.
    if (Extension == nullptr) return "output.kov";
    std::array<char, IO_len> name{}, body{};
    // When the name cannot be split into its parts, the default is the extension alone.
    if (filename_name(name, input.c_str()) == nullptr) return Extension;
    if (filename_body(body, name.data()) == nullptr) return Extension;
    return std::string(body.data()) + Extension;
}

// Closes the inputs opened for the defaults. After a failure the files are
// still closed, but the status and the error block keep describing the failure.
void close_inputs(CommandBlock* pcb, std::span<ImageBlock> ib, int first, int last, int* pstatus)
{
    // The error block is copied before any close, so it can be restored afterwards and still
    // describe the original failure.
    const bool failed = *pstatus != Success;
    const MorvErrBlk cause = failed ? MorvErrorBlock() : MorvErrBlk{};
    for (int n = first; n <= last; ++n) {
        int status = Success;
        CloseImageFile(pcb, ib, n, &status);
        // Every file is closed. A close error is reported only when nothing failed before, so the
        // first failure is the one kept.
        if (*pstatus == Success && status != Success) *pstatus = status;
    }
    if (failed) RestoreMorvError(cause);
}

} // namespace

void ArgvBlocks(CommandBlock* pcb, std::span<ImageBlock> ib, std::span<ImageHeaderBlock> ihb,
                MorvImageFunction InitFunction, const char* Extension, int block_1st, int block_lst,
                int* pstatus)
{
    SetMorvError("MorvRoutine", "ArgvBlocks", nullptr);
    *pstatus = Success;
    // Block 0 is the output, so inputs start at 1 at the earliest.
    const int first = std::max(block_1st, 1);
    // top is never below first, so the range check covers block first even when block_lst < first.
    const int top = std::max(first, block_lst);
    if (top >= int(ib.size()) || top >= int(ihb.size())) {
        std::fprintf(stderr, "ERROR: Block %d out of range in %s\n", top, "ArgvBlocks");
        std::exit(-1);
    }
    // num holds the image number of each block, indexed by block, for reading and creating
    // headers.
    std::vector<long> num;
    try {
        num.assign(std::size_t(top) + 1, 0L);
    } catch (const std::bad_alloc&) {
        const std::size_t bytes = (std::size_t(top) + 1) * sizeof(long);
        std::printf("ERROR: Failed to allocate %zu | %lu bytes", bytes, (unsigned long)bytes);
        std::exit(-1);
    }
    long MinImage = 1, MaxImage = 1;
    // close_inputs closes only blocks first .. opened. When nothing was opened the range is empty,
    // and after a break later blocks stay unopened.
    int opened = first - 1; // inputs opened so far: first .. opened

    for (int n = first; n <= block_lst; ++n) {
        ImageBlock& b = ib[std::size_t(n)];
        // A block without an open mode gets read-only access to an existing file.
        if (!b.OpenMode.I) b.OpenMode = {IO_Old | IO_FileProtect, 1};
        char prompt[64];
        std::snprintf(prompt, sizeof prompt, "Input sequence %d", n);
        // After input 1, each input's default name is the name of the block before it.
        const std::string def = n == 1 ? "input.kov" : ib[std::size_t(n) - 1].Name.V;
        argv_filename(pcb, prompt, ib, n, def.c_str(), pstatus);
        if (*pstatus != Success) break;
        // Read-only whatever the block's own mode: only the defaults are wanted.
        OpenImageFile(pcb, ib, n, b.Name.V.c_str(), b.FFirst.V, IO_Old | IO_FileProtect, pstatus);
        if (*pstatus != Success) break;
        opened = n;
        // MinImage and MaxImage keep what the last call left. They later become the output's
        // default first image.
        SearchMinMaxImage(pcb, ib, n, &MinImage, &MaxImage, pstatus);
        if (*pstatus != Success) break;
        // The found range fills First and Last only where the user gave none.
        if (!b.First.I) b.First.V = MinImage;
        if (!b.Last.I) b.Last.V = MaxImage;
        num[std::size_t(n)] = b.First.V;
    }

    if (*pstatus == Success && block_1st < 1) {
        ImageBlock& o = ib[0];
        if (!o.OpenMode.I) o.OpenMode = {IO_ImageProtect, 1};
        // A given output name wins. Otherwise the default is made from input 1's name, or from an
        // empty name when there is no block 1.
        const std::string def =
            o.Name.I ? o.Name.V : output_default(ib.size() > 1 ? ib[1].Name.V : "", Extension);
        argv_filename(pcb, "Output sequence", ib, 0, def.c_str(), pstatus);
    }

    // First, last and increment are asked only for input 1, and only when it is among the blocks
    // and more than one image block exists.
    if (*pstatus == Success && first == 1 && pcb->ImgBlkLen > 1) {
        ImageBlock& b = ib[1];
        argv_long(pcb, "First image of input sequence 1", &b.First, b.First.V, pstatus);
        if (*pstatus == Success) {
            // A first image given as the last word asks for that image alone.
            const bool last_word = pcb->parg_no && *pcb->parg_no + 1 == pcb->argc;
            argv_long(pcb, "Last image of input sequence 1", &b.Last,
                      last_word ? b.First.V : b.Last.V, pstatus);
        }
        if (*pstatus == Success)
            argv_long(pcb, "Increment of input sequence 1", &b.Inc, 1L, pstatus);
        if (*pstatus == Success) {
            num[1] = b.First.V;
            // Reads the header of input 1's chosen first image. It serves as the template for the
            // output header below.
            ReadImageHeader(pcb, ib, 1, num, ihb, pstatus);
            if (*pstatus == Success && pcb->TestBit) PrintImageHeaderBlock(&ihb[1]);
        }
    }

    // Starts at 2 because input 1 was handled above; further inputs get only a first image.
    for (int n = std::max(first, 2); *pstatus == Success && n <= block_lst; ++n) {
        char prompt[64];
        std::snprintf(prompt, sizeof prompt, "First image of input sequence %d", n);
        ImageBlock& b = ib[std::size_t(n)];
        argv_long(pcb, prompt, &b.First, b.First.V, pstatus);
    }

    if (*pstatus == Success && block_1st < 1) {
        ImageBlock& o = ib[0];
        // The output's first image defaults to the MinImage left by the last searched input.
        num[0] = o.First.I ? o.First.V : MinImage;
        const ImageHeaderBlock* templ = pcb->ImgBlkLen > 1 && ihb[1].I ? &ihb[1] : nullptr;
        NewImageHeader(pcb, ib, 0, num, ihb, templ, InitFunction, pstatus);
        char prompt[96];
        if (*pstatus == Success) {
            // The prompt shows the new header's dummy as an example; the default answer is empty.
            std::snprintf(prompt, sizeof prompt, "Output dummy, e.g. %g", double(ihb[0].Dummy.V));
            argv_flexp(pcb, prompt, &o.Dummy, "", pstatus);
        }
        // Dimensions 1 and 2 are asked in turn, each prompt showing the header's dimension and
        // defaulting to the block's own expression when one is set.
        for (int k = 1; k <= 2 && *pstatus == Success; ++k) {
            std::snprintf(prompt, sizeof prompt, "Output dimension %d, e.g. %ld", k,
                          ihb[0].Dim[std::size_t(k)]);
            const std::string def = o.Dim[std::size_t(k)].I ? o.Dim[std::size_t(k)].V : "";
            argv_lvexp(pcb, prompt, &o.Dim[std::size_t(k)], def.c_str(), pstatus);
        }
    }

    // Runs whatever the status, so inputs opened before a failure are closed too.
    close_inputs(pcb, ib, first, opened, pstatus);
}

// Null InitFunction and Extension, so the default output name is the fixed one.
void ArgvFilenames(CommandBlock* pcb, std::span<ImageBlock> ib, std::span<ImageHeaderBlock> ihb,
                   int block_1st, int block_lst, int* pstatus)
{
    ArgvBlocks(pcb, ib, ihb, nullptr, nullptr, block_1st, block_lst, pstatus);
}
