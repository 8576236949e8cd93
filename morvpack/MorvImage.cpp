// Header blocks and their pixel memory: the bottom layer of the image module,
// used by every other part and using none of them.
#include "MorvImage.h"

#include "MorvError.h"
#include "MorvImage_private.h"
#include "kovio.h"
#include "numio.h"
#include "reference.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

using namespace MorvImage_detail;

namespace {

// Copies store a set flag of either sign as 1.
constexpr int norm(int I)
{
    return I ? 1 : 0;
}

// Returns a copy whose flag is 0 or 1, so a user-given -1 becomes 1 in the copy. For example, I =
// -1 gives 1, I = 0 stays 0, and V is unchanged.
template <class T> T normalised(const T& v)
{
    T r = v;
    r.I = norm(v.I);
    return r;
}

// Copies element by element, including index 0, which holds the dimension count or is unused.
template <class T, std::size_t N>
void copy_normalised(const std::array<T, N>& in, std::array<T, N>& out)
{
    for (std::size_t i = 0; i < N; ++i) out[i] = normalised(in[i]);
}

// Allocation of one pixel array; the only allocation real inputs can exhaust.
bool alloc_pixels(PixelArray& a, std::size_t n, bool fill, float value)
{
    // With fill every one of the n pixels gets value; otherwise the array is only resized. Both
    // bad_alloc and length_error (n beyond the container's limit) leave the array empty and return
    // false, and callers turn that into NotEnoughMemoryAvailable.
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

} // namespace

namespace MorvImage_detail {

ImageModule image_module;

// Pixel count of Dim[1] x Dim[2]; false when negative or not addressable in
// bytes.
bool pixel_count(long Dim_1, long Dim_2, std::size_t* pn)
{
    // A negative dimension cannot be a size and is refused before the unsigned casts.
    if (Dim_1 < 0 || Dim_2 < 0) return false;
    const auto d1 = static_cast<std::uint64_t>(Dim_1);
    const auto d2 = static_cast<std::uint64_t>(Dim_2);
    // This is the largest pixel count whose byte length, n * sizeof(float), still fits in size_t.
    // Testing d2 against max_pixels / d1 avoids computing an overflowing product. For example,
    // with max_pixels 10 and d1 = 3, d2 = 4 is refused (12 > 10) and d2 = 3 passes (9). A zero d1
    // skips the test and gives 0 pixels.
    constexpr std::uint64_t max_pixels = std::numeric_limits<std::size_t>::max() / sizeof(float);
    if (d1 != 0 && d2 > max_pixels / d1) return false;
    *pn = static_cast<std::size_t>(d1 * d2);
    return true;
}

} // namespace MorvImage_detail

namespace {

// Column up to which field names are padded in the debug listing.
constexpr int FieldColumn = 16;

// These listing helpers print "block.field = value", with the field name left-justified to
// FieldColumn characters.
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
    // Nothing is printed for an unset flag. A set flag without a compiled program prints "(none)".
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

// The whole block is replaced by a default-constructed one, and blkno is put back afterwards
// because the default is 0. Programs and a kept file header named by the old value are not handed
// to num_rmprog or kov_free_header here; free_image_memory does that.
void init_header_block(std::span<ImageHeaderBlock> ihb, int blkno)
{
    ImageHeaderBlock& b = ihb[static_cast<std::size_t>(blkno)];
    b = ImageHeaderBlock{};
    b.blkno = blkno;
}

// imax <= 0 gives an empty vector, the same result as exhausted memory. Each block's blkno equals
// its index.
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
    // Counters and Unfilled are reset before anything can fail, so even after a failed allocation
    // the block counts as new for ImageIsNew.
    pihb->LoopCount = 0;
    pihb->ActualLoopCount = 0;
    pihb->Unfilled = false;

    std::size_t n = 0;
    // On an unholdable size ImgByteLen becomes 0, and Data, VarDat and Dim are left as they were.
    if (!pixel_count(Dim[1], Dim[2], &n)) {
        pihb->ImgByteLen = 0;
        *pstatus = NotEnoughMemoryAvailable;
        return;
    }
    pihb->ImgByteLen = n * sizeof(float);

    // When either dimension is 0 nothing is allocated. Both arrays are empty, Dim records the
    // shape and the status stays Success.
    if (pihb->ImgByteLen == 0) {
        pihb->Data = {};
        pihb->VarDat = {};
        pihb->Dim[0] = 2;
        pihb->Dim[1] = Dim[1];
        pihb->Dim[2] = Dim[2];
        return;
    }

