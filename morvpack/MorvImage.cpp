#include "MorvImage.h"

#include "MorvDefinition.h"
#include "MorvError.h"
#include "MorvExpression.h"
#include "MorvInput.h"
#include "MorvReplacekey.h"
#include "dg.h"
#include "filename.h"
#include "ipol.h"
#include "kovio.h"
#include "numio.h"
#include "raster.h"
#include "reference.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

namespace {

constexpr const char* ModuleName = "MorvImage";

// Copies store a set flag of either sign as 1.
constexpr int norm(int I)
{
    return I ? 1 : 0;
}

template <class T> T normalised(const T& v)
{
    T r = v;
    r.I = norm(v.I);
    return r;
}

template <class T, std::size_t N>
void copy_normalised(const std::array<T, N>& in, std::array<T, N>& out)
{
    for (std::size_t i = 0; i < N; ++i) out[i] = normalised(in[i]);
}

// Allocation of one pixel array; the only allocation real inputs can exhaust.
bool alloc_pixels(std::vector<float>& a, std::size_t n, bool fill, float value)
{
    try {
        if (fill)
            a.assign(n, value);
        else
            a.resize(n);
    } catch (const std::bad_alloc&) {
        a = {};
        return false;
    } catch (const std::length_error&) {
        a = {};
        return false;
    }
    return true;
}

// Pixel count of Dim[1] x Dim[2]; false when negative or not addressable in
// bytes.
bool pixel_count(long Dim_1, long Dim_2, std::size_t* pn)
{
    if (Dim_1 < 0 || Dim_2 < 0) return false;
    const auto d1 = static_cast<std::uint64_t>(Dim_1);
    const auto d2 = static_cast<std::uint64_t>(Dim_2);
    constexpr std::uint64_t max_pixels = std::numeric_limits<std::size_t>::max() / sizeof(float);
    if (d1 != 0 && d2 > max_pixels / d1) return false;
    *pn = static_cast<std::size_t>(d1 * d2);
    return true;
}

// Column up to which field names are padded in the debug listing.
constexpr int FieldColumn = 16;

void print_long(const char* bn, const char* field, long v)
{
    std::printf("%s.%-*s = %ld\n", bn, FieldColumn, field, v);
}

// A float with its flag; unless always, only when the flag is set.
void print_float(const char* bn, const char* field, const IO_float& v, bool always = false)
{
    if (always || v.I) std::printf("%s.%-*s = % e (I = %d)\n", bn, FieldColumn, field, v.V, v.I);
}

void print_long_if_set(const char* bn, const char* field, const IO_long& v)
{
    if (v.I) std::printf("%s.%-*s = %ld (I = %d)\n", bn, FieldColumn, field, v.V, v.I);
}

void print_text(const char* bn, const char* field, const IO_line& v)
{
    std::printf("%s.%-*s = %s (I = %d)\n", bn, FieldColumn, field, v.V.c_str(), v.I);
}

void print_name(const char* bn, const char* field, const IO_long& v, const char* (*name)(long))
{
    if (v.I) std::printf("%s.%-*s = %s (I = %d)\n", bn, FieldColumn, field, name(v.V), v.I);
}

// A compiled program with its variables as arguments: _iNval for values,
// _iNval and _iNerr for variances.
void print_prog(const char* bn, const char* field, const IO_prog& p, int blkno, bool variance)
{
    if (!p.I) return;
    if (!p.V) {
        std::printf("%s.%-*s = (none) (I = %d)\n", bn, FieldColumn, field, p.I);
        return;
    }
    char args[64];
    if (variance)
        std::snprintf(args, sizeof args, "_i%dval,_i%derr", blkno, blkno);
    else
        std::snprintf(args, sizeof args, "_i%dval", blkno);
    std::printf("%s.%-*s = %s(%s), size = %ld, variables = %ld, instructions = %ld, "
                "accumulators = %ld (I = %d)\n",
                bn, FieldColumn, field, p.V->Name.c_str(), args, num_prog_size(p.V),
                num_prog_variables(p.V), num_prog_instructions(p.V, 0), num_prog_accumulators(p.V),
                p.I);
}

} // namespace

void init_header_block(std::span<ImageHeaderBlock> ihb, int blkno)
{
    ImageHeaderBlock& b = ihb[static_cast<std::size_t>(blkno)];
    b = ImageHeaderBlock{};
    b.blkno = blkno;
}

std::vector<ImageHeaderBlock> morv_new_all_images(int imax)
{
    std::vector<ImageHeaderBlock> ihb;
    if (imax <= 0) return ihb;
    try {
        ihb.resize(static_cast<std::size_t>(imax));
    } catch (const std::bad_alloc&) {
        return {};
    }
    for (int i = 0; i < imax; ++i) init_header_block(ihb, i);
    return ihb;
}

void alloc_image_memory(CommandBlock* pcb, std::span<const long> Dim, ImageHeaderBlock* pihb,
                        float initdval, int initdflag, int var, float initvval, int initvflag,
                        int* pstatus)
{
    (void)pcb;
    *pstatus = Success;
    pihb->LoopCount = 0;
    pihb->ActualLoopCount = 0;

    std::size_t n = 0;
    if (!pixel_count(Dim[1], Dim[2], &n)) {
        pihb->ImgByteLen = 0;
        *pstatus = NotEnoughMemoryAvailable;
        return;
    }
    pihb->ImgByteLen = n * sizeof(float);

    if (pihb->ImgByteLen == 0) {
        pihb->Data = {};
        pihb->VarDat = {};
        pihb->Dim[0] = 2;
        pihb->Dim[1] = Dim[1];
        pihb->Dim[2] = Dim[2];
        return;
    }

    if (!alloc_pixels(pihb->Data, n, initdflag != 0, initdval)) {
        *pstatus = NotEnoughMemoryAvailable;
        return;
    }
    pihb->Dim[0] = 2;
    pihb->Dim[1] = Dim[1];
    pihb->Dim[2] = Dim[2];

    if (var && !alloc_pixels(pihb->VarDat, n, initvflag != 0, initvval))
        *pstatus = NotEnoughMemoryAvailable;
}

void free_image_memory(ImageHeaderBlock* pihb)
{
    if (pihb->Header.I) {
        // The input header kept for passing on belongs to the file library.
        kov_free_header(pihb->Header.V.c_str());
        pihb->Header.I = 0;
    }
    pihb->Data = {};
    pihb->VarDat = {};
    pihb->Dim[0] = pihb->Dim[1] = pihb->Dim[2] = 0;
    pihb->ImgByteLen = 0;
    pihb->I = 0;
    pihb->LoopCount = 0;
    pihb->ActualLoopCount = 0;
    // The programs live in the expression module's list; only it releases them.
    int errval = 0;
    if (pihb->ErrVal.V != pihb->Val.V) num_rmprog(pihb->ErrVal.V, &errval);
    num_rmprog(pihb->Val.V, &errval);
    pihb->Val.V = nullptr;
    pihb->ErrVal.V = nullptr;
}

void FreeImage(CommandBlock* pcb, int blkno, std::span<ImageHeaderBlock> ihb)
{
    if (pcb->TestBit >= 1) std::printf(" %s (blkno = %d)\n", "FreeImage", blkno);
    SetMorvError(ModuleName, "FreeImage", nullptr);
    free_image_memory(&ihb[static_cast<std::size_t>(blkno)]);
}

void morv_free_all_images(CommandBlock* pcb, std::span<ImageHeaderBlock> ihb)
{
    const std::size_t n =
        std::min(ihb.size(), static_cast<std::size_t>(std::max(pcb->ImgBlkLen, 0)));
    for (std::size_t i = 0; i < n; ++i) free_image_memory(&ihb[i]);
}

void template_header_block(long ImageNumber, long LoopCount, long ActualLoopCount,
                           std::size_t ImgByteLen, std::span<const long> Dim,
                           std::vector<float> Data, const ImageHeaderBlock* pin,
                           ImageHeaderBlock* pout)
{
    const ImageHeaderBlock defaults;
    pout->ImNum = ImageNumber;
    pout->Stream = -1;
    pout->StreamOpenMode = 0;
    pout->LoopCount = LoopCount;
    pout->ActualLoopCount = ActualLoopCount;
    pout->ImgByteLen = ImgByteLen;
    for (std::size_t i = 0; i < 3; ++i) pout->Dim[i] = Dim[i];
    pout->Data = std::move(Data);

    pout->DoNotScale = pin->DoNotScale;
    pout->Header = normalised(pin->Header);
    pout->rori = 1;

    pout->MinClip = defaults.MinClip;
    pout->MaxClip = defaults.MaxClip;
    pout->Const = defaults.Const;
    pout->Factor = defaults.Factor;
    pout->Val = defaults.Val;
    pout->ErrVal = defaults.ErrVal;
    pout->Bin = defaults.Bin;
    pout->Gnaw = defaults.Gnaw;
    pout->Shift = defaults.Shift;

    pout->Dummy = normalised(pin->Dummy);
    pout->DDummy = normalised(pin->DDummy);
    pout->Title = normalised(pin->Title);
    pout->Time = normalised(pin->Time);

    geo_header_copy(pin, pout);
}

void geo_header_copy(const ImageHeaderBlock* pin, ImageHeaderBlock* pout)
{
    copy_normalised(pin->Offset, pout->Offset);
    copy_normalised(pin->Center, pout->Center);
    copy_normalised(pin->BinSiz, pout->BinSiz);
    copy_normalised(pin->PixSiz, pout->PixSiz);
    copy_normalised(pin->AxisType, pout->AxisType);
    pout->SampleDistance = normalised(pin->SampleDistance);
    pout->WaveLength = normalised(pin->WaveLength);
    copy_normalised(pin->DetRot, pout->DetRot);
    pout->Orientation = normalised(pin->Orientation);
    pout->Projection = normalised(pin->Projection);
}

void GeoHeaderCopy(std::span<ImageHeaderBlock> ihb, int blkin, int blkout)
{
    if (blkin == blkout) return;
    geo_header_copy(&ihb[static_cast<std::size_t>(blkin)], &ihb[static_cast<std::size_t>(blkout)]);
}

void DoNotScaleWith(std::span<ImageHeaderBlock> ihb, int blk)
{
    ihb[static_cast<std::size_t>(blk)].DoNotScale = 1;
}

bool ImageIsNew(int blkno, std::span<const ImageHeaderBlock> ihb)
{
    return ihb[static_cast<std::size_t>(blkno)].ActualLoopCount < 1;
}

void PrintImageHeaderBlock(const ImageHeaderBlock* pihb)
{
    const ImageHeaderBlock& h = *pihb;
    char bn[32];
    std::snprintf(bn, sizeof bn, "ihb[% d]", h.blkno);

    std::printf("Image Header Block (blkno = %d)\n", h.blkno);
    print_long(bn, "I", h.I);
    print_long(bn, "ImNum", h.ImNum);
    std::printf("%s.%-*s = 0x%lx\n", bn, FieldColumn, "StreamOpenMode",
                static_cast<unsigned long>(h.StreamOpenMode));
    print_long(bn, "LoopCount", h.LoopCount);
    print_long(bn, "ActualLoopCount", h.ActualLoopCount);
    std::printf("%s.%-*s = %zu\n", bn, FieldColumn, "ImgByteLen", h.ImgByteLen);
    print_long(bn, "Dim[1]", h.Dim[1]);
    print_long(bn, "Dim[2]", h.Dim[2]);
    std::printf("%s.%-*s = %p\n", bn, FieldColumn, "Data", static_cast<const void*>(h.Data.data()));
    std::printf("%s.%-*s = %p\n", bn, FieldColumn, "VarDat",
                static_cast<const void*>(h.VarDat.data()));
    print_long(bn, "DoNotScale", h.DoNotScale);
    print_float(bn, "BinSiz[1]", h.BinSiz[1], true);
    print_float(bn, "BinSiz[2]", h.BinSiz[2], true);
    print_float(bn, "DetRot[1]", h.DetRot[1], true);
    print_float(bn, "DetRot[2]", h.DetRot[2], true);
    print_float(bn, "DetRot[3]", h.DetRot[3], true);

    if (h.Header.I) print_text(bn, "Header", h.Header);
    print_float(bn, "MinClip", h.MinClip);
    print_float(bn, "MaxClip", h.MaxClip);
    print_float(bn, "Const", h.Const);
    print_float(bn, "Factor", h.Factor);
    print_prog(bn, "Val", h.Val, h.blkno, false);
    print_prog(bn, "ErrVal", h.ErrVal, h.blkno, true);
    print_long_if_set(bn, "Bin[1]", h.Bin[1]);
    print_long_if_set(bn, "Bin[2]", h.Bin[2]);
    print_long_if_set(bn, "Gnaw[1]", h.Gnaw[1]);
    print_long_if_set(bn, "Gnaw[2]", h.Gnaw[2]);
    print_float(bn, "Shift[1]", h.Shift[1]);
    print_float(bn, "Shift[2]", h.Shift[2]);
    print_float(bn, "Dummy", h.Dummy);
    print_float(bn, "DDummy", h.DDummy);
    print_float(bn, "Offset[1]", h.Offset[1]);
    print_float(bn, "Offset[2]", h.Offset[2]);
    print_float(bn, "Center[1]", h.Center[1]);
    print_float(bn, "Center[2]", h.Center[2]);
    print_float(bn, "PixSiz[1]", h.PixSiz[1]);
    print_float(bn, "PixSiz[2]", h.PixSiz[2]);
    print_float(bn, "SampleDistance", h.SampleDistance);
    print_float(bn, "WaveLength", h.WaveLength);
    if (h.Title.I) print_text(bn, "Title", h.Title);
    if (h.Time.I) print_text(bn, "Time", h.Time);
    print_long_if_set(bn, "Orientation", h.Orientation);
    print_name(bn, "Projection", h.Projection, protostr);
    print_name(bn, "AxisType[1]", h.AxisType[1], axistostr);
    print_name(bn, "AxisType[2]", h.AxisType[2], axistostr);
}

