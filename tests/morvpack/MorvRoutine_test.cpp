/*
 * Tests the geometry routines behind image mapping. They turn header values into per-block offsets
 * and pixel sizes in a chosen reference system, rescale output header values, and work out which
 * output pixels and input indices a linear mapping covers. Helpers build CommandBlocks with only
 * RSys set and ImageHeaderBlocks with dimensions and offsets. Result entries a routine must not
 * write start at Unset, so any stray write shows. Block 0 is the output and blocks 1 to n are
 * inputs. The worked ranges use pixel i of offset Off and size Ps spanning (i + Off - 0.5)·Ps to
 * (i + Off + 0.5)·Ps.
 */
#include "MorvError.h"
#include "MorvImage.h"
#include "MorvOption.h"
#include "MorvRoutine.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

constexpr float Unset = -777.0f; // marks result entries a routine must not write

// Builds the block through its default constructor rather than InitOptions, with only RSys given
// and its flag set to 1; GetReferenceParameters and UpdateImageParameters change their results
// with it, as the tests below show.
CommandBlock command_block(long RSys)
{
    CommandBlock cb;
    cb.RSys = {RSys, 1};
    return cb;
}

// A header block of D1 x D2 pixels with offsets set on both axes.
ImageHeaderBlock block(long D1, long D2, float O1 = 0.0f, float O2 = 0.0f)
{
    // Axis lengths go in Dim entries 1 and 2; Offset is indexed by axis from 1 and flagged 1, so
    // the reference routines find an offset on both axes.
    ImageHeaderBlock h;
    h.Dim = {2, D1, D2, 0};
    h.Offset[1] = {O1, 1};
    h.Offset[2] = {O2, 1};
    return h;
}

void set_detector(ImageHeaderBlock& h, float C, float P, float S, float W)
{
    // Centre and pixel size are the same on both axes, so each expected value holds for axis 1 and
    // axis 2 alike.
    for (int k = 1; k <= 2; ++k) {
        h.Center[k] = {C, 1};
        h.PixSiz[k] = {P, 1};
    }
    h.SampleDistance = {S, 1};
    h.WaveLength = {W, 1};
}

} // namespace

TEST(MorvRoutine, GetReferenceParametersFillsEveryBlockAndShiftsOnlyTheOutput)
{
    CommandBlock cb = command_block(IO_Image);
    std::vector<ImageHeaderBlock> ihb{block(10, 10, 3.0f, -2.0f), block(20, 20, 1.0f, 4.0f)};
    // In the image system the output's axis-1 offset becomes 3 + 0.5 - 2 = 1.5, with the 2-pixel
    // shift subtracted; input block 1 gets only the half pixel, 1 + 0.5 = 1.5 and 4 + 0.5 = 4.5.
    ihb[0].Shift[1] = {2.0f, -1};
    std::array<float, 2> Off_1{}, Off_2{}, Ps_1{}, Ps_2{};
    int status = Failed;

    // The third and fourth arguments are the first and last block filled; both axes come back from
    // one call.
    GetReferenceParameters(&cb, ihb, 0, 1, Off_1, Off_2, Ps_1, Ps_2, &status);
    ASSERT_EQ(status, Success);
    EXPECT_EQ(Off_1[0], 3.5f - 2.0f); // shifted by 2 output pixels
    EXPECT_EQ(Off_2[0], -1.5f);
    EXPECT_EQ(Off_1[1], 1.5f);
    EXPECT_EQ(Off_2[1], 4.5f);
    EXPECT_EQ(Ps_1[0], 1.0f);
    EXPECT_EQ(Ps_2[1], 1.0f);

    // Starting at an input block, nothing is shifted, block 0 is untouched.
    std::array<float, 2> o1{Unset, Unset}, o2{}, p1{}, p2{};
    // Block 0 stays at Unset, so neither its offset nor its shift is computed when the range
    // starts at 1.
    GetReferenceParameters(&cb, ihb, 1, 1, o1, o2, p1, p2, &status);
    ASSERT_EQ(status, Success);
    EXPECT_EQ(o1[0], Unset);
    EXPECT_EQ(o1[1], 1.5f);
}

