// The images of a run: one image in memory during the image loop (header
// block), its pixel and variance arrays, the copies between header blocks, and
// the file access, reading, conditioning and writing that fill and empty them.
// Header blocks are indexed like image blocks: 0 the output, 1.. the inputs.
//
// Start reading at ImageLoop (MorvImage_loop.cpp), the entry point a program
// calls. The sources are layered, each calling only those below it:
// MorvImage.cpp (header blocks, memory) < MorvImage_file.cpp (file access) <
// MorvImage_condition.cpp < MorvImage_read.cpp < MorvImage_write.cpp <
// MorvImage_loop.cpp; private headers MorvImage_private*.h stack the same way.
#pragma once

#include "MorvOption.h"
#include "MorvPixels.h"
#include "reference.h"

#include <array>
#include <cstddef>
#include <span>
#include <string>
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
    PixelArray Data;            // Dim[1] * Dim[2] pixels, row after row; empty: none
    PixelArray VarDat;          // same layout; VarDummy (-1) is an unknown variance; empty: none
    bool Unfilled = false;      // Data and VarDat hold no values yet: the first pass of the
                                // Function writes every pixel (see NewImageFill)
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
                           std::size_t ImgByteLen, std::span<const long> Dim, PixelArray Data,
                           const ImageHeaderBlock* pin, ImageHeaderBlock* pout);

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

// ---- image file access ----

// The name of the dummy file: no file is opened, read images are all dummies,
// nothing is written.
inline constexpr const char* DUMMYFILENAME = "/dev/null";

// Module name, version, data version and file format version in one text,
// valid until the next call.
const char* MorvImageVersion();

// The file library's explanation of one of its error numbers.
std::string ReportMorvImageError(int ExternalError);

// Opens the file that fname (parameters after a comma dropped) names with
// FileNumber inserted into its placeholders, as stream of ib[blkno], and
// passes the command block's output settings to the file library. The dummy
// file and IO_DontOpen give no stream. FileAlreadyOpened when the block has
// a stream, FileNotFound for a missing IO_Old file.
void OpenImageFile(CommandBlock* pcb, std::span<ImageBlock> ib, int blkno, const char* fname,
                   long FileNumber, long OpenMode, int* pstatus);

// A stream of the file library that already has this full name open, else
// the file newly opened in mode; -1 on failure.
int reopen_image_file(const char* fname_full, const char* mode, int* pstatus);

// Lets ib[blkno] go of its stream; the stream is closed unless another block
// shares it.
void CloseImageFile(CommandBlock* pcb, std::span<ImageBlock> ib, int blkno, int* pstatus);

// 1 when ib[blkno] has a stream that no other block uses.
int StreamCanBeClosed(CommandBlock* pcb, std::span<const ImageBlock> ib, int blkno, int* pstatus);

// 1 when the stream of ib[blkno] holds the file that fname and FileNumber name.
int AlreadyOpened(CommandBlock* pcb, std::span<const ImageBlock> ib, int blkno, const char* fname,
                  long FileNumber, int* pstatus);

// Smallest and largest image number in the file of ib[blkno] (1 and 0 for the
// dummy file); 1 when found.
int SearchMinMaxImage(CommandBlock* pcb, std::span<const ImageBlock> ib, int blkno, long* pMinImage,
                      long* pMaxImage, int* pstatus);

// Header values of the image that ihb[blkno] holds, for per-image routines.
// Images of the dummy file are skipped (readers answer 0). Writers need a
// valid image: HeaderNotInitialized.
int ReadHeaderLong(CommandBlock* pcb, int blkno, std::span<const ImageHeaderBlock> ihb,
                   const char* keyword, long* Value, int* pstatus);
int ReadHeaderFloat(CommandBlock* pcb, int blkno, std::span<const ImageHeaderBlock> ihb,
                    const char* keyword, float* Value, int* pstatus);
// Value holds the text (at most 255 characters).
int ReadHeaderLine(CommandBlock* pcb, int blkno, std::span<const ImageHeaderBlock> ihb,
                   const char* keyword, std::string& Value, int* pstatus);
void WriteHeaderFloat(CommandBlock* pcb, int blkno, std::span<const ImageHeaderBlock> ihb,
                      const char* keyword, float Value, int* pstatus);
void WriteHeaderUnit(CommandBlock* pcb, int blkno, std::span<const ImageHeaderBlock> ihb,
                     const char* keyword, float Value, const char* unit, int* pstatus);
