// Image file access: opening and closing the file of a block, header keys and
// dimensions read or written through the file library. Uses only the layer below.
#include "MorvImage.h"

#include "MorvDefinition.h"
#include "MorvError.h"
#include "MorvImage_private_file.h"
#include "MorvReplacekey.h"
#include "MorvThreads.h"
#include "filename.h"
#include "h5io.h"
#include "kovio.h"
#include "nxwrite.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

using namespace MorvImage_detail;

// ===================================================================== file access

namespace {

constexpr const char* MorvImageVersionText = "MorvImage : V2.49 2026-12-16";

} // namespace

namespace MorvImage_detail {

// Hands the file library's error number to the error module, with ReportMorvImageError as the
// routine that turns it into text; every file-library call below is followed by this call, so the
// last number handed over is the one a report uses.
void register_kov(int ErrorValue)
{
    SetMorvErrorExternal(ErrorValue, ReportMorvImageError);
}

// Key replacement in a text used as text (file names, titles).
bool expand_line(std::string& out, const char* text, long npar, CommandBlock* pcb,
                 std::span<ImageBlock> ib, std::span<const long> Num, int blkno, int* pstatus)
{
    // The expanded text is bounded by the IO_len buffer that linekeyvalue writes into; out takes
    // the text up to the buffer's first null character.
    std::array<char, IO_len> buf{};
    linekeyvalue(buf, text, npar, pcb, ib, Num, blkno, pstatus);
    out = buf.data();
    // out is assigned even when key replacement fails, so callers must check the return value
    // before using it.
    return *pstatus == Success;
}

} // namespace MorvImage_detail

namespace {

// Gives a view of the command block's image blocks; it is empty when there is no array or
// ImgBlkLen is zero or negative.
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
    // The input is measured before it is split, so an over-long name is refused as a whole. The
    // final check below is still needed, because inserting FileNumber into the placeholders can
    // lengthen the name past the field.
    if (!fname || std::strlen(fname) > IO_len - 1) return false;
    if (!filename_parameter(part, fname, 0)) return false;
    if (!filename_pattern(out, part.data(), FileNumber)) return false;
    return std::strlen(out.data()) <= IO_len - 1;
}

} // namespace

// Builds the text in a 512-character buffer, which snprintf truncates if it is too long. It then
// stores the text in image_module.version, so the returned pointer stays valid until the next call
// replaces that string.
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
    // The NeXus outputs add their reasons to the file library's texts.
    return nx_report_error(ExternalError);
}

// The order matters. The name is checked first, and nothing in the block changes when the check
// fails. Next come the file-library settings, then the block's fields. Only after that are the
// dummy and no-open cases returned, then the compression check, then the choice of mode, and last
// the open itself.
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

    // These settings are global to the file library and are set again on every call, before any
    // stream is opened, so they also govern later opens.
    kov_general_block(static_cast<int>(pcb->GeneralBlock.V));
    kov_set_datavalueoffset(pcb->OutputDataValueOffset.V);
    kov_set_datatype(pcb->OutputDataType.V);
    if (pcb->BslInputByteOrder.I &&
        (pcb->BslInputByteOrder.V == 1 || pcb->BslInputByteOrder.V == 2))
        kov_set_bsl_input_byteorder(pcb->BslInputByteOrder.V);
    if (pcb->MaxLineWidth.I) kov_set_max_line_width(std::max(pcb->MaxLineWidth.V, 0L));
    if (pcb->MinHeaderSize.I)
        kov_set_minimumheadersize(static_cast<unsigned long>(std::max(pcb->MinHeaderSize.V, 0L)));
    // Compressed detector frames are decoded on as many threads as the pixel work uses.
    h5io_set_direct(true, static_cast<unsigned>(morv_threads()));
    NxWriteOptions nexus;
    nexus.Compression = pcb->OutputCompression.V;
    if (pcb->MainName) {
        const std::string_view main = pcb->MainName;
        // Program keeps the part after the last slash. When there is no slash, rfind gives npos,
        // and npos + 1 wraps to 0, so the whole name is kept.
        nexus.Program = main.substr(main.rfind('/') + 1);
    }
    if (pcb->MainVersion) nexus.Version = pcb->MainVersion;
    nx_set_write_options(nexus);

    ImageBlock& b = ib[bi(blkno)];
    // Naming the dummy file is handled like the dummy mode, so no stream is opened for it.
    if (std::strcmp(full.data(), DUMMYFILENAME) == 0) OpenMode |= IO_Dummy;
    b.StreamOpenMode = OpenMode;
    // A block that still holds a stream must be closed first; its FileNumber and FileName stay as
    // they were.
    if (b.Stream >= 0) {
        *pstatus = FileAlreadyOpened;
        return;
    }
    b.FileNumber = FileNumber;
    b.FileName = pattern.data();
    // Here the block records the name and number, but Stream keeps its negative value from the
    // check above.
    if (OpenMode & (IO_DontOpen | IO_Dummy)) return;
    // Only the HDF5 writer has that filter: a KOV output would silently be left uncompressed.
    if (blkno == 0 && pcb->OutputCompression.V == NxBitshuffleLZ4 &&
        !nx_is_nexus_name(full.data())) {
        const std::string detail = std::string(full.data()) + ": " +
                                   nx_compression2string(NxBitshuffleLZ4) +
                                   " compression is for NeXus outputs (.h5, .nxs) only";
        SetMorvErrorMessage(detail.c_str());
        *pstatus = FileOpeningError;
        return;
    }

    const char* mode = nullptr;
    // For example, IO_Old with IO_FileProtect on an existing file gives "read", IO_New gives
    // "new", and neither flag without protection gives "any".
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
    // This only stores an explanatory text; the open still proceeds, and the status comes from the
    // file library.
    if (std::strcmp(mode, "new") != 0 && std::strcmp(mode, "read") != 0 &&
        nx_is_nexus_name(full.data()) && filename_exists(full.data())) {
        // The file library refuses it; the report says how to replace it instead.
        const std::string detail =
            std::string(full.data()) +
            ": an existing NeXus output is not added to; -omod n replaces it";
        SetMorvErrorMessage(detail.c_str());
    }
    const int stream = reopen_image_file(full.data(), mode, pstatus);
    // A stream that another block holds in an incompatible mode is not taken over.
    b.Stream = *pstatus == Success ? stream : -1;
}

