#include "morv_log.h"

#include "MorvError.h"
#include "MorvRoutine.h"
#include "MorvThreads.h"
#include "flog10.h"
#include "ipol.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <new>
#include <vector>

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

// No value for an output pixel: the rows of values use NaN, which no valid
// value is (a valid one exceeds MorvLogEps); contributions to the variance use
// a negative number, which none is (E / V / V with E >= 0 and V > 0).
constexpr float NoValue = std::numeric_limits<float>::quiet_NaN();
constexpr float NoContribution = -1.0f;
constexpr std::uint32_t MinusOneBits = std::bit_cast<std::uint32_t>(NoContribution);
constexpr std::uint32_t OneBits = std::bit_cast<std::uint32_t>(1.0f);

// The values and variance contributions of one output row, output columns
// Imin_1 .. Imax_1 at index 0 .. n-1. One per worker, reused row after row.
struct RowValues {
    std::vector<float> V, C;
};

inline float valid_or_none(float V)
{
    return V > MorvLogEps ? V : NoValue;
}

// The relative variance E / V / V of V; natural-log scaling is deliberately
// not applied, files written by this program have always carried it so.
inline float contribution(float varsum, float varweight, float V, bool Ave)
{
    if (!(varsum >= 0.0f)) return NoContribution;
    const float E = Ave ? varsum / (varweight * varweight) : varsum;
    return E / V / V;
}

