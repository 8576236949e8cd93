/*
 * Tests the image header block routines: creating blocks with their defaults, allocating and
 * freeing the pixel and variance arrays, resetting one block, filling a block from another block's
 * header or geometry, and printing a block. The fixture builds two new blocks and a command block
 * that InitOptions has set up before each test. The helper fill gives a block an allocated 3 x 2
 * image plus a mix of counters, geometry and header values whose flags are 1 or -1, so later
 * checks can tell which fields a routine resets, keeps or copies. The last tests check that
 * freeing a block also releases compiled programs and kept headers registered under the names the
 * block holds.
 */
#include "MorvImage.h"

#include "MorvError.h"
#include "kovio.h"
#include "numio.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>

namespace {

// Each test gets two new header blocks and a command block initialised by InitOptions, which is
// also handed the image blocks ib.
struct Images : testing::Test {
    CommandBlock cb;
    std::array<ImageBlock, 2> ib;
    std::vector<ImageHeaderBlock> ihb = morv_new_all_images(2);
    void SetUp() override { InitOptions("help", "version", nullptr, 1, &cb, ib); }
};

// A block holding an image of 3 x 2 pixels with some geometry set.
void fill(ImageHeaderBlock& b, CommandBlock* pcb)
{
    // Dim[1] = 3 and Dim[2] = 2 give six pixels; as in AllocFillsArraysRowAfterRow, the float
    // after the block fills Data and the variance array is requested and filled with -1.
    const std::array<long, 3> dim{2, 3, 2};
    // Status starts as Failed, so the assertion proves that the call itself wrote Success.
    int status = Failed;
    alloc_image_memory(pcb, dim, &b, -1.0f, 1, 1, -1.0f, 1, &status);
    ASSERT_EQ(status, Success);
    b.I = 1;
    b.ImNum = 4;
    b.Stream = 3;
    b.LoopCount = 2;
    b.ActualLoopCount = 1;
    // Flags are mixed between 1 and -1 so the copy tests can show that a -1 flag arrives as 1 in
    // the target block.
    b.Offset[1] = {10.0f, -1};
    b.Center[2] = {20.0f, 1};
    b.PixSiz[1] = {1e-4f, 1};
    b.SampleDistance = {2.5f, -1};
    b.DetRot[3] = {0.5f, 1};
    b.Dummy = {-1.0f, -1};
    b.DDummy = {0.1f, 1};
    b.Title = {"sample", 1};
    b.Orientation = {3, -1};
    b.AxisType[2] = {2, 1};
    b.Factor = {2.0f, -1};
    b.Bin[1] = {4, -1};
    b.Header = {"hdr1", 1};
}

} // namespace

TEST_F(Images, NewBlocksCarryTheDefaults)
{
    ASSERT_EQ(ihb.size(), 2u);
    const ImageHeaderBlock& b = ihb[1];
    // blkno is the block's index in the vector.
    EXPECT_EQ(b.blkno, 1);
    EXPECT_EQ(b.I, 0);
    EXPECT_EQ(b.Stream, -1);
    EXPECT_EQ(b.Dim[0] + b.Dim[1] + b.Dim[2], 0);
    EXPECT_TRUE(b.Data.empty());
    EXPECT_TRUE(b.VarDat.empty());
    EXPECT_EQ(b.rori, 1);
    // A new block's clip range is the full float range.
    EXPECT_EQ(b.MinClip.V, -std::numeric_limits<float>::max());
    EXPECT_EQ(b.MaxClip.V, std::numeric_limits<float>::max());
    EXPECT_EQ(b.Factor.V, 1.0f);
    EXPECT_EQ(b.Val.V, nullptr);
    // Element 0 of Bin, Gnaw and Shift holds 2, unlike the per-axis elements that follow it.
    EXPECT_EQ(b.Bin[0].V, 2);
    EXPECT_EQ(b.Bin[1].V, 1);
    EXPECT_EQ(b.Gnaw[0].V, 2);
    EXPECT_EQ(b.Gnaw[2].V, 0);
    EXPECT_EQ(b.Shift[0].V, 2.0f);
    EXPECT_EQ(b.BinSiz[2].V, 1.0f);
    EXPECT_EQ(b.PixSiz[1].V, 1.0f);
    EXPECT_EQ(b.SampleDistance.V, 1.0f);
    EXPECT_EQ(b.WaveLength.V, 1.0f);
    EXPECT_EQ(b.Orientation.V, 1);
    EXPECT_EQ(b.Projection.V, 1);
    EXPECT_EQ(b.AxisType[1].V, 1);
    // The flags of several optional fields are checked together as one sum, which is 0 on a new
    // block.
    EXPECT_EQ(b.Offset[1].I + b.Dummy.I + b.PixSiz[2].I + b.Title.I + b.AxisType[2].I, 0);
    // A new block counts as new because its ActualLoopCount is still 0 (see
    // ImageIsNewUntilTheFunctionRan).
    EXPECT_TRUE(ImageIsNew(1, ihb));
    EXPECT_TRUE(morv_new_all_images(0).empty());
}

