// Conditioning of an image in memory (orientation, clipping, gnawing, binning,
// value programs); pure computation on pixel arrays, below reading and output.
#include "MorvImage.h"

#include "MorvDefinition.h"
#include "MorvError.h"
#include "MorvImage_private_condition.h"
#include "MorvPixels.h"
#include "MorvThreads.h"
#include "ipol.h"
#include "numio.h"
#include "raster.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <new>

using namespace MorvImage_detail;

// ===================================================================== conditioning

namespace {

constexpr float eps1 = 1e-9f;
constexpr float eps2 = 1e-30f;

} // namespace

namespace MorvImage_detail {

// Pixel count of a conditioning call; 0 when the arrays cannot hold it, so
// that a bad caller never touches memory beyond them.
std::size_t cond_count(std::span<const float> data, long dim_1, long dim_2)
{
    std::size_t n = 0;
    if (!pixel_count(dim_1, dim_2, &n) || n > data.size()) return 0;
    return n;
}

} // namespace MorvImage_detail

namespace {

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
    for (PixelArray* a : {&h.Data, &h.VarDat}) {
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

namespace {

// Binning a large image takes the workers: each takes a band of output rows, and every bin is
// summed exactly as in one pass, so the result does not depend on the cut. The bands go to a
// scratch array first, since in place a band's output would overwrite input rows another band
// has still to read. False where the plain pass must do it (small, one worker, odd cases).
bool rebin_in_shares(std::span<const float> dataIn, std::span<float> dataOut, long* dim_1,
                     long* dim_2, float dummy, float ddummy, long b1, long b2, long ave)
{
    constexpr std::size_t WorthSharing = 1 << 18; // input pixels
    const long d1 = *dim_1, d2 = *dim_2, o1 = d1 / b1, o2 = d2 / b2;
    const std::size_t n = cond_count(dataIn, d1, d2);
    if (morv_threads() < 2 || n < WorthSharing || o1 < 1 || o2 < 2) return false;
    const std::size_t out = std::size_t(o1) * std::size_t(o2), band = std::size_t(b2 * d1);
    if (dataOut.size() < out) return false;
    PixelArray scratch;
    try {
        scratch.resize(out);
    } catch (const std::bad_alloc&) {
        return false;
    }
    morv_parallel_rows(0, o2, [&](long r0, long r1, int) {
        const std::size_t rows = std::size_t(r1 - r0);
        IpolRebin2(dataIn.subspan(std::size_t(r0) * band, rows * band), d1, long(rows) * b2,
                   std::span<float>(scratch).subspan(std::size_t(r0 * o1), rows * std::size_t(o1)),
                   nullptr, nullptr, dummy, ddummy, b1, b2, ave ? 1 : 0);
    });
    std::copy(scratch.begin(), scratch.end(), dataOut.begin());
    *dim_1 = o1;
    *dim_2 = o2;
    return true;
}

} // namespace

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
    if (rebin_in_shares(dataIn, dataOut, dim_1, dim_2, dummy, ddummy, b1, b2, ave)) return;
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