void WriteHeaderLong(CommandBlock* pcb, int blkno, std::span<const ImageHeaderBlock> ihb,
                     const char* keyword, long Value, int* pstatus);
void WriteHeaderLine(CommandBlock* pcb, int blkno, std::span<const ImageHeaderBlock> ihb,
                     const char* keyword, const char* Value, int* pstatus);
// Writes every value of the header kept by the file library under header_key.
void WriteHeader(CommandBlock* pcb, int blkno, std::span<const ImageHeaderBlock> ihb,
                 const char* header_key, int* pstatus);

// Dimensions of the image of block blkno: the options when both are given,
// else the file's, with a given option replacing its dimension; -1 unknown.
// 1 when found.
int ReadImageDimension(CommandBlock* pcb, int blkno, std::span<const ImageHeaderBlock> ihb,
                       long* pDim_1, long* pDim_2, int* pstatus);

// ---- reading input images ----

// Reads image num[blkno] of the block's file into ihb[blkno]: header keys,
// options over header values, data (and variances when wanted), conditioning.
// 0 when the image is not in the file; 1 otherwise, also when a later step
// failed (the status tells).
int ReadImage(CommandBlock* pcb, std::span<ImageBlock> ib, int blkno, std::span<const long> num,
              std::span<ImageHeaderBlock> ihb, int* pstatus);
// The same without data: the conditioning only adjusts the header.
int ReadImageHeader(CommandBlock* pcb, std::span<ImageBlock> ib, int blkno,
                    std::span<const long> num, std::span<ImageHeaderBlock> ihb, int* pstatus);
int read_morv_image(CommandBlock* pcb, std::span<ImageBlock> ib, int blkno,
                    std::span<const long> num, std::span<ImageHeaderBlock> ihb, int DontRead,
                    int* pstatus);

// Merges the options given in image block blkno into header block blkno; they
// override header values (flag -1). Expressions are evaluated with num.
void balance_header_block(CommandBlock* pcb, int blkno, std::span<const long> num,
                          std::span<ImageBlock> ib, std::span<ImageHeaderBlock> ihb, int* pstatus);
void BalanceHeaderBlock(CommandBlock* pcb, std::span<ImageBlock> ib, int blkno,
                        std::span<const long> num, std::span<ImageHeaderBlock> ihb, int* pstatus);

// ---- conditioning of image data ----
// Arrays hold dim_1 x dim_2 floats, row after row; an empty vardat means no
// variances. Dummy pixels are never changed, and a pixel made dummy gets the
// variance -1.

// Clipping, gnawing, binning, value and variance programs, factor and
// constant, in this order, with the given parameters. Simulate: only the
// header follows (dimensions and geometry of the binning). Orientation is a
// relative raster orientation applied at the end (0: none).
void condition_2d(ImageHeaderBlock* pihb, IO_float MinClip, IO_float MaxClip, IO_long Gnaw_1,
                  IO_long Gnaw_2, IO_long Bin_1, IO_long Bin_2, IO_prog Val, IO_prog ErrVal,
                  IO_float Factor, IO_float Const, long Ave, long Orientation, int Simulate,
                  int TestBit, int* pstatus);

// Values strictly below minclip / above maxclip become the dummy, or the
// limit when no dummy is defined.
void clip_data_2d(std::span<float> data, std::span<float> vardat, long dim_1, long dim_2,
                  float dummy, float ddummy, float minclip, int minclipI, float maxclip,
                  int maxclipI);

// Every pixel within the ellipse of radii gnaw_1, gnaw_2 around a dummy pixel
// becomes dummy; only dummies of the unchanged input count.
void gnaw_data_2d(std::span<float> data, std::span<float> vardat, long dim_1, long dim_2,
                  float dummy, float ddummy, long gnaw_1, long gnaw_2, int* pstatus);

// Complete bin_1 x bin_2 blocks become one pixel (mean when ave, else sum);
// variances add (divided by the count squared when ave). In and out may be
// the same arrays. *dim_1, *dim_2 become the binned dimensions.
void rebin_data_2d(std::span<const float> dataIn, std::span<float> dataOut,
                   std::span<const float> vardatIn, std::span<float> vardatOut, long* dim_1,
                   long* dim_2, float dummy, float ddummy, long bin_1, long bin_2, long ave);
void rebin_float_2d(std::span<const float> dataIn, std::span<float> dataOut, long* dim_1,
                    long* dim_2, float dummy, float ddummy, long bin_1, long bin_2, long ave);