    // Dim is recorded only once Data exists. If only the VarDat allocation fails, Data and Dim
    // stay set and the status still reports NotEnoughMemoryAvailable.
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
    // The kept input header is released by its key through the file library. Clearing the flag
    // keeps a second call from releasing it again.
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
    // Val and ErrVal may point to the same program, which must be removed only once. Error values
    // of the removals are not checked. blkno, Stream and the geometry fields are left untouched.
    if (pihb->ErrVal.V != pihb->Val.V) num_rmprog(pihb->ErrVal.V, &errval);
    num_rmprog(pihb->Val.V, &errval);
    pihb->Val.V = nullptr;
    pihb->ErrVal.V = nullptr;
}

void FreeImage(CommandBlock* pcb, int blkno, std::span<ImageHeaderBlock> ihb)
{
    // A trace line is printed when TestBit is at least 1.
    if (pcb->TestBit >= 1) std::printf(" %s (blkno = %d)\n", "FreeImage", blkno);
    SetMorvError(ModuleName, "FreeImage", nullptr);
    free_image_memory(&ihb[static_cast<std::size_t>(blkno)]);
}

void morv_free_all_images(CommandBlock* pcb, std::span<ImageHeaderBlock> ihb)
{
    // Only the first ImgBlkLen blocks are freed (a negative length counts as 0), and never more
    // than the span holds.
    const std::size_t n =
        std::min(ihb.size(), static_cast<std::size_t>(std::max(pcb->ImgBlkLen, 0)));
    for (std::size_t i = 0; i < n; ++i) free_image_memory(&ihb[i]);
}

void template_header_block(long ImageNumber, long LoopCount, long ActualLoopCount,
                           std::size_t ImgByteLen, std::span<const long> Dim, PixelArray Data,
                           const ImageHeaderBlock* pin, ImageHeaderBlock* pout)
{
    // The default-constructed block supplies the reset values of the processing parameters (clip
    // limits, constant, factor, programs, binning, gnawing and shift). Stream -1 marks the new
    // image as having no open file.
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
    // The input header key is passed on, with its flag normalised to 0 or 1.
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

    // Geometry is copied last with normalised flags, the same way GeoHeaderCopy does it.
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
    // Copying a block onto itself would only turn its user flags (-1) into 1, so it is skipped.
    if (blkin == blkout) return;
    geo_header_copy(&ihb[static_cast<std::size_t>(blkin)], &ihb[static_cast<std::size_t>(blkout)]);
}

void DoNotScaleWith(std::span<ImageHeaderBlock> ihb, int blk)
{
    ihb[static_cast<std::size_t>(blk)].DoNotScale = 1;
}

bool ImageIsNew(int blkno, std::span<const ImageHeaderBlock> ihb)
{
    // A block stays new until a pass of the per-image function has been counted in
    // ActualLoopCount.
    return ihb[static_cast<std::size_t>(blkno)].ActualLoopCount < 1;
}

void PrintImageHeaderBlock(const ImageHeaderBlock* pihb)
{
    const ImageHeaderBlock& h = *pihb;
    char bn[32];
    // The "% d" format leaves a blank before a non-negative number, so block 3 is labelled "ihb[
    // 3]".
    std::snprintf(bn, sizeof bn, "ihb[% d]", h.blkno);

    std::printf("Image Header Block (blkno = %d)\n", h.blkno);
    print_long(bn, "I", h.I);
    print_long(bn, "ImNum", h.ImNum);
    // The open mode is printed in hexadecimal, so individual mode bits can be read off.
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
    // BinSiz and DetRot are listed whatever their flags. The other floats below appear only when
    // their flag is set.
    print_float(bn, "BinSiz[1]", h.BinSiz[1], true);
    print_float(bn, "BinSiz[2]", h.BinSiz[2], true);
    print_float(bn, "DetRot[1]", h.DetRot[1], true);
    print_float(bn, "DetRot[2]", h.DetRot[2], true);
    print_float(bn, "DetRot[3]", h.DetRot[3], true);

    // Texts are printed only when their flag is set.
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
    // The projection and axis types are printed as names through protostr and axistostr, and only
    // when their flags are set.
    print_name(bn, "Projection", h.Projection, protostr);
    print_name(bn, "AxisType[1]", h.AxisType[1], axistostr);
    print_name(bn, "AxisType[2]", h.AxisType[2], axistostr);
}