// ===================================================================== file access

namespace {

constexpr const char* MorvImageVersionText = "MorvImage : V2.49 2026-12-16";

struct ImageModule {
    int single2multi = 0; // one input file, a series of output files
    int multi2single = 0; // a series of input files, one output file
    std::string version;  // rebuilt by every MorvImageVersion call
};
ImageModule image_module;

// File names of a block are held in IO_len buffers; the file name module
// works on longer texts, so names are built there and their length checked.
using NameBuffer = std::array<char, FilenameMaxLen + 1>;

void register_kov(int ErrorValue)
{
    SetMorvErrorExternal(ErrorValue, ReportMorvImageError);
}

bool dummy_or_nothing(long mode)
{
    return (mode & (IO_Dummy | IO_DontReadWrite)) != 0;
}

std::size_t bi(int blkno)
{
    return static_cast<std::size_t>(blkno);
}

std::span<ImageBlock> blocks_of(CommandBlock* pcb)
{
    if (!pcb->ib || pcb->ImgBlkLen <= 0) return {};
    return {pcb->ib, static_cast<std::size_t>(pcb->ImgBlkLen)};
}

// The name before the first comma with FileNumber inserted into its
// placeholders. A name that does not fit a block's name field is refused
// rather than cut: a shortened name could open another file.
bool pattern_name(NameBuffer& out, const char* fname, long FileNumber)
{
    NameBuffer part;
    if (!fname || std::strlen(fname) > IO_len - 1) return false;
    if (!filename_parameter(part, fname, 0)) return false;
    if (!filename_pattern(out, part.data(), FileNumber)) return false;
    return std::strlen(out.data()) <= IO_len - 1;
}

// Key replacement in a text used as text (file names, titles).
bool expand_line(std::string& out, const char* text, long npar, CommandBlock* pcb,
                 std::span<ImageBlock> ib, std::span<const long> Num, int blkno, int* pstatus)
{
    std::array<char, IO_len> buf{};
    linekeyvalue(buf, text, npar, pcb, ib, Num, blkno, pstatus);
    out = buf.data();
    return *pstatus == Success;
}

} // namespace

const char* MorvImageVersion()
{
    char buf[512];
    std::snprintf(buf, sizeof buf, "%s (data version %s, file format %s)", MorvImageVersionText,
                  MorvDataVersion, kov_dataformat_version());
    image_module.version = buf;
    return image_module.version.c_str();
}

std::string ReportMorvImageError(int ExternalError)
{
    return kov_report_data_error(ExternalError);
}

void OpenImageFile(CommandBlock* pcb, std::span<ImageBlock> ib, int blkno, const char* fname,
                   long FileNumber, long OpenMode, int* pstatus)
{
    *pstatus = Success;
    if (pcb->TestBit >= 1) std::printf(" %s (blkno = %d)\n", "OpenImageFile", blkno);
    SetMorvError(ModuleName, "OpenImageFile", fname);
    if (pcb->TestBit > 2) kovio_debug(1);

    NameBuffer pattern, full;
    if (!pattern_name(pattern, fname, FileNumber) || !filename_full(full, pattern.data())) {
        *pstatus = FileNameError;
        return;
    }

    kov_general_block(static_cast<int>(pcb->GeneralBlock.V));
    kov_set_datavalueoffset(pcb->OutputDataValueOffset.V);
    kov_set_datatype(pcb->OutputDataType.V);
    if (pcb->BslInputByteOrder.I &&
        (pcb->BslInputByteOrder.V == 1 || pcb->BslInputByteOrder.V == 2))
        kov_set_bsl_input_byteorder(pcb->BslInputByteOrder.V);
    if (pcb->MaxLineWidth.I) kov_set_max_line_width(std::max(pcb->MaxLineWidth.V, 0L));
    if (pcb->MinHeaderSize.I)
        kov_set_minimumheadersize(static_cast<unsigned long>(std::max(pcb->MinHeaderSize.V, 0L)));

    ImageBlock& b = ib[bi(blkno)];
    if (std::strcmp(full.data(), DUMMYFILENAME) == 0) OpenMode |= IO_Dummy;
    b.StreamOpenMode = OpenMode;
    if (b.Stream >= 0) {
        *pstatus = FileAlreadyOpened;
        return;
    }
    b.FileNumber = FileNumber;
    b.FileName = pattern.data();
    if (OpenMode & (IO_DontOpen | IO_Dummy)) return;

    const char* mode = nullptr;
    if (OpenMode & IO_Old) {
        if (!filename_exists(full.data())) {
            *pstatus = FileNotFound;
            return;
        }
        mode = (OpenMode & IO_FileProtect) ? "read" : "old";
    } else if (OpenMode & IO_New) {
        mode = "new";
    } else {
        mode = (OpenMode & IO_FileProtect) ? "read" : "any";
    }
    const int stream = reopen_image_file(full.data(), mode, pstatus);
    // A stream that another block holds in an incompatible mode is not taken over.
    b.Stream = *pstatus == Success ? stream : -1;
}

int reopen_image_file(const char* fname_full, const char* mode, int* pstatus)
{
    int ErrorValue = RoutineSucceeded;
    const int found = kov_search_stream(fname_full, mode, &ErrorValue, pstatus);
    register_kov(ErrorValue);
    if (*pstatus != Success || found >= 0) return found;
    const int stream = kov_open_data_file(fname_full, mode, &ErrorValue, pstatus);
    register_kov(ErrorValue);
    return *pstatus == Success ? stream : -1;
}

void CloseImageFile(CommandBlock* pcb, std::span<ImageBlock> ib, int blkno, int* pstatus)
{
    *pstatus = Success;
    if (pcb->TestBit >= 1) std::printf(" %s (blkno = %d)\n", "CloseImageFile", blkno);
    ImageBlock& b = ib[bi(blkno)];
    SetMorvError(ModuleName, "CloseImageFile", b.FileName.c_str());
    if (!(b.StreamOpenMode & (IO_DontOpen | IO_Dummy)) &&
        StreamCanBeClosed(pcb, ib, blkno, pstatus)) {
        int ErrorValue = RoutineSucceeded;
        kov_close_data_file(b.Stream, &ErrorValue, pstatus);
        register_kov(ErrorValue);
        if (*pstatus != Success) return;
    }
    b.Stream = -1;
    b.FileName.clear();
    *pstatus = Success;
}

int StreamCanBeClosed(CommandBlock* pcb, std::span<const ImageBlock> ib, int blkno, int* pstatus)
{
    *pstatus = Success;
    if (pcb->TestBit >= 1) std::printf(" %s (blkno = %d)\n", "StreamCanBeClosed", blkno);
    SetMorvError(ModuleName, "StreamCanBeClosed", nullptr);
    const int stream = ib[bi(blkno)].Stream;
    if (stream < 0) return 0;
    const int n = std::min(pcb->ImgBlkLen, static_cast<int>(ib.size()));
    for (int i = 0; i < n; ++i)
        if (i != blkno && ib[bi(i)].Stream == stream) return 0;
    return 1;
}

int AlreadyOpened(CommandBlock* pcb, std::span<const ImageBlock> ib, int blkno, const char* fname,
                  long FileNumber, int* pstatus)
{
    *pstatus = Success;
    if (pcb->TestBit >= 1) std::printf(" %s (blkno = %d)\n", "AlreadyOpened", blkno);
    SetMorvError(ModuleName, "AlreadyOpened", fname);
    const ImageBlock& b = ib[bi(blkno)];
    if (b.Stream < 0) return 0;
    NameBuffer pattern;
    if (!pattern_name(pattern, fname, FileNumber)) return 0;
    return filename_compare(pattern.data(), b.FileName.c_str()) == 0 ? 1 : 0;
}

int SearchMinMaxImage(CommandBlock* pcb, std::span<const ImageBlock> ib, int blkno, long* pMinImage,
                      long* pMaxImage, int* pstatus)
{
    *pstatus = Success;
    if (pcb->TestBit >= 1) std::printf(" %s (blkno = %d)\n", "SearchMinMaxImage", blkno);
    const ImageBlock& b = ib[bi(blkno)];
    SetMorvError(ModuleName, "SearchMinMaxImage", b.FileName.c_str());
    if (dummy_or_nothing(b.StreamOpenMode)) {
        *pMinImage = 1;
        *pMaxImage = 0;
        return 1;
    }
    int ErrorValue = RoutineSucceeded;
    const int found =
        kov_search_minmax_number(b.Stream, b.Memory.V, pMinImage, pMaxImage, &ErrorValue, pstatus);
    register_kov(ErrorValue);
    return found;
}

namespace {

// Shared entry of the header access routines: the image of ihb[blkno] and its
// data chain, or false when the block belongs to the dummy file.
bool header_access(CommandBlock* pcb, const char* routine, int blkno,
                   std::span<const ImageHeaderBlock> ihb, const char* keyword, bool writer,
                   int* pstatus)
{
    *pstatus = Success;
    if (pcb->TestBit >= 1)
        std::printf(" %s (blkno = %d, keyword = %s)\n", routine, blkno, keyword ? keyword : "");
    SetMorvError(ModuleName, routine, keyword);
    const ImageHeaderBlock& h = ihb[bi(blkno)];
    if (dummy_or_nothing(h.StreamOpenMode)) return false;
    if (writer && !h.I) {
        *pstatus = HeaderNotInitialized;
        return false;
    }
    return true;
}

long chain_of(CommandBlock* pcb, int blkno)
{
    return pcb->ib ? pcb->ib[blkno].Memory.V : 1;
}

// One file-library call on the image of ihb[blkno] (stream, image number,
// data chain), with its error number registered; 0 when skipped.
template <class Call>
int header_call(CommandBlock* pcb, const char* routine, int blkno,
                std::span<const ImageHeaderBlock> ihb, const char* keyword, bool writer,
                int* pstatus, Call call)
{
    if (!header_access(pcb, routine, blkno, ihb, keyword, writer, pstatus)) return 0;
    const ImageHeaderBlock& h = ihb[bi(blkno)];
    int ErrorValue = RoutineSucceeded;
    const int r = call(h.Stream, h.ImNum, chain_of(pcb, blkno), &ErrorValue);
    register_kov(ErrorValue);
    return r;
}

} // namespace

int ReadHeaderLong(CommandBlock* pcb, int blkno, std::span<const ImageHeaderBlock> ihb,
                   const char* keyword, long* Value, int* pstatus)
{
    const int found =
        header_call(pcb, "ReadHeaderLong", blkno, ihb, keyword, false, pstatus,
                    [&](int s, long n, long c, int* pe) {
                        return kov_read_header_long(s, n, c, keyword, Value, pe, pstatus);
                    });
    if (found && pcb->TestBit >= 1) std::printf(" %s = %ld\n", keyword, *Value);
    return found;
}

int ReadHeaderFloat(CommandBlock* pcb, int blkno, std::span<const ImageHeaderBlock> ihb,
                    const char* keyword, float* Value, int* pstatus)
{
    const int found =
        header_call(pcb, "ReadHeaderFloat", blkno, ihb, keyword, false, pstatus,
                    [&](int s, long n, long c, int* pe) {
                        return kov_read_header_float(s, n, c, keyword, Value, pe, pstatus);
                    });
    if (found && pcb->TestBit >= 1) std::printf(" %s = %g\n", keyword, static_cast<double>(*Value));
    return found;
}

int ReadHeaderLine(CommandBlock* pcb, int blkno, std::span<const ImageHeaderBlock> ihb,
                   const char* keyword, std::string& Value, int* pstatus)
{
    std::array<char, KovMaxLinLen + 1> line{};
    const int found =
        header_call(pcb, "ReadHeaderLine", blkno, ihb, keyword, false, pstatus,
                    [&](int s, long n, long c, int* pe) {
                        return kov_read_header_line(s, n, c, keyword, line.data(), pe, pstatus);
                    });
    if (found && *pstatus == Success) Value = line.data();
    if (found && pcb->TestBit >= 1) std::printf(" %s = %s\n", keyword, line.data());
    return found;
}

void WriteHeaderFloat(CommandBlock* pcb, int blkno, std::span<const ImageHeaderBlock> ihb,
                      const char* keyword, float Value, int* pstatus)
{
    header_call(pcb, "WriteHeaderFloat", blkno, ihb, keyword, true, pstatus,
                [&](int s, long n, long c, int* pe) {
                    return kov_write_header_float(s, n, c, keyword, Value, pe, pstatus);
                });
}

void WriteHeaderUnit(CommandBlock* pcb, int blkno, std::span<const ImageHeaderBlock> ihb,
                     const char* keyword, float Value, const char* unit, int* pstatus)
{
    header_call(pcb, "WriteHeaderUnit", blkno, ihb, keyword, true, pstatus,
                [&](int s, long n, long c, int* pe) {
                    return kov_write_header_unit(s, n, c, keyword, Value, unit, pe, pstatus);
                });
}

void WriteHeaderLong(CommandBlock* pcb, int blkno, std::span<const ImageHeaderBlock> ihb,
                     const char* keyword, long Value, int* pstatus)
{
    header_call(pcb, "WriteHeaderLong", blkno, ihb, keyword, true, pstatus,
                [&](int s, long n, long c, int* pe) {
                    return kov_write_header_long(s, n, c, keyword, Value, pe, pstatus);
                });
}