// Every pixel through the value program; the variance follows by a finite
// difference of one standard deviation.
void prog_data_2d(std::span<float> data, std::span<float> vardat, long dim_1, long dim_2,
                  float dummy, float ddummy, NumProg* prog, int* pstatus);
// Every variance through the variance program of value and variance.
void prog_vardat_2d(std::span<const float> data, std::span<float> vardat, long dim_1, long dim_2,
                    float dummy, float ddummy, NumProg* prog, int* pstatus);

// factor * v + constant for every pixel that is not dummy (single precision);
// nothing when factor is 1 and constant 0 within 1e-9 and 1e-30.
void transform_float_2d(std::span<float> data, long dim_1, long dim_2, float dummy, float ddummy,
                        float factor, float constant);

// ---- output images ----

// Creates output image num[blkno] in ihb[blkno] from the header of template
// (none: defaults), the block's options, and arrays of dummies (variances -1
// when wanted). Checks that the image may be written.
void NewImage(CommandBlock* pcb, std::span<ImageBlock> ib, int blkno, std::span<const long> num,
              std::span<ImageHeaderBlock> ihb, const ImageHeaderBlock* templ,
              MorvImageFunction InitFunction, int* pstatus);
// fill 0: NewImage leaves the arrays of an output image unset and marks it
// Unfilled, for a Function whose first pass into an image writes every pixel
// (the dummy where it has no value); filling it first would be a wasted pass
// over memory. 1 (default): arrays of dummies.
void NewImageFill(int fill);
// The header only.
void NewImageHeader(CommandBlock* pcb, std::span<ImageBlock> ib, int blkno,
                    std::span<const long> num, std::span<ImageHeaderBlock> ihb,
                    const ImageHeaderBlock* templ, MorvImageFunction InitFunction, int* pstatus);
void new_image_header(CommandBlock* pcb, std::span<ImageBlock> ib, int blkno,
                      std::span<const long> num, std::span<ImageHeaderBlock> ihb,
                      const ImageHeaderBlock* templ, MorvImageFunction InitFunction, int* pstatus);

// Conditions ihb[blkno] with its own options, marks it, and writes header,
// data and variances into its file.
void WriteImage(CommandBlock* pcb, std::span<ImageBlock> ib, int blkno,
                std::span<ImageHeaderBlock> ihb, int* pstatus);

// Writes the header keys of pihb (and the history) into image pihb->ImNum of
// chain ImageChain.
void write_image_header(int stream, long ImageChain, ImageHeaderBlock* pihb, int* pErrorValue,
                        int* pstatus);

// Dummy 0, DDummy, Offset_1 and Offset_2 0 where not set.
void set_output_header_defaults(ImageHeaderBlock* pihb);

// Writes a fixed pattern into dummy pixels of the first 8 columns and 80 rows,
// with a value that still counts as dummy.
void mark_float_2d(std::span<float> data, long dim_1, long dim_2, float d, float dd);

// ---- image loop ----

// Runs Function over all file numbers and image numbers of the blocks:
// reads the inputs, creates the output (then InitFunction), computes, and
// writes the output when the write rule says so (after TermFunction). With
// allneeded a pass is computed only when every input image is present.
void ImageLoop(CommandBlock* pcb, std::span<ImageBlock> ib, MorvImageFunction Function,
               MorvImageFunction InitFunction, MorvImageFunction TermFunction, int allneeded,
               int* pstatus);

// What the last (or the running) ImageLoop did, counted where it decides:
// input images read; output images written; input images asked for that were
// not there (an absent input file counts as one image of each pass that needed
// it, and so does every image number that no input file holds); input images
// read but not used because another input of their pass was missing. Images of
// the dummy file are neither read nor written. ImageLoop prints them at its
// end in one line, with the time it took.
struct ImageLoopCounts {
    long read = 0, written = 0, missing = 0, skipped = 0;
};
ImageLoopCounts GetImageLoopCounts();

// One input file, a series of output files (the output name has a number
// placeholder, no input name has one); set when ImageLoop starts.
int Single2Multi();
// A series of input files, one output file.
int Multi2Single();

// Whether the image of ihb[blkno] is the first / last of its block's range.
int ImageIsFirst(CommandBlock* pcb, int blkno, std::span<const ImageHeaderBlock> ihb);
int ImageIsLast(CommandBlock* pcb, int blkno, std::span<const ImageHeaderBlock> ihb);
