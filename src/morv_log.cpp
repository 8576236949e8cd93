#include "morv_log.h"

#include "MorvError.h"
#include "MorvRoutine.h"
#include "ipol.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

namespace {

constexpr int BlockCount = 2; // block 0 the output, block 1 the input

// What the pixel loop needs of one image, fetched once per image.
struct LogTarget {
    std::span<float> Data;
    std::span<float> VarDat; // empty: no variance image is written
    long Dim_1;
    float Dummy, DDummy;
    bool fresh; // the first pass into this output image
};

struct LogSource {
    std::span<const float> Data;
    std::span<const float> VarDat;
    long Dim_1, Dim_2;
    float Dummy, DDummy;
    bool Ave;
};

// Writes the logarithm of value V into the output pixel O. A dummy O takes
// log10(V) in single precision; otherwise the logarithm is added in double, so
// that later passes into the same output image accumulate. In the first pass O
// still holds the initial fill, the output dummy: when that dummy marks nothing
// (say 0.05) it is no value either, and the sum starts from 0, not from it.
inline void log_update(float& O, float V, float D, float DD, bool fresh)
{
    if (DUMMY(O, D, DD))
        O = log10f(V);
    else
        O = float((fresh ? 0.0 : double(O)) + std::log10(double(V)));
}

// The relative variance E / V / V of V; natural-log scaling is deliberately
// not applied, files written by this program have always carried it so.
inline void var_update(float& W, float varsum, float varweight, float V, bool Ave)
{
    if (!(varsum >= 0.0f)) return;
    const float E = Ave ? varsum / (varweight * varweight) : varsum;
    const float contribution = E / V / V;
    if (std::fabs(double(W) + 1.0) <= double(0.1f))
        W = contribution;
    else
        W += contribution;
}

// One output row without variances. c2 and the step are image 1's.
void log_row(const LogTarget& out, const LogSource& in, long i_2, long Imin_1, long Imax_1,
             float c1, float Df_1, float c2, float Df_2)
{
    float* row = out.Data.data() + i_2 * out.Dim_1;
    for (long i_1 = Imin_1; i_1 <= Imax_1; ++i_1) {
        float sum, weight;
        if (Isum2ldw(in.Data, in.Dim_1, in.Dim_2, in.Dummy, in.DDummy, c1, c2, c1 + Df_1, c2 + Df_2,
                     &sum, &weight)) {
            const float V = in.Ave ? sum / weight : sum;
            if (V > MorvLogEps) log_update(row[i_1], V, out.Dummy, out.DDummy, out.fresh);
        }
        c1 += Df_1;
    }
}

// Whether every output pixel covers whole input pixels only: steps of a whole
// number of input pixels (k_1 x k_2) starting on a pixel border. The running
// coordinates then stay whole numbers minus one half, which single precision
// holds exactly, so every rectangle starts on a border too. In that case all
// area weights are 1, also for rectangles clipped at the input's edges.
bool whole_pixels(float f1_1, float Df_1, float f1_2, float Df_2, long* k_1, long* k_2)
{
    const float g_1 = f1_1 + 0.5f, g_2 = f1_2 + 0.5f;
    auto whole = [](float x, float limit) { return x == std::floor(x) && std::fabs(x) < limit; };
    if (!(whole(Df_1, 65.0f) && whole(Df_2, 65.0f) && Df_1 >= 1.0f && Df_2 >= 1.0f &&
          whole(g_1, 0x1p22f) && whole(g_2, 0x1p22f)))
        return false;
    if (Ipolmode(0) != IPOL_NORMAL) return false;
    *k_1 = long(Df_1);
    *k_2 = long(Df_2);
    return true;
}

// The variance of one input pixel as the equal-weight averaging routine sums
// it: absent variances count 0, a negative or NaN one spoils the whole sum.
inline bool var_pixel(const LogSource& in, std::size_t k, float& q)
{
    q = in.VarDat.empty() ? 0.0f : in.VarDat[k];
    return q >= 0.0f;
}

// One output row of 1 x 1 whole pixels: the averaging routines return the
// pixel itself with weight 1 (and its variance), so V is the pixel's value to
// the bit.
template <bool Var>
void log_row_single(const LogTarget& out, const LogSource& in, long i_2, long Imin_1, long Imax_1,
                    long j_1, long j_2)
{
    if (j_2 < 0 || j_2 >= in.Dim_2 || Ipolmin(-1.0f) > 1.0f) return;
    // Output columns whose input column lies inside the input.
    const long first = std::max(Imin_1, Imin_1 - j_1);
    const long last = std::min(Imax_1, Imin_1 - j_1 + in.Dim_1 - 1);
    float* row = out.Data.data() + i_2 * out.Dim_1;
    float* vrow = Var ? out.VarDat.data() + i_2 * out.Dim_1 : nullptr;
    const std::size_t base = std::size_t(j_2 * in.Dim_1 + (j_1 - Imin_1));
    const float* src = in.Data.data() + base;
    const bool defined = DUMMYDEFINED(in.Dummy, in.DDummy);
    for (long i_1 = first; i_1 <= last; ++i_1) {
        const float V = src[i_1];
        if (defined && !(std::fabs(V - in.Dummy) > in.DDummy)) continue;
        if (!(V > MorvLogEps)) continue;
        log_update(row[i_1], V, out.Dummy, out.DDummy, out.fresh);
        if constexpr (Var) {
            float q;
            const float varsum = var_pixel(in, base + std::size_t(i_1), q) ? q : VarDummy;
            var_update(vrow[i_1], varsum, 1.0f, V, in.Ave);
        }
    }
}

// One output row of k_1 x k_2 whole pixels, input pixels (j_1, j_2) on for
// output column Imin_1. Sums in the averaging routine's order (row sums, then
// their total; every weight 1), so that the result is the same to the bit.
template <bool Var>
void log_row_blocks(const LogTarget& out, const LogSource& in, long i_2, long Imin_1, long Imax_1,
                    long j_1, long j_2, long k_1, long k_2)
{
    const long r0 = std::max(j_2, 0L), r1 = std::min(j_2 + k_2, in.Dim_2);
    if (r0 >= r1) return;
    const bool defined = DUMMYDEFINED(in.Dummy, in.DDummy);
    const double need = double(k_1) * double(k_2) * double(Ipolmin(-1.0f));
    float* row = out.Data.data() + i_2 * out.Dim_1;
    float* vrow = Var ? out.VarDat.data() + i_2 * out.Dim_1 : nullptr;
    for (long i_1 = Imin_1; i_1 <= Imax_1; ++i_1, j_1 += k_1) {
        const long c0 = std::max(j_1, 0L), c1 = std::min(j_1 + k_1, in.Dim_1);
        if (c0 >= c1) continue;
        float S = 0.0f, W = 0.0f, VS = 0.0f;
        bool var_ok = true;
        for (long r = r0; r < r1; ++r) {
            const std::size_t start = std::size_t(r * in.Dim_1);
            const float* src = in.Data.data() + start;
            float s = 0.0f, w = 0.0f, vs = 0.0f;
            for (long c = c0; c < c1; ++c) {
                const float v = src[c];
                if (defined && !(std::fabs(v - in.Dummy) > in.DDummy)) continue;
                s += v;
                w += 1.0f;
                if constexpr (Var) {
                    float q;
                    if (var_pixel(in, start + std::size_t(c), q))
                        vs += q;
                    else
                        var_ok = false;
                }
            }
            S += s;
            W += w;
            VS += vs;
        }
        if (!(double(W) >= 1e-32 && double(W) >= need)) continue;
        const float V = in.Ave ? S / W : S;
        if (!(V > MorvLogEps)) continue;
        log_update(row[i_1], V, out.Dummy, out.DDummy, out.fresh);
        if constexpr (Var) var_update(vrow[i_1], var_ok ? VS : VarDummy, W, V, in.Ave);
    }
}

// One output row with variances.
void log_row_var(const LogTarget& out, const LogSource& in, long i_2, long Imin_1, long Imax_1,
                 float c1, float Df_1, float c2, float Df_2)
{
    float* row = out.Data.data() + i_2 * out.Dim_1;
    float* vrow = out.VarDat.data() + i_2 * out.Dim_1;
    for (long i_1 = Imin_1; i_1 <= Imax_1; ++i_1) {
        float sum, weight, varsum, varweight;
        if (Isum2ldwE(in.Data, in.VarDat, in.Dim_1, in.Dim_2, in.Dummy, in.DDummy, c1, c2,
                      c1 + Df_1, c2 + Df_2, &sum, &weight, &varsum, &varweight)) {
            const float V = in.Ave ? sum / weight : sum;
            if (V > MorvLogEps) {
                log_update(row[i_1], V, out.Dummy, out.DDummy, out.fresh);
                var_update(vrow[i_1], varsum, varweight, V, in.Ave);
            }
        }
        c1 += Df_1;
    }
}

// The arrays must hold the pixels their dimensions promise; anything else is a
// header block the loop did not set up, and must not be written through.
bool holds_pixels(std::span<const float> a, long Dim_1, long Dim_2)
{
    return Dim_1 >= 0 && Dim_2 >= 0 &&
           static_cast<unsigned long long>(Dim_1) * static_cast<unsigned long long>(Dim_2) <=
               a.size();
}

} // namespace