void WriteHeaderLine(CommandBlock* pcb, int blkno, std::span<const ImageHeaderBlock> ihb,
                     const char* keyword, const char* Value, int* pstatus)
{
    header_call(pcb, "WriteHeaderLine", blkno, ihb, keyword, true, pstatus,
                [&](int s, long n, long c, int* pe) {
                    return kov_write_header_line(s, n, c, keyword, Value, pe, pstatus);
                });
}

void WriteHeader(CommandBlock* pcb, int blkno, std::span<const ImageHeaderBlock> ihb,
                 const char* header_key, int* pstatus)
{
    header_call(pcb, "WriteHeader", blkno, ihb, header_key, true, pstatus,
                [&](int s, long n, long c, int* pe) {
                    return kov_write_header(s, n, c, header_key, pe, pstatus);
                });
}

int ReadImageDimension(CommandBlock* pcb, int blkno, std::span<const ImageHeaderBlock> ihb,
                       long* pDim_1, long* pDim_2, int* pstatus)
{
    *pstatus = Success;
    if (pcb->TestBit >= 1) std::printf(" %s (blkno = %d)\n", "ReadImageDimension", blkno);
    SetMorvError(ModuleName, "ReadImageDimension", nullptr);
    std::span<ImageBlock> ib = blocks_of(pcb);
    std::vector<long> num;
    try {
        num.resize(ihb.size());
    } catch (const std::bad_alloc&) {
        std::printf("ERROR: Failed to allocate %zu | %lu bytes\n", ihb.size() * sizeof(long),
                    static_cast<unsigned long>(ihb.size() * sizeof(long)));
        *pstatus = NotEnoughMemoryAvailable;
        return 1;
    }
    for (std::size_t i = 0; i < ihb.size(); ++i) num[i] = ihb[i].ImNum;

    *pDim_1 = -1;
    *pDim_2 = -1;
    const ImageBlock& b = ib[bi(blkno)];
    if (b.Dim[1].I && b.Dim[2].I) {
        *pDim_1 = longkeyvalue(b.Dim[1].V.c_str(), pcb, ib, num, blkno, pstatus);
        if (*pstatus == Success)
            *pDim_2 = longkeyvalue(b.Dim[2].V.c_str(), pcb, ib, num, blkno, pstatus);
        return *pstatus == Success ? 1 : 0;
    }
    int found = 0;
    const ImageHeaderBlock& h = ihb[bi(blkno)];
    if (!dummy_or_nothing(b.StreamOpenMode)) {
        std::array<long, 3> dim{2, -1, -1};
        long* pdim = dim.data();
        int ErrorValue = RoutineSucceeded;
        found = kov_read_data_dimension(b.Stream, h.ImNum, b.Memory.V, &pdim, nullptr, &ErrorValue,
                                        pstatus);
        register_kov(ErrorValue);
        if (found && *pstatus == Success) {
            *pDim_1 = dim[1];
            *pDim_2 = dim[2];
        }
    }
    if (*pstatus == Success && b.Dim[1].I)
        *pDim_1 = longkeyvalue(b.Dim[1].V.c_str(), pcb, ib, num, blkno, pstatus);
    if (*pstatus == Success && b.Dim[2].I)
        *pDim_2 = longkeyvalue(b.Dim[2].V.c_str(), pcb, ib, num, blkno, pstatus);
    return *pstatus == Success ? found : 0;
}

// ===================================================================== reading

namespace {

// Interpolation mode of the averaging module for every later image.
void set_interpolation_mode(CommandBlock* pcb)
{
    Ipolmode(pcb->AntiAliased.V ? IPOL_ANTIALIASED : IPOL_NORMAL);
    Ipolweight(pcb->VarianceWeight.V ? IPOL_WEIGHTED : IPOL_EQUAL);
    if (pcb->TestBit > 1)
        std::printf("Interpolation mode is set to %s.\n", Ipolmode2str(Ipolmode(0)));
}

// Reads one header key into a field; false ends the read (the key becomes the
// message), a missing key leaves the field as it is.
template <class Reader> bool read_key(const char* key, int* pstatus, Reader read)
{
    int ErrorValue = RoutineSucceeded;
    const int found = read(&ErrorValue);
    register_kov(ErrorValue);
    if (found && *pstatus != Success) {
        SetMorvErrorMessage(key);
        return false;
    }
    *pstatus = Success;
    return true;
}

bool read_header_keys(int stream, long num, long chain, ImageHeaderBlock& h, int* pstatus)
{
    struct FloatKey {
        const char* key;
        IO_float* field;
    };
    const FloatKey floats[] = {
        {KDummy, &h.Dummy},
        {KDDummy, &h.DDummy},
        {KOffset_1, &h.Offset[1]},
        {KOffset_2, &h.Offset[2]},
        {KCenter_1, &h.Center[1]},
        {KCenter_2, &h.Center[2]},
        {KBinSiz_1, &h.BinSiz[1]},
        {KBinSiz_2, &h.BinSiz[2]},
        {KPixSiz_1, &h.PixSiz[1]},
        {KPixSiz_2, &h.PixSiz[2]},
        {KSampleDistance, &h.SampleDistance},
        {KWaveLength, &h.WaveLength},
        {KDetRot_1, &h.DetRot[1]},
        {KDetRot_2, &h.DetRot[2]},
        {KDetRot_3, &h.DetRot[3]},
    };
    for (const FloatKey& k : floats) {
        float v = 0;
        bool found = false;
        if (!read_key(k.key, pstatus, [&](int* pe) {
                found = kov_read_header_float(stream, num, chain, k.key, &v, pe, pstatus) != 0;
                return found ? 1 : 0;
            }))
            return false;
        if (found) *k.field = {v, 1};
    }
    struct LineKey {
        const char* key;
        IO_line* field;
    };
    const LineKey lines[] = {{KTitle, &h.Title}, {KTime, &h.Time}};
    std::array<char, KovMaxLinLen + 1> line{};
    for (const LineKey& k : lines) {
        bool found = false;
        if (!read_key(k.key, pstatus, [&](int* pe) {
                found =
                    kov_read_header_line(stream, num, chain, k.key, line.data(), pe, pstatus) != 0;
                return found ? 1 : 0;
            }))
            return false;
        if (found) {
            IO_cut(k.field->V, line.data());
            k.field->I = 1;
        }
    }
    {
        long v = 0;
        bool found = false;
        if (!read_key(KOrientation, pstatus, [&](int* pe) {
                found =
                    kov_read_header_long(stream, num, chain, KOrientation, &v, pe, pstatus) != 0;
                return found ? 1 : 0;
            }))
            return false;
        if (found) h.Orientation = {v, 1};
    }
    struct NameKey {
        const char* key;
        IO_long* field;
        long (*convert)(std::string_view);
    };
    const NameKey names[] = {{KProjection, &h.Projection, strtopro},
                             {KAxisType_1, &h.AxisType[1], strtoaxis},
                             {KAxisType_2, &h.AxisType[2], strtoaxis}};
    for (const NameKey& k : names) {
        bool found = false;
        if (!read_key(k.key, pstatus, [&](int* pe) {
                found =
                    kov_read_header_line(stream, num, chain, k.key, line.data(), pe, pstatus) != 0;
                return found ? 1 : 0;
            }))
            return false;
        if (found) *k.field = {k.convert(line.data()), 1};
    }
    return true;
}

// Reads the data (or variance) array of a block into a buffer of exactly
// Dim[1] x Dim[2] floats, converted by the library in place.
bool read_array(int stream, long num, long chain, std::vector<float>& a, int* pstatus)
{
    void* p = a.data();
    std::size_t len = a.size() * sizeof(float);
    int ErrorValue = RoutineSucceeded;
    kov_read_data(stream, num, chain, nullptr, &len, &p, MFloat, &ErrorValue, pstatus);
    register_kov(ErrorValue);
    if (*pstatus != Success) return false;
    if (p != a.data()) {
        // The stored array is larger than the image (dimensions given by
        // option): take its beginning.
        std::memcpy(a.data(), p, std::min(len, a.size() * sizeof(float)));
    }
    return true;
}

bool same_dims(const std::array<long, 3>& v, const ImageHeaderBlock& h)
{
    return v[0] == 2 && v[1] == h.Dim[1] && v[2] == h.Dim[2];
}

} // namespace

int ReadImage(CommandBlock* pcb, std::span<ImageBlock> ib, int blkno, std::span<const long> num,
              std::span<ImageHeaderBlock> ihb, int* pstatus)
{
    *pstatus = Success;
    if (pcb->TestBit >= 1) std::printf(" %s (blkno = %d)\n", "ReadImage", blkno);
    SetMorvError(ModuleName, "ReadImage", nullptr);
    return read_morv_image(pcb, ib, blkno, num, ihb, 0, pstatus);
}

int ReadImageHeader(CommandBlock* pcb, std::span<ImageBlock> ib, int blkno,
                    std::span<const long> num, std::span<ImageHeaderBlock> ihb, int* pstatus)
{
    *pstatus = Success;
    if (pcb->TestBit >= 1) std::printf(" %s (blkno = %d)\n", "ReadImageHeader", blkno);
    SetMorvError(ModuleName, "ReadImageHeader", nullptr);
    return read_morv_image(pcb, ib, blkno, num, ihb, 1, pstatus);
}

int read_morv_image(CommandBlock* pcb, std::span<ImageBlock> ib, int blkno,
                    std::span<const long> num, std::span<ImageHeaderBlock> ihb, int DontRead,
                    int* pstatus)
{
    *pstatus = Success;
    const ImageBlock& b = ib[bi(blkno)];
    const int stream = b.Stream;
    const long chain = b.Memory.V;
    const long ImNum = num[bi(blkno)];
    const long mode = b.StreamOpenMode;
    ImageHeaderBlock& h = ihb[bi(blkno)];

    init_header_block(ihb, blkno);
    if (pcb->TestBit > 1) {
        std::printf(" -- init_header_block (blkno=%d)\n", blkno);
        PrintImageHeaderBlock(&h);
    }
    h.ImNum = ImNum;
    h.ImgByteLen = 0;
    set_interpolation_mode(pcb);

    if (!dummy_or_nothing(mode)) {
        if (stream < 0) {
            *pstatus = FileMustBeOpened;
            return 0;
        }
        int ErrorValue = RoutineSucceeded;
        if (pcb->PassHeader.V) {
            char key[32];
            std::snprintf(key, sizeof key, "i%u", static_cast<unsigned>(blkno));
            if (!kov_new_header(key)) {
                *pstatus = NotEnoughMemoryAvailable;
                SetMorvErrorMessage(key);
                return 0;
            }
            IO_cut(h.Header.V, key);
            h.Header.I = 1;
            kov_read_header(stream, ImNum, chain, key, &ErrorValue, pstatus);
            register_kov(ErrorValue);
            if (*pstatus != Success) {
                SetMorvErrorMessage(key);
                return 0;
            }
        }
        h.Dim[0] = 2;
        std::array<long, 3> dim{2, 0, 0};
        long* pdim = dim.data();
        const int found =
            kov_read_data_dimension(stream, ImNum, chain, &pdim, nullptr, &ErrorValue, pstatus);
        register_kov(ErrorValue);
        if (*pstatus != Success) {
            h.Dim[0] = h.Dim[1] = h.Dim[2] = 0;
            return found;
        }
        h.Dim[1] = dim[1];
        h.Dim[2] = dim[2];
        if (!read_header_keys(stream, ImNum, chain, h, pstatus)) return 1;
        // Input 1's history travels on to the output; an image without one
        // (or whose history cannot be read) simply passes on none.
        if (blkno == 1) {
            int herr = 0, hstatus = 0;
            kov_read_header_history(stream, ImNum, chain, MorvHistoryKey, &herr, &hstatus);
        }
    }
    if (pcb->TestBit > 1) {
        std::printf(" -- kov_read_header_... (blkno=%d)\n", blkno);
        PrintImageHeaderBlock(&h);
    }

    balance_header_block(pcb, blkno, num, ib, ihb, pstatus);
    if (*pstatus != Success) return 1;
    if (pcb->TestBit > 1) {
        std::printf(" -- balance_header_block (blkno=%d)\n", blkno);
        PrintImageHeaderBlock(&h);
    }
    if (h.Orientation.V < 1 || h.Orientation.V > 16) {
        *pstatus = InvalidOrientation;
        return 1;
    }

    const bool simulate = DontRead || (mode & (IO_DontReadData | IO_DontReadWrite));
    if (!simulate) {
        if (pcb->TestBit > 1) std::printf(" --- read image data ... (blkno=%d)\n", blkno);
        const int var = pcb->CreateVariance.V ? 1 : 0;
        if (mode & IO_Dummy) {
            if (pcb->TestBit > 1) std::printf(" -- allocate dummy image (blkno=%d)\n", blkno);
            alloc_image_memory(pcb, h.Dim, &h, h.Dummy.V, 1, var, 0.0f, 1, pstatus);
            if (*pstatus != Success) return 1;
        } else {
            int ErrorValue = RoutineSucceeded;
            bool has_var = false;
            if (var && chain > 0) {
                if (pcb->TestBit > 1)
                    std::printf(" -- check for variance block (blkno=%d,img=%ld,mem=%d)\n", blkno,
                                ImNum, static_cast<int>(-chain));
                has_var = kov_test_header(stream, ImNum, -chain, &ErrorValue, pstatus) != 0;
                register_kov(ErrorValue);
                if (*pstatus != Success) return 1;
                if (has_var) {
                    std::array<long, 3> vdim{2, 0, 0};
                    long* pv = vdim.data();
                    kov_read_data_dimension(stream, ImNum, -chain, &pv, nullptr, &ErrorValue,
                                            pstatus);
                    register_kov(ErrorValue);
                    if (*pstatus != Success) return 1;
                    if (!same_dims(vdim, h)) {
                        std::fprintf(stderr,
                                     "ERROR: Dimensions of data array and variance array are "
                                     "different\n");
                        std::fprintf(stderr, "           %ldd data array[ %ld, %ld]\n", h.Dim[0],
                                     h.Dim[1], h.Dim[2]);
                        std::fprintf(stderr, "       %ldd variance array[ %ld, %ld]\n", vdim[0],
                                     vdim[1], vdim[2]);
                        *pstatus = Failed;
                        return 1;
                    }
                }
            }
            // The header's dimensions come from the file: make sure the file holds the
            // arrays before memory is taken for them.
            for (const long c : {chain, has_var ? -chain : 0L}) {
                if (c == 0) continue;
                kov_test_data(stream, ImNum, c, &ErrorValue, pstatus);
                register_kov(ErrorValue);
                if (*pstatus != Success) return 1;
            }
            h.Dim[0] = 2;
            if (pcb->TestBit > 1) std::printf(" -- allocate image (blkno=%d)\n", blkno);
            alloc_image_memory(pcb, h.Dim, &h, 0.0f, 0, var, 0.0f, has_var ? 0 : 1, pstatus);
            if (*pstatus != Success) return 1;
            if (pcb->TestBit > 1) std::printf(" -- kov_read_data (blkno=%d)\n", blkno);
            if (!h.Data.empty() && !read_array(stream, ImNum, chain, h.Data, pstatus)) return 1;
            if (has_var) {
                if (pcb->TestBit > 1)
                    std::printf(" -- kov_read_data variance array (blkno=%d)\n", blkno);
                if (!h.VarDat.empty() && !read_array(stream, ImNum, -chain, h.VarDat, pstatus))
                    return 1;
            }
        }
    }

    if (pcb->TestBit > 1) std::printf(" --  read_morv_image/condition_2d (blkno=%d)\n", blkno);
    condition_2d(&h, h.MinClip, h.MaxClip, h.Gnaw[1], h.Gnaw[2], h.Bin[1], h.Bin[2], h.Val,
                 h.ErrVal, h.Factor, h.Const, b.Ave.V, 0, simulate ? 1 : 0, pcb->TestBit, pstatus);
    if (*pstatus != Success) return 1;
    h.I = 1;
    return 1;
}