TEST(MorvRoutine, GetReferenceParametersUsesTheRunSystem)
{
    std::vector<ImageHeaderBlock> ihb{block(10, 10, 0.0f, 0.0f)};
    set_detector(ihb[0], 5.0f, 1e-4f, 2.0f, 1e-10f);
    struct Case {
        long sys;
        float off, ps;
    };
    // With offset 0 and centre 5, the systems measuring from the centre give 0 + 0.5 - 5 = -4.5
    // and the others 0.5; Array, Image, Center and Region keep pixel size 1, Real and Normal take
    // the header size 1e-4, and Tangens and Morv give 5e-5 and 5e-4.
    const Case cases[] = {
        {IO_Array, 0.5f, 1.0f},     {IO_Image, 0.5f, 1.0f},  {IO_Center, -4.5f, 1.0f},
        {IO_Region, 0.5f, 1.0f},    {IO_Real, 0.5f, 1e-4f},  {IO_Normal, -4.5f, 1e-4f},
        {IO_Tangens, -4.5f, 5e-5f}, {IO_Morv, -4.5f, 5e-4f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(reftostr(c.sys));
        CommandBlock cb = command_block(c.sys);
        std::array<float, 1> Off_1{}, Off_2{}, Ps_1{}, Ps_2{};
        int status = Failed;
        GetReferenceParameters(&cb, ihb, 0, 0, Off_1, Off_2, Ps_1, Ps_2, &status);
        ASSERT_EQ(status, Success);
        EXPECT_FLOAT_EQ(Off_1[0], c.off);
        EXPECT_FLOAT_EQ(Off_2[0], c.off);
        EXPECT_FLOAT_EQ(Ps_1[0], c.ps);
        EXPECT_FLOAT_EQ(Ps_2[0], c.ps);
    }
}

TEST(MorvRoutine, GetReferenceFailsOnUnknownSystemsAndMissingValues)
{
    std::vector<ImageHeaderBlock> ihb{block(10, 10, 1.0f, 1.0f)};
    set_detector(ihb[0], 5.0f, 1e-4f, 2.0f, 1e-10f);
    // With the wavelength flag cleared, the Morv system fails for missing parameters while Tangens
    // still succeeds.
    ihb[0].WaveLength.I = 0; // the tangens system does without it

    struct Case {
        long sys;
        const char* message;
    };
    // System numbers outside the known set, here 0, 9 and -3, are reported on stderr with their
    // number and set Failed; an empty message marks the case expected to succeed without output.
    const Case cases[] = {
        {0, "GetReferenceC : Unknown reference system 0\n"},
        {9, "GetReferenceC : Unknown reference system 9\n"},
        {-3, "GetReferenceC : Unknown reference system -3\n"},
        {IO_Morv, "GetReferenceC : Missing parameters for the chosen reference system (Morv)\n"},
        {IO_Tangens, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sys);
        float o1 = Unset, o2 = Unset, p1 = Unset, p2 = Unset;
        int status = Success;
        testing::internal::CaptureStderr();
        GetReference(c.sys, 0, ihb, &o1, &o2, &p1, &p2, &status);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        // On failure no result is written: every value still equals Unset.
        if (*c.message) {
            EXPECT_EQ(status, Failed);
            EXPECT_EQ(o1, Unset);
            EXPECT_EQ(p1, Unset);
            EXPECT_EQ(o2, Unset);
        } else {
            EXPECT_EQ(status, Success);
            EXPECT_FLOAT_EQ(p2, 5e-5f);
        }
    }

    // An image without any geometry value works only in the array system.
    std::vector<ImageHeaderBlock> bare(1);
    float o1 = Unset, o2 = Unset, p1 = Unset, p2 = Unset;
    int status = Failed;
    // A default header has no flagged offset or size; the array system needs none and gives 0.5
    // and 1, while the image system below reports missing parameters.
    GetReference(IO_Array, 0, bare, &o1, &o2, &p1, &p2, &status);
    EXPECT_EQ(status, Success);
    EXPECT_EQ(o2, 0.5f);
    EXPECT_EQ(p2, 1.0f);
    testing::internal::CaptureStderr();
    GetReference(IO_Image, 0, bare, &o1, &o2, &p1, &p2, &status);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "GetReferenceC : Missing parameters for the chosen reference system (Image)\n");
    EXPECT_EQ(status, Failed);
}

TEST(MorvRoutine, GetReferenceParametersStopsAtTheFirstFailingBlock)
{
    CommandBlock cb = command_block(IO_Center);
    // Centres are flagged on axis 1 of blocks 0 and 2 only, so block 1 is the first to fail in the
    // centre system.
    std::vector<ImageHeaderBlock> ihb{block(4, 4), block(4, 4), block(4, 4)};
    ihb[0].Center[1] = {1.0f, 1};
    ihb[2].Center[1] = {1.0f, 1}; // block 1 has no centre
    std::array<float, 3> Off{Unset, Unset, Unset}, Ps{Unset, Unset, Unset};
    int status = Success;
    SetMorvError("Elsewhere", "Before", "detail");

    testing::internal::CaptureStderr();
    // Blocks 0 to 2 are done in order: block 0 gets 0 + 0.5 - 1 = -0.5, block 1 fails, and block 2
    // is never reached although it has a centre.
    GetReferenceParametersC(IO_Center, &cb, ihb, 1, 0, 2, Off, Ps, &status);
    // The captured error text is discarded; only status, values and the error block are checked.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, Failed);
    EXPECT_EQ(Off[0], -0.5f);
    EXPECT_EQ(Off[1], Unset);
    EXPECT_EQ(Off[2], Unset);
    // The error set before the call is replaced: module and routine name the failing routine and
    // the old message is gone.
    const MorvErrBlk err = MorvErrorBlock();
    EXPECT_EQ(err.ModuleName.value_or(""), "MorvRoutine");
    EXPECT_EQ(err.RoutineName.value_or(""), "GetReferenceParametersC");
    EXPECT_FALSE(err.Message.has_value());
}