// Values of one output row from the averaging routines. c2 and the step are
// image 1's.
template <bool Var>
void values_general(RowValues& r, const LogSource& in, long n, float c1, float Df_1, float c2,
                    float Df_2)
{
    for (long k = 0; k < n; ++k) {
        float V = NoValue, C = NoContribution;
        float sum, weight, varsum, varweight;
        if constexpr (Var) {
            if (Isum2ldwE(in.Data, in.VarDat, in.Dim_1, in.Dim_2, in.Dummy, in.DDummy, c1, c2,
                          c1 + Df_1, c2 + Df_2, &sum, &weight, &varsum, &varweight)) {
                V = valid_or_none(in.Ave ? sum / weight : sum);
                if (V == V) C = contribution(varsum, varweight, V, in.Ave);
            }
        } else if (Isum2ldw(in.Data, in.Dim_1, in.Dim_2, in.Dummy, in.DDummy, c1, c2, c1 + Df_1,
                            c2 + Df_2, &sum, &weight)) {
            V = valid_or_none(in.Ave ? sum / weight : sum);
        }
        r.V[std::size_t(k)] = V;
        if constexpr (Var) r.C[std::size_t(k)] = C;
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

// Values of one output row of 1 x 1 whole pixels: the averaging routines
// return the pixel itself with weight 1 (and its variance), so V is the
// pixel's value to the bit. Input pixel (j_1, j_2) lies under output column
// Imin_1 (index 0).
template <bool Var>
void values_single(RowValues& r, const LogSource& in, long n, long j_1, long j_2)
{
    std::fill(r.V.begin(), r.V.begin() + n, NoValue);
    if constexpr (Var) std::fill(r.C.begin(), r.C.begin() + n, NoContribution);
    if (j_2 < 0 || j_2 >= in.Dim_2 || Ipolmin(-1.0f) > 1.0f) return;
    // Indices whose input column lies inside the input.
    const long first = std::max(0L, -j_1), last = std::min(n - 1, in.Dim_1 - 1 - j_1);
    const std::size_t base = std::size_t(j_2 * in.Dim_1 + j_1);
    const float* src = in.Data.data() + base;
    const float D = in.Dummy, DD = in.DDummy;
    float* V = r.V.data();
    if (DUMMYDEFINED(D, DD)) {
        for (long k = first; k <= last; ++k) {
            const float v = src[k];
            // Both tests always made: the loop runs branch-free.
            V[k] = ((std::fabs(v - D) > DD) & (v > MorvLogEps)) ? v : NoValue;
        }
    } else {
        for (long k = first; k <= last; ++k) V[k] = valid_or_none(src[k]);
    }
    if constexpr (Var) {
        // contribution() with weight 1 (the average of one pixel is the pixel itself, q / 1 is
        // q), its tests made as masks on the bits so that the compiler runs the loop in vector
        // lanes (a selection keeps it scalar). A lane without a contribution divides -1 by 1
        // twice; input without variances reads zeros.
        float* C = r.C.data();
        auto lanes = [&](auto variance) {
            for (long k = first; k <= last; ++k) {
                const std::uint32_t v = std::bit_cast<std::uint32_t>(V[k]);
                const std::uint32_t b = std::bit_cast<std::uint32_t>(variance(k));
                // All ones where V is a number and the variance >= 0 (+0 to +inf, or -0).
                const std::uint32_t m =
                    (0u - std::uint32_t((v & 0x7fffffffu) <= 0x7f800000u)) &
                    (0u - std::uint32_t((b <= 0x7f800000u) | (b == 0x80000000u)));
                const float num = std::bit_cast<float>((b & m) | (MinusOneBits & ~m));
                const float den = std::bit_cast<float>((v & m) | (OneBits & ~m));
                C[k] = num / den / den;
            }
        };
        if (in.VarDat.empty()) {
            lanes([](long) { return 0.0f; });
        } else {
            const float* q = in.VarDat.data() + base;
            lanes([q](long k) { return q[k]; });
        }
    }
}

// Values of one output row of k_1 x k_2 whole pixels, input pixels (j_1, j_2)
// under index 0. Sums in the averaging routine's order (row sums, then their
// total; every weight 1), so that the result is the same to the bit.
template <bool Var>
void values_blocks(RowValues& r, const LogSource& in, long n, long j_1, long j_2, long k_1,
                   long k_2)
{
    std::fill(r.V.begin(), r.V.begin() + n, NoValue);
    if constexpr (Var) std::fill(r.C.begin(), r.C.begin() + n, NoContribution);
    const long r0 = std::max(j_2, 0L), r1 = std::min(j_2 + k_2, in.Dim_2);
    if (r0 >= r1) return;
    const bool defined = DUMMYDEFINED(in.Dummy, in.DDummy);
    const double need = double(k_1) * double(k_2) * double(Ipolmin(-1.0f));
    for (long k = 0; k < n; ++k, j_1 += k_1) {
        const long c0 = std::max(j_1, 0L), c1 = std::min(j_1 + k_1, in.Dim_1);
        if (c0 >= c1) continue;
        float S = 0.0f, W = 0.0f, VS = 0.0f;
        bool var_ok = true;
        for (long row = r0; row < r1; ++row) {
            const std::size_t start = std::size_t(row * in.Dim_1);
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
        const float V = valid_or_none(in.Ave ? S / W : S);
        r.V[std::size_t(k)] = V;
        if constexpr (Var)
            if (V == V) r.C[std::size_t(k)] = contribution(var_ok ? VS : VarDummy, W, V, in.Ave);
    }
}

// The first pass into an output image sets every pixel of the row: the
// logarithm where there is a value, correctly rounded, else the dummy; the
// variance likewise, VarDummy where there is none.
void store_fresh(const LogTarget& out, const RowValues& r, long i_2, long Imin_1, long n)
{
    float* row = out.Data.data() + i_2 * out.Dim_1 + Imin_1;
    flog10_array(std::span<const float>(r.V.data(), std::size_t(n)),
                 std::span<float>(row, std::size_t(n)));
    const float D = out.Dummy;
    for (long k = 0; k < n; ++k) row[k] = row[k] != row[k] ? D : row[k];
    if (out.VarDat.empty()) return;
    float* vrow = out.VarDat.data() + i_2 * out.Dim_1 + Imin_1;
    for (long k = 0; k < n; ++k) {
        const float c = r.C[std::size_t(k)];
        vrow[k] = c < 0.0f ? VarDummy : c;
    }
}

// Later passes add to what the output holds: a dummy O takes log10(V), any
// other value has the logarithm added in double; the variance adds up the
// same way.
void store_accumulate(const LogTarget& out, const RowValues& r, long i_2, long Imin_1, long n)
{
    float* row = out.Data.data() + i_2 * out.Dim_1 + Imin_1;
    float* vrow = out.VarDat.empty() ? nullptr : out.VarDat.data() + i_2 * out.Dim_1 + Imin_1;
    for (long k = 0; k < n; ++k) {
        const float V = r.V[std::size_t(k)];
        if (V != V) continue;
        float& O = row[k];
        if (DUMMY(O, out.Dummy, out.DDummy))
            O = flog10(V);
        else
            O = float(double(O) + std::log10(double(V)));
        if (!vrow) continue;
        const float c = r.C[std::size_t(k)];
        if (c < 0.0f) continue;
        float& W = vrow[k];
        if (std::fabs(double(W) + 1.0) <= double(0.1f))
            W = c;
        else
            W += c;
    }
}

// Sets every pixel of output rows [r0, r1) to the dummy (and VarDummy).
void fill_rows(const LogTarget& out, long r0, long r1, long c0, long c1)
{
    for (long i_2 = r0; i_2 < r1; ++i_2) {
        float* row = out.Data.data() + i_2 * out.Dim_1;
        std::fill(row + c0, row + c1, out.Dummy);
        if (!out.VarDat.empty()) {
            float* vrow = out.VarDat.data() + i_2 * out.Dim_1;
            std::fill(vrow + c0, vrow + c1, VarDummy);
        }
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

    const long Dim_1 = o.Dim[1], Dim_2 = o.Dim[2];
    const bool has_memory = holds_pixels(out.Data, Dim_1, Dim_2) &&
                            (out.VarDat.empty() || holds_pixels(out.VarDat, Dim_1, Dim_2));
    // An output image whose pixels were never set gets the dummy wherever this
    // pass gives it no value.
    auto leave_unset = [&]() {
        if (o.Unfilled && has_memory) fill_rows(out, 0, Dim_2, 0, Dim_1);
    };

    if (Imin_2 > Imax_2 || Imin_1 > Imax_1) return leave_unset();
    // An input without the pixels its dimensions promise has no data at all,
    // as the averaging routines see it.
    if (in.Dim_1 <= 0 || in.Dim_2 <= 0 || !holds_pixels(in.Data, in.Dim_1, in.Dim_2))
        return leave_unset();
    // A variance image shorter than its data image gives the averaging routines
    // no data either.
    if (!out.VarDat.empty() && !in.VarDat.empty() && !holds_pixels(in.VarDat, in.Dim_1, in.Dim_2))
        return leave_unset();
    // The range lies inside the output's dimensions; the arrays must too.
    if (!has_memory || Imin_1 < 0 || Imin_2 < 0 || Imax_1 >= Dim_1 || Imax_2 >= Dim_2) {
        SetMorvErrorMessage("output image without pixel memory for its dimensions");
        *pstatus = Failed;
        return;
    }

    if (o.Unfilled) {
        fill_rows(out, 0, Imin_2, 0, Dim_1);
        fill_rows(out, Imax_2 + 1, Dim_2, 0, Dim_1);
        fill_rows(out, Imin_2, Imax_2 + 1, 0, Imin_1);
        fill_rows(out, Imin_2, Imax_2 + 1, Imax_1 + 1, Dim_1);
    }

    const long n = Imax_1 - Imin_1 + 1;
    const bool var = !out.VarDat.empty();
    // One row of values per worker; each output row is computed the same way
    // by whichever worker takes it.
    std::vector<RowValues> rows;
    try {
        rows.resize(std::size_t(morv_threads()));
        for (RowValues& r : rows) {
            r.V.resize(std::size_t(n));
            if (var) r.C.resize(std::size_t(n));
        }
    } catch (const std::bad_alloc&) {
        *pstatus = NotEnoughMemoryAvailable;
        return;
    }
    auto store = [&](const RowValues& r, long i_2) {
        out.fresh ? store_fresh(out, r, i_2, Imin_1, n) : store_accumulate(out, r, i_2, Imin_1, n);
    };

    long k_1, k_2;
    // Inverse-variance weighting has no whole-pixel shortcut.
    if ((!var || Ipolweight(0) == IPOL_EQUAL) &&
        whole_pixels(f1_1[1], Df_1[1], f1_2[1], Df_2[1], &k_1, &k_2)) {
        const long j_1 = long(f1_1[1] + 0.5f), j_2 = long(f1_2[1] + 0.5f);
        morv_parallel_rows(Imin_2, Imax_2 + 1, [&](long r0, long r1, int worker) {
            RowValues& r = rows[std::size_t(worker)];
            for (long i_2 = r0; i_2 < r1; ++i_2) {
                const long row = j_2 + (i_2 - Imin_2) * k_2;
                if (k_1 == 1 && k_2 == 1)
                    var ? values_single<true>(r, in, n, j_1, row)
                        : values_single<false>(r, in, n, j_1, row);
                else
                    var ? values_blocks<true>(r, in, n, j_1, row, k_1, k_2)
                        : values_blocks<false>(r, in, n, j_1, row, k_1, k_2);
                store(r, i_2);
            }
        });
        return;
    }
    morv_parallel_rows(Imin_2, Imax_2 + 1, [&](long r0, long r1, int worker) {
        RowValues& r = rows[std::size_t(worker)];
        // Running coordinates of image 1, stepped in single precision exactly
        // as the range was computed: a share starts by stepping to its row.
        float c2 = f1_2[1];
        for (long i_2 = Imin_2; i_2 < r0; ++i_2) c2 += Df_2[1];
        for (long i_2 = r0; i_2 < r1; ++i_2) {
            var ? values_general<true>(r, in, n, f1_1[1], Df_1[1], c2, Df_2[1])
                : values_general<false>(r, in, n, f1_1[1], Df_1[1], c2, Df_2[1]);
            store(r, i_2);
            c2 += Df_2[1];
        }
    });
}