void morv_log(CommandBlock* pcb, std::span<const long> num, std::span<ImageHeaderBlock> ihb,
              int* pstatus)
{
    *pstatus = Success;
    const int imax = pcb->ImgBlkLen;

    std::printf("\n Calculating ihb[0,% ld] = Function(", num.empty() ? 0L : num[0]);
    for (int k = 1; k < imax && k < int(num.size()); ++k) std::printf("ihb[% d,% ld] ", k, num[k]);
    std::printf(")\n\n");
    if (pcb->TestBit)
        for (int k = 1; k < imax && k < int(ihb.size()); ++k) PrintImageHeaderBlock(&ihb[k]);

    if (imax != BlockCount) {
        std::printf("%d images found, 1 input and 1 output image required\n", imax);
        *pstatus = Failed;
        return;
    }
    if (ihb.size() < BlockCount || pcb->ib == nullptr) {
        *pstatus = Failed;
        return;
    }

    std::array<float, BlockCount> Off_1{}, Off_2{}, Ps_1{}, Ps_2{};
    std::array<float, BlockCount> f1_1{}, f3_1{}, Df_1{}, f1_2{}, f3_2{}, Df_2{};
    long Imin_1 = 0, Imax_1 = -1, Imin_2 = 0, Imax_2 = -1;
    float Wmin_1, Wmax_1, DW_1, Wmin_2, Wmax_2, DW_2;

    GetReferenceParameters(pcb, ihb, 0, imax - 1, Off_1, Off_2, Ps_1, Ps_2, pstatus);
    if (*pstatus != Success) return;
    UpdateImageParameters(pcb, ihb, 1, imax - 1, Off_1, Off_2, Ps_1, Ps_2, pstatus);
    if (*pstatus != Success) return;
    GetImageRange(pcb, ihb, 1, imax - 1, Off_1, Off_2, Ps_1, Ps_2, f1_1, f3_1, Df_1, f1_2, f3_2,
                  Df_2, &Imin_1, &Imax_1, &Imin_2, &Imax_2, &Wmin_1, &Wmax_1, &DW_1, &Wmin_2,
                  &Wmax_2, &DW_2, 1);

    ImageHeaderBlock& o = ihb[0];
    const ImageHeaderBlock& i = ihb[1];
    const LogTarget out{o.Data, o.VarDat, o.Dim[1], o.Dummy.V, o.DDummy.V, ImageIsNew(0, ihb)};
    const LogSource in{
        i.Data, i.VarDat, i.Dim[1], i.Dim[2], i.Dummy.V, i.DDummy.V, pcb->ib[1].Ave.V != 0};

    if (Imin_2 > Imax_2 || Imin_1 > Imax_1) return;
    // An input without the pixels its dimensions promise has no data at all,
    // as the averaging routines see it.
    if (in.Dim_1 <= 0 || in.Dim_2 <= 0 || !holds_pixels(in.Data, in.Dim_1, in.Dim_2)) return;
    // A variance image shorter than its data image gives the averaging routines
    // no data either.
    if (!out.VarDat.empty() && !in.VarDat.empty() && !holds_pixels(in.VarDat, in.Dim_1, in.Dim_2))
        return;
    // The range lies inside the output's dimensions; the arrays must too.
    if (!holds_pixels(out.Data, o.Dim[1], o.Dim[2]) ||
        (!out.VarDat.empty() && !holds_pixels(out.VarDat, o.Dim[1], o.Dim[2])) || Imin_1 < 0 ||
        Imin_2 < 0 || Imax_1 >= o.Dim[1] || Imax_2 >= o.Dim[2]) {
        SetMorvErrorMessage("output image without pixel memory for its dimensions");
        *pstatus = Failed;
        return;
    }

    // Running coordinates of image 1, stepped in single precision exactly as
    // the range was computed.
    long k_1, k_2;
    const bool var = !out.VarDat.empty();
    // Inverse-variance weighting has no whole-pixel shortcut.
    if ((!var || Ipolweight(0) == IPOL_EQUAL) &&
        whole_pixels(f1_1[1], Df_1[1], f1_2[1], Df_2[1], &k_1, &k_2)) {
        const long j_1 = long(f1_1[1] + 0.5f), j_2 = long(f1_2[1] + 0.5f);
        for (long i_2 = Imin_2; i_2 <= Imax_2; ++i_2) {
            const long r = j_2 + (i_2 - Imin_2) * k_2;
            if (k_1 == 1 && k_2 == 1)
                var ? log_row_single<true>(out, in, i_2, Imin_1, Imax_1, j_1, r)
                    : log_row_single<false>(out, in, i_2, Imin_1, Imax_1, j_1, r);
            else
                var ? log_row_blocks<true>(out, in, i_2, Imin_1, Imax_1, j_1, r, k_1, k_2)
                    : log_row_blocks<false>(out, in, i_2, Imin_1, Imax_1, j_1, r, k_1, k_2);
        }
        return;
    }
    float c2 = f1_2[1];
    for (long i_2 = Imin_2; i_2 <= Imax_2; ++i_2) {
        if (out.VarDat.empty())
            log_row(out, in, i_2, Imin_1, Imax_1, f1_1[1], Df_1[1], c2, Df_2[1]);
        else
            log_row_var(out, in, i_2, Imin_1, Imax_1, f1_1[1], Df_1[1], c2, Df_2[1]);
        c2 += Df_2[1];
    }
}