// First looks for a stream already open on this full name in a fitting mode. A stream found there,
// or any failure, is returned at once. Only when nothing is found is a new stream opened. The
// error number is registered after each call, so a failed search is reported before any open.
int reopen_image_file(const char* fname_full, const char* mode, int* pstatus)
{
    int ErrorValue = RoutineSucceeded;
    const int found = nx_search_stream(fname_full, mode, &ErrorValue, pstatus);
    register_kov(ErrorValue);
    if (*pstatus != Success || found >= 0) return found;
    // A NeXus output is collected as KOV and written as NeXus when it is closed.
    const int stream = nx_open_data_file(fname_full, mode, &ErrorValue, pstatus);
    register_kov(ErrorValue);
    return *pstatus == Success ? stream : -1;
}

// The stream is closed in the file library only when the block opened one itself and no other
// block shares it; in every other case the block simply forgets the stream. If closing fails, the
// block keeps its Stream and FileName.
void CloseImageFile(CommandBlock* pcb, std::span<ImageBlock> ib, int blkno, int* pstatus)
{
    *pstatus = Success;
    if (pcb->TestBit >= 1) std::printf(" %s (blkno = %d)\n", "CloseImageFile", blkno);
    ImageBlock& b = ib[bi(blkno)];
    SetMorvError(ModuleName, "CloseImageFile", b.FileName.c_str());
    if (!(b.StreamOpenMode & (IO_DontOpen | IO_Dummy)) &&
        StreamCanBeClosed(pcb, ib, blkno, pstatus)) {
        int ErrorValue = RoutineSucceeded;
        nx_close_data_file(b.Stream, &ErrorValue, pstatus);
        register_kov(ErrorValue);
        if (*pstatus != Success) return;
    }
    // Reached after a successful close, or when no close was needed.
    b.Stream = -1;
    b.FileName.clear();
    *pstatus = Success;
}

// Returns 1 only when the block holds a stream and no other block among the first min(ImgBlkLen,
// ib.size()) has the same stream number. For example, if blocks 0 and 2 both hold stream 3, the
// result is 0 for either block.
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

// Compares the pattern-expanded name, not the full path, because OpenImageFile stores that form in
// FileName. A block without a stream, or a name that pattern_name refuses, counts as not opened,
// and the status stays Success.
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

// For blocks accepted by dummy_or_nothing, the result is the empty range 1..0 with a return of 1,
// so a loop from minimum to maximum runs zero times.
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
    // Only writers need the header to be marked initialized by h.I; readers go ahead without it.
    if (writer && !h.I) {
        *pstatus = HeaderNotInitialized;
        return false;
    }
    return true;
}

// The image block's Memory.V is passed as the data chain; without image blocks, chain 1 is used.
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
    // A dummy block returns 0 here with the status still Success, so reads report "not found" and
    // writes do nothing, without any error.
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
    // Value is printed only when the key was found; otherwise Value is whatever the library left
    // in it.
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
    // Value is assigned only on a successful find, so a missing key leaves the caller's string
    // unchanged.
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

// The image numbers of all header blocks are collected so that key expressions in the dimension
// options can refer to them. When both dimensions are given as options, they are evaluated without
// reading the file and the result is 1. Otherwise the file's dimensions are read, and any single
// given option then replaces its axis.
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
        // dim[0] holds the dimension count 2, the same layout that the raster dims use; both axes
        // stay at -1 when nothing is read.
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
    // An option dimension replaces the file's value even when the file gave none. For example,
    // with only Dim[2] given as "512" and a file of 1024 by 2048, the result is 1024 by 512. found
    // still reflects the file read, and it becomes 0 when any step fails.
    if (*pstatus == Success && b.Dim[1].I)
        *pDim_1 = longkeyvalue(b.Dim[1].V.c_str(), pcb, ib, num, blkno, pstatus);
    if (*pstatus == Success && b.Dim[2].I)
        *pDim_2 = longkeyvalue(b.Dim[2].V.c_str(), pcb, ib, num, blkno, pstatus);
    return *pstatus == Success ? found : 0;
}
