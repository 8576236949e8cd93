// The image loop: opens, reads, creates and writes the images of every pass
// and calls the program's function; the top layer, nothing here is used below.
#include "MorvImage.h"

#include "MorvError.h"
#include "MorvImage_private_read.h"
#include "MorvReplacekey.h"
#include "dg.h"
#include "filename.h"
#include "kovio.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <new>

using namespace MorvImage_detail;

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

// The image numbers every input block's file holds, so that passes in which
// no input holds its image are skipped instead of tried one by one (a file
// with images 1 and 2000000000 would otherwise take two billion passes).
// Skipping is off when an input's file could change from pass to pass (a name
// with references) or has no stream of its own (dummy file, not opened).
struct HeldImages {
    bool enabled = false;
    std::vector<std::vector<long>> numbers; // per block, ascending; [0] unused
};

HeldImages held_images(std::span<const ImageBlock> ib, int n)
{
    HeldImages h;
    if (n < 2) return h;
    try {
        h.numbers.resize(static_cast<std::size_t>(n));
        for (int i = 1; i < n; ++i) {
            const ImageBlock& b = ib[bi(i)];
            if (b.Stream < 0 || dummy_or_nothing(b.StreamOpenMode) ||
                b.Name.V.find('[') != std::string::npos)
                return {};
            int ErrorValue = RoutineSucceeded, status = Success;
            std::vector<long>& v = h.numbers[bi(i)];
            if (!kov_chain_numbers(b.Stream, b.Memory.V, &v, &ErrorValue, &status)) {
                if (status != Success && ErrorValue != NoDataBlocksFound &&
                    ErrorValue != CouldNotFindHeader)
                    return {};
                v.clear(); // nothing held: this block never has its image
            }
            if (!std::is_sorted(v.begin(), v.end())) std::sort(v.begin(), v.end());
        }
    } catch (const std::bad_alloc&) {
        return {};
    }
    h.enabled = true;
    return h;
}

// The first pass from `loop` on (at most loopmax) in which block b's number
// First + (pass - 1) Inc is held; 0 when there is none. Num is the number of
// pass `loop`.
long next_held_pass(const std::vector<long>& held, long Num, long Inc, long loop, long loopmax)
{
    if (Inc == 0) return std::binary_search(held.begin(), held.end(), Num) ? loop : 0;
    const __int128 rest = static_cast<__int128>(loopmax) - loop; // passes after `loop`
    // Passes from `loop` to the held number h; -1 off the stride, -2 beyond the last pass.
    auto passes_to = [&](long h) -> long {
        const __int128 d = static_cast<__int128>(h) - Num;
        if (d % Inc != 0) return -1;
        const __int128 k = d / Inc;
        return k <= rest ? static_cast<long>(k) : -2;
    };
    // Off-stride numbers are passed over once: later calls start beyond them.
    if (Inc > 0) {
        for (auto it = std::lower_bound(held.begin(), held.end(), Num); it != held.end(); ++it) {
            const long k = passes_to(*it);
            if (k == -2) return 0;
            if (k >= 0) return loop + k;
        }
    } else {
        for (auto it = std::upper_bound(held.begin(), held.end(), Num); it != held.begin();) {
            const long k = passes_to(*--it);
            if (k == -2) return 0;
            if (k >= 0) return loop + k;
        }
    }
    return 0;
}

// The pass to go on with: `loop` itself when an input holds its image there,
// else the first later pass in which one does, else the last pass, which runs
// as before so that its closing write is unchanged. With -add a pending output
// is written after the pass that completes its count; that pass is not skipped.
long pass_to_run(const HeldImages& held, const CommandBlock* pcb, const LoopArrays& a,
                 std::span<const ImageHeaderBlock> ihb, int n, long loop, long loopmax)
{
    if (!held.enabled || loop >= loopmax) return loop;
    long target = loopmax;
    for (int i = 1; i < n; ++i) {
        const long p =
            next_held_pass(held.numbers[bi(i)], a.Num[bi(i)], a.Inc[bi(i)], loop, loopmax);
        if (p == loop) return loop;
        if (p > 0) target = std::min(target, p);
    }
    if (pcb->Add.I && pcb->Add.V > 0 && !ImageIsNew(0, ihb)) {
        const long due = loop + std::max(pcb->Add.V - ihb[0].LoopCount - 1, 0L);
        target = std::min(target, due);
    }
    return target;
}

// Adds n to a count; the counts stop at the largest long (a pass count times the number of
// blocks can exceed it).
void count(long& c, long n)
{
    c = n > std::numeric_limits<long>::max() - c ? std::numeric_limits<long>::max() : c + n;
}

// The start of a reading line, without its line break: " done" or " missing" ends it.
void print_reading(const ImageBlock& b, long num)
{
    const long mode = b.StreamOpenMode;
    if (dummy_or_nothing(mode)) return;
    const char* what = (mode & IO_DontReadData) ? "Reading header" : "Reading image";
    if (b.Memory.V != 1)
        std::printf("%s: %s, Image : %ld, Memory : %ld", what, b.FileName.c_str(), num, b.Memory.V);
    else
        std::printf("%s: %s, Image : %ld", what, b.FileName.c_str(), num);
}