TEST_F(Images, InitHeaderBlockResetsOneBlock)
{
    // Both blocks are filled, so block 0 still showing its Orientation of 3 proves the reset
    // reached only the block whose index was given.
    fill(ihb[1], &cb);
    fill(ihb[0], &cb);
    init_header_block(ihb, 1);
    EXPECT_EQ(ihb[1].blkno, 1);
    EXPECT_EQ(ihb[1].Offset[1].I, 0);
    EXPECT_EQ(ihb[1].Orientation.V, 1);
    EXPECT_TRUE(ihb[1].Data.empty());
    EXPECT_EQ(ihb[0].Orientation.V, 3); // the other block is untouched
}

TEST_F(Images, AllocFillsArraysRowAfterRow)
{
    ImageHeaderBlock& b = ihb[0];
    // The first dimension is passed as 0 but is stored as 2; 4 x 3 gives 12 pixels, and 12 floats
    // of 4 bytes give the ImgByteLen of 48.
    const std::array<long, 3> dim{0, 4, 3};
    int status = Failed;
    alloc_image_memory(&cb, dim, &b, 7.0f, 1, 1, -1.0f, 1, &status);
    ASSERT_EQ(status, Success);
    EXPECT_EQ(b.Dim[0], 2);
    EXPECT_EQ(b.Dim[1], 4);
    EXPECT_EQ(b.Dim[2], 3);
    EXPECT_EQ(b.ImgByteLen, 48u);
    ASSERT_EQ(b.Data.size(), 12u);
    ASSERT_EQ(b.VarDat.size(), 12u);
    for (float v : b.Data) EXPECT_EQ(v, 7.0f);
    for (float v : b.VarDat) EXPECT_EQ(v, -1.0f);

    // Without var no variance array appears.
    ImageHeaderBlock& c = ihb[1];
    // With the variance arguments at 0 only Data is allocated.
    alloc_image_memory(&cb, dim, &c, 0.0f, 0, 0, 0.0f, 0, &status);
    EXPECT_EQ(status, Success);
    EXPECT_EQ(c.Data.size(), 12u);
    EXPECT_TRUE(c.VarDat.empty());
}

TEST_F(Images, AllocOfAnEmptyImageHasNoArrays)
{
    // A zero length on either axis gives an image without pixels.
    for (const std::array<long, 3> dim : {std::array<long, 3>{2, 0, 5}, {2, 5, 0}}) {
        ImageHeaderBlock& b = ihb[0];
        int status = Failed;
        // LoopCount is preset to 3 so the check can see the allocation clear it.
        b.LoopCount = 3;
        alloc_image_memory(&cb, dim, &b, 7.0f, 1, 1, -1.0f, 1, &status);
        EXPECT_EQ(status, Success);
        EXPECT_EQ(b.Dim[0], 2);
        EXPECT_EQ(b.Dim[1], dim[1]);
        EXPECT_EQ(b.Dim[2], dim[2]);
        EXPECT_EQ(b.ImgByteLen, 0u);
        EXPECT_EQ(b.LoopCount, 0);
        EXPECT_TRUE(b.Data.empty());
        EXPECT_TRUE(b.VarDat.empty());
    }
}

