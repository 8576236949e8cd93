// Geometry of a calculation: the offset and pixel size of every image axis in
// the reference system of the run, the output header kept consistent with
// them, and the range of output pixels that the inputs cover.
//
// Arrays named Off_*, Ps_*, f1_*, f3_*, Df_* hold one single-precision value
// per image block (0 the output, 1.. the inputs). Block numbers outside the
// header blocks or these arrays are programming errors and end the process.
//
// Start reading at ArgvFilenames and ArgvBlocks, which ask for the blocks
// before the loop, then GetReferenceParameters and GetImageRange, used for
// every image (all in MorvRoutine.cpp). It sits above the image and dialogue
// modules.
#pragma once

#include "MorvImage.h"
#include "MorvOption.h"
#include "reference.h"

#include <span>

// Module name, version and date.
const char* MorvRoutineVersion();

// *Off, *Ps of axis `coordinate` (1 or 2) of block `blockno` in system RSys.
// Failed with a message on standard error when the system is unknown or the
// header lacks a value it needs; *Off and *Ps are then not written.
void GetReferenceC(long RSys, std::span<const ImageHeaderBlock> ihb, int coordinate, int blockno,
                   float* Off, float* Ps, int* pstatus);

// GetReferenceC for axis 1, then for axis 2.
void GetReference(long RSys, int blockno, std::span<const ImageHeaderBlock> ihb, float* Off_1,
                  float* Off_2, float* Ps_1, float* Ps_2, int* pstatus);

// Off[i], Ps[i] of one axis for blocks MinImage .. MaxImage, stopping at the
// first failure. When block 0 is among them its offset carries the output
// shift, which moves the content towards higher indices.
void GetReferenceParametersC(long RSys, CommandBlock* pcb, std::span<const ImageHeaderBlock> ihb,
                             int coordinate, int MinImage, int MaxImage, std::span<float> Off,
                             std::span<float> Ps, int* pstatus);

// GetReferenceParametersC in the run's reference system for axis 1, then 2.
void GetReferenceParameters(CommandBlock* pcb, std::span<const ImageHeaderBlock> ihb, int MinImage,
                            int MaxImage, std::span<float> Off_1, std::span<float> Off_2,
                            std::span<float> Ps_1, std::span<float> Ps_2, int* pstatus);

// Rescales the output header's bin size, pixel size or centre of axis
// OutCoordinate by Ps[OutImage] / Ps[MinImage] of axis InCoordinate, so that
// it describes the same detector as the input. Values the user gave (flag
// -1) are never changed. DivByZero for a zero pixel size. Off_1, Off_2 are
// not read.
void UpdateLinearParameters(CommandBlock* pcb, std::span<ImageHeaderBlock> ihb, int OutCoordinate,
                            int InCoordinate, int OutImage, int MinImage, int MaxImage,
                            std::span<const float> Off_1, std::span<const float> Off_2,
                            std::span<const float> Ps_1, std::span<const float> Ps_2, int* pstatus);

// UpdateLinearParameters of output block 0 for axes (1, 1), then (2, 2).
void UpdateImageParameters(CommandBlock* pcb, std::span<ImageHeaderBlock> ihb, int MinImage,
                           int MaxImage, std::span<const float> Off_1, std::span<const float> Off_2,
                           std::span<const float> Ps_1, std::span<const float> Ps_2, int* pstatus);

// Intersection (GetSmallRectangle) or union (GetLargeRectangle) of the world
// extents of the output axis OutCoordinate (when OutImage >= 0) and of the
// input axes InCoordinate of blocks MinImage .. MaxImage; blocks marked
// DoNotScale take no part. Note the order Off_1, Ps_1, Off_2, Ps_2.
void GetSmallRectangle(CommandBlock* pcb, std::span<const ImageHeaderBlock> ihb, int OutCoordinate,
                       int InCoordinate, int OutImage, int MinImage, int MaxImage,
                       std::span<const float> Off_1, std::span<const float> Ps_1,
                       std::span<const float> Off_2, std::span<const float> Ps_2, float* W1,
                       float* W3);
void GetLargeRectangle(CommandBlock* pcb, std::span<const ImageHeaderBlock> ihb, int OutCoordinate,
                       int InCoordinate, int OutImage, int MinImage, int MaxImage,
                       std::span<const float> Off_1, std::span<const float> Ps_1,
                       std::span<const float> Off_2, std::span<const float> Ps_2, float* W1,
                       float* W3);

// One axis: the output pixels *Imin .. *Imax to compute (none when
// *Imin > *Imax), and for every block the index coordinate f1 of the lower
// border of output pixel *Imin, f3 of the upper border of *Imax and the step
// Df per output pixel. mode 1 intersects the images, mode 2 unites them.
// World limits W1In / W3In are used when their flags are set; they can only
// narrow (mode 1) or widen (mode 2) the range. Blocks marked DoNotScale keep
// their f1, f3, Df.
void GetLinearRange(CommandBlock* pcb, std::span<const ImageHeaderBlock> ihb, int OutCoordinate,
                    int InCoordinate, int OutImage, int MinImage, int MaxImage, int W1InI,
                    float W1In, int W3InI, float W3In, std::span<const float> Off_1,
                    std::span<const float> Ps_1, std::span<const float> Off_2,
                    std::span<const float> Ps_2, std::span<float> f1, std::span<float> f3,
                    std::span<float> Df, long* Imin, long* Imax, float* Wmin, float* Wmax,
                    float* DW, int mode);

// GetLinearRange of output block 0 for axis 1 into the *_1 results, then for
// axis 2 into the *_2 results, without world limits. No status: an empty
// range shows as Imin > Imax.
void GetImageRange(CommandBlock* pcb, std::span<const ImageHeaderBlock> ihb, int MinImage,
                   int MaxImage, std::span<const float> Off_1, std::span<const float> Off_2,
                   std::span<const float> Ps_1, std::span<const float> Ps_2, std::span<float> f1_1,
                   std::span<float> f3_1, std::span<float> Df_1, std::span<float> f1_2,
                   std::span<float> f3_2, std::span<float> Df_2, long* Imin_1, long* Imax_1,
                   long* Imin_2, long* Imax_2, float* Wmin_1, float* Wmax_1, float* DW_1,
                   float* Wmin_2, float* Wmax_2, float* DW_2, int mode);

// The positional arguments of an image program, in order: input file names of
// blocks max(block_1st, 1) .. block_lst, the output file name (when block_1st
// < 1), first, last and increment of input 1, the first image of every further
// input, then the output dummy and dimensions. The input files are opened for
// the defaults (image range, header of the first image) and closed again.
// InitFunction (may be null) initialises the output header; Extension (may be
// null) makes the default output name from input 1's name.
void ArgvBlocks(CommandBlock* pcb, std::span<ImageBlock> ib, std::span<ImageHeaderBlock> ihb,
                MorvImageFunction InitFunction, const char* Extension, int block_1st, int block_lst,
                int* pstatus);
// ArgvBlocks without initialisation routine and extension.
void ArgvFilenames(CommandBlock* pcb, std::span<ImageBlock> ib, std::span<ImageHeaderBlock> ihb,
                   int block_1st, int block_lst, int* pstatus);