// The reading lines of `skipped` passes from Num on in which no input holds its image, as the
// passes would print them one by one (with allneeded a pass ends at the first missing input).
// A long gap prints its first MaxMissingLines passes so, and the rest as one line per input:
// a file holding images 1 and 2000000000 must not print two billion lines.
constexpr long MaxMissingLines = 100;

void print_skipped_passes(std::span<const ImageBlock> ib, int n, std::span<const long> Num,
                          std::span<const long> Inc, long skipped, int allneeded)
{
    const int inputs = allneeded ? std::min(n, 2) : n;
    const long lines = std::min(skipped, MaxMissingLines);
    auto number = [&](int i, long pass) {
        return static_cast<long>(Num[bi(i)] + static_cast<__int128>(pass) * Inc[bi(i)]);
    };
    for (long pass = 0; pass < lines; ++pass)
        for (int i = 1; i < inputs; ++i) {
            print_reading(ib[bi(i)], number(i, pass));
            std::printf(" missing\n");
        }
    if (skipped <= lines) return;
    for (int i = 1; i < inputs; ++i)
        std::printf("... %s, images %ld to %ld missing (%ld images)\n", ib[bi(i)].FileName.c_str(),
                    number(i, lines), number(i, skipped - 1), skipped - lines);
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
            if (missing) count(image_module.counts.missing, 1);
            if (missing && allneeded) return 0;
        }
        print_opened(pcb, b);

        ImageHeaderBlock& h = ihb[bi(i)];
        if (h.I) {
            if (h.ImNum == Num[bi(i)]) continue;
            FreeImage(pcb, i, ihb);
        }
        const bool quiet = dummy_or_nothing(b.StreamOpenMode);
        print_reading(b, Num[bi(i)]);
        const int found = ReadImage(pcb, ib, i, Num, ihb, pstatus);
        if (!found) {
            count(image_module.counts.missing, 1);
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
        if (!quiet) {
            std::printf(" done\n");
            count(image_module.counts.read, 1);
        }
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
    const HeldImages held = held_images(ib, n);

    for (long loop = 1; loop <= loopmax; ++loop) {
        // Passes without any input image only count; they are counted at once.
        if (const long to = pass_to_run(held, pcb, a, ihb, n, loop, loopmax); to > loop) {
            const long skipped = to - loop;
            // No input holds its image in these passes.
            print_skipped_passes(ib, n, a.Num, a.Inc, skipped, allneeded);
            for (int i = 1; i < n; ++i) count(image_module.counts.missing, skipped);
            for (int i = 0; i < n; ++i) {
                // Within the range of the pass count: no overflow.
                a.Num[bi(i)] =
                    static_cast<long>(a.Num[bi(i)] + static_cast<__int128>(skipped) * a.Inc[bi(i)]);
                ihb[bi(i)].LoopCount += skipped;
            }
            loop = to;
        }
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
        const long read_before = image_module.counts.read;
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
            out.Unfilled = false; // the first pass has set every pixel
            if (pcb->TestBit >= 1) PrintImageHeaderBlock(&out);
            for (int i = 0; i < n; ++i) {
                ++ihb[bi(i)].ActualLoopCount;
                ++ihb[bi(i)].LoopCount;
            }
        } else {
            for (int i = 0; i < n; ++i) ++ihb[bi(i)].LoopCount;
            // Read for this pass but not used: another input of the pass is missing.
            count(image_module.counts.skipped, image_module.counts.read - read_before);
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
            if (!dummy_or_nothing(ihb[0].StreamOpenMode)) count(image_module.counts.written, 1);
            std::printf("\n");
            pcb->CommonOrientation.V = 0;
            FreeImage(pcb, 0, ihb);
            pcb->Cycles = 0;
        }
        // The numbers after the last pass are never used; stepping to them
        // could leave the range of long (-i1inc 9223372036854775807).
        if (loop < loopmax)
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

namespace {

void image_loop(CommandBlock* pcb, std::span<ImageBlock> ib, MorvImageFunction Function,
                MorvImageFunction InitFunction, MorvImageFunction TermFunction, int allneeded,
                int* pstatus)
{
    const int n = pcb->ImgBlkLen;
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
        if (floop < floopmax)
            for (int i = 0; i < n; ++i) f.Num[bi(i)] += f.Inc[bi(i)];
    }
    morv_close_all_images(pcb, ib, pstatus);
    if (*pstatus != Success) return;
    morv_free_all_images(pcb, ihb);
    *pstatus = Success;
}

// "name: " for the program as the user sees it, without the directory it was started from;
// empty without a name.
std::string program_prefix(const CommandBlock* pcb)
{
    const std::string name = pcb->MainName ? pcb->MainName : "";
    if (name.empty()) return "";
    const std::size_t slash = name.rfind('/');
    return (slash == std::string::npos ? name : name.substr(slash + 1)) + ": ";
}

} // namespace

ImageLoopCounts GetImageLoopCounts()
{
    return image_module.counts;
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
    image_module.counts = {};
    const auto start = std::chrono::steady_clock::now();
    image_loop(pcb, ib, Function, InitFunction, TermFunction, allneeded, pstatus);
    // Also after a failure: how far the run came.
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    const ImageLoopCounts& c = image_module.counts;
    std::printf("%s%ld image%s read, %ld written, %ld missing, %ld skipped, %.2f s\n",
                program_prefix(pcb).c_str(), c.read, c.read == 1 ? "" : "s", c.written, c.missing,
                c.skipped, took.count());
}