TEST_F(Images, AllocRefusesSizesThatCannotBeHeld)
{
    // huge squared overflows long, negative lengths are refused, and huge times 1 times 4 bytes
    // per float still exceeds the range of long.
    const long huge = std::numeric_limits<long>::max() / 2;
    const std::array<long, 3> dims[] = {{2, huge, huge}, {2, -3, 4}, {2, -3, -4}, {2, huge, 1}};
    for (const auto& dim : dims) {
        SCOPED_TRACE(dim[1]);
        ImageHeaderBlock& b = ihb[0];
        // Status starts as Success so the check proves the call replaced it.
        int status = Success;
        alloc_image_memory(&cb, dim, &b, 0.0f, 1, 1, 0.0f, 1, &status);
        EXPECT_EQ(status, NotEnoughMemoryAvailable);
        EXPECT_TRUE(b.Data.empty());
        // The block was new, so Dim[1] staying 0 shows the refused sizes were not stored.
        EXPECT_EQ(b.Dim[1], 0); // dimensions are not taken over
    }
}

TEST_F(Images, FreeImageDropsTheImageButKeepsGeometry)
{
    fill(ihb[1], &cb);
    // TestBit makes FreeImage print its trace line, which is then compared exactly.
    cb.TestBit = 1;
    testing::internal::CaptureStdout();
    // FreeImage clears the image, its dimensions, loop counts and header flag, but keeps ImNum,
    // Stream and the geometry values with their flags.
    FreeImage(&cb, 1, ihb);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), " FreeImage (blkno = 1)\n");
    const ImageHeaderBlock& b = ihb[1];
    EXPECT_EQ(b.I, 0);
    EXPECT_TRUE(b.Data.empty());
    EXPECT_TRUE(b.VarDat.empty());
    EXPECT_EQ(b.Dim[0] + b.Dim[1] + b.Dim[2], 0);
    EXPECT_EQ(b.ImgByteLen, 0u);
    EXPECT_EQ(b.LoopCount + b.ActualLoopCount, 0);
    EXPECT_EQ(b.Header.I, 0);
    EXPECT_EQ(b.ImNum, 4);
    EXPECT_EQ(b.Stream, 3);
    EXPECT_EQ(b.Offset[1].V, 10.0f);
    EXPECT_EQ(b.Offset[1].I, -1);
    EXPECT_EQ(b.Dummy.V, -1.0f);
    // The error block records which routine and module ran last.
    EXPECT_EQ(MorvErrorBlock().RoutineName, "FreeImage");
    EXPECT_EQ(MorvErrorBlock().ModuleName, "MorvImage");
}

TEST_F(Images, FreeAllImagesReleasesEveryBlock)
{
    fill(ihb[0], &cb);
    fill(ihb[1], &cb);
    morv_free_all_images(&cb, ihb);
    EXPECT_TRUE(ihb[0].Data.empty());
    EXPECT_TRUE(ihb[1].VarDat.empty());
    EXPECT_EQ(ihb[0].I + ihb[1].I, 0);
}