void BalanceHeaderBlock(CommandBlock* pcb, std::span<ImageBlock> ib, int blkno,
                        std::span<const long> num, std::span<ImageHeaderBlock> ihb, int* pstatus)
{
    balance_header_block(pcb, blkno, num, ib, ihb, pstatus);
}

void balance_header_block(CommandBlock* pcb, int blkno, std::span<const long> num,
                          std::span<ImageBlock> ib, std::span<ImageHeaderBlock> ihb, int* pstatus)
{
    *pstatus = Success;
    const ImageBlock& b = ib[bi(blkno)];
    ImageHeaderBlock& h = ihb[bi(blkno)];
    char valname[32], errname[32];
    if (blkno == 0) {
        std::snprintf(valname, sizeof valname, "oval");
        std::snprintf(errname, sizeof errname, "oerr");
    } else {
        std::snprintf(valname, sizeof valname, "i%uval", static_cast<unsigned>(blkno));
        std::snprintf(errname, sizeof errname, "i%uerr", static_cast<unsigned>(blkno));
    }

    h.ImNum = num[bi(blkno)];
    h.Stream = b.Stream;
    h.StreamOpenMode = b.StreamOpenMode;

    auto flong = [&](const IO_lvexp& o, long& v) {
        if (o.I) v = longkeyvalue(o.V.c_str(), pcb, ib, num, blkno, pstatus);
        return *pstatus == Success;
    };
    auto ilong = [&](const IO_lvexp& o, IO_long& v) {
        if (o.I) v = {longkeyvalue(o.V.c_str(), pcb, ib, num, blkno, pstatus), -1};
        return *pstatus == Success;
    };
    auto ifloat = [&](const IO_flexp& o, IO_float& v) {
        if (o.I) v = {floatkeyvalue(o.V.c_str(), pcb, ib, num, blkno, pstatus), -1};
        return *pstatus == Success;
    };
    auto iprog = [&](const IO_flexp& o, IO_prog& p, int nvar) {
        if (!o.I) return true;
        std::string text;
        if (!expand_line(text, o.V.c_str(), 1, pcb, ib, num, blkno, pstatus)) return false;
        EditLine(17, text);
        int errval = NumSuccess;
        NumProg* prog =
            nvar == 1 ? num_str2prog(valname, text.c_str(), nullptr, &errval, 1, valname)
                      : num_str2prog(errname, text.c_str(), nullptr, &errval, 2, valname, errname);
        if (errval != NumSuccess || !prog) {
            *pstatus = errval2status(errval);
            if (*pstatus == Success) *pstatus = ProgramError;
            SetMorvErrorMessage(o.V.c_str());
            return false;
        }
        p = {prog, -1};
        return true;
    };

    for (std::size_t k = 0; k < 3; ++k)
        if (!flong(b.Dim[k], h.Dim[k])) return;
    if (!ifloat(b.MinClip, h.MinClip) || !ifloat(b.MaxClip, h.MaxClip) ||
        !ifloat(b.Const, h.Const) || !ifloat(b.Factor, h.Factor))
        return;
    if (!iprog(b.Val, h.Val, 1) || !iprog(b.ErrVal, h.ErrVal, 2)) return;
    for (std::size_t k = 0; k < 3; ++k)
        if (!ilong(b.Bin[k], h.Bin[k]) || !ilong(b.Gnaw[k], h.Gnaw[k])) return;
    if (blkno == 0)
        for (std::size_t k = 0; k < 3; ++k)
            if (!ifloat(pcb->Shift[k], h.Shift[k])) return;

    if (!h.Dummy.I) {
        h.Dummy = {0.0f, 1};
        h.DDummy = {0.1f, 1};
    }
    if (h.DDummy.I)
        h.DDummy.V = std::max(h.DDummy.V, DDSET(h.Dummy.V));
    else
        h.DDummy = {DDSET(h.Dummy.V), 1};
    if (b.Dummy.I) {
        if (!ifloat(b.Dummy, h.Dummy)) return;
        h.DDummy = {DDSET(h.Dummy.V), -1};
    }
    if (!ifloat(b.DDummy, h.DDummy)) return;

    for (std::size_t k = 0; k < 3; ++k)
        if (!h.Offset[k].I) h.Offset[k] = {0.0f, 1};
    for (std::size_t k = 0; k < 3; ++k) {
        if (!ifloat(b.Offset[k], h.Offset[k]) || !ifloat(b.Center[k], h.Center[k]) ||
            !ifloat(b.BinSiz[k], h.BinSiz[k]) || !ifloat(b.PixSiz[k], h.PixSiz[k]))
            return;
        if (b.AxisType[k].I) h.AxisType[k] = {b.AxisType[k].V, -1};
    }
    if (!ifloat(b.SampleDistance, h.SampleDistance) || !ifloat(b.WaveLength, h.WaveLength)) return;
    for (std::size_t k = 0; k < 4; ++k)
        if (!ifloat(b.DetRot[k], h.DetRot[k])) return;

    const std::pair<const IO_line*, IO_line*> texts[] = {{&b.Title, &h.Title}, {&b.Time, &h.Time}};
    for (const auto& [o, f] : texts) {
        if (!o->I) continue;
        if (!expand_line(f->V, o->V.c_str(), 0, pcb, ib, num, blkno, pstatus)) return;
        f->I = -1;
    }
    if (b.Orientation.I) {
        if (!ilong(b.Orientation, h.Orientation)) return;
        h.rori = h.Orientation.V;
    }
    if (b.Projection.I) h.Projection = {b.Projection.V, -1};
}

// ===================================================================== conditioning

namespace {

constexpr float eps1 = 1e-9f;
constexpr float eps2 = 1e-30f;

// Pixel count of a conditioning call; 0 when the arrays cannot hold it, so
// that a bad caller never touches memory beyond them.
std::size_t cond_count(std::span<const float> data, long dim_1, long dim_2)
{
    std::size_t n = 0;
    if (!pixel_count(dim_1, dim_2, &n) || n > data.size()) return 0;
    return n;
}

bool has_var(std::span<const float> vardat, std::size_t n)
{
    return n > 0 && vardat.size() >= n;
}

// Reorders data and variances stored in relative raster orientation
// Orientation into normal orientation; the dimensions follow the axes.
void reorient(ImageHeaderBlock& h, long Orientation, int* pstatus)
{
    std::array<long, 3> order{};
    if (!raster_number2order(order, 2, Orientation)) {
        *pstatus = InvalidOrientation;
        return;
    }
    std::array<long, 3> dim{2, 0, 0};
    for (std::size_t k = 1; k <= 2; ++k)
        dim[static_cast<std::size_t>(std::labs(order[k]))] = h.Dim[k];
    const std::size_t n = cond_count(h.Data, h.Dim[1], h.Dim[2]);
    if (n == 0) return;
    int errval = RasterNormSuccess;
    for (std::vector<float>* a : {&h.Data, &h.VarDat}) {
        if (a->size() < n) continue;
        if (raster_normalization(a->data(), a->data(), dim, Orientation, sizeof(float), &errval) !=
            0) {
            *pstatus = errval == RasterNormNoMemory ? NotEnoughMemoryAvailable : InvalidOrientation;
            return;
        }
    }
    h.Dim[1] = dim[1];
    h.Dim[2] = dim[2];
}

} // namespace

void clip_data_2d(std::span<float> data, std::span<float> vardat, long dim_1, long dim_2,
                  float dummy, float ddummy, float minclip, int minclipI, float maxclip,
                  int maxclipI)
{
    const std::size_t n = cond_count(data, dim_1, dim_2);
    if (n == 0) return;
    const bool var = has_var(vardat, n);
    const bool defined = DUMMYDEFINED(dummy, ddummy);
    auto clip = [&](auto outside, float limit) {
        const float to = defined ? dummy : limit;
        for (std::size_t i = 0; i < n; ++i) {
            const float v = data[i];
            if (defined && DUMMY(v, dummy, ddummy)) continue;
            if (!outside(v)) continue;
            data[i] = to;
            if (var) vardat[i] = VarDummy;
        }
    };
    if (minclipI) clip([minclip](float v) { return v < minclip; }, minclip);
    if (maxclipI) clip([maxclip](float v) { return v > maxclip; }, maxclip);
}

namespace {

// Whether the offset (d1, d2), 0 <= d1 <= g1 and 0 <= d2 <= g2, lies in the
// gnawing ellipse d1^2 (g2^2+1) + d2^2 (g1^2+1) <= (g1^2+1)(g2^2+1). Its
// products overflow 64 bits from radii of about 55,000, and 128 bits near
// the largest long, so the same inequality is tested as
// (g1^2 - d1^2 + 1)(g2^2 - d2^2 + 1) >= (d1 d2)^2: each side of
// P * Q >= K fits 128 bits (P, Q < 2^127 since d <= g; d1 d2 < a pixel
// count), and P >= ceil(K / Q) needs no product at all.
bool in_gnaw_ellipse(long d1, long d2, long g1, long g2)
{
    using u128 = unsigned __int128;
    const auto span = [](long g, long d) {
        return static_cast<u128>(static_cast<std::uint64_t>(g - d)) *
                   (static_cast<u128>(static_cast<std::uint64_t>(g)) +
                    static_cast<std::uint64_t>(d)) +
               1;
    };
    const u128 P = span(g1, d1), Q = span(g2, d2);
    const u128 p =
        static_cast<u128>(static_cast<std::uint64_t>(d1)) * static_cast<std::uint64_t>(d2);
    const u128 K = p * p;
    const u128 q = K / Q;
    return P > q || (P == q && K % Q == 0);
}

} // namespace

void gnaw_data_2d(std::span<float> data, std::span<float> vardat, long dim_1, long dim_2,
                  float dummy, float ddummy, long gnaw_1, long gnaw_2, int* pstatus)
{
    *pstatus = Success;
    const long g1 = std::max(gnaw_1, 0L), g2 = std::max(gnaw_2, 0L);
    const std::size_t n = cond_count(data, dim_1, dim_2);
    if (n == 0 || (g1 == 0 && g2 == 0) || !DUMMYDEFINED(dummy, ddummy)) return;
    // No offset beyond the image can be marked, so the reach of each radius is
    // capped by the image; the ellipse itself keeps the radii given.
    const long r1 = std::min(g1, dim_1 - 1), r2 = std::min(g2, dim_2 - 1);
    std::vector<std::uint16_t> mark;
    std::vector<long> half;
    try {
        mark.assign(n, 0);
        half.resize(static_cast<std::size_t>(r2) + 1);
    } catch (const std::bad_alloc&) {
        *pstatus = NotEnoughMemoryAvailable;
        return;
    }
    // Half-width of the ellipse per row offset. It shrinks as the row offset
    // grows, so one downward walk finds them all in r1 + r2 steps.
    long w = r1;
    for (long d2 = 0; d2 <= r2; ++d2) {
        while (w > 0 && !in_gnaw_ellipse(w, d2, g1, g2)) --w;
        half[static_cast<std::size_t>(d2)] = w;
    }
    for (long j2 = 0; j2 < dim_2; ++j2) {
        const float* row = data.data() + j2 * dim_1;
        const long lo2 = j2 - std::min(j2, r2), hi2 = j2 + std::min(dim_2 - 1 - j2, r2);
        for (long j1 = 0; j1 < dim_1; ++j1) {
            if (!DUMMY(row[j1], dummy, ddummy)) continue;
            for (long i2 = lo2; i2 <= hi2; ++i2) {
                const long hw = half[static_cast<std::size_t>(i2 > j2 ? i2 - j2 : j2 - i2)];
                std::uint16_t* m = mark.data() + i2 * dim_1;
                const long lo1 = j1 - std::min(j1, hw), hi1 = j1 + std::min(dim_1 - 1 - j1, hw);
                for (long i1 = lo1; i1 <= hi1; ++i1) m[i1] = 1;
            }
        }
    }
    const bool var = has_var(vardat, n);
    for (std::size_t i = 0; i < n; ++i) {
        if (!mark[i]) continue;
        data[i] = dummy;
        if (var) vardat[i] = VarDummy;
    }
}

