// One image in memory during the image loop (header block), its pixel and
// variance arrays, and the copies between header blocks. Header blocks are
// indexed like image blocks: 0 the output, 1.. the inputs.
#pragma once

#include "MorvOption.h"
#include "reference.h"

#include <array>
#include <cstddef>
#include <span>
#include <vector>

// Member initialisers are the defaults of init_header_block.
// Flags of a header block: 0 not set, 1 from the file header or computed,
// -1 given by the user (overrides the header). Copies store 0 or 1.
struct ImageHeaderBlock {
    int blkno = 0;
    int I = 0; // holds a valid image (read, or created and opened for writing)
    long ImNum = 0;
    int Stream = -1;
    long StreamOpenMode = 0;    // IO_Dummy marks an image of the dummy file
    long LoopCount = 0;         // loop passes since the image was read or created
    long ActualLoopCount = 0;   // passes in which the per-image function ran
    std::size_t ImgByteLen = 0; // Dim[1] * Dim[2] * sizeof(float)
    std::array<long, 4> Dim{};  // Dim[0] dimensions (2 once memory exists), Dim[1] pixels per row,
                                // Dim[2] rows
    std::vector<float> Data;    // Dim[1] * Dim[2] pixels, row after row; empty: none
    std::vector<float> VarDat;  // same layout; VarDummy (-1) is an unknown variance; empty: none
    int DoNotScale = 0;
    IO_line Header; // key of the input header kept by the file library; I: it exists
    long rori = 1;
    IO_float MinClip{-3.40282347e+38f, 0}; // the largest negative float
    IO_float MaxClip{3.40282347e+38f, 0};
    IO_float Const{0.0f, 0};
    IO_float Factor{1.0f, 0};
    IO_prog Val;
    IO_prog ErrVal;
    std::array<IO_long, 3> Bin{{{2, 0}, {1, 0}, {1, 0}}};  // [0]: number of dimensions
    std::array<IO_long, 3> Gnaw{{{2, 0}, {0, 0}, {0, 0}}}; // [0]: number of dimensions
    // Shift of the output image in output pixels; used for block 0 only.
    std::array<IO_float, 3> Shift{{{2.0f, 0}, {0.0f, 0}, {0.0f, 0}}};
    IO_float Dummy{0.0f, 0};
    IO_float DDummy{0.0f, 0};
    std::array<IO_float, 3> Offset{};                                  // [1], [2] in pixels
    std::array<IO_float, 3> Center{};                                  // [1], [2] in pixels
    std::array<IO_float, 3> BinSiz{{{1.0f, 0}, {1.0f, 0}, {1.0f, 0}}}; // detector pixels per pixel
    std::array<IO_float, 3> PixSiz{{{1.0f, 0}, {1.0f, 0}, {1.0f, 0}}}; // metres
    IO_float SampleDistance{1.0f, 0};                                  // metres
    IO_float WaveLength{1.0f, 0};                                      // metres
    std::array<IO_float, 4> DetRot{}; // [1..3] radians (headers carry degrees); [0] unused
    IO_line Title;
    IO_line Time;
    IO_long Orientation{1, 0};         // raster orientation number
    IO_long Projection{IO_ProMorv, 0}; // as taken on the detector
    // Axis types of coordinates 1 and 2 ([0] unused): distance axes.
    std::array<IO_long, 3> AxisType{
        {{IO_AxisTypeDistance, 0}, {IO_AxisTypeDistance, 0}, {IO_AxisTypeDistance, 0}}};
};

// Per-image, initial and final functions of the image loop: command block,
// current image number of every block, header blocks, status.
using MorvImageFunction = void (*)(CommandBlock* pcb, std::span<const long> num,
                                   std::span<ImageHeaderBlock> ihb, int* pstatus);

// Every field of ihb[blkno] to its default; releases nothing.
void init_header_block(std::span<ImageHeaderBlock> ihb, int blkno);

// imax initialised header blocks; empty when memory is exhausted.
std::vector<ImageHeaderBlock> morv_new_all_images(int imax);

// Allocates Data (and VarDat when var is set) for Dim[1] x Dim[2] pixels,
// filled with initdval / initvval when the flags are set. Old arrays must have
// been released. NotEnoughMemoryAvailable when the size cannot be held.
void alloc_image_memory(CommandBlock* pcb, std::span<const long> Dim, ImageHeaderBlock* pihb,
                        float initdval, int initdflag, int var, float initvval, int initvflag,
                        int* pstatus);

// Releases arrays, programs and the kept input header; the block then holds
// no image but keeps its identity and geometry.
void free_image_memory(ImageHeaderBlock* pihb);

// free_image_memory of ihb[blkno], named in the error block.
void FreeImage(CommandBlock* pcb, int blkno, std::span<ImageHeaderBlock> ihb);

// free_image_memory of every block.
void morv_free_all_images(CommandBlock* pcb, std::span<ImageHeaderBlock> ihb);

// Makes pout a new image with the header of pin: dummy, title, time and
// geometry are copied, processing parameters reset. Data is moved in
// (normally empty); blkno, I and VarDat of pout stay.
void template_header_block(long ImageNumber, long LoopCount, long ActualLoopCount,
                           std::size_t ImgByteLen, std::span<const long> Dim,
                           std::vector<float> Data, const ImageHeaderBlock* pin,
                           ImageHeaderBlock* pout);

// Copies the geometry (offsets, centre, sizes, distance, wavelength,
// rotations, orientation, projection, axis types) with flags as 0 or 1.
void geo_header_copy(const ImageHeaderBlock* pin, ImageHeaderBlock* pout);
void GeoHeaderCopy(std::span<ImageHeaderBlock> ihb, int blkin, int blkout);

// Marks ihb[blk] as not to be scaled by programs that scale their output.
void DoNotScaleWith(std::span<ImageHeaderBlock> ihb, int blk);

// True until the per-image function has written into ihb[blkno].
bool ImageIsNew(int blkno, std::span<const ImageHeaderBlock> ihb);

// Debug listing of a header block on standard output.
void PrintImageHeaderBlock(const ImageHeaderBlock* pihb);