TEST_F(Images, TemplateMakesANewImageWithTheInputHeader)
{
    fill(ihb[1], &cb);
    ImageHeaderBlock& out = ihb[0];
    // The output block gets a variance array, I = 1 and a set MaxClip beforehand so the checks
    // below can tell kept fields from reset ones.
    out.VarDat = {5.0f};
    out.I = 1;
    out.MaxClip = {3.0f, 1};
    const std::array<long, 3> dim{2, 8, 9};
    // The first argument becomes the new ImNum; dim sets the new Dim values, and no pixel array is
    // allocated.
    template_header_block(11, 0, 0, 0, dim, {}, &ihb[1], &out);

    EXPECT_EQ(out.blkno, 0); // identity stays
    EXPECT_EQ(out.I, 1);
    EXPECT_EQ(out.VarDat.size(), 1u);
    EXPECT_EQ(out.ImNum, 11);
    EXPECT_EQ(out.Stream, -1);
    EXPECT_EQ(out.Dim[1], 8);
    EXPECT_EQ(out.Dim[2], 9);
    EXPECT_TRUE(out.Data.empty());
    // Processing parameters are the defaults again.
    EXPECT_EQ(out.MaxClip.V, std::numeric_limits<float>::max());
    EXPECT_EQ(out.MaxClip.I, 0);
    EXPECT_EQ(out.Factor.V, 1.0f);
    EXPECT_EQ(out.Factor.I, 0);
    EXPECT_EQ(out.Bin[1].V, 1);
    // Header values are copied with flags as 0 or 1.
    EXPECT_EQ(out.Dummy.V, -1.0f);
    // Dummy had flag -1 in fill and arrives with flag 1.
    EXPECT_EQ(out.Dummy.I, 1);
    EXPECT_EQ(out.DDummy.I, 1);
    EXPECT_EQ(out.Title.V, "sample");
    EXPECT_EQ(out.Header.V, "hdr1");
    EXPECT_EQ(out.Header.I, 1);
    EXPECT_EQ(out.Offset[1].V, 10.0f);
    EXPECT_EQ(out.Offset[1].I, 1);
    EXPECT_EQ(out.Center[2].V, 20.0f);
    EXPECT_EQ(out.SampleDistance.I, 1);
    EXPECT_EQ(out.DetRot[3].V, 0.5f);
    EXPECT_EQ(out.Orientation.V, 3);
    EXPECT_EQ(out.Orientation.I, 1);
    EXPECT_EQ(out.AxisType[2].V, 2);
    EXPECT_EQ(out.Offset[2].I, 0); // unset stays unset
}

TEST_F(Images, GeoHeaderCopyTakesOnlyGeometry)
{
    fill(ihb[1], &cb);
    // Geometry is copied from block 1 into block 0; flags set to -1 in fill arrive as 1, and
    // non-geometry fields stay at their defaults.
    GeoHeaderCopy(ihb, 1, 0);
    EXPECT_EQ(ihb[0].PixSiz[1].V, 1e-4f);
    EXPECT_EQ(ihb[0].SampleDistance.V, 2.5f);
    EXPECT_EQ(ihb[0].SampleDistance.I, 1);
    EXPECT_EQ(ihb[0].Orientation.I, 1);
    EXPECT_EQ(ihb[0].Dummy.I, 0); // not geometry
    EXPECT_EQ(ihb[0].Title.V, "");
    EXPECT_TRUE(ihb[0].Data.empty());
}

TEST_F(Images, ImageIsNewUntilTheFunctionRan)
{
    EXPECT_TRUE(ImageIsNew(0, ihb));
    // Once ActualLoopCount is non-zero the block no longer counts as new.
    ihb[0].ActualLoopCount = 1;
    EXPECT_FALSE(ImageIsNew(0, ihb));
    // DoNotScaleWith marks only the block whose index it gets.
    DoNotScaleWith(ihb, 1);
    EXPECT_EQ(ihb[1].DoNotScale, 1);
    EXPECT_EQ(ihb[0].DoNotScale, 0);
}