void rebin_float_2d(std::span<const float> dataIn, std::span<float> dataOut, long* dim_1,
                    long* dim_2, float dummy, float ddummy, long bin_1, long bin_2, long ave)
{
    const long b1 = bin_1 > 0 ? bin_1 : 1, b2 = bin_2 > 0 ? bin_2 : 1;
    if (b1 == 1 && b2 == 1 && dataIn.data() == dataOut.data()) return;
    if (cond_count(dataIn, *dim_1, *dim_2) == 0) {
        *dim_1 /= b1;
        *dim_2 /= b2;
        return;
    }
    IpolRebin2(dataIn, *dim_1, *dim_2, dataOut, dim_1, dim_2, dummy, ddummy, b1, b2, ave ? 1 : 0);
}

void rebin_data_2d(std::span<const float> dataIn, std::span<float> dataOut,
                   std::span<const float> vardatIn, std::span<float> vardatOut, long* dim_1,
                   long* dim_2, float dummy, float ddummy, long bin_1, long bin_2, long ave)
{
    const long b1 = bin_1 > 0 ? bin_1 : 1, b2 = bin_2 > 0 ? bin_2 : 1;
    if (b1 == 1 && b2 == 1 && dataIn.data() == dataOut.data() &&
        vardatIn.data() == vardatOut.data())
        return;
    const long d1 = *dim_1, d2 = *dim_2;
    const std::size_t n = cond_count(dataIn, d1, d2);
    const long o1 = d1 / b1, o2 = d2 / b2;
    // Variances first: their bins need the dummy pattern of the data before
    // the data are binned in place. A pixel counts exactly when IpolRebin2
    // counts its value (NODUMMY), so that a NaN among defined dummies is left
    // out of both and the variance belongs to the mean it is given with.
    if (n > 0 && has_var(vardatIn, n) && vardatOut.size() >= static_cast<std::size_t>(o1 * o2)) {
        const bool defined = DUMMYDEFINED(dummy, ddummy);
        std::size_t out = 0;
        for (long j2 = 0; j2 + b2 <= d2; j2 += b2) {
            for (long j1 = 0; j1 + b1 <= d1; j1 += b1) {
                long count = 0;
                float varsum = 0.0f;
                for (long i2 = j2; i2 < j2 + b2; ++i2) {
                    const std::size_t r = static_cast<std::size_t>(i2 * d1);
                    for (long i1 = j1; i1 < j1 + b1; ++i1) {
                        const std::size_t k = r + static_cast<std::size_t>(i1);
                        if (defined && !NODUMMY(dataIn[k], dummy, ddummy)) continue;
                        ++count;
                        varsum += std::max(vardatIn[k], 0.0f);
                    }
                }
                float v = VarDummy;
                if (count > 0)
                    v = ave ? varsum / (static_cast<float>(count) * static_cast<float>(count))
                            : varsum;
                vardatOut[out++] = v;
            }
        }
    }
    rebin_float_2d(dataIn, dataOut, dim_1, dim_2, dummy, ddummy, b1, b2, ave);
}

void prog_data_2d(std::span<float> data, std::span<float> vardat, long dim_1, long dim_2,
                  float dummy, float ddummy, NumProg* prog, int* pstatus)
{
    *pstatus = Success;
    const std::size_t n = cond_count(data, dim_1, dim_2);
    if (n == 0 || !prog) return;
    int errval = NumSuccess;
    const bool uses = num_chkvar(prog, 1, &errval) > 0;
    const bool var = has_var(vardat, n);
    const bool defined = DUMMYDEFINED(dummy, ddummy);
    for (std::size_t i = 0; i < n; ++i) {
        const float v = data[i];
        if (defined && DUMMY(v, dummy, ddummy)) {
            if (var) vardat[i] = VarDummy;
            continue;
        }
        errval = NumSuccess;
        const double r1 = num_runprog(prog, &errval, static_cast<double>(v));
        if (errval == NumSuccess) data[i] = static_cast<float>(r1);
        if (!var) continue;
        if (!uses) {
            vardat[i] = 0.0f;
            continue;
        }
        const float s2 = vardat[i];
        if (s2 > 0.0f) {
            const double s = std::sqrt(static_cast<double>(s2));
            int e2 = NumSuccess;
            const double r2 = num_runprog(prog, &e2, static_cast<double>(v) + s);
            if (e2 == NumSuccess) vardat[i] = static_cast<float>((r1 - r2) * (r1 - r2));
        } else if (!defined) {
            vardat[i] = 0.0f;
        }
    }
}

void prog_vardat_2d(std::span<const float> data, std::span<float> vardat, long dim_1, long dim_2,
                    float dummy, float ddummy, NumProg* prog, int* pstatus)
{
    *pstatus = Success;
    const std::size_t n = cond_count(data, dim_1, dim_2);
    if (n == 0 || !has_var(vardat, n) || !prog) return;
    const bool defined = DUMMYDEFINED(dummy, ddummy);
    for (std::size_t i = 0; i < n; ++i) {
        if (defined && DUMMY(data[i], dummy, ddummy)) {
            vardat[i] = VarDummy;
            continue;
        }
        int errval = NumSuccess;
        const double r = num_runprog(prog, &errval, static_cast<double>(data[i]),
                                     static_cast<double>(std::max(vardat[i], 0.0f)));
        if (errval == NumSuccess) vardat[i] = static_cast<float>(r);
    }
}

void transform_float_2d(std::span<float> data, long dim_1, long dim_2, float dummy, float ddummy,
                        float factor, float constant)
{
    if (std::fabs(static_cast<double>(factor) - 1.0) <= static_cast<double>(eps1) &&
        std::fabs(constant) <= eps2)
        return;
    const std::size_t n = cond_count(data, dim_1, dim_2);
    if (DUMMYDEFINED(dummy, ddummy)) {
        for (std::size_t i = 0; i < n; ++i)
            if (NODUMMY(data[i], dummy, ddummy)) data[i] = factor * data[i] + constant;
    } else {
        for (std::size_t i = 0; i < n; ++i) data[i] = factor * data[i] + constant;
    }
}

void condition_2d(ImageHeaderBlock* pihb, IO_float MinClip, IO_float MaxClip, IO_long Gnaw_1,
                  IO_long Gnaw_2, IO_long Bin_1, IO_long Bin_2, IO_prog Val, IO_prog ErrVal,
                  IO_float Factor, IO_float Const, long Ave, long Orientation, int Simulate,
                  int TestBit, int* pstatus)
{
    *pstatus = Success;
    ImageHeaderBlock& h = *pihb;
    const float D = h.Dummy.V, DD = h.DDummy.V;
    std::span<float> data = h.Data;
    std::span<float> var = h.VarDat;

    if ((MinClip.I || MaxClip.I) && !Simulate) {
        if (TestBit > 1) std::printf(" --- clip_data_2d\n");
        clip_data_2d(data, var, h.Dim[1], h.Dim[2], D, DD, MinClip.V, MinClip.I, MaxClip.V,
                     MaxClip.I);
    }
    if ((Gnaw_1.I || Gnaw_2.I) && !Simulate) {
        if (TestBit > 1) std::printf(" --- gnaw_data_2d\n");
        gnaw_data_2d(data, var, h.Dim[1], h.Dim[2], D, DD, Gnaw_1.V, Gnaw_2.V, pstatus);
        if (*pstatus != Success) return;
    }
    const long b[3] = {1, Bin_1.I && Bin_1.V > 0 ? Bin_1.V : 1,
                       Bin_2.I && Bin_2.V > 0 ? Bin_2.V : 1};
    if (b[1] > 1 || b[2] > 1) {
        if (Simulate) {
            h.Dim[1] /= b[1];
            h.Dim[2] /= b[2];
        } else if (!var.empty()) {
            if (TestBit > 1) std::printf(" --- rebin_data_2d\n");
            rebin_data_2d(data, data, var, var, &h.Dim[1], &h.Dim[2], D, DD, b[1], b[2], Ave);
        } else {
            if (TestBit > 1) std::printf(" --- rebin_float_2d\n");
            rebin_float_2d(data, data, &h.Dim[1], &h.Dim[2], D, DD, b[1], b[2], Ave);
        }
        if (!Simulate) {
            std::size_t n = 0;
            if (pixel_count(h.Dim[1], h.Dim[2], &n)) h.ImgByteLen = n * sizeof(float);
        }
        for (std::size_t k = 1; k <= 2; ++k) {
            const double bk = static_cast<double>(b[k]);
            h.Offset[k].V = static_cast<float>(static_cast<double>(h.Offset[k].V) / bk);
            h.BinSiz[k].V = static_cast<float>(static_cast<double>(h.BinSiz[k].V) * bk);
            h.PixSiz[k].V = static_cast<float>(static_cast<double>(h.PixSiz[k].V) * bk);
            h.Center[k].V = static_cast<float>(static_cast<double>(h.Center[k].V) / bk);
            h.BinSiz[k].I = 1;
        }
    }
    if (Val.I && !Simulate) {
        if (TestBit > 1) std::printf(" --- prog_data_2d\n");
        prog_data_2d(data, var, h.Dim[1], h.Dim[2], D, DD, Val.V, pstatus);
        if (*pstatus != Success) return;
    }
    if (!var.empty() && ErrVal.I && !Simulate) {
        if (TestBit > 1) std::printf(" --- prog_vardat_2d\n");
        prog_vardat_2d(data, var, h.Dim[1], h.Dim[2], D, DD, ErrVal.V, pstatus);
        if (*pstatus != Success) return;
    }
    if (Factor.I || Const.I) {
        if (Simulate) return;
        if (TestBit > 1) std::printf(" --- transform_float_2d\n");
        transform_float_2d(data, h.Dim[1], h.Dim[2], D, DD, Factor.V, Const.V);
        if (!var.empty()) {
            if (TestBit > 1) std::printf(" --- transform_float_2d variance array\n");
            transform_float_2d(var, h.Dim[1], h.Dim[2], VarDummy, VarDDummy, Factor.V * Factor.V,
                               0.0f);
        }
    }
    if (Orientation > 1 && !Simulate) {
        if (TestBit > 1) std::printf(" --- raster_normalization\n");
        reorient(h, Orientation, pstatus);
    }
}

// ===================================================================== output images

namespace {

// The marker: 8 columns x 80 rows, bit c of row r marks column c. Diagonal
// stripes every fourth cell, and one more cell in each of the first 24 rows.
constexpr std::array<std::uint8_t, 80> make_marker()
{
    std::array<std::uint8_t, 80> m{};
    for (int r = 0; r < 80; ++r) {
        for (int c = 0; c < 8; ++c)
            if ((c + r) % 4 == 0) m[static_cast<std::size_t>(r)] |= std::uint8_t(1u << c);
        if (r < 24) m[static_cast<std::size_t>(r)] |= std::uint8_t(1u << ((6 - r % 4) % 4));
    }
    return m;
}
constexpr std::array<std::uint8_t, 80> Marker = make_marker();

constexpr int marked_cells()
{
    int n = 0;
    for (std::uint8_t row : Marker)
        for (int c = 0; c < 8; ++c) n += (row >> c) & 1;
    return n;
}
static_assert(marked_cells() == 184);

} // namespace

void mark_float_2d(std::span<float> data, long dim_1, long dim_2, float d, float dd)
{
    const std::size_t n = cond_count(data, dim_1, dim_2);
    if (n == 0 || !DUMMYDEFINED(d, dd)) return;
    const float v = static_cast<float>(static_cast<double>(d) + 0.5 * static_cast<double>(dd));
    const long r = std::min(dim_2, 80L), c = std::min(dim_1, 8L);
    for (long i2 = 0; i2 < r; ++i2) {
        const std::uint8_t bits = Marker[static_cast<std::size_t>(80 - r + i2)];
        float* row = data.data() + i2 * dim_1;
        for (long i1 = 0; i1 < c; ++i1)
            if (((bits >> i1) & 1) && DUMMY(row[i1], d, dd)) row[i1] = v;
    }
}

void set_output_header_defaults(ImageHeaderBlock* pihb)
{
    ImageHeaderBlock& h = *pihb;
    if (!h.Dummy.I) h.Dummy = {0.0f, 1};
    if (!h.DDummy.I) h.DDummy = {DDSET(h.Dummy.V), 1};
    for (std::size_t k = 1; k <= 2; ++k)
        if (!h.Offset[k].I) h.Offset[k] = {0.0f, 1};
}

