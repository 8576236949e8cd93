// Reading an input image into its header block, then balancing it with the
// user's options; built on file access and conditioning.
#include "MorvImage.h"

#include "MorvDefinition.h"
#include "MorvError.h"
#include "MorvExpression.h"
#include "MorvImage_private_read.h"
#include "MorvInput.h"
#include "MorvReplacekey.h"
#include "ipol.h"
#include "kovio.h"
#include "numio.h"
#include "reference.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

using namespace MorvImage_detail;

// ===================================================================== reading

namespace MorvImage_detail {

// Interpolation mode of the averaging module for every later image.
void set_interpolation_mode(CommandBlock* pcb)
{
    // The anti-aliased and variance-weighted options choose the averaging module's mode and
    // weighting. These are module-wide settings, so they hold for every image averaged after this
    // call; read_morv_image and NewImage each make it.
    Ipolmode(pcb->AntiAliased.V ? IPOL_ANTIALIASED : IPOL_NORMAL);
    Ipolweight(pcb->VarianceWeight.V ? IPOL_WEIGHTED : IPOL_EQUAL);
    if (pcb->TestBit > 1)
        std::printf("Interpolation mode is set to %s.\n", Ipolmode2str(Ipolmode(0)));
}

} // namespace MorvImage_detail

namespace {

// Reads one header key into a field; false ends the read (the key becomes the
// message), a missing key leaves the field as it is.
template <class Reader> bool read_key(const char* key, int* pstatus, Reader read)
{
    // read runs the library call, puts the library's error code into ErrorValue and returns 1 when
    // the key was found; the code is registered whatever the outcome.
    int ErrorValue = RoutineSucceeded;
    const int found = read(&ErrorValue);
    register_kov(ErrorValue);
    // A found key with a failed status stops the read and names the key. Otherwise the status is
    // reset to Success, so a key that is not in the file leaves no failure behind.
    if (found && *pstatus != Success) {
        SetMorvErrorMessage(key);
        return false;
    }
    *pstatus = Success;
    return true;
}

// Reads the known keys of one image header into h. Each key found sets its field with I = 1, a
// value taken from the file, while balance_header_block marks option values with I = -1. Returns
// false at the first key whose read failed, with *pstatus set.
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
        // The lambda records in found whether the key was there, so the field is set only
        // afterwards and only for a found key.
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
    // One text buffer of KovMaxLinLen characters plus the terminator serves both the text keys and
    // the named keys below.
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
        // Turns the text stored under the key into the field's numeric code: strtopro for the
        // projection, strtoaxis for the axis types.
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
bool read_array(int stream, long num, long chain, PixelArray& a, int* pstatus)
{
    // p starts at the buffer and len at its byte size. When the stored array does not fit, the
    // library hands back another pointer, which the test below tells apart.
    void* p = a.data();
    std::size_t len = a.size() * sizeof(float);
    long* dim = nullptr;
    int ErrorValue = RoutineSucceeded;
    kov_read_data(stream, num, chain, &dim, &len, &p, MFloat, &ErrorValue, pstatus);
    register_kov(ErrorValue);
    if (*pstatus != Success) return false;
    if (p != a.data()) {
        // The stored array is larger than the image (dimensions given by
        // option): take its beginning.
        std::memcpy(a.data(), p, std::min(len, a.size() * sizeof(float)));
        return true;
    }
    // A stored array smaller than the image supplies its beginning; the
    // buffer was not cleared before the read, so the rest is set here.
    std::size_t stored = 1;
    // stored is the product of the stored sizes; for example, dim = {2, 10, 5} gives 50, and for a
    // 100-float buffer the last 50 floats are then set to 0. A null dim leaves the buffer as it
    // was read.
    for (long i = 1; dim && i <= dim[0]; ++i) stored *= static_cast<std::size_t>(dim[i]);
    if (dim && stored < a.size())
        std::fill(a.begin() + static_cast<std::ptrdiff_t>(stored), a.end(), 0.0f);
    return true;
}

// True only for a two-dimensional array whose sizes equal Dim[1] and Dim[2] of h; used to match
// the variance array against the data array.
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

// Same as ReadImage, but with DontRead set, so only the header is read and balanced and
// condition_2d is told that no arrays were read.
int ReadImageHeader(CommandBlock* pcb, std::span<ImageBlock> ib, int blkno,
                    std::span<const long> num, std::span<ImageHeaderBlock> ihb, int* pstatus)
{
    *pstatus = Success;
    if (pcb->TestBit >= 1) std::printf(" %s (blkno = %d)\n", "ReadImageHeader", blkno);
    SetMorvError(ModuleName, "ReadImageHeader", nullptr);
    return read_morv_image(pcb, ib, blkno, num, ihb, 1, pstatus);
}

// Returns 0 for an unopened stream or for a passed header that cannot be made or read. When the
// data dimensions cannot be read, it returns the library's found result, and it returns 1 on every
// other path. Callers must therefore look at *pstatus; h.I is set only at the end of a full
// success.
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