TEST_F(Images, PrintShowsFixedFieldsAndOnlySetOptionalOnes)
{
    ImageHeaderBlock& b = ihb[1];
    // The expected output shows the OR of the two open-mode flags in hex.
    b.StreamOpenMode = IO_Dummy | IO_Old;
    b.Dim = {2, 5, 7, 0};
    b.DetRot[2] = {0.25f, -1};
    b.Projection = {IO_ProWaxs, 1};
    b.AxisType[2] = {IO_AxisTypeAngle, -1};
    b.Title = {"run 7", 1};
    b.Gnaw[1] = {3, -1};
    testing::internal::CaptureStdout();
    PrintImageHeaderBlock(&b);
    const std::string out = testing::internal::GetCapturedStdout();

    // rfind with position 0 checks that the output starts with the title line.
    EXPECT_EQ(out.rfind("Image Header Block (blkno = 1)\n", 0), 0u);
    const char* present[] = {
        "ihb[ 1].I                = 0\n",
        "ihb[ 1].StreamOpenMode   = 0x82\n",
        "ihb[ 1].Dim[2]           = 7\n",
        "ihb[ 1].BinSiz[1]        =  1.000000e+00 (I = 0)\n",
        "ihb[ 1].DetRot[2]        =  2.500000e-01 (I = -1)\n",
        "ihb[ 1].Gnaw[1]          = 3 (I = -1)\n",
        "ihb[ 1].Title            = run 7 (I = 1)\n",
        "ihb[ 1].Projection       = Waxs (I = 1)\n",
        "ihb[ 1].AxisType[2]      = Angle (I = -1)\n",
    };
    // Optional fields are printed when their flag is non-zero of either sign; BinSiz appears with
    // a flag of 0, so it is printed in any case.
    for (const char* line : present) EXPECT_NE(out.find(line), std::string::npos) << line;
    // None of these fields had a non-zero flag, so none of them may appear; the space after .Val
    // makes that check look for the Val field alone.
    for (const char* field : {".Dummy", ".Offset[1]", ".MinClip", ".Header", ".Time", ".Bin[1]",
                              ".AxisType[1]", ".Orientation", ".Val "})
        EXPECT_EQ(out.find(field), std::string::npos) << field;
}

TEST_F(Images, FreeingReleasesCompiledProgramsAndPrintShowsThem)
{
    int err = 0;
    ImageHeaderBlock& b = ihb[1];
    // Each program is registered under its first argument; the count before the trailing names
    // matches how many variable names follow.
    b.Val = {num_str2prog("i1val", "_i1val*2", nullptr, &err, 1, "i1val"), 1};
    b.ErrVal = {num_str2prog("i1err", "_i1err*4", nullptr, &err, 2, "i1val", "i1err"), 1};
    ASSERT_NE(b.Val.V, nullptr);
    ASSERT_NE(b.ErrVal.V, nullptr);

    testing::internal::CaptureStdout();
    PrintImageHeaderBlock(&b);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("ihb[ 1].Val              = i1val(_i1val), size = "), std::string::npos);
    EXPECT_NE(out.find("ihb[ 1].ErrVal           = i1err(_i1val,_i1err), size = "),
              std::string::npos);
    EXPECT_NE(out.find("variables = 2"), std::string::npos);

    // Freeing the block resets both program pointers, and searching by name then finds neither
    // program.
    free_image_memory(&b);
    EXPECT_EQ(b.Val.V, nullptr);
    EXPECT_EQ(b.ErrVal.V, nullptr);
    EXPECT_EQ(num_searchprog("i1val", &err), nullptr);
    EXPECT_EQ(num_searchprog("i1err", &err), nullptr);
}

TEST_F(Images, FreeingReleasesTheKeptInputHeader)
{
    int err = 0, status = 0;
    // kov_new_header returns 1 when it creates the named header.
    ASSERT_EQ(kov_new_header("i1"), 1);
    ASSERT_EQ(kov_new_header("i2"), 1);
    kov_add_header_element("i1", "Title", "kept", &err, &status);
    ASSERT_EQ(status, 0);
    // The block keeps the name of the input header it holds.
    ihb[1].Header = {"i1", 1};
    free_image_memory(&ihb[1]);
    EXPECT_EQ(ihb[1].Header.I, 0);
    // After freeing, the key added to header i1 can no longer be found.
    kov_search_header_element("i1", "Title", nullptr, &err, &status);
    EXPECT_EQ(err, CouldNotFindHeaderKey);
    // Another block's kept header is not touched.
    kov_search_header_element("i2", "Title", nullptr, &err, &status);
    EXPECT_EQ(err, 0);
    // Header i2 was created by this test and is released here.
    kov_free_header("i2");
}