void write_image_header(int stream, long ImageChain, ImageHeaderBlock* pihb, int* pErrorValue,
                        int* pstatus)
{
    *pstatus = Success;
    *pErrorValue = RoutineSucceeded;
    set_output_header_defaults(pihb);
    const ImageHeaderBlock& h = *pihb;
    const long num = h.ImNum;
    // A key that fails names itself as the detail of the report.
    auto done = [&](const char* key) {
        if (*pstatus != Success) SetMorvErrorMessage(key);
        return *pstatus == Success;
    };
    auto line = [&](const char* key, const char* value) {
        kov_write_header_line(stream, num, ImageChain, key, value, pErrorValue, pstatus);
        return done(key);
    };
    // Orientation, projection and axis types of 1 are the defaults every reader
    // assumes; they are written only to replace the values of a passed header.
    const bool passed = h.Header.I != 0;
    auto shown = [&](const IO_long& v) { return v.I && (v.V > 1 || passed); };
    const bool bsize = h.BinSiz[1].V != 1.0f || h.BinSiz[2].V != 1.0f;
    struct FloatKey {
        const char* key;
        float value;
        bool write;
        const char* unit;
    };
    const FloatKey floats[] = {
        {KDummy, h.Dummy.V, h.Dummy.I != 0, nullptr},
        {KDDummy, h.DDummy.V, h.DDummy.I != 0, nullptr},
        {KOffset_1, h.Offset[1].V, h.Offset[1].I != 0, nullptr},
        {KOffset_2, h.Offset[2].V, h.Offset[2].I != 0, nullptr},
        {KCenter_1, h.Center[1].V, h.Center[1].I != 0, nullptr},
        {KCenter_2, h.Center[2].V, h.Center[2].I != 0, nullptr},
        {KBinSiz_1, h.BinSiz[1].V, h.BinSiz[1].I || bsize, nullptr},
        {KBinSiz_2, h.BinSiz[2].V, h.BinSiz[2].I || bsize, nullptr},
        {KPixSiz_1, h.PixSiz[1].V, h.PixSiz[1].I != 0, nullptr},
        {KPixSiz_2, h.PixSiz[2].V, h.PixSiz[2].I != 0, nullptr},
        {KSampleDistance, h.SampleDistance.V, h.SampleDistance.I != 0, nullptr},
        {KWaveLength, h.WaveLength.V, h.WaveLength.I != 0, nullptr},
        {KDetRot_1, h.DetRot[1].V, h.DetRot[1].I != 0, "deg"},
        {KDetRot_2, h.DetRot[2].V, h.DetRot[2].I != 0, "deg"},
        {KDetRot_3, h.DetRot[3].V, h.DetRot[3].I != 0, "deg"},
    };
    // The file library refuses NaN and infinities. Finding one before the first key is
    // stored leaves no half-written header in the file's active block.
    for (const FloatKey& f : floats)
        if (f.write && !std::isfinite(f.value)) {
            *pErrorValue = NonFiniteNumber;
            *pstatus = ExternalErrorReport;
            SetMorvErrorMessage(f.key);
            return;
        }

    if (!line(KDataVersion, MorvDataVersion)) return;
    for (const FloatKey& f : floats) {
        if (!f.write) continue;
        kov_write_header_unit(stream, num, ImageChain, f.key, f.value, f.unit, pErrorValue,
                              pstatus);
        if (!done(f.key)) return;
    }
    if ((h.Title.I && !line(KTitle, h.Title.V.c_str())) ||
        (h.Time.I && !line(KTime, h.Time.V.c_str())))
        return;
    if (shown(h.Orientation)) {
        kov_write_header_long(stream, num, ImageChain, KOrientation, h.Orientation.V, pErrorValue,
                              pstatus);
        if (!done(KOrientation)) return;
    }
    if (shown(h.Projection) && !line(KProjection, protostr(h.Projection.V))) return;
    if (shown(h.AxisType[1]) && !line(KAxisType_1, axistostr(h.AxisType[1].V))) return;
    if (shown(h.AxisType[2]) && !line(KAxisType_2, axistostr(h.AxisType[2].V))) return;
    // The history goes last; a failure there is ignored.
    {
        int herr = 0, hstatus = 0;
        kov_write_header_history(stream, num, ImageChain, MorvHistoryKey, &herr, &hstatus);
    }
    *pstatus = Success;
}

namespace {

// An image that is going to be written needs pixels and a finite dummy: a 0 x 0 array
// cannot be read back, and an infinite dummy fills every pixel with a value that no
// header can hold. The detail names the file (fname) and what is wrong.
bool output_image_defined(const ImageHeaderBlock& h, const char* fname, int* pstatus)
{
    char detail[IO_len + 128];
    if (h.Dim[1] < 1 || h.Dim[2] < 1) {
        std::snprintf(detail, sizeof detail,
                      "%s: output dimensions %ld x %ld, each must be at least 1", fname, h.Dim[1],
                      h.Dim[2]);
    } else if (!std::isfinite(h.Dummy.V) || !std::isfinite(h.DDummy.V)) {
        std::snprintf(detail, sizeof detail,
                      "%s: output dummy %g with tolerance %g, both must be finite numbers", fname,
                      static_cast<double>(h.Dummy.V), static_cast<double>(h.DDummy.V));
    } else {
        return true;
    }
    SetMorvErrorMessage(detail);
    *pstatus = OutOfRange;
    return false;
}

// The common part of NewImage and NewImageHeader; fname: see its definition.
void make_image_header(CommandBlock* pcb, std::span<ImageBlock> ib, int blkno,
                       std::span<const long> num, std::span<ImageHeaderBlock> ihb,
                       const ImageHeaderBlock* templ, MorvImageFunction InitFunction,
                       const char* fname, int* pstatus);

} // namespace

void NewImage(CommandBlock* pcb, std::span<ImageBlock> ib, int blkno, std::span<const long> num,
              std::span<ImageHeaderBlock> ihb, const ImageHeaderBlock* templ,
              MorvImageFunction InitFunction, int* pstatus)
{
    *pstatus = Success;
    if (pcb->TestBit >= 1) std::printf(" %s (blkno = %d)\n", "NewImage", blkno);
    const ImageBlock& b = ib[bi(blkno)];
    NameBuffer full{};
    SetMorvError(ModuleName, "NewImage", filename_full(full, b.FileName.c_str()));
    set_interpolation_mode(pcb);
    const int var = pcb->CreateVariance.V && b.Memory.V > 0 ? 1 : 0;
    make_image_header(pcb, ib, blkno, num, ihb, templ, InitFunction, full.data(), pstatus);
    if (*pstatus != Success || (b.StreamOpenMode & IO_DontReadData)) return;
    ImageHeaderBlock& h = ihb[bi(blkno)];
    if (pcb->TestBit > 1) std::printf(" -- alloc_image_memory (blkno=%d)\n", blkno);
    alloc_image_memory(pcb, h.Dim, &h, h.Dummy.V, 1, var, VarDummy, 1, pstatus);
}

void NewImageHeader(CommandBlock* pcb, std::span<ImageBlock> ib, int blkno,
                    std::span<const long> num, std::span<ImageHeaderBlock> ihb,
                    const ImageHeaderBlock* templ, MorvImageFunction InitFunction, int* pstatus)
{
    *pstatus = Success;
    if (pcb->TestBit >= 1) std::printf(" %s (blkno = %d)\n", "NewImageHeader", blkno);
    const ImageBlock& b = ib[bi(blkno)];
    NameBuffer full{};
    SetMorvError(ModuleName, "NewImageHeader", filename_full(full, b.FileName.c_str()));
    new_image_header(pcb, ib, blkno, num, ihb, templ, InitFunction, pstatus);
}

void new_image_header(CommandBlock* pcb, std::span<ImageBlock> ib, int blkno,
                      std::span<const long> num, std::span<ImageHeaderBlock> ihb,
                      const ImageHeaderBlock* templ, MorvImageFunction InitFunction, int* pstatus)
{
    make_image_header(pcb, ib, blkno, num, ihb, templ, InitFunction, nullptr, pstatus);
}

namespace {

// The common part of NewImage and NewImageHeader. The argument dialogue only takes
// defaults from the header, which later answers may still change, so the output is
// checked (output_image_defined) only for an image that is created to be written, that
// is when fname, its file's full name, is given.
void make_image_header(CommandBlock* pcb, std::span<ImageBlock> ib, int blkno,
                       std::span<const long> num, std::span<ImageHeaderBlock> ihb,
                       const ImageHeaderBlock* templ, MorvImageFunction InitFunction,
                       const char* fname, int* pstatus)
{
    *pstatus = Success;
    const long ImNum = num[bi(blkno)];
    const long chain = ib[bi(blkno)].Memory.V;
    ImageHeaderBlock& h = ihb[bi(blkno)];

    init_header_block(ihb, blkno);
    if (pcb->TestBit > 1) {
        std::printf(" -- init_header_block (blkno=%d)\n", blkno);
        PrintImageHeaderBlock(&h);
    }
    if (templ) {
        template_header_block(ImNum, 0, 0, 0, templ->Dim, {}, templ, &h);
        if (pcb->TestBit > 1) {
            std::printf(" -- template_header_block (blkno=%d)\n", blkno);
            PrintImageHeaderBlock(&h);
        }
    }
    balance_header_block(pcb, blkno, num, ib, ihb, pstatus);
    if (*pstatus != Success) return;
    if (pcb->TestBit > 1) {
        std::printf(" -- balance_header_block (blkno=%d)\n", blkno);
        PrintImageHeaderBlock(&h);
    }
    if (InitFunction) {
        InitFunction(pcb, num, ihb, pstatus);
        if (*pstatus != Success) return;
        if (pcb->TestBit > 1) {
            std::printf(" -- InitFunction (blkno=%d)\n", blkno);
            PrintImageHeaderBlock(&h);
        }
    }
    if (h.Orientation.V < 1 || h.Orientation.V > 16) {
        *pstatus = InvalidOrientation;
        return;
    }
    // Before the file is looked at or a passed header is stored in it.
    if (fname && !output_image_defined(h, fname, pstatus)) return;
    h.Stream = ib[bi(blkno)].Stream;
    h.StreamOpenMode = ib[bi(blkno)].StreamOpenMode;
    if (h.StreamOpenMode & IO_FileProtect) {
        *pstatus = FileProtected;
        return;
    }
    if (dummy_or_nothing(h.StreamOpenMode)) {
        h.I = 1;
        return;
    }
    if (h.Stream < 0) return;
    int ErrorValue = RoutineSucceeded;
    const int exists = kov_test_header(h.Stream, ImNum, chain, &ErrorValue, pstatus);
    register_kov(ErrorValue);
    if (*pstatus != Success) return;
    if (exists && (h.StreamOpenMode & IO_ImageProtect)) {
        *pstatus = ImageProtected;
        return;
    }
    h.I = 1;
    if (templ && templ->Header.I) {
        kov_write_header(h.Stream, ImNum, chain, templ->Header.V.c_str(), &ErrorValue, pstatus);
        register_kov(ErrorValue);
    }
}

} // namespace

void WriteImage(CommandBlock* pcb, std::span<ImageBlock> ib, int blkno,
                std::span<ImageHeaderBlock> ihb, int* pstatus)
{
    *pstatus = Success;
    if (pcb->TestBit >= 1) std::printf(" %s (blkno = %d)\n", "WriteImage", blkno);
    SetMorvError(ModuleName, "WriteImage", nullptr);
    ImageHeaderBlock& h = ihb[bi(blkno)];
    const ImageBlock& b = ib[bi(blkno)];
    if (!h.I) {
        *pstatus = HeaderNotInitialized;
        return;
    }
    if (dummy_or_nothing(h.StreamOpenMode)) return;

    if (pcb->TestBit > 1) std::printf(" --  WriteImage/condition_2d (blkno=%d)\n", blkno);
    condition_2d(&h, h.MinClip, h.MaxClip, h.Gnaw[1], h.Gnaw[2], h.Bin[1], h.Bin[2], h.Val,
                 h.ErrVal, h.Factor, h.Const, b.Ave.V, 0, 0, pcb->TestBit, pstatus);
    if (*pstatus != Success) return;
    if (DUMMYDEFINED(h.Dummy.V, h.DDummy.V))
        mark_float_2d(h.Data, h.Dim[1], h.Dim[2], h.Dummy.V, h.DDummy.V);
    if (!h.VarDat.empty()) mark_float_2d(h.VarDat, h.Dim[1], h.Dim[2], VarDummy, VarDDummy);

    const long chain = b.Memory.V;
    int ErrorValue = RoutineSucceeded;
    if (pcb->TestBit > 1) std::printf(" --  write_image_header (blkno=%d)\n", blkno);
    write_image_header(h.Stream, chain, &h, &ErrorValue, pstatus);
    register_kov(ErrorValue);
    if (*pstatus != Success) return;

    const long dim[3] = {2, h.Dim[1], h.Dim[2]};
    auto write_array = [&](long c, const std::vector<float>& a) {
        kov_set_datacompression(pcb->OutputCompression.V);
        kov_write_data(h.Stream, h.ImNum, c, dim, a.data(), MFloat, &ErrorValue, pstatus);
        kov_set_datacompression(1);
        register_kov(ErrorValue);
        return *pstatus == Success;
    };
    if (pcb->TestBit > 1) std::printf(" --  kov_write_data (blkno=%d)\n", blkno);
    if (!write_array(chain, h.Data)) return;
    if (!h.VarDat.empty() && chain > 0) {
        if (pcb->TestBit > 1) std::printf(" --  kov_write_data variance array (blkno=%d)\n", blkno);
        kov_write_header_float(h.Stream, h.ImNum, -chain, KDummy, VarDummy, &ErrorValue, pstatus);
        register_kov(ErrorValue);
        if (*pstatus != Success) return;
        write_array(-chain, h.VarDat);
    }
}