    // The block is reset first, so nothing of an image read earlier into this slot survives; the
    // file and the options fill it from here.
    init_header_block(ihb, blkno);
    if (pcb->TestBit > 1) {
        std::printf(" -- init_header_block (blkno=%d)\n", blkno);
        PrintImageHeaderBlock(&h);
    }
    h.ImNum = ImNum;
    h.ImgByteLen = 0;
    set_interpolation_mode(pcb);

    // Dummy and no-read-write modes skip the file altogether; the header then comes only from the
    // defaults and options applied by balance_header_block.
    if (!dummy_or_nothing(mode)) {
        if (stream < 0) {
            *pstatus = FileMustBeOpened;
            return 0;
        }
        int ErrorValue = RoutineSucceeded;
        if (pcb->PassHeader.V) {
            // The whole file header is kept in a library header named after the block; for
            // example, blkno 2 gives "i2". Its name is stored in h.Header, which make_image_header
            // writes into an output that uses this header as its template.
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
        // dim[0] is preset to 2, and pdim points into this local array, which receives the stored
        // sizes.
        std::array<long, 3> dim{2, 0, 0};
        long* pdim = dim.data();
        const int found =
            kov_read_data_dimension(stream, ImNum, chain, &pdim, nullptr, &ErrorValue, pstatus);
        register_kov(ErrorValue);
        if (*pstatus != Success) {
            // On failure the dimensions are cleared, so no later step takes them for those of a
            // readable image.
            h.Dim[0] = h.Dim[1] = h.Dim[2] = 0;
            return found;
        }
        h.Dim[1] = dim[1];
        h.Dim[2] = dim[2];
        if (!read_header_keys(stream, ImNum, chain, h, pstatus)) return 1;
        // Input 1's history travels on to the output; an image without one
        // (or whose history cannot be read) simply passes on none.
        if (blkno == 1) {
            // The history's own error and status go to local variables and are dropped, so they
            // never reach *pstatus.
            int herr = 0, hstatus = 0;
            kov_read_header_history(stream, ImNum, chain, MorvHistoryKey, &herr, &hstatus);
        }
    }
    if (pcb->TestBit > 1) {
        std::printf(" -- kov_read_header_... (blkno=%d)\n", blkno);
        PrintImageHeaderBlock(&h);
    }

    // Options are applied after the file's values, so an option overrides the matching header key.
    // This also runs in dummy mode, where only options can supply the dimensions.
    balance_header_block(pcb, blkno, num, ib, ihb, pstatus);
    if (*pstatus != Success) return 1;
    if (pcb->TestBit > 1) {
        std::printf(" -- balance_header_block (blkno=%d)\n", blkno);
        PrintImageHeaderBlock(&h);
    }
    // Checked after balancing, so an orientation given by option is held to the same range of 1 to
    // 16 as one read from the file.
    if (h.Orientation.V < 1 || h.Orientation.V > 16) {
        *pstatus = InvalidOrientation;
        return 1;
    }

    // With simulate set, no arrays are allocated or read, yet the header still passes through
    // condition_2d below.
    const bool simulate = DontRead || (mode & (IO_DontReadData | IO_DontReadWrite));
    if (!simulate) {
        if (pcb->TestBit > 1) std::printf(" --- read image data ... (blkno=%d)\n", blkno);
        const int var = pcb->CreateVariance.V ? 1 : 0;
        // In dummy mode the image is made from nothing: its data array is allocated and filled
        // with the header's dummy value.
        if (mode & IO_Dummy) {
            if (pcb->TestBit > 1) std::printf(" -- allocate dummy image (blkno=%d)\n", blkno);
            alloc_image_memory(pcb, h.Dim, &h, h.Dummy.V, 1, var, 0.0f, 1, pstatus);
            if (*pstatus != Success) return 1;
        } else {
            int ErrorValue = RoutineSucceeded;
            bool has_var = false;
            // Variances are stored in the chain of opposite sign, so only a positive data chain
            // can have them, at -chain.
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
                    // A variance array must match the data array in rank and in both sizes;
                    // otherwise the read fails with Failed.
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
            // Without stored variances the input gets a variance array only
            // for a program that makes them; everything else takes an absent
            // array as variances of 0, so filling one would be a wasted pass.
            const int keep_var = has_var || h.ErrVal.I ? var : 0;
            // The variance array is filled with 0 (last flag 1) only when it is not about to be
            // read from the file.
            alloc_image_memory(pcb, h.Dim, &h, 0.0f, 0, keep_var, 0.0f, has_var ? 0 : 1, pstatus);
            if (*pstatus != Success) return 1;
            if (pcb->TestBit > 1) std::printf(" -- kov_read_data (blkno=%d)\n", blkno);
            // An empty data array is not read.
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
    // The conditioning values balanced into h go to condition_2d together with the block's Ave
    // option; the simulate flag tells it whether arrays were read.
    condition_2d(&h, h.MinClip, h.MaxClip, h.Gnaw[1], h.Gnaw[2], h.Bin[1], h.Bin[2], h.Val,
                 h.ErrVal, h.Factor, h.Const, b.Ave.V, 0, simulate ? 1 : 0, pcb->TestBit, pstatus);
    if (*pstatus != Success) return 1;
    // Marks the header block as complete; WriteImage refuses a block without this mark.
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
    // Variable names for the value and error programs: "oval" and "oerr" for output block 0, and
    // "i1val", "i1err" and so on for the inputs.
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
        // The program text first has its key references expanded and is then compiled. The value
        // program gets the single variable valname; the error program gets valname and errname.
        if (!expand_line(text, o.V.c_str(), 1, pcb, ib, num, blkno, pstatus)) return false;
        EditLine(17, text);
        int errval = NumSuccess;
        NumProg* prog =
            nvar == 1 ? num_str2prog(valname, text.c_str(), nullptr, &errval, 1, valname)
                      : num_str2prog(errname, text.c_str(), nullptr, &errval, 2, valname, errname);
        if (errval != NumSuccess || !prog) {
            *pstatus = errval2status(errval);
            // errval2status may map a library error to Success; ProgramError is set in that case
            // so the failure is not lost.
            if (*pstatus == Success) *pstatus = ProgramError;
            SetMorvErrorMessage(o.V.c_str());
            return false;
        }
        p = {prog, -1};
        return true;
    };

    // Dim[0] is included, so the rank can also be given by option.
    for (std::size_t k = 0; k < 3; ++k)
        if (!flong(b.Dim[k], h.Dim[k])) return;
    if (!ifloat(b.MinClip, h.MinClip) || !ifloat(b.MaxClip, h.MaxClip) ||
        !ifloat(b.Const, h.Const) || !ifloat(b.Factor, h.Factor))
        return;
    if (!iprog(b.Val, h.Val, 1) || !iprog(b.ErrVal, h.ErrVal, 2)) return;
    for (std::size_t k = 0; k < 3; ++k)
        if (!ilong(b.Bin[k], h.Bin[k]) || !ilong(b.Gnaw[k], h.Gnaw[k])) return;
    // Shifts exist only for the output block 0.
    if (blkno == 0)
        for (std::size_t k = 0; k < 3; ++k)
            if (!ifloat(pcb->Shift[k], h.Shift[k])) return;

    // A header without a dummy gets Dummy 0 and DDummy 0.1. The next step raises any DDummy to at
    // least DDSET of the dummy, so a smaller tolerance is never kept.
    if (!h.Dummy.I) {
        h.Dummy = {0.0f, 1};
        h.DDummy = {0.1f, 1};
    }
    if (h.DDummy.I)
        h.DDummy.V = std::max(h.DDummy.V, DDSET(h.Dummy.V));
    else
        h.DDummy = {DDSET(h.Dummy.V), 1};
    // An option dummy replaces the file's and recomputes its DDummy with DDSET. The DDummy option
    // is applied after it, so it wins over that derived value.
    if (b.Dummy.I) {
        if (!ifloat(b.Dummy, h.Dummy)) return;
        h.DDummy = {DDSET(h.Dummy.V), -1};
    }
    if (!ifloat(b.DDummy, h.DDummy)) return;

    // Every offset not found in the file starts at 0 before the offset options are applied.
    for (std::size_t k = 0; k < 3; ++k)
        if (!h.Offset[k].I) h.Offset[k] = {0.0f, 1};
    for (std::size_t k = 0; k < 3; ++k) {
        if (!ifloat(b.Offset[k], h.Offset[k]) || !ifloat(b.Center[k], h.Center[k]) ||
            !ifloat(b.BinSiz[k], h.BinSiz[k]) || !ifloat(b.PixSiz[k], h.PixSiz[k]))
            return;
        // Axis types, like the projection below, are copied as given, without evaluation.
        if (b.AxisType[k].I) h.AxisType[k] = {b.AxisType[k].V, -1};
    }
    if (!ifloat(b.SampleDistance, h.SampleDistance) || !ifloat(b.WaveLength, h.WaveLength)) return;
    for (std::size_t k = 0; k < 4; ++k)
        if (!ifloat(b.DetRot[k], h.DetRot[k])) return;

    const std::pair<const IO_line*, IO_line*> texts[] = {{&b.Title, &h.Title}, {&b.Time, &h.Time}};
    for (const auto& [o, f] : texts) {
        if (!o->I) continue;
        // Title and time are expanded with npar 0 straight into the header field.
        if (!expand_line(f->V, o->V.c_str(), 0, pcb, ib, num, blkno, pstatus)) return;
        f->I = -1;
    }
    if (b.Orientation.I) {
        if (!ilong(b.Orientation, h.Orientation)) return;
        // rori keeps the orientation given by option.
        h.rori = h.Orientation.V;
    }
    if (b.Projection.I) h.Projection = {b.Projection.V, -1};
}
