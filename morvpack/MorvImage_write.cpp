// Output images: creating the output header block and writing it to its
// file; built on reading (header balancing) and the layers below.
#include "MorvImage.h"

#include "MorvDefinition.h"
#include "MorvError.h"
#include "MorvImage_private_read.h"
#include "filename.h"
#include "ipol.h"
#include "kovio.h"
#include "nxwrite.h"
#include "reference.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>

using namespace MorvImage_detail;

// ===================================================================== output images

namespace {

// The marker: 8 columns x 80 rows, bit c of row r marks column c. Diagonal
// stripes every fourth cell, and one more cell in each of the first 24 rows.
constexpr std::array<std::uint8_t, 80> make_marker()
{
    // Row r gets the cells c with (c + r) % 4 == 0, two per row, and rows 0 to 23 get one more at
    // (6 - r % 4) % 4; for example, row 0 has bits 0, 4 and 2. The extra cell never falls on a
    // stripe cell, which the assertion below checks: 80 x 2 + 24 = 184.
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

// Sets those marker cells that hold dummies to d + dd/2; for example, d = 0 and dd = 0.1 give
// 0.05. Pixels with values are never changed, and nothing happens for an empty image or an
// undefined dummy.
void mark_float_2d(std::span<float> data, long dim_1, long dim_2, float d, float dd)
{
    const std::size_t n = cond_count(data, dim_1, dim_2);
    if (n == 0 || !DUMMYDEFINED(d, dd)) return;
    const float v = static_cast<float>(static_cast<double>(d) + 0.5 * static_cast<double>(dd));
    // The marker is clipped to at most 8 columns and 80 rows. An image of 50 rows uses Marker rows
    // 30 to 79, so the marker's last row lands in image row r - 1.
    const long r = std::min(dim_2, 80L), c = std::min(dim_1, 8L);
    for (long i2 = 0; i2 < r; ++i2) {
        const std::uint8_t bits = Marker[static_cast<std::size_t>(80 - r + i2)];
        // Rows are dim_1 floats long, with row i2 starting at i2 * dim_1.
        float* row = data.data() + i2 * dim_1;
        for (long i1 = 0; i1 < c; ++i1)
            if (((bits >> i1) & 1) && DUMMY(row[i1], d, dd)) row[i1] = v;
    }
}

// Supplies what a written header needs when it is not set: Dummy 0, DDummy from DDSET of the
// dummy, and offsets 1 and 2 at 0, all with I = 1. It changes the header block itself.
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
    // The defaults go into the header before anything else, so they are part of what is checked
    // and stored.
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
    // If either bin size differs from 1, both are written; for example, 2 and 1 give two keys.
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

    // The data version key is always the first key written.
    if (!line(KDataVersion, MorvDataVersion)) return;
    for (const FloatKey& f : floats) {
        if (!f.write) continue;
        // Each float goes out with its unit: "deg" for the rotations and none otherwise.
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
        // The history's own error and status are local and dropped; *pstatus is set to Success
        // after it.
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
    // Room for a name of IO_len characters plus the message.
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

// Creates output block blkno. The header comes from the template, the options and InitFunction and
// is checked for writing; arrays follow unless the stream was opened with IO_DontReadData.
void NewImage(CommandBlock* pcb, std::span<ImageBlock> ib, int blkno, std::span<const long> num,
              std::span<ImageHeaderBlock> ihb, const ImageHeaderBlock* templ,
              MorvImageFunction InitFunction, int* pstatus)
{
    *pstatus = Success;
    if (pcb->TestBit >= 1) std::printf(" %s (blkno = %d)\n", "NewImage", blkno);
    const ImageBlock& b = ib[bi(blkno)];
    NameBuffer full{};
    // The file's full name is built once. It is the error context here and also the fname that
    // turns on the output check in make_image_header.
    SetMorvError(ModuleName, "NewImage", filename_full(full, b.FileName.c_str()));
    set_interpolation_mode(pcb);
    // A variance array is made only when asked for and only for a positive data chain, matching
    // WriteImage, which stores variances at -chain only for chain > 0.
    const int var = pcb->CreateVariance.V && b.Memory.V > 0 ? 1 : 0;
    make_image_header(pcb, ib, blkno, num, ihb, templ, InitFunction, full.data(), pstatus);
    if (*pstatus != Success || (b.StreamOpenMode & IO_DontReadData)) return;
    ImageHeaderBlock& h = ihb[bi(blkno)];
    if (pcb->TestBit > 1) std::printf(" -- alloc_image_memory (blkno=%d)\n", blkno);
    const int fill = image_module.new_image_fill ? 1 : 0;
    // With filling on, data are set to the dummy and variances to VarDummy. After NewImageFill(0)
    // neither is filled, and Unfilled records this, though only after a successful allocation.
    alloc_image_memory(pcb, h.Dim, &h, h.Dummy.V, fill, var, VarDummy, fill, pstatus);
    h.Unfilled = !fill && *pstatus == Success;
}

void NewImageFill(int fill)
{
    image_module.new_image_fill = fill != 0;
}

// Same header as NewImage, but without arrays and without fname, so the output check is not made.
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

    // The steps run in a fixed order: reset, template, options, InitFunction; each later step may
    // override what an earlier one set.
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
        // InitFunction gets the whole header array and sees the balanced options; the orientation
        // check below also covers what it sets.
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
    // Protection is tested before the file is touched.
    if (h.StreamOpenMode & IO_FileProtect) {
        *pstatus = FileProtected;
        return;
    }
    // Dummy and no-read-write outputs are complete without any file access.
    if (dummy_or_nothing(h.StreamOpenMode)) {
        h.I = 1;
        return;
    }
    // With no open stream, it returns with status Success without setting h.I here.
    if (h.Stream < 0) return;
    int ErrorValue = RoutineSucceeded;
    const int exists = kov_test_header(h.Stream, ImNum, chain, &ErrorValue, pstatus);
    register_kov(ErrorValue);
    if (*pstatus != Success) return;
    // An image already in the file may be replaced only when the stream was not opened with
    // IO_ImageProtect.
    if (exists && (h.StreamOpenMode & IO_ImageProtect)) {
        *pstatus = ImageProtected;
        return;
    }
    h.I = 1;
    // A header passed by the template, such as the "i1" that ReadImage keeps under PassHeader, is
    // written into the output image now, before WriteImage stores the block's own keys.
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
    // Only a header completed by make_image_header or read_morv_image can be written.
    if (!h.I) {
        *pstatus = HeaderNotInitialized;
        return;
    }
    // Dummy and no-read-write outputs are never written.
    if (dummy_or_nothing(h.StreamOpenMode)) return;

    if (pcb->TestBit > 1) std::printf(" --  WriteImage/condition_2d (blkno=%d)\n", blkno);
    // Output conditioning runs before marking, so the marker goes into the final array.
    condition_2d(&h, h.MinClip, h.MaxClip, h.Gnaw[1], h.Gnaw[2], h.Bin[1], h.Bin[2], h.Val,
                 h.ErrVal, h.Factor, h.Const, b.Ave.V, 0, 0, pcb->TestBit, pstatus);
    if (*pstatus != Success) return;
    // The data are marked only for a defined dummy; the variances are marked with their own dummy,
    // VarDummy.
    if (DUMMYDEFINED(h.Dummy.V, h.DDummy.V))
        mark_float_2d(h.Data, h.Dim[1], h.Dim[2], h.Dummy.V, h.DDummy.V);
    if (!h.VarDat.empty()) mark_float_2d(h.VarDat, h.Dim[1], h.Dim[2], VarDummy, VarDDummy);

    const long chain = b.Memory.V;
    int ErrorValue = RoutineSucceeded;
    if (pcb->TestBit > 1) std::printf(" --  write_image_header (blkno=%d)\n", blkno);
    // The header is written before the arrays, so a header failure writes no data.
    write_image_header(h.Stream, chain, &h, &ErrorValue, pstatus);
    register_kov(ErrorValue);
    if (*pstatus != Success) return;

    const long dim[3] = {2, h.Dim[1], h.Dim[2]};
    // The KOV file that collects a NeXus output stays uncompressed: HDF5 compresses the result.
    const long compression = nx_nexus_stream(h.Stream) ? 1 : pcb->OutputCompression.V;
    auto write_array = [&](long c, const PixelArray& a) {
        kov_set_datacompression(compression);
        kov_write_data(h.Stream, h.ImNum, c, dim, a.data(), MFloat, &ErrorValue, pstatus);
        kov_set_datacompression(1);
        register_kov(ErrorValue);
        return *pstatus == Success;
    };
    if (pcb->TestBit > 1) std::printf(" --  kov_write_data (blkno=%d)\n", blkno);
    if (!write_array(chain, h.Data)) return;
    // Variances go to -chain only for a positive chain, and their block's dummy key is VarDummy.
    // The status of this last array write is what *pstatus returns.
    if (!h.VarDat.empty() && chain > 0) {
        if (pcb->TestBit > 1) std::printf(" --  kov_write_data variance array (blkno=%d)\n", blkno);
        kov_write_header_float(h.Stream, h.ImNum, -chain, KDummy, VarDummy, &ErrorValue, pstatus);
        register_kov(ErrorValue);
        if (*pstatus != Success) return;
        write_array(-chain, h.VarDat);
    }
}