// ===================================================================== image loop

namespace {

// Passes a block allows over first .. last by inc; -1 for an increment of 0.
long pass_count(long first, long last, long inc)
{
    if (inc == 0) return -1;
    // In 128 bits: extreme user values must not overflow the difference.
    const __int128 q = (static_cast<__int128>(last) - first) / inc;
    if (q < 0) return 1;
    if (q >= std::numeric_limits<long>::max()) return std::numeric_limits<long>::max();
    return static_cast<long>(q) + 1;
}

// The smallest positive count of all blocks, 1 when none is positive.
long max_passes(std::span<const long> first, std::span<const long> last, std::span<const long> inc)
{
    long best = 0;
    for (std::size_t b = 0; b < first.size(); ++b) {
        const long c = pass_count(first[b], last[b], inc[b]);
        if (c > 0 && (best == 0 || c < best)) best = c;
    }
    return best > 0 ? best : 1;
}

// Five per-block arrays of one loop level.
struct LoopArrays {
    std::vector<long> First, Last, Inc, maxloop, Num;
    bool alloc(int n)
    {
        try {
            for (auto* a : {&First, &Last, &Inc, &maxloop, &Num})
                a->assign(static_cast<std::size_t>(n), 0);
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }
};

// The value of an option if the user gave it, else the default, which is
// written back into the option's value.
long take(IO_long& o, long def, bool write_back)
{
    if (o.I) return o.V;
    if (write_back) o.V = def;
    return def;
}

// Ranges of the other blocks once input 1's are known: the output takes input
// 1's values where the user gave none (written back into its block); further
// inputs take input 1's first and last, and its increment only when their own
// last is given (else 0: the same number in every pass). A lone output block
// defaults to 1.
void spread_ranges(std::span<ImageBlock> ib, int n, LoopArrays& a, IO_long ImageBlock::*First,
                   IO_long ImageBlock::*Last, IO_long ImageBlock::*Inc)
{
    ImageBlock& out = ib[0];
    if (n < 2) {
        a.First[0] = take(out.*First, 1, true);
        a.Last[0] = take(out.*Last, 1, true);
        a.Inc[0] = take(out.*Inc, 1, true);
        return;
    }
    a.First[0] = take(out.*First, a.First[1], true);
    a.Last[0] = take(out.*Last, a.Last[1], true);
    a.Inc[0] = take(out.*Inc, a.Inc[1], true);
    for (int f = 2; f < n; ++f) {
        ImageBlock& in = ib[bi(f)];
        a.First[bi(f)] = take(in.*First, a.First[1], false);
        a.Last[bi(f)] = take(in.*Last, a.Last[1], false);
        a.Inc[bi(f)] = take(in.*Inc, (in.*Last).I ? a.Inc[1] : 0, false);
    }
}

void print_opened(CommandBlock* pcb, const ImageBlock& b)
{
    if (pcb->TestBit >= 1)
        std::printf("ib[%d].FileName = %s (stream = %d) opened\n", b.blkno, b.FileName.c_str(),
                    b.Stream);
}

bool key_failed(const char* text, int blkno)
{
    std::printf("ERROR (ImgBlk[% d]): key replacement failed in >>%s<<.\n", blkno, text);
    return false;
}

// Closes whatever the block holds and opens the file of name with number
// FileNumber. A missing input file is no failure: FileNotFound is cleared and
// *missing tells about it. A missing output file (block 0, opened as old) stays a
// failure: nothing could be written, and the run would claim success.
bool reopen_block(CommandBlock* pcb, std::span<ImageBlock> ib, int blkno,
                  std::span<ImageHeaderBlock> ihb, const std::string& name, long FileNumber,
                  bool* missing, int* pstatus)
{
    *missing = false;
    CloseImageFile(pcb, ib, blkno, pstatus);
    if (*pstatus != Success) return false;
    FreeImage(pcb, blkno, ihb);
    OpenImageFile(pcb, ib, blkno, name.c_str(), FileNumber, ib[bi(blkno)].OpenMode.V, pstatus);
    if (*pstatus == FileNotFound && blkno != 0) {
        *pstatus = Success;
        *missing = true;
    }
    return *pstatus == Success;
}

int morv_open_all_images(CommandBlock* pcb, std::span<ImageBlock> ib, std::span<const long> FNum,
                         std::span<ImageHeaderBlock> ihb, int allneeded, int* pstatus)
{
    *pstatus = Success;
    const int n = pcb->ImgBlkLen;
    for (int k = 1; k <= n; ++k) {
        const int blk = k % n; // inputs first, the output last
        ImageBlock& b = ib[bi(blk)];
        if (!b.OpenMode.I) std::printf("WARNING (ImgBlk[% d]) : opening mode missing\n", blk);
        if (pcb->TestBit >= 1 && !(b.OpenMode.I && (b.OpenMode.V & IO_DontOpen)) && !b.Name.I)
            std::printf("INFO (ImgBlk[% d]) : using default file name >>%s<<\n", blk,
                        b.Name.V.c_str());
        std::string name;
        if (!expand_line(name, b.Name.V.c_str(), 0, pcb, ib, {}, blk, pstatus)) {
            key_failed(b.Name.V.c_str(), blk);
            return 0;
        }
        const int same = AlreadyOpened(pcb, ib, blk, name.c_str(), FNum[bi(blk)], pstatus);
        if (!same && !(blk == 0 && ihb[0].I)) {
            bool missing = false;
            if (!reopen_block(pcb, ib, blk, ihb, name, FNum[bi(blk)], &missing, pstatus)) return 0;
            if (missing && allneeded) return 0;
        }
        print_opened(pcb, b);
    }
    return 1;
}

int morv_read_all_images(CommandBlock* pcb, std::span<ImageBlock> ib, std::span<const long> FNum,
                         std::span<const long> Num, std::span<ImageHeaderBlock> ihb, int allneeded,
                         int* pstatus)
{
    *pstatus = Success;
    const int n = pcb->ImgBlkLen;
    for (int i = 1; i < n; ++i) {
        ImageBlock& b = ib[bi(i)];
        std::string name;
        if (!expand_line(name, b.Name.V.c_str(), 0, pcb, ib, Num, i, pstatus)) {
            key_failed(b.Name.V.c_str(), i);
            return 0;
        }
        if (!AlreadyOpened(pcb, ib, i, name.c_str(), FNum[bi(i)], pstatus)) {
            bool missing = false;
            if (!reopen_block(pcb, ib, i, ihb, name, FNum[bi(i)], &missing, pstatus)) return 0;
            if (missing && allneeded) return 0;
        }
        print_opened(pcb, b);

        ImageHeaderBlock& h = ihb[bi(i)];
        if (h.I) {
            if (h.ImNum == Num[bi(i)]) continue;
            FreeImage(pcb, i, ihb);
        }
        const long mode = b.StreamOpenMode;
        const bool quiet = dummy_or_nothing(mode);
        if (!quiet) {
            const char* what = (mode & IO_DontReadData) ? "Reading header" : "Reading image";
            if (b.Memory.V != 1)
                std::printf("%s: %s, Image : %ld, Memory : %ld", what, b.FileName.c_str(),
                            Num[bi(i)], b.Memory.V);
            else
                std::printf("%s: %s, Image : %ld", what, b.FileName.c_str(), Num[bi(i)]);
        }
        const int found = ReadImage(pcb, ib, i, Num, ihb, pstatus);
        if (!found) {
            std::printf(" missing\n");
            // The image loop decides on the images that are there.
            *pstatus = Success;
            if (allneeded) return 0;
            continue;
        }
        if (*pstatus != Success) {
            std::printf("\n");
            return 1;
        }
        if (!quiet) std::printf(" done\n");
    }
    *pstatus = Success;
    return 1;
}

void morv_close_all_images(CommandBlock* pcb, std::span<ImageBlock> ib, int* pstatus)
{
    *pstatus = Success;
    for (int i = 0; i < pcb->ImgBlkLen; ++i) {
        CloseImageFile(pcb, ib, i, pstatus);
        if (*pstatus != Success) return;
    }
}

void morv_header2params(const ImageHeaderBlock* pihb, dg_params* params, int* pstatus)
{
    if (!pihb || !params) {
        *pstatus = Failed;
        return;
    }
    const ImageHeaderBlock& h = *pihb;
    dg_new(params);
    auto f = [](const IO_float& v) { return dg_double{static_cast<double>(v.V), v.I}; };
    params->pro = {static_cast<int>(h.Projection.V), h.Projection.I};
    params->ori = {h.Orientation.V, h.Orientation.I};
    params->axis1 = {static_cast<int>(h.AxisType[1].V), h.AxisType[1].I};
    params->axis2 = {static_cast<int>(h.AxisType[2].V), h.AxisType[2].I};
    params->dim1 = {h.Dim[1], 1};
    params->dim2 = {h.Dim[2], 1};
    params->off1 = f(h.Offset[1]);
    params->off2 = f(h.Offset[2]);
    params->bis1 = f(h.BinSiz[1]);
    params->bis2 = f(h.BinSiz[2]);
    params->ras1 = {0.0, 0};
    params->ras2 = {0.0, 0};
    params->pix1 = f(h.PixSiz[1]);
    params->pix2 = f(h.PixSiz[2]);
    params->cen1 = f(h.Center[1]);
    params->cen2 = f(h.Center[2]);
    params->dis = f(h.SampleDistance);
    params->rot1 = f(h.DetRot[1]);
    params->rot2 = f(h.DetRot[2]);
    params->rot3 = f(h.DetRot[3]);
    params->wvl = f(h.WaveLength);
    *pstatus = Success;
}

void morv_params2header(ImageHeaderBlock* pihb, const dg_params* params, int* pstatus)
{
    if (!pihb || !params) {
        *pstatus = Failed;
        return;
    }
    ImageHeaderBlock& h = *pihb;
    auto f = [](const dg_double& v) { return IO_float{static_cast<float>(v.V), v.I}; };
    h.Projection = {params->pro.V, params->pro.I};
    h.Orientation = {params->ori.V, params->ori.I};
    h.AxisType[1] = {params->axis1.V, params->axis1.I};
    h.AxisType[2] = {params->axis2.V, params->axis2.I};
    if (params->dim1.I) h.Dim[1] = params->dim1.V;
    if (params->dim2.I) h.Dim[2] = params->dim2.V;
    h.Offset[1] = f(params->off1);
    h.Offset[2] = f(params->off2);
    h.BinSiz[1] = f(params->bis1);
    h.BinSiz[2] = f(params->bis2);
    h.PixSiz[1] = f(params->pix1);
    h.PixSiz[2] = f(params->pix2);
    h.Center[1] = f(params->cen1);
    h.Center[2] = f(params->cen2);
    h.SampleDistance = f(params->dis);
    h.DetRot[1] = f(params->rot1);
    h.DetRot[2] = f(params->rot2);
    h.DetRot[3] = f(params->rot3);
    h.WaveLength = f(params->wvl);
    *pstatus = Success;
}

void morv_tf_all_images(CommandBlock* pcb, std::span<ImageBlock> ib,
                        std::span<ImageHeaderBlock> ihb, long ori, int* pstatus)
{
    (void)ib;
    *pstatus = Success;
    // Named here: a geometry that cannot be brought to the orientation is not a
    // failure of the reading that came before.
    SetMorvError(ModuleName, "morv_tf_all_images", nullptr);
    const bool talk = pcb->TestBit >= 1;
    if (talk) std::printf("morv_tf_all_images BEGIN\n");
    for (int i = 0; i < pcb->ImgBlkLen; ++i) {
        ImageHeaderBlock& h = ihb[bi(i)];
        if (!h.I) continue;
        dg_params params;
        if (talk) std::printf("  morv_header2params\n");
        morv_header2params(&h, &params, pstatus);
        if (*pstatus != Success) break;
        if (talk) std::printf("  dg_tf_img\n");
        std::size_t n = 0;
        pixel_count(h.Dim[1], h.Dim[2], &n);
        int errval = DG_SUCCESS;
        // Reordered in place: the arrays keep their size, only the axes move.
        float* data = h.Data.size() >= n && n > 0 ? h.Data.data() : nullptr;
        float* var = h.VarDat.size() >= n && n > 0 ? h.VarDat.data() : nullptr;
        if (dg_tf_img(&params, data, var, static_cast<long>(n), &params, data, var, sizeof(float),
                      ori, 1, &errval) != 0) {
            SetMorvErrorMessage(dg_errval2str(errval).c_str());
            *pstatus = Failed;
            break;
        }
        if (talk) std::printf("  morv_params2header\n");
        morv_params2header(&h, &params, pstatus);
        if (*pstatus != Success) break;
    }
    if (*pstatus != Success) {
        if (talk) std::printf("morv_tf_all_images END (status=%d)\n", *pstatus);
        return;
    }
    if (talk) std::printf("morv_tf_all_images END\n");
}

int single2multi(CommandBlock* pcb, std::span<const ImageBlock> ib)
{
    if (pcb->ImgBlkLen < 2) return 0;
    int inputs = 0;
    for (int i = 1; i < pcb->ImgBlkLen; ++i)
        inputs += filename_has_pattern(ib[bi(i)].Name.V.c_str()) ? 1 : 0;
    return filename_has_pattern(ib[0].Name.V.c_str()) && inputs == 0 ? 1 : 0;
}

int multi2single(CommandBlock* pcb, std::span<const ImageBlock> ib)
{
    if (pcb->ImgBlkLen < 2) return 0;
    int inputs = 0;
    for (int i = 1; i < pcb->ImgBlkLen; ++i)
        inputs += filename_has_pattern(ib[bi(i)].Name.V.c_str()) ? 1 : 0;
    return inputs > 0 && !filename_has_pattern(ib[0].Name.V.c_str()) ? 1 : 0;
}

int image_to_write(CommandBlock* pcb, std::span<const ImageBlock> ib, int blkno,
                   std::span<const ImageHeaderBlock> ihb, long floop, long floopmax, long loop,
                   long loopmax)
{
    if (blkno != 0) return 0;
    const bool last = loop == loopmax && floop == floopmax;
    if (pcb->Add.I) return (pcb->Add.V != 0 && ihb[0].LoopCount >= pcb->Add.V) || last;
    if (ib[0].Inc.V != 0) return 1;
    return loop == loopmax && (ib[0].FInc.V != 0 || floop == floopmax);
}

void morv_image_loop(CommandBlock* pcb, std::span<ImageBlock> ib, std::span<const long> FNum,
                     MorvImageFunction Function, MorvImageFunction InitFunction,
                     MorvImageFunction TermFunction, int allneeded, std::span<ImageHeaderBlock> ihb,
                     long floop, long floopmax, int* pstatus)
{
    const int n = pcb->ImgBlkLen;
    LoopArrays a;
    if (!a.alloc(n)) {
        *pstatus = NotEnoughMemoryAvailable;
        return;
    }
    *pstatus = Success;
    if (pcb->TestBit > 3)
        dg_debug_set(0x68);
    else if (pcb->TestBit > 2)
        dg_debug_set(0x48);
    else if (pcb->TestBit > 1)
        dg_debug_set(0x8);
    bool errval_is_set = false;
    for (int i = 0; i < n; ++i) errval_is_set = errval_is_set || ib[bi(i)].ErrVal.I;

    if (n >= 2) {
        ImageBlock& in1 = ib[1];
        long minimage = 1, maximage = 0;
        if (in1.Stream >= 0) {
            SearchMinMaxImage(pcb, ib, 1, &minimage, &maximage, pstatus);
            if (*pstatus != Success) return;
        }
        a.Inc[1] = in1.Inc.I ? in1.Inc.V : 1;
        const long deffirst = a.Inc[1] >= 0 ? minimage : maximage;
        const long deflast = a.Inc[1] >= 0 ? maximage : minimage;
        a.First[1] = take(in1.First, deffirst, true);
        a.Last[1] = take(in1.Last, deflast, true);
        if (allneeded) {
            a.Last[1] = a.Inc[1] > 0 ? std::min(a.Last[1], deflast) : std::max(a.Last[1], deflast);
            if (!in1.Last.I) in1.Last.V = a.Last[1];
        }
        take(ib[0].Memory, in1.Memory.V, true);
    }
    spread_ranges(ib, n, a, &ImageBlock::First, &ImageBlock::Last, &ImageBlock::Inc);
    const long loopmax = max_passes(a.First, a.Last, a.Inc);
    a.Num = a.First;

    for (long loop = 1; loop <= loopmax; ++loop) {
        if (!pcb->CreateVariance.I) {
            if (errval_is_set) {
                pcb->CreateVariance.V = 1;
            } else if (n >= 2 && ib[1].Memory.V > 0) {
                int ErrorValue = RoutineSucceeded, status = Success;
                const int has = ib[1].Stream >= 0
                                    ? kov_test_header(ib[1].Stream, a.Num[1], -ib[1].Memory.V,
                                                      &ErrorValue, &status)
                                    : 0;
                pcb->CreateVariance.V = status == Success && has ? 1 : 0;
            }
        }
        morv_read_all_images(pcb, ib, FNum, a.Num, ihb, allneeded, pstatus);
        if (*pstatus != Success) return;

        bool allfound = true;
        int firstblock = 0;
        for (int i = 1; i < n; ++i) {
            if (ihb[bi(i)].I) {
                if (!firstblock) firstblock = i;
            } else {
                allfound = false;
            }
        }

        if (pcb->CommonOrientation.I <= 0) {
            pcb->CommonOrientation.V = 0;
        } else if (pcb->CommonOrientation.V == 0) {
            long ori = 0;
            if (ib[0].Orientation.I) {
                ori = longkeyvalue(ib[0].Orientation.V.c_str(), pcb, ib, a.Num, 0, pstatus);
                if (*pstatus != Success) return;
            }
            if (ori == 0 && firstblock) ori = ihb[bi(firstblock)].Orientation.V;
            pcb->CommonOrientation.V = ori != 0 ? ori : 1;
            if (pcb->TestBit >= 1)
                std::printf("Common orientation is %ld\n", pcb->CommonOrientation.V);
        }
        morv_tf_all_images(pcb, ib, ihb, pcb->CommonOrientation.V, pstatus);
        if (*pstatus != Success) return;

        if (image_module.single2multi) {
            for (int i = 1; i < n; ++i) ib[bi(i)].LoopNumber = a.Num[bi(i)];
        } else if (image_module.multi2single) {
            ib[0].LoopNumber = a.Num[0];
        } else {
            for (int i = 0; i < n; ++i) ib[bi(i)].LoopNumber = a.Num[bi(i)];
        }
        if (pcb->TestBit >= 1)
            for (int i = 1; i < n; ++i) PrintImageHeaderBlock(&ihb[bi(i)]);

        if (allfound || (!allneeded && firstblock != 0)) {
            ImageHeaderBlock& out = ihb[0];
            if (!out.I && out.Data.empty()) {
                std::string name;
                if (!expand_line(name, ib[0].Name.V.c_str(), 0, pcb, ib, a.Num, 0, pstatus)) {
                    key_failed(ib[0].Name.V.c_str(), 0);
                    return;
                }
                if (!AlreadyOpened(pcb, ib, 0, name.c_str(), FNum[0], pstatus)) {
                    if (pcb->TestBit >= 1) {
                        std::printf("Output file (%s, stream = %d) will be reopened\n",
                                    ib[0].FileName.c_str(), ib[0].Stream);
                        std::printf("All unsaved data will be lost.\n");
                    }
                    bool missing = false;
                    if (!reopen_block(pcb, ib, 0, ihb, name, FNum[0], &missing, pstatus)) return;
                    if (missing && allneeded) return;
                    print_opened(pcb, ib[0]);
                }
                pcb->Cycles = ib[0].Inc.V == 0 ? loopmax : 1;
                NewImage(pcb, ib, 0, a.Num, ihb, firstblock ? &ihb[bi(firstblock)] : nullptr,
                         InitFunction, pstatus);
                if (*pstatus != Success) return;
            }
            if (pcb->TestBit >= 1) PrintImageHeaderBlock(&out);
            SetMorvError(pcb->MainName, "Function", nullptr);
            Function(pcb, a.Num, ihb, pstatus);
            if (*pstatus != Success) return;
            if (pcb->TestBit >= 1) PrintImageHeaderBlock(&out);
            for (int i = 0; i < n; ++i) {
                ++ihb[bi(i)].ActualLoopCount;
                ++ihb[bi(i)].LoopCount;
            }
        } else {
            for (int i = 0; i < n; ++i) ++ihb[bi(i)].LoopCount;
        }

        if (!ImageIsNew(0, ihb) &&
            image_to_write(pcb, ib, 0, ihb, floop, floopmax, loop, loopmax)) {
            if (TermFunction) {
                TermFunction(pcb, a.Num, ihb, pstatus);
                if (*pstatus != Success) return;
            }
            if (!dummy_or_nothing(ihb[0].StreamOpenMode))
                std::printf("Writing : %s, Image : %ld\n", ib[0].FileName.c_str(), ihb[0].ImNum);
            WriteImage(pcb, ib, 0, ihb, pstatus);
            if (pcb->TestBit >= 1) PrintImageHeaderBlock(&ihb[0]);
            if (*pstatus != Success) return;
            std::printf("\n");
            pcb->CommonOrientation.V = 0;
            FreeImage(pcb, 0, ihb);
            pcb->Cycles = 0;
        }
        for (int i = 0; i < n; ++i) a.Num[bi(i)] += a.Inc[bi(i)];
    }
    *pstatus = Success;
}

} // namespace

int Single2Multi()
{
    return image_module.single2multi;
}

int Multi2Single()
{
    return image_module.multi2single;
}

int ImageIsFirst(CommandBlock* pcb, int blkno, std::span<const ImageHeaderBlock> ihb)
{
    const ImageBlock& b = pcb->ib[blkno];
    if (ihb[bi(blkno)].ImNum != b.First.V) return 0;
    if (image_module.multi2single && blkno == 0 && b.FileNumber != b.FFirst.V) return 0;
    return 1;
}

int ImageIsLast(CommandBlock* pcb, int blkno, std::span<const ImageHeaderBlock> ihb)
{
    const ImageBlock& b = pcb->ib[blkno];
    if (image_module.multi2single && blkno == 0 && b.FileNumber != b.FLast.V && b.FInc.V != 0)
        return 0;
    return ihb[bi(blkno)].ImNum == b.Last.V || b.Inc.V == 0 ? 1 : 0;
}

void ImageLoop(CommandBlock* pcb, std::span<ImageBlock> ib, MorvImageFunction Function,
               MorvImageFunction InitFunction, MorvImageFunction TermFunction, int allneeded,
               int* pstatus)
{
    if (pcb->TestBit >= 1) std::printf(" %s\n", "ImageLoop");
    SetMorvError(ModuleName, "ImageLoop", nullptr);
    const int n = pcb->ImgBlkLen;
    if (n < 1 || ib.size() < static_cast<std::size_t>(n)) {
        *pstatus = NotEnoughBlocks;
        return;
    }
    *pstatus = NotEnoughMemoryAvailable;
    LoopArrays f; // FFirst, FLast, FInc, fmaxloop, FNum
    if (!f.alloc(n)) return;
    std::vector<ImageHeaderBlock> ihb = morv_new_all_images(n);
    if (ihb.empty()) return;
    *pstatus = Success;

    image_module.single2multi = single2multi(pcb, ib);
    image_module.multi2single = multi2single(pcb, ib);

    if (image_module.single2multi) {
        ImageBlock& in1 = ib[1];
        if (!in1.First.I || !in1.Last.I) {
            OpenImageFile(pcb, ib, 1, in1.Name.V.c_str(), in1.FFirst.V,
                          in1.OpenMode.V | IO_Old | IO_FileProtect, pstatus);
            if (*pstatus != Success) return;
            long minimage = 1, maximage = 0;
            if (in1.Stream >= 0) {
                SearchMinMaxImage(pcb, ib, 1, &minimage, &maximage, pstatus);
                if (*pstatus != Success) return;
            }
            if (!in1.First.I) in1.First = {minimage, 1};
            if (!in1.Last.I) in1.Last = {maximage, 1};
            CloseImageFile(pcb, ib, 1, pstatus);
            if (*pstatus != Success) return;
        }
        for (int i = 1; i < n; ++i) {
            ImageBlock& in = ib[bi(i)];
            if (in.FFirst.I) in.First = {in.FFirst.V, 1};
            if (in.FLast.I) in.Last = {in.FLast.V, 1};
            if (in.FInc.I) in.Inc = {in.FInc.V, 1};
            in.FFirst = in.First;
            in.FLast = in.Last;
            in.FInc = in.Inc;
        }
        if (!ib[0].First.I) ib[0].First = {1, 1};
    }

    if (n >= 2) {
        ImageBlock& in1 = ib[1];
        f.First[1] = in1.FFirst.I ? in1.FFirst.V : 1;
        f.Last[1] = in1.FLast.I ? in1.FLast.V : f.First[1];
        f.Inc[1] = in1.FInc.I ? in1.FInc.V : 1;
    }
    spread_ranges(ib, n, f, &ImageBlock::FFirst, &ImageBlock::FLast, &ImageBlock::FInc);
    const long floopmax = max_passes(f.First, f.Last, f.Inc);
    f.Num = f.First;

    if (!pcb->CommonOrientation.I && ib[0].Orientation.I) pcb->CommonOrientation.I = 1;
    pcb->CommonOrientation.V = 0;

    for (long floop = 1; floop <= floopmax; ++floop) {
        for (int i = 0; i < n; ++i) ib[bi(i)].LoopNumber = f.Num[bi(i)];
        if (image_module.multi2single) {
            ib[0].First = {f.Num[0], 1};
            ib[0].Last = {f.Num[0], 1};
        }
        if (image_module.single2multi) {
            for (int i = 1; i < n; ++i) {
                ib[bi(i)].First = {f.Num[bi(i)], 1};
                ib[bi(i)].Inc = {0, 1};
            }
        }
        morv_open_all_images(pcb, ib, f.Num, ihb, allneeded, pstatus);
        if (*pstatus != Success) {
            morv_free_all_images(pcb, ihb);
            return;
        }
        morv_image_loop(pcb, ib, f.Num, Function, InitFunction, TermFunction, allneeded, ihb, floop,
                        floopmax, pstatus);
        if (*pstatus != Success) {
            morv_free_all_images(pcb, ihb);
            return;
        }
        for (int i = 0; i < n; ++i) f.Num[bi(i)] += f.Inc[bi(i)];
    }
    morv_close_all_images(pcb, ib, pstatus);
    if (*pstatus != Success) return;
    morv_free_all_images(pcb, ihb);
    *pstatus = Success;
}