TEST(MorvRoutine, GetReferenceParametersTracesAtTestLevel)
{
    CommandBlock cb = command_block(IO_Image);
    cb.TestBit = 1;
    std::vector<ImageHeaderBlock> ihb{block(4, 4, 1.0f, 1.0f), block(4, 4, -2.0f, 0.0f)};
    std::array<float, 2> Off{}, Ps{};
    int status = Failed;
    testing::internal::CaptureStdout();
    GetReferenceParametersC(IO_Image, &cb, ihb, 1, 0, 1, Off, Ps, &status);
    // A heading with the system name, then one line per block with axis-1 offset and pixel size;
    // block 1's offset is -2 + 0.5 = -1.5.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "GetReferenceParametersC : Image\n"
                                                      "Off_1[0] =  1.5, Ps_1[0] =  1\n"
                                                      "Off_1[1] = -1.5, Ps_1[1] =  1\n");
}

TEST(MorvRoutine, UpdateImageParametersRescalesUnlessGivenByTheUser)
{
    struct Case {
        const char* what;
        long sys;
        float psOut, psIn;
        int flag;               // of every output value
        float bin, pix, center; // output values afterwards (before: 1, 1e-4, 100)
    };
    // The ratio is output over input pixel size. Region at 2 / 1 doubles the pixel size to 2e-4
    // and halves the centre to 50; Real at 3e-4 / 2e-4 = 1.5 multiplies the bin size and divides
    // the centre, 100 / 1.5; Normal at 4 changes only the bin size. Flag -1 keeps a value, flag 0
    // is rescaled like flag 1, and equal sizes or the image system change nothing.
    const Case cases[] = {
        {"equal sizes", IO_Region, 3.0f, 3.0f, 1, 1.0f, 1e-4f, 100.0f},
        {"image system", IO_Image, 1.0f, 1.0f, 1, 1.0f, 1e-4f, 100.0f},
        {"region, twice the input", IO_Region, 2.0f, 1.0f, 1, 1.0f, 2e-4f, 50.0f},
        {"region, values unset", IO_Region, 2.0f, 1.0f, 0, 1.0f, 2e-4f, 50.0f},
        {"region, user values", IO_Region, 2.0f, 1.0f, -1, 1.0f, 1e-4f, 100.0f},
        {"real, 1.5 times", IO_Real, 3e-4f, 2e-4f, 1, 1.5f, 1e-4f, 100.0f / 1.5f},
        {"normal", IO_Normal, 4e-4f, 1e-4f, 1, 4.0f, 1e-4f, 100.0f},
        {"normal, user bin size", IO_Normal, 4e-4f, 1e-4f, -1, 1.0f, 1e-4f, 100.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CommandBlock cb = command_block(c.sys);
        std::vector<ImageHeaderBlock> ihb{block(8, 8), block(8, 8)};
        for (int k = 1; k <= 2; ++k) {
            ihb[0].BinSiz[k] = {1.0f, c.flag};
            ihb[0].PixSiz[k] = {1e-4f, c.flag};
            ihb[0].Center[k] = {100.0f, c.flag};
        }
        const std::array<float, 2> Off{}, Ps{c.psOut, c.psIn};
        int status = Failed;
        // Both axes get the same offsets and sizes, so axis 1 and axis 2 must agree afterwards.
        UpdateImageParameters(&cb, ihb, 1, 1, Off, Off, Ps, Ps, &status);
        ASSERT_EQ(status, Success);
        for (int k = 1; k <= 2; ++k) {
            EXPECT_FLOAT_EQ(ihb[0].BinSiz[k].V, c.bin);
            EXPECT_FLOAT_EQ(ihb[0].PixSiz[k].V, c.pix);
            EXPECT_FLOAT_EQ(ihb[0].Center[k].V, c.center);
            // The flag is kept as it was, whether or not the value was rescaled.
            EXPECT_EQ(ihb[0].Center[k].I, c.flag);
        }
        // The input header is never touched.
        EXPECT_EQ(ihb[1].BinSiz[1].V, 1.0f);
    }
}

TEST(MorvRoutine, UpdateLinearParametersReportsZeroPixelSizes)
{
    struct Case {
        const char* what;
        long sys;
        float psOut, psIn;
        int centerFlag;
        int status;
    };
    // An input size of 0 or 1e-31 counts as division by zero; a zero output size fails only where
    // a centre flagged 1 would be rescaled in the region system, and passes for a user centre or
    // in the normal system, which leaves the centre alone.
    const Case cases[] = {
        {"zero input", IO_Image, 1.0f, 0.0f, 1, DivByZero},
        {"tiny input", IO_Real, 1.0f, 1e-31f, 1, DivByZero},
        {"zero output, centre rescaled", IO_Region, 0.0f, 1.0f, 1, DivByZero},
        {"zero output, user centre", IO_Region, 0.0f, 1.0f, -1, Success},
        {"zero output, no centre", IO_Normal, 0.0f, 1.0f, 1, Success},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CommandBlock cb = command_block(c.sys);
        std::vector<ImageHeaderBlock> ihb{block(8, 8), block(8, 8)};
        ihb[0].Center[1] = {10.0f, c.centerFlag};
        ihb[0].Center[2] = {10.0f, c.centerFlag};
        const std::array<float, 2> Off{}, Ps{c.psOut, c.psIn};
        int status = Success;
        UpdateImageParameters(&cb, ihb, 1, 1, Off, Off, Ps, Ps, &status);
        EXPECT_EQ(status, c.status);
        // A failing update leaves the centre at 10 and names UpdateLinearParameters in the error
        // block.
        if (c.status != Success) {
            EXPECT_EQ(ihb[0].Center[1].V, 10.0f);
            EXPECT_EQ(MorvErrorBlock().RoutineName.value_or(""), "UpdateLinearParameters");
        }
    }
}

TEST(MorvRoutine, UpdateLinearParametersIgnoresEmptyBlockRanges)
{
    CommandBlock cb = command_block(IO_Real);
    std::vector<ImageHeaderBlock> ihb{block(8, 8), block(8, 8)};
    const std::array<float, 2> Off{}, Ps{2.0f, 0.0f}; // a zero size that must not be read
    struct Case {
        int out, min, max;
    };
    // In all four cases status stays Success although the input pixel size is 0, so nothing
    // divides by it, and block 0's bin size stays 1.
    for (const Case c : {Case{-1, 1, 1}, Case{0, -1, 1}, Case{0, 1, 0}, Case{1, 1, 1}}) {
        int status = Failed;
        UpdateLinearParameters(&cb, ihb, 1, 1, c.out, c.min, c.max, Off, Off, Ps, Ps, &status);
        EXPECT_EQ(status, Success) << c.out << " " << c.min << " " << c.max;
        EXPECT_EQ(ihb[0].BinSiz[1].V, 1.0f);
    }
}

TEST(MorvRoutineDeathTest, UndefinedNumbersEndTheProcess)
{
    CommandBlock cb = command_block(IO_Image);
    std::vector<ImageHeaderBlock> ihb{block(8, 8), block(8, 8)};
    std::array<float, 2> Off{0.5f, 0.5f}, Ps{1.0f, 1.0f}, f1{}, f3{}, Df{};
    long imin = 0, imax = 0;
    float wmin = 0, wmax = 0, dw = 0;
    int status = Success;
    // Coordinates 1 and 2 are defined; 3 ends the process with code 255.
    EXPECT_EXIT(UpdateLinearParameters(&cb, ihb, 1, 3, 0, 1, 1, Off, Off, Ps, Ps, &status),
                testing::ExitedWithCode(255),
                "ERROR: Undefined input coordinate 3 in UpdateLinearParameters");
    // Only modes 1 and 2 appear in the other tests; 3 ends the process.
    EXPECT_EXIT(GetLinearRange(&cb, ihb, 1, 1, 0, 1, 1, 0, 0, 0, 0, Off, Ps, Off, Ps, f1, f3, Df,
                               &imin, &imax, &wmin, &wmax, &dw, 3),
                testing::ExitedWithCode(255), "GetLinearRange : undefined mode 3");
    // Output coordinate 0 is passed on to GetSmallRectangle, which ends the process.
    EXPECT_EXIT(GetLinearRange(&cb, ihb, 0, 1, 0, 1, 1, 0, 0, 0, 0, Off, Ps, Off, Ps, f1, f3, Df,
                               &imin, &imax, &wmin, &wmax, &dw, 1),
                testing::ExitedWithCode(255),
                "ERROR: Undefined output coordinate 0 in GetSmallRectangle");
    // More blocks than the arrays hold.
    EXPECT_EXIT(GetLinearRange(&cb, ihb, 1, 1, 0, 1, 2, 0, 0, 0, 0, Off, Ps, Off, Ps, f1, f3, Df,
                               &imin, &imax, &wmin, &wmax, &dw, 1),
                testing::ExitedWithCode(255), "ERROR: Block 2 out of range");
}

namespace {

// One axis of an output block 0 and input blocks 1..n, each with D pixels,
// offset and pixel size in the reference system.
struct AxisSpec {
    // Pixel count of the axis; the block gets D x 1 pixels.
    long D;
    // Offset in pixels and pixel size: pixel i spans (i + Off - 0.5)·Ps to (i + Off + 0.5)·Ps.
    float Off, Ps;
    // Copied to the header's DoNotScale; non-zero keeps the block out of the range and out of the
    // results.
    int DoNotScale = 0;
};

struct Range {
    // Start values that no expected result equals, so an output left unwritten shows.
    long Imin = -99, Imax = -99;
    float Wmin = Unset, Wmax = Unset, DW = Unset;
    std::vector<float> f1, f3, Df;
};

Range linear_range(const std::vector<AxisSpec>& axes, int mode = 1, int W1InI = 0, float W1In = 0,
                   int W3InI = 0, float W3In = 0)
{
    CommandBlock cb = command_block(IO_Image);
    std::vector<ImageHeaderBlock> ihb;
    std::vector<float> Off, Ps;
    for (const AxisSpec& a : axes) {
        ihb.push_back(block(a.D, 1));
        ihb.back().DoNotScale = a.DoNotScale;
        Off.push_back(a.Off);
        Ps.push_back(a.Ps);
    }
    Range r;
    r.f1.assign(axes.size(), Unset);
    r.f3.assign(axes.size(), Unset);
    r.Df.assign(axes.size(), Unset);
    const std::vector<float> other(axes.size(), Unset); // axis 2 must not be read
    // Output block 0 and inputs 1 to size - 1, all on coordinate 1; a world limit applies only
    // when its flag W1InI or W3InI is non-zero.
    GetLinearRange(&cb, ihb, 1, 1, 0, 1, static_cast<int>(axes.size()) - 1, W1InI, W1In, W3InI,
                   W3In, Off, Ps, other, other, r.f1, r.f3, r.Df, &r.Imin, &r.Imax, &r.Wmin,
                   &r.Wmax, &r.DW, mode);
    return r;
}

} // namespace

TEST(MorvRoutine, GetLinearRangeMapsOutputPixelsOntoTheInput)
{
    struct Case {
        const char* what;
        AxisSpec out, in;
        long Imin, Imax;
        float f1in, Dfin;
    };
    // A border at world coordinate W lies at index W / Ps - Off, and f1 of the input is the lower
    // border of output pixel Imin in input indices, with Df = Ps_out / Ps_in. In the
    // offset-against-input case the output starts at (0 + 3.75 - 0.5)·1 = 3.25, which is 3.25 / 1
    // - 0.5 = 2.75 in the input. In the reversed case border 1 is 1 / -1 + 10.5 = 9.5.
    const Case cases[] = {
        {"identical geometry", {10, 0.5f, 1.0f}, {10, 0.5f, 1.0f}, 0, 9, -0.5f, 1.0f},
        {"input pixels twice as large", {10, 0.5f, 1.0f}, {5, 0.5f, 2.0f}, 0, 9, -0.5f, 0.5f},
        {"output covers 2 input pixels", {5, 0.5f, 2.0f}, {10, 0.5f, 1.0f}, 0, 4, -0.5f, 2.0f},
        {"output covers 1.5 input pixels", {4, 0.5f, 1.5f}, {6, 0.5f, 1.0f}, 0, 3, -0.5f, 1.5f},
        // Input from 20 to 30: pixels 19 and 30 only touch it.
        {"input offset, touching ends", {100, 0.5f, 1.0f}, {10, 20.5f, 1.0f}, 20, 29, -0.5f, 1.0f},
        // Input from 20.25 to 30.25: pixel 30 overlaps by 0.25; its lower
        // border at 20 is index -1 of the input.
        {"input offset, overlapping end",
         {100, 0.5f, 1.0f},
         {20, 41.0f, 0.5f},
         20,
         30,
         -1.0f,
         2.0f},
        // Output from 0 to 10 shifted by 3.25 input pixels.
        {"output offset against input", {10, 3.75f, 1.0f}, {20, 0.5f, 1.0f}, 0, 9, 2.75f, 1.0f},
        {"disjoint", {10, 0.5f, 1.0f}, {10, 20.5f, 1.0f}, 10, 9, 0.0f, 0.0f},
        // One output pixel covering 4 input pixels: n = 1.
        {"one output pixel", {1, 0.5f, 4.0f}, {8, 0.5f, 1.0f}, 0, 0, -0.5f, 4.0f},
        // Input axis reversed: 1 .. 11, its first pixel at the high end.
        {"reversed input", {20, 0.5f, 1.0f}, {10, -10.5f, -1.0f}, 1, 10, 9.5f, -1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Range r = linear_range({c.out, c.in});
        EXPECT_EQ(r.Imin, c.Imin);
        EXPECT_EQ(r.Imax, c.Imax);
        if (r.Imin > r.Imax) continue; // nothing to compute; the steps mean nothing
        EXPECT_FLOAT_EQ(r.f1[0], c.Imin - 0.5f);
        EXPECT_FLOAT_EQ(r.Df[0], 1.0f);
        EXPECT_FLOAT_EQ(r.f3[0], c.Imax + 0.5f);
        EXPECT_FLOAT_EQ(r.f1[1], c.f1in);
        // One output pixel steps Ps_out / Ps_in input pixels: 1 / 2 = 0.5 when input pixels are
        // twice as large, and 1.5 / 1 = 1.5 in the 1.5 case.
        EXPECT_FLOAT_EQ(r.Df[1], c.Dfin);
        // The input covers the same span: f3 = f1 + n Df.
        EXPECT_FLOAT_EQ(r.f3[1], c.f1in + (c.Imax - c.Imin + 1) * c.Dfin);
        // World coordinates of the first and last output pixel centres.
        EXPECT_FLOAT_EQ(r.Wmin, (c.Imin + c.out.Off) * c.out.Ps);
        EXPECT_FLOAT_EQ(r.Wmax, (c.Imax + c.out.Off) * c.out.Ps);
        EXPECT_FLOAT_EQ(r.DW, c.out.Ps);
    }
}

TEST(MorvRoutine, GetLinearRangeHonoursWorldLimits)
{
    // Output of 100 pixels from 0 to 100; the input covers all of it.
    const AxisSpec out{100, 0.5f, 1.0f}, in{200, 0.5f, 1.0f};
    struct Case {
        const char* what;
        int mode;
        int w1i;
        float w1;
        int w3i;
        float w3;
        long Imin, Imax;
    };
    // Mode 1 intersects, so the limits can only narrow it: pixel 20 spans 20 to 21 and overlaps
    // 20.3, while pixel 30 spans 30 to 31 and only touches 30.0; in mode 2 the limits change
    // nothing.
    const Case cases[] = {
        {"20.3 .. 30.0: pixel 30 only touches", 1, 1, 20.3f, 1, 30.0f, 20, 29},
        {"20.0 .. 30.3: pixel 19 only touches", 1, 1, 20.0f, 1, 30.3f, 20, 30},
        {"limits in reverse order", 1, 1, 30.0f, 1, 20.3f, 20, 29},
        {"lower limit only", 1, 1, 50.2f, 0, 0.0f, 50, 99},
        {"limits cannot widen an intersection", 1, 1, -50.0f, 1, 500.0f, 0, 99},
        {"limits cannot narrow a union", 2, 1, 20.3f, 1, 30.0f, 0, 99},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Range r = linear_range({out, in}, c.mode, c.w1i, c.w1, c.w3i, c.w3);
        EXPECT_EQ(r.Imin, c.Imin);
        EXPECT_EQ(r.Imax, c.Imax);
        // Input and output share their geometry, so the input starts half a pixel below Imin.
        EXPECT_FLOAT_EQ(r.f1[1], c.Imin - 0.5f);
    }
}

TEST(MorvRoutine, GetLinearRangeWithSeveralInputs)
{
    // Output 0 .. 20; inputs 2 .. 8 and 12 .. 18 do not overlap: the range is
    // the gap between them, where neither has data.
    Range gap = linear_range({{20, 0.5f, 1.0f}, {6, 2.5f, 1.0f}, {6, 12.5f, 1.0f}});
    // The lower end 12 lies above the upper end 8, and the range becomes the pixels between them,
    // 8 to 11; border 8 lies at 8 - 2.5 = 5.5 in input 1 and border 12 at 12 - 12.5 = -0.5 in
    // input 2.
    EXPECT_EQ(gap.Imin, 8);
    EXPECT_EQ(gap.Imax, 11);
    EXPECT_FLOAT_EQ(gap.f1[1], 5.5f);  // beyond the last pixel (5) of input 1
    EXPECT_FLOAT_EQ(gap.f3[2], -0.5f); // before the first pixel of input 2

    // A block marked DoNotScale neither narrows the range nor gets results.
    Range skip = linear_range({{20, 0.5f, 1.0f}, {20, 0.5f, 1.0f}, {2, 5.5f, 1.0f, 1}});
    // Input 2 covers only 5 to 7 but is marked DoNotScale, so the range stays the full 0 to 19
    // from input 1.
    EXPECT_EQ(skip.Imin, 0);
    EXPECT_EQ(skip.Imax, 19);
    EXPECT_EQ(skip.f1[2], Unset);
    EXPECT_EQ(skip.f3[2], Unset);
    EXPECT_EQ(skip.Df[2], Unset);

    // Union: 2 .. 8 and 12 .. 18 on an output of 0 .. 20 is the output.
    Range all = linear_range({{20, 0.5f, 1.0f}, {6, 2.5f, 1.0f}, {6, 12.5f, 1.0f}}, 2);
    EXPECT_EQ(all.Imin, 0);
    EXPECT_EQ(all.Imax, 19);
    // The union starts at world 0, which is 0 - 12.5 = -12.5 in input 2's pixel indices.
    EXPECT_FLOAT_EQ(all.f1[2], -12.5f);
}

TEST(MorvRoutine, RectanglesIntersectAndUniteExtents)
{
    CommandBlock cb = command_block(IO_Image);
    std::vector<ImageHeaderBlock> ihb{block(10, 4), block(5, 4), block(4, 4)};
    // Axis 1: output 0 .. 10, inputs 2 .. 12 (pixel size 2), -3 .. 1.
    // Axis 2: output 0 .. 4, inputs 1 .. 5, 1 .. 5.
    const std::array<float, 3> Off_1{0.5f, 1.5f, -2.5f}, Ps_1{1.0f, 2.0f, 1.0f};
    const std::array<float, 3> Off_2{0.5f, 1.5f, 1.5f}, Ps_2{1.0f, 1.0f, 1.0f};
    float W1 = 0, W3 = 0;
    // Axis 1: the largest lower border, 2 from input 1, and the smallest upper border, 1 from
    // input 2, give the empty W1 > W3; the union below takes -3 and 12.
    GetSmallRectangle(&cb, ihb, 1, 1, 0, 1, 2, Off_1, Ps_1, Off_2, Ps_2, &W1, &W3);
    EXPECT_FLOAT_EQ(W1, 2.0f);
    EXPECT_FLOAT_EQ(W3, 1.0f); // empty: lower end above upper end
    GetLargeRectangle(&cb, ihb, 1, 1, 0, 1, 2, Off_1, Ps_1, Off_2, Ps_2, &W1, &W3);
    EXPECT_FLOAT_EQ(W1, -3.0f);
    EXPECT_FLOAT_EQ(W3, 12.0f);
    // Axis 2 intersects output 0 to 4 with both inputs at 1 to 5, giving 1 to 4.
    GetSmallRectangle(&cb, ihb, 2, 2, 0, 1, 2, Off_1, Ps_1, Off_2, Ps_2, &W1, &W3);
    EXPECT_FLOAT_EQ(W1, 1.0f);
    EXPECT_FLOAT_EQ(W3, 4.0f);
    // Without an output block the first input starts the intersection.
    GetSmallRectangle(&cb, ihb, 1, 1, -1, 1, 1, Off_1, Ps_1, Off_2, Ps_2, &W1, &W3);
    EXPECT_FLOAT_EQ(W1, 2.0f);
    EXPECT_FLOAT_EQ(W3, 12.0f);
    // Output axis 2 against input axis 1.
    GetLargeRectangle(&cb, ihb, 2, 1, 0, 1, 1, Off_1, Ps_1, Off_2, Ps_2, &W1, &W3);
    // Output axis 2 spans 0 to 4 and input 1 on axis 1 spans 2 to 12, so the union is 0 to 12.
    EXPECT_FLOAT_EQ(W1, 0.0f);
    EXPECT_FLOAT_EQ(W3, 12.0f);
}

TEST(MorvRoutine, GetLinearRangeWithoutOutputBlockGivesInputCoordinatesOnly)
{
    CommandBlock cb = command_block(IO_Image);
    std::vector<ImageHeaderBlock> ihb{block(10, 1), block(10, 1), block(10, 1)};
    const std::array<float, 3> Off{0.5f, 0.5f, 4.5f}, Ps{1.0f, 1.0f, 1.0f};
    std::array<float, 3> f1{Unset, Unset, Unset}, f3 = f1, Df = f1;
    long Imin = 7, Imax = 7;
    float Wmin = 1, Wmax = 1, DW = 1;
    // Output block -1 gives no output range: Imin > Imax, DW is 0 and the output and step entries
    // stay Unset; inputs 0 to 10 and 4 to 14 share 4 to 10.
    GetLinearRange(&cb, ihb, 1, 1, -1, 1, 2, 0, 0, 0, 0, Off, Ps, Off, Ps, f1, f3, Df, &Imin, &Imax,
                   &Wmin, &Wmax, &DW, 1);
    EXPECT_EQ(Imin, 0);
    EXPECT_EQ(Imax, -1);
    EXPECT_EQ(DW, 0.0f);
    EXPECT_EQ(f1[0], Unset);
    // Common part 4 .. 10.
    EXPECT_FLOAT_EQ(f1[1], 3.5f);
    EXPECT_FLOAT_EQ(f3[1], 9.5f);
    EXPECT_FLOAT_EQ(f1[2], -0.5f);
    EXPECT_FLOAT_EQ(f3[2], 5.5f);
    EXPECT_EQ(Df[1], Unset);
}

TEST(MorvRoutine, GetImageRangeDoesBothAxes)
{
    CommandBlock cb = command_block(IO_Image);
    // Output 6 x 4 pixels covering 2 x 1.5 input pixels each; the input is
    // shifted by one input pixel on axis 2.
    std::vector<ImageHeaderBlock> ihb{block(6, 4), block(12, 8)};
    const std::array<float, 2> Off_1{0.5f, 0.5f}, Ps_1{2.0f, 1.0f};
    const std::array<float, 2> Off_2{0.5f, 1.5f}, Ps_2{1.5f, 1.0f};
    std::array<float, 2> f1_1{}, f3_1{}, Df_1{}, f1_2{}, f3_2{}, Df_2{};
    long Imin_1 = 0, Imax_1 = 0, Imin_2 = 0, Imax_2 = 0;
    float w[6];
    // Both axes at once: the axis-1 results come from Off_1 and Ps_1, the axis-2 results from
    // Off_2 and Ps_2, and w[5] receives the axis-2 step.
    GetImageRange(&cb, ihb, 1, 1, Off_1, Off_2, Ps_1, Ps_2, f1_1, f3_1, Df_1, f1_2, f3_2, Df_2,
                  &Imin_1, &Imax_1, &Imin_2, &Imax_2, &w[0], &w[1], &w[2], &w[3], &w[4], &w[5], 1);
    EXPECT_EQ(Imin_1, 0);
    EXPECT_EQ(Imax_1, 5);
    // Axis 1: output 0 to 12 at 2 per pixel over input 0 to 12 at 1 per pixel, so each output
    // pixel steps 2 input pixels.
    EXPECT_FLOAT_EQ(f1_1[1], -0.5f);
    EXPECT_FLOAT_EQ(Df_1[1], 2.0f);
    // Axis 2: output 0 .. 6, input 1 .. 9: output pixels 0 (0 .. 1.5) to 3.
    EXPECT_EQ(Imin_2, 0);
    EXPECT_EQ(Imax_2, 3);
    // Border 0 lies at 0 / 1 - 1.5 = -1.5 in the input, and pixel 3, spanning 4.5 to 6, is the
    // last output pixel.
    EXPECT_FLOAT_EQ(f1_2[1], -1.5f);
    EXPECT_FLOAT_EQ(Df_2[1], 1.5f);
    EXPECT_FLOAT_EQ(w[5], 1.5f); // DW_2
}

TEST(MorvRoutine, GetLinearRangeSurvivesDegenerateGeometry)
{
    struct Case {
        const char* what;
        AxisSpec out, in;
    };
    // Zero sizes, a far-out input whose upper border overflows, and axes of 0 pixels must each
    // give an empty range or indices inside the output.
    const Case cases[] = {
        {"zero output pixel size", {10, 0.5f, 0.0f}, {10, 0.5f, 1.0f}},
        {"zero output pixel size at the origin", {10, -0.5f, 0.0f}, {10, 0.5f, 1.0f}},
        {"zero input pixel size", {10, 0.5f, 1.0f}, {10, 0.5f, 0.0f}},
        // The input starts so far out that its end overflows to infinity.
        {"tiny output pixel size", {10, 0.5f, 1e-38f}, {10, 1e6f, 1e30f}},
        {"empty output axis", {0, 0.5f, 1.0f}, {10, 0.5f, 1.0f}},
        {"empty input axis", {10, 0.5f, 1.0f}, {0, 0.5f, 1.0f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Range r = linear_range({c.out, c.in});
        // Either nothing to compute or only pixels the output has.
        if (r.Imin <= r.Imax) {
            EXPECT_GE(r.Imin, 0);
            EXPECT_LE(r.Imax, c.out.D - 1);
        }
    }
    // An output axis of 0 pixels gives an empty range.
    EXPECT_GT(linear_range({{0, 0.5f, 1.0f}, {10, 0.5f, 1.0f}}).Imin,
              linear_range({{0, 0.5f, 1.0f}, {10, 0.5f, 1.0f}}).Imax);
}

TEST(MorvRoutine, GetLinearRangeTracesAtTestLevel)
{
    CommandBlock cb = command_block(IO_Image);
    cb.TestBit = 1;
    std::vector<ImageHeaderBlock> ihb{block(100, 1), block(10, 1)};
    const std::array<float, 2> Off{0.5f, 20.5f}, Ps{1.0f, 1.0f};
    std::array<float, 2> f1{}, f3{}, Df{};
    long Imin = 0, Imax = 0;
    float Wmin = 0, Wmax = 0, DW = 0;
    testing::internal::CaptureStdout();
    GetLinearRange(&cb, ihb, 1, 1, 0, 1, 1, 0, 0, 0, 0, Off, Ps, Off, Ps, f1, f3, Df, &Imin, &Imax,
                   &Wmin, &Wmax, &DW, 1);
    // Output and input 1 meet at 20 to 30: output pixels 20 to 29 with centres at 20.5 and 29.5,
    // and input indices from -0.5 to 9.5.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "GetLinearRange : mode=1 (OutCoordinate 1, InCoordinate 1)\n"
              " Output image\n"
              "         W1 = 20,      W3 = 30\n"
              "    f1[  0] = 19.5, f3[  0] = 29.5, Df[  0] = 1\n"
              "  fmin      = 20, fmax    = 29\n"
              "  Imin      = 20, Imax    = 29\n"
              "       Wmin = 20.5,    Wmax = 29.5 ,   DW = 1\n"
              " Input images\n"
              "         W1 = 20,      W3 = 30\n"
              "    f1[  1] = -0.5, f3[  1] = 9.5, Df[  1] = 1\n");
}
