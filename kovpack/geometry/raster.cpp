/*
 * Encodes signed axis permutations, called orders, as raster numbers, and reorders
 * multidimensional arrays from a stored axis order into normal order. An order is a span whose
 * element 0 holds the axis count n; elements 1 .. n give, for each stored axis, the signed normal
 * axis it runs along. A positive raster number indexes the orders of up to nine axes, and a
 * negative one stands for the inverse order. The number, inverse, product, string and matrix
 * conversions are built on number_into, invert_into and parse_order, and several come as a pair: a
 * span overload that fills a caller buffer and a vector overload that allocates.
 * raster_order_normalization validates sizes and order and fills a Plan of counts and strides;
 * copy_all then steps the outer axes while copy_row, or copy_plane with scatter_tile, moves each
 * row or tile.
 */
#include "raster.h"

#include "numio.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

namespace {

// Holds the debug level set by raster_debug; when it is nonzero, raster_order_normalization prints
// its start, its end, the raster number and each axis's plan values to stdout.
struct RasterState {
    int debug = 0;
};
RasterState raster;

// A(n) = 2^n * n!, the count of orientations of n axes.
constexpr std::array<long, MAX_RASTER_NUMBER_DIMENSION + 1> RasterNumbers{
    1, 2, 8, 48, 384, 3840, 46080, 645120, 10321920, 185794560};
// The assertion pins MAX_RASTER_NUMBER_DIMENSION to 9, so no raster number describes more than
// nine permuted axes.
static_assert(RasterNumbers.size() == 10);

long sign_of(long v)
{
    // Zero counts as positive, so sign_of(0) is 1; callers multiply the result by an axis or
    // position number.
    return v < 0 ? -1 : 1;
}

// Magnitude of an axis entry; LONG_MIN has none and maps to 0 (never a valid axis).
long magnitude(long v)
{
    return v == LONG_MIN ? 0 : (v < 0 ? -v : v);
}

// n of an order whose span holds all n + 1 elements; -1 otherwise.
long order_axes(std::span<const long> order)
{
    if (order.empty()) return -1;
    // Element 0 holds n, and the span must hold all n + 1 entries, e.g. {2, 1, 2}; a negative n or
    // a shorter span gives -1.
    const long n = order[0];
    if (n < 0 || static_cast<unsigned long>(n) >= order.size()) return -1;
    return n;
}

// True when elements 1 .. n carry every axis 1 .. n exactly once in magnitude.
bool is_signed_permutation(std::span<const long> order, long n)
{
    // Slot 0 of seen stays unused so that axes can index it directly. The span must hold at least
    // n + 1 elements. With n = 0 the loop is empty and the order is accepted; (3; 2, -3, 1)
    // passes, while (3; 2, 2, 1) and any entry of 0 fail.
    std::vector<char> seen(static_cast<std::size_t>(n) + 1, 0);
    for (long k = 1; k <= n; ++k) {
        const long m = magnitude(order[k]);
        if (m < 1 || m > n || seen[m]) return false;
        seen[m] = 1;
    }
    return true;
}

void dimension_mismatch(const char* who)
{
    std::fprintf(stderr, "%s %s\n", who, "dimension mismatch");
}

// Inverse of x (n axes) into y, which holds at least n + 1 elements.
void invert_into(std::span<long> y, std::span<const long> x, long n)
{
    // Each source entry x[k] = +-m becomes y[m] = +-k. For example, x = (2; 2, -1) gives y[2] = 1
    // and y[1] = -2, that is (2; -2, 1). Entries outside 1 .. n are skipped, which leaves 0 in any
    // slot that no entry names.
    y[0] = n;
    std::fill(y.begin() + 1, y.begin() + n + 1, 0L);
    for (long k = 1; k <= n; ++k) {
        const long m = magnitude(x[k]);
        if (m >= 1 && m <= n) y[m] = sign_of(x[k]) * k;
    }
}

// Order of n axes for a positive number into out (at least n + 1 elements).
bool positive_number_into(std::span<long> out, long n, long D)
{
    // Only the first c = min(n, 9) axes are permuted, and D must lie in 1 .. A(c); for n = 2 that
    // allows 1 .. 8.
    const long c = std::min(n, MAX_RASTER_NUMBER_DIMENSION);
    if (D < 1 || D > RasterNumbers[c]) return false;
    out[0] = n;
    std::fill(out.begin() + 1, out.begin() + n + 1, 0L);
    // Decodes from the highest axis down, undoing raster_order2number. At axis i, with a = A(i -
    // 1), m = (D - 1) / (2a) picks the free slot, and a remainder above a marks the axis as
    // reversed. Example for n = 2 and D = 5: i = 2 gives a = 2 and m = 1, leaving D = 1, so entry
    // 2 goes into the first free slot; i = 1 gives m = 0, so entry 1 fills the last slot, and the
    // order is (2; 2, 1).
    for (long i = c; i >= 1; --i) {
        const long a = RasterNumbers[i - 1];
        const long m = (D - 1) / (2 * a);
        D -= 2 * a * m;
        long entry = i;
        if (D > a) {
            entry = -i;
            D -= a;
        }
        // The (i - m)-th element still empty: exactly i of 1 .. c are empty here.
        long place = i - m;
        for (long k = 1; k <= c; ++k) {
            if (out[k] == 0 && --place == 0) {
                out[k] = entry;
                break;
            }
        }
    }
    // Axes above the ninth stay in place, which is what raster_order2number demands when it
    // encodes.
    for (long k = c + 1; k <= n; ++k) out[k] = k;
    return true;
}

// Order of n axes for any number into out; false when there is none.
bool number_into(std::span<long> out, long n, long number)
{
    // LONG_MIN is rejected before -number is taken, since negating it would overflow; a number of
    // 0 fails in positive_number_into.
    if (n < 0 || number == LONG_MIN) return false;
    if (number > 0) return positive_number_into(out, n, number);
    // A negative number stands for the inverse of the order that its magnitude decodes to: for n =
    // 3, 21 decodes to (3; 2, 3, 1), so -21 yields (3; 3, 1, 2). The temporary vector may throw
    // std::bad_alloc to the caller.
    std::vector<long> positive(static_cast<std::size_t>(n) + 1);
    if (!positive_number_into(positive, n, -number)) return false;
    invert_into(out, positive, n);
    return true;
}

// A vector of n + 1 elements, or an empty one when it cannot be had.
template <class T> std::vector<T> try_vector(std::size_t n)
{
    // Returns n value-initialised elements. Allocation failure and oversized requests give an
    // empty vector instead of an exception, so callers that ask for a nonzero size treat emptiness
    // as failure.
    try {
        return std::vector<T>(n);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    return {};
}

// Overflow-checked product; false on overflow.
bool mul_size(std::size_t a, std::size_t b, std::size_t& product)
{
    // Dividing instead of multiplying detects the overflow before it happens; product is left
    // untouched on failure, and a zero factor always succeeds.
    if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a) return false;
    product = a * b;
    return true;
}

const char* skip_blanks(const char* p)
{
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    return p;
}

// Parses an order of n axes into out (n + 1 elements); returns the error value and leaves
// in *stop where reading ended.
int parse_order(std::span<long> out, long n, const char* str, const char** stop)
{
    // *stop is moved past the text read only on success, on trailing text, on a whole raster
    // number and on scan errors; for every other error it stays at str.
    const char* p = str;
    *stop = p;
    out[0] = n;
    // With no axes, an empty or blank string is the whole order, and anything else counts as
    // trailing text.
    if (n == 0) {
        *stop = skip_blanks(p);
        return **stop ? RasterStrTrailing : RasterStrSuccess;
    }
    // used marks the axes already given, so an axis repeated in either sign is rejected.
    std::vector<char> used = try_vector<char>(static_cast<std::size_t>(n) + 1);
    if (used.empty()) return RasterStrNoWorkMemory;

    long filled = 0;
    long items = 0;
    bool remembered = false;
    long raster_number = 0;
    // A remembered raster number stands for the whole order; only blanks may follow it.
    auto whole_number = [&]() {
        if (!number_into(out, n, raster_number)) return int(RasterStrBadNumber);
        *stop = p;
        return *p ? int(RasterStrTrailing) : int(RasterStrSuccess);
    };
    for (long i = 1; i <= n; ++i) {
        if (i > 1) {
            // Running out of text ends the list early; the check after the loop decides how
            // incomplete it is.
            if (*p == '\0') break;
            if (*p != ',') {
                *stop = p;
                return RasterStrNumErrorBase + int(NumScanError);
            }
            ++p;
        }
        // Blank text after a comma, or a string that is blank from the start, also ends the list.
        if (*skip_blanks(p) == '\0') break;
        const char* end = p;
        int errval = 0;
        const long v = num_str2long(p, &end, &errval);
        if (errval != 0) {
            *stop = end;
            return RasterStrNumErrorBase + errval;
        }
        p = skip_blanks(end);
        ++items;
        // Only a nonzero first item can be a raster number. With one axis, a negative first item
        // is never taken as a number, so -1 is the reversed axis and -2 is a bad item, while 2
        // decodes as a number to (1; -1).
        if (i == 1 && v != 0 && (n != 1 || v > 0)) {
            remembered = true;
            raster_number = v;
        }
        const long m = magnitude(v);
        // Items that name an axis fill the order in reading order. A first item outside 1 .. n may
        // still be a whole raster number; for n = 2 the text 5 decodes to (2; 2, 1).
        if (m >= 1 && m <= n) {
            if (used[m]) return RasterStrAxisUsed;
            used[m] = 1;
            out[i] = v;
            // Once all n axes are given, any text left after the blanks is reported as trailing
            // rather than parsed.
            if (++filled == n) {
                *stop = p;
                return *p ? RasterStrTrailing : RasterStrSuccess;
            }
        } else if (i == 1 && remembered) {
            return whole_number();
        } else {
            return RasterStrBadItem;
        }
    }
    // For n >= 2 a single item is always a raster number, negative ones included.
    if (items == 1 && remembered) return whole_number();
    // An incomplete list is split by whether axis filled + 1 was already given: for n = 3, the
    // text 1,2 is RasterStrIncomplete and 3,1 is RasterStrIncompleteUsed.
    return used[filled + 1] ? RasterStrIncompleteUsed : RasterStrIncomplete;
}

// ---- Normalisation ----------------------------------------------------------------------

[[noreturn]] void severe(const char* who, const char* what)
{
    // Ends the process with exit status -1 after printing the message; normalization uses it for
    // absent arguments, so those never produce an error value.
    std::fprintf(stderr, "SEVERE %s %s\n", who, what);
    std::exit(-1);
}

// Where every stored axis goes: counts, source strides (elements, stored axis 1 fastest)
// and signed destination strides, plus the destination offset of the first element.
struct Plan {
    std::vector<std::ptrdiff_t> count, src_stride, dest_stride;
    // Moves the start to the far end of each reversed axis, so that negative destination strides
    // stay inside dest.
    std::ptrdiff_t dest_base = 0;
    std::size_t fast_dest_axis = 0; // stored axis that runs along normal axis 1
    bool stream = false;            // non-temporal stores allowed
};

// Copies elements of Item bytes (0: item bytes given at run time).
template <std::size_t Item> struct ElementCopy {
    // item is read only when Item is 0; a fixed Item gives memcpy a constant length.
    std::size_t item;
    void operator()(char* d, const char* s) const
    {
        if constexpr (Item == 0)
            std::memcpy(d, s, item);
        else
            std::memcpy(d, s, Item);
    }
    std::size_t size() const { return Item == 0 ? item : Item; }
};

// One row along stored axis 1, which runs along normal axis 1 (forwards or backwards).
template <class Copy>
void copy_row(char* dest, const char* src, std::ptrdiff_t soff, std::ptrdiff_t doff,
              const Plan& plan, Copy copy)
{
    const std::size_t item = copy.size();
    const std::ptrdiff_t n = plan.count[0];
    // Stored axis 1 runs along normal axis 1 here, so the destination stride is +1 or -1.
    // Forwards, the whole row is a single memcpy; backwards, each element is written one place
    // lower than the one before, starting at doff.
    if (plan.dest_stride[0] == 1) {
        std::memcpy(dest + doff * item, src + soff * item, static_cast<std::size_t>(n) * item);
        return;
    }
    const char* s = src + soff * item;
    char* d = dest + doff * item;
    for (std::ptrdiff_t i = 0; i < n; ++i, s += item, d -= item) copy(d, s);
}

// Tiles of the plane copy: TileI elements along the source rows, TileJ source rows (the
// length of the pieces written along the destination rows). Rows of images are often a power
// of two long, so the strided rows of a tile fall into the same cache sets; a tile is
// therefore first gathered row by row into a small contiguous buffer (32 KiB for floats) and
// then written out row by row, and neither side visits a cache line twice. Longer pieces
// along the destination rows measured faster than square tiles.
constexpr std::ptrdiff_t TileI = 64, TileJ = 128;
// How many rows ahead the gathering asks for source rows: one tile (two were slower).
constexpr std::ptrdiff_t Ahead = TileJ;

// Arrays from this size on are written with non-temporal stores where possible: they do not
// fit the cache anyway, and the stores then skip reading the destination lines first.
constexpr std::size_t StreamBytes = std::size_t(4) << 20;

// Writes one gathered tile: buf holds element (i, j) at i + j * TileI (offsets in elements),
// which goes to dest[i d0 + j d1], d1 = +-1.
template <class Copy>
void scatter_tile(char* dest, const char* buf, std::ptrdiff_t ni, std::ptrdiff_t nj,
                  std::ptrdiff_t d0, std::ptrdiff_t d1, bool, Copy copy)
{
    // The streaming flag is ignored, so this version only ever uses ordinary copies. The source
    // steps TileI elements per j because the gathered rows lie TileI elements apart in buf.
    const auto it = static_cast<std::ptrdiff_t>(copy.size());
    for (std::ptrdiff_t i = 0; i < ni; ++i) {
        const char* s = buf + i * it;
        char* d = dest + i * d0 * it;
        for (std::ptrdiff_t j = 0; j < nj; ++j, s += TileI * it, d += d1 * it) copy(d, s);
    }
}

#if defined(__SSE2__)
// Four-byte elements in 4 x 4 blocks: a register transpose, then four stores along the
// destination rows (reversed when d1 is -1).
void scatter_tile(char* dest, const char* buf, std::ptrdiff_t ni, std::ptrdiff_t nj,
                  std::ptrdiff_t d0, std::ptrdiff_t d1, bool streaming, ElementCopy<4>)
{
    // When the copier is ElementCopy<4>, overload resolution prefers this function to the
    // template. ni4 and nj4 round the tile down to whole 4 x 4 blocks, e.g. 70 x 128 becomes 68 x
    // 128.
    const std::ptrdiff_t ni4 = ni / 4 * 4, nj4 = nj / 4 * 4;
    const auto* s = reinterpret_cast<const float*>(buf);
    auto* d = reinterpret_cast<float*>(dest);
    // Every 4-block store lands on a 16-byte boundary when the first one does.
    const std::uintptr_t first_block = reinterpret_cast<std::uintptr_t>(dest) - (d1 < 0 ? 12 : 0);
    // With d1 = -1 the first store begins three floats, 12 bytes, before dest. Streaming also
    // needs d0 to be a multiple of four floats so that every row of blocks starts 16-byte aligned;
    // otherwise unaligned stores are used.
    const bool stream = streaming && first_block % 16 == 0 && d0 % 4 == 0;
    for (std::ptrdiff_t i = 0; i < ni4; i += 4) {
        for (std::ptrdiff_t j = 0; j < nj4; j += 4) {
            __m128 r0 = _mm_loadu_ps(s + i + j * TileI);
            __m128 r1 = _mm_loadu_ps(s + i + (j + 1) * TileI);
            __m128 r2 = _mm_loadu_ps(s + i + (j + 2) * TileI);
            __m128 r3 = _mm_loadu_ps(s + i + (j + 3) * TileI);
            _MM_TRANSPOSE4_PS(r0, r1, r2, r3); // now r<m> holds (i + m, j .. j + 3)
            // With d1 = -1 the lanes are reversed and each store starts at -(j + 3), so the values
            // for j + 3 .. j land at offsets -(j + 3) .. -j, and element j still reaches offset
            // -j.
            if (d1 < 0) {
                r0 = _mm_shuffle_ps(r0, r0, _MM_SHUFFLE(0, 1, 2, 3));
                r1 = _mm_shuffle_ps(r1, r1, _MM_SHUFFLE(0, 1, 2, 3));
                r2 = _mm_shuffle_ps(r2, r2, _MM_SHUFFLE(0, 1, 2, 3));
                r3 = _mm_shuffle_ps(r3, r3, _MM_SHUFFLE(0, 1, 2, 3));
            }
            const std::ptrdiff_t first = d1 < 0 ? -(j + 3) : j;
            if (stream) {
                _mm_stream_ps(d + i * d0 + first, r0);
                _mm_stream_ps(d + (i + 1) * d0 + first, r1);
                _mm_stream_ps(d + (i + 2) * d0 + first, r2);
                _mm_stream_ps(d + (i + 3) * d0 + first, r3);
            } else {
                _mm_storeu_ps(d + i * d0 + first, r0);
                _mm_storeu_ps(d + (i + 1) * d0 + first, r1);
                _mm_storeu_ps(d + (i + 2) * d0 + first, r2);
                _mm_storeu_ps(d + (i + 3) * d0 + first, r3);
            }
        }
        // Leftover columns nj4 .. nj of these four rows go through the generic template, because
        // ElementCopy<0>{4} does not select this overload.
        for (std::ptrdiff_t m = 0; m < 4; ++m)
            scatter_tile(dest + ((i + m) * d0 + nj4 * d1) * 4, buf + (i + m + nj4 * TileI) * 4, 1,
                         nj - nj4, d0, d1, false, ElementCopy<0>{4});
    }
    // Leftover rows ni4 .. ni, across all nj columns, are handled the same way.
    scatter_tile(dest + ni4 * d0 * 4, buf + ni4 * 4, ni - ni4, nj, d0, d1, false,
                 ElementCopy<0>{4});
}
#endif

// A short copy in 16-byte pieces: for the few hundred bytes of a tile row, the string-move
// instruction that compilers emit for a memcpy of unknown length costs more than the copy.
inline void copy_bytes(char* d, const char* s, std::size_t n)
{
    for (; n >= 16; n -= 16, d += 16, s += 16) std::memcpy(d, s, 16);
    for (; n > 0; --n) *d++ = *s++;
}

// The plane of stored axis 1 and the stored axis along normal axis 1, tile by tile through
// the buffer tile (TileI x TileJ elements).
template <class Copy>
void copy_plane(char* dest, const char* src, std::ptrdiff_t soff, std::ptrdiff_t doff,
                const Plan& plan, char* tile, Copy copy)
{
    const auto it = static_cast<std::ptrdiff_t>(copy.size());
    // b is the stored axis that runs along normal axis 1. Source rows run along stored axis 1
    // (contiguous, count n0), and destination rows run along axis b, with stride d1 = +-1.
    const std::size_t b = plan.fast_dest_axis;
    const std::ptrdiff_t n0 = plan.count[0], n1 = plan.count[b];
    const std::ptrdiff_t s1 = plan.src_stride[b];
    const std::ptrdiff_t d0 = plan.dest_stride[0], d1 = plan.dest_stride[b];
    for (std::ptrdiff_t ib = 0; ib < n0; ib += TileI) {
        const std::ptrdiff_t ni = std::min(TileI, n0 - ib);
        for (std::ptrdiff_t jb = 0; jb < n1; jb += TileJ) {
            const std::ptrdiff_t nj = std::min(TileJ, n1 - jb);
            // Each of the nj source rows contributes ni contiguous elements, placed TileI elements
            // apart in tile, so that scatter_tile finds element (i, j) at i + j * TileI.
            for (std::ptrdiff_t j = 0; j < nj; ++j) {
                // The rows of the next tile are far apart, beyond what the hardware
                // prefetcher follows: ask for them while this one is gathered.
                if (jb + Ahead + j < n1) {
                    const char* next = src + (soff + ib + (jb + Ahead + j) * s1) * it;
                    // One prefetch per 64 bytes covers the ni elements that the later row will
                    // contribute.
                    for (std::ptrdiff_t b = 0; b < ni * it; b += 64) __builtin_prefetch(next + b);
                }
                copy_bytes(tile + j * TileI * it, src + (soff + ib + (jb + j) * s1) * it,
                           static_cast<std::size_t>(ni * it));
            }
            // The destination offset of tile element (ib, jb); d0 and d1 may be negative, because
            // dest_base already moved doff to the far end of reversed axes.
            scatter_tile(dest + (doff + ib * d0 + jb * d1) * it, tile, ni, nj, d0, d1, plan.stream,
                         copy);
        }
    }
}

// Reads every element of src once and writes it to its place in dest; the axes outside
// the row or plane are stepped through like an odometer.
template <class Copy>
void copy_all(char* dest, const char* src, const Plan& plan, char* tile, Copy copy)
{
    const std::size_t n = plan.count.size();
    // Up to 64 axes keep the outer list on the stack; more than that spill into a vector.
    std::array<std::size_t, 64> outer_small{};
    std::vector<std::size_t> outer_big;
    std::size_t* outer = outer_small.data();
    if (n > outer_small.size()) {
        outer_big.resize(n);
        outer = outer_big.data();
    }
    std::size_t nouter = 0;
    // Stored axis 1 and fast_dest_axis are covered inside copy_row or copy_plane (when
    // fast_dest_axis is 0 they are the same axis), so only the remaining axes are stepped here.
    for (std::size_t k = 1; k < n; ++k)
        if (k != plan.fast_dest_axis) outer[nouter++] = k;
    std::vector<std::ptrdiff_t> index(nouter, 0);

    std::ptrdiff_t soff = 0, doff = plan.dest_base;
    for (;;) {
        if (plan.fast_dest_axis == 0)
            copy_row(dest, src, soff, doff, plan, copy);
        else
            copy_plane(dest, src, soff, doff, plan, tile, copy);
        // Odometer step: advance the first outer axis that still has room. Each axis that wraps
        // rewinds its offsets by count - 1 strides and carries into the next. When every axis
        // wraps, all elements have been copied; with no outer axes, the single row or plane was
        // everything.
        std::size_t j = 0;
        for (; j < nouter; ++j) {
            const std::size_t k = outer[j];
            if (++index[j] < plan.count[k]) {
                soff += plan.src_stride[k];
                doff += plan.dest_stride[k];
                break;
            }
            soff -= plan.src_stride[k] * (plan.count[k] - 1);
            doff -= plan.dest_stride[k] * (plan.count[k] - 1);
            index[j] = 0;
        }
        if (j == nouter) break;
    }
}

bool ranges_overlap(const void* a, const void* b, std::size_t bytes)
{
    const auto x = reinterpret_cast<std::uintptr_t>(a);
    const auto y = reinterpret_cast<std::uintptr_t>(b);
    // The ranges [a, a + bytes) and [b, b + bytes) overlap when each one starts before the other
    // ends, so equal pointers with nonzero bytes always overlap.
    return x < y + bytes && y < x + bytes;
}

constexpr const char* NormWho = "ERROR: raster_order_normalization:";

int norm_fail(int errval, int* perrval)
{
    // Common exit for errors found after the pointer checks: it stores errval if asked and returns
    // -1.
    if (raster.debug) std::printf(" raster_order_normalization END (errval=%d)\n", errval);
    if (perrval) *perrval = errval;
    return -1;
}

} // namespace

long raster_numbers(long n)
{
    // Outside 0 .. 9 there is no table entry and 0 comes back; raster_numbers(3) is 48.
    if (n < 0 || n > MAX_RASTER_NUMBER_DIMENSION) return 0;
    return RasterNumbers[n];
}

long raster_order2number(std::span<const long> order)
{
    const long n = order_axes(order);
    if (n < 0) return 0;
    // Axes above the ninth must be in place, since numbers encode only the first nine; otherwise,
    // as for any invalid order, the result is 0.
    for (long k = MAX_RASTER_NUMBER_DIMENSION + 1; k <= n; ++k)
        if (order[k] != k) return 0;
    const long c = std::min(n, MAX_RASTER_NUMBER_DIMENSION);
    if (!is_signed_permutation(order, c)) return 0;
    // Each axis i adds A(i - 1) times (2 (i - p) + s), where p is the rank of i's position among
    // the positions holding axes 1 .. i, and s marks a reversed axis. For (3; 2, 3, 1): i = 1 adds
    // 0, i = 2 adds 2 * 2 and i = 3 adds 8 * 2, giving 21. The identity gives 1, and no result is
    // negative.
    long D = 1;
    for (long i = 1; i <= c; ++i) {
        long p = 0, s = 0;
        for (long j = 1; j <= c; ++j) {
            const long m = magnitude(order[j]);
            if (m > i) continue;
            ++p;
            if (m == i) {
                s = order[j] < 0 ? 1 : 0;
                break;
            }
        }
        D += RasterNumbers[i - 1] * (2 * (i - p) + s);
    }
    return D;
}

long* raster_number2order(std::span<long> buffer, long n, long raster_number)
{
    if (n < 0) return nullptr;
    // The buffer needs n + 1 elements, and a shorter one is reported; a negative n or an
    // undecodable number returns nullptr without a message.
    if (buffer.size() <= static_cast<unsigned long>(n)) {
        dimension_mismatch("ERROR: raster_number2order:");
        return nullptr;
    }
    // number_into allocates for negative numbers, and running out of memory there returns nullptr.
    try {
        return number_into(buffer, n, raster_number) ? buffer.data() : nullptr;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

std::vector<long> raster_number2order(long n, long raster_number)
{
    // n = LONG_MAX is refused because n + 1 would overflow.
    if (n < 0 || n == LONG_MAX) return {};
    std::vector<long> order = try_vector<long>(static_cast<std::size_t>(n) + 1);
    if (order.empty() || !raster_number2order(order, n, raster_number)) return {};
    return order;
}

long* raster_order_inversion(std::span<long> buffer, std::span<const long> x_order)
{
    const long n = order_axes(x_order);
    if (n < 0) return nullptr;
    if (buffer.size() <= static_cast<unsigned long>(n)) {
        dimension_mismatch("ERROR: raster_order_inversion:");
        return nullptr;
    }
    // x_order is not checked to be a permutation; invert_into skips entries outside 1 .. n.
    invert_into(buffer, x_order, n);
    return buffer.data();
}

std::vector<long> raster_order_inversion(std::span<const long> x_order)
{
    const long n = order_axes(x_order);
    if (n < 0) return {};
    std::vector<long> y = try_vector<long>(static_cast<std::size_t>(n) + 1);
    if (y.empty()) return {};
    invert_into(y, x_order, n);
    return y;
}

long* raster_order_multiplication(std::span<long> buffer, std::span<const long> a_order,
                                  std::span<const long> x_order)
{
    const long na = order_axes(a_order);
    const long nx = order_axes(x_order);
    if (na < 0 || nx < 0) return nullptr;
    // x_order must have at least as many axes as a_order, and the result has na axes.
    if (nx < na || buffer.size() <= static_cast<unsigned long>(na)) {
        dimension_mismatch("ERROR: raster_order_multiplication:");
        return nullptr;
    }
    buffer[0] = na;
    // Each result entry takes the entry of x_order that a_order[k] names, with the two signs
    // multiplied; a = (2; 2, 1) and x = (2; -1, 2) give (2; 2, -1). An entry out of range gives 0.
    for (long k = 1; k <= na; ++k) {
        const long m = magnitude(a_order[k]);
        buffer[k] = (m >= 1 && m <= nx) ? sign_of(a_order[k]) * x_order[m] : 0;
    }
    return buffer.data();
}

std::vector<long> raster_order_multiplication(std::span<const long> a_order,
                                              std::span<const long> x_order)
{
    const long na = order_axes(a_order);
    if (na < 0) return {};
    std::vector<long> y = try_vector<long>(static_cast<std::size_t>(na) + 1);
    if (y.empty() || !raster_order_multiplication(y, a_order, x_order)) return {};
    return y;
}

long raster_inversion(long x)
{
    // Orders are built on nine axes, the most a raster number describes, so any decodable number
    // can be used; invalid input gives 0.
    std::array<long, MAX_RASTER_NUMBER_DIMENSION + 1> order{}, inverse{};
    if (!number_into(order, MAX_RASTER_NUMBER_DIMENSION, x)) return 0;
    invert_into(inverse, order, MAX_RASTER_NUMBER_DIMENSION);
    return raster_order2number(inverse);
}

long raster_multiplication(long a, long x)
{
    std::array<long, MAX_RASTER_NUMBER_DIMENSION + 1> ao{}, xo{}, y{};
    if (!number_into(ao, MAX_RASTER_NUMBER_DIMENSION, a)) return 0;
    if (!number_into(xo, MAX_RASTER_NUMBER_DIMENSION, x)) return 0;
    // Composes the two orders with raster_order_multiplication and encodes the result, which is 0
    // if it is not a valid order.
    raster_order_multiplication(y, ao, xo);
    return raster_order2number(y);
}

long raster_order_determinante(std::span<const long> order)
{
    const long n = order_axes(order);
    if (n < 0) return 0;
    try {
        // An order that is not a signed permutation has determinant 0; so does a failed
        // allocation.
        if (!is_signed_permutation(order, n)) return 0;
        // Sign of the permutation from its cycles: a cycle of length L has sign (-1)^(L-1).
        long det = 1;
        std::vector<char> visited(static_cast<std::size_t>(n) + 1, 0);
        for (long k = 1; k <= n; ++k) {
            // Each reversed axis flips the sign once, and each cycle of even length flips it
            // again. For (2; 2, -1), one reversed axis and one 2-cycle give +1.
            if (order[k] < 0) det = -det;
            if (visited[k]) continue;
            long length = 0;
            for (long j = k; !visited[j]; j = magnitude(order[j])) {
                visited[j] = 1;
                ++length;
            }
            if (length % 2 == 0) det = -det;
        }
        return det;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

double* raster_order2matrix(std::span<double> buffer, std::span<const long> order)
{
    constexpr const char* who = "ERROR: raster_order2matrix:";
    if (order.empty()) {
        std::fprintf(stderr, "%s %s\n", who, "order is NULL pointer:");
        return nullptr;
    }
    const long n = order_axes(order);
    std::size_t cells = 0;
    // n = 0 gives an empty matrix; n * n is checked for overflow before the buffer size is
    // compared.
    if (n < 0 || !mul_size(static_cast<std::size_t>(n), static_cast<std::size_t>(n), cells)) {
        std::fprintf(stderr, "%s %s\n", who, "order index out of bounds");
        return nullptr;
    }
    if (buffer.size() < cells) {
        dimension_mismatch(who);
        return nullptr;
    }
    for (long k = 1; k <= n; ++k) {
        const long m = magnitude(order[k]);
        if (m < 1 || m > n) {
            std::fprintf(stderr, "%s %s\n", who, "order index out of bounds");
            return nullptr;
        }
    }
    std::fill(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(cells), 0.0);
    // Column-major n x n: column k - 1 holds the sign of order[k] in row |order[k]| - 1, so (2; 2,
    // -1) gives the columns (0, 1) and (-1, 0).
    for (long k = 1; k <= n; ++k) {
        const long row = magnitude(order[k]);
        buffer[static_cast<std::size_t>((row - 1) + (k - 1) * n)] =
            static_cast<double>(sign_of(order[k]));
    }
    return buffer.data();
}

std::vector<double> raster_order2matrix(std::span<const long> order)
{
    const long n = order_axes(order);
    // When n is bad or n * n overflows, the buffer version is called only to print its message,
    // and an empty matrix comes back.
    std::size_t cells = 0;
    if (n < 0 || !mul_size(static_cast<std::size_t>(n), static_cast<std::size_t>(n), cells))
        return raster_order2matrix(std::span<double>{}, order), std::vector<double>{};
    std::vector<double> matrix = try_vector<double>(cells);
    if (matrix.size() != cells || !raster_order2matrix(matrix, order)) return {};
    return matrix;
}

double* raster_matrix_product(std::span<double> buffer, std::span<const double> A,
                              std::span<const double> B, long L, long M, long N)
{
    std::size_t na = 0, nb = 0, nc = 0;
    // Column-major storage: A is N x M, B is M x L and the result is N x L; each span must hold at
    // least that many values.
    if (L < 0 || M < 0 || N < 0 ||
        !mul_size(static_cast<std::size_t>(N), static_cast<std::size_t>(M), na) ||
        !mul_size(static_cast<std::size_t>(M), static_cast<std::size_t>(L), nb) ||
        !mul_size(static_cast<std::size_t>(L), static_cast<std::size_t>(N), nc) || A.size() < na ||
        B.size() < nb || buffer.size() < nc) {
        dimension_mismatch("ERROR: raster_matrix_product:");
        return nullptr;
    }
    // Through a temporary, so that the result may replace one of the factors.
    std::vector<double> C = try_vector<double>(nc);
    if (C.size() != nc) return nullptr;
    // C(i, j) is the sum over k of A(i, k) B(k, j), with each index pair read at i + k * rows.
    for (long j = 0; j < L; ++j)
        for (long i = 0; i < N; ++i) {
            double sum = 0.0;
            for (long k = 0; k < M; ++k) sum += A[i + k * N] * B[k + j * M];
            C[i + j * N] = sum;
        }
    std::copy(C.begin(), C.end(), buffer.begin());
    return buffer.data();
}

std::vector<double> raster_matrix_product(std::span<const double> A, std::span<const double> B,
                                          long L, long M, long N)
{
    // On bad sizes, the buffer version is called only to print its message, and an empty vector
    // comes back.
    std::size_t nc = 0;
    if (L < 0 || N < 0 || !mul_size(static_cast<std::size_t>(L), static_cast<std::size_t>(N), nc))
        return raster_matrix_product(std::span<double>{}, A, B, L, M, N), std::vector<double>{};
    std::vector<double> C = try_vector<double>(nc);
    if (C.size() != nc || !raster_matrix_product(C, A, B, L, M, N)) return {};
    return C;
}

void raster_fprint_matrix(std::FILE* out, long nrows, long ncols, std::span<const double> M,
                          const char* label)
{
    std::size_t cells = 0;
    if (!out || nrows < 0 || ncols < 0 ||
        !mul_size(static_cast<std::size_t>(nrows), static_cast<std::size_t>(ncols), cells) ||
        M.size() < cells) {
        dimension_mismatch("ERROR: raster_fprint_matrix:");
        return;
    }
    // The label goes on its own line; M is then printed row by row from column-major storage, each
    // value as %14g.
    std::fprintf(out, "%14s \n", label ? label : "");
    for (long r = 0; r < nrows; ++r) {
        for (long c = 0; c < ncols; ++c) std::fprintf(out, "%14g ", M[r + c * nrows]);
        std::fprintf(out, "\n");
    }
    std::fprintf(out, "\n");
}

std::string raster_order2str(std::span<const long> order, int* perrval)
{
    // An invalid order gives an empty string with *perrval 0, and 1 means the text could not be
    // allocated. Items are joined by commas without blanks, so (3; 2, -3, 1) gives 2,-3,1.
    if (perrval) *perrval = 0;
    const long n = order_axes(order);
    if (n < 0) return {};
    try {
        std::string text;
        std::array<char, 32> item{};
        for (long k = 1; k <= n; ++k) {
            std::snprintf(item.data(), item.size(), k == 1 ? "%ld" : ",%ld", order[k]);
            text += item.data();
        }
        return text;
    } catch (const std::bad_alloc&) {
        if (perrval) *perrval = 1;
        return {};
    }
}

char* raster_order2str(std::span<char> buffer, std::span<const long> order, int* perrval)
{
    // An empty buffer leaves no room for the terminator and is reported as error value 2.
    if (buffer.empty()) {
        if (perrval) *perrval = 2;
        return nullptr;
    }
    int errval = 0;
    const std::string text = raster_order2str(order, &errval);
    if (perrval) *perrval = errval;
    if (errval != 0 || order_axes(order) < 0) return nullptr;
    // Text that is too long is cut to fit the buffer, and the result is always terminated.
    const std::size_t len = std::min(text.size(), buffer.size() - 1);
    std::memcpy(buffer.data(), text.data(), len);
    buffer[len] = '\0';
    return buffer.data();
}

long* raster_str2order(std::span<long> buffer, long n, const char* str, const char** tail,
                       int* perrval)
{
    const char* text = str ? str : "";
    if (tail) *tail = text;
    // A negative n counts as a bad item, and a buffer shorter than n + 1 elements is too small;
    // parse_order runs only when neither holds.
    int errval = RasterStrBadItem;
    if (n >= 0 && buffer.size() <= static_cast<unsigned long>(n)) errval = RasterStrBufferTooSmall;
    const char* stop = text;
    if (n >= 0 && buffer.size() > static_cast<unsigned long>(n))
        errval = parse_order(buffer, n, text, &stop);
    if (perrval) *perrval = errval;
    // Trailing text still returns the order, with *tail showing where that text starts; on failure
    // *tail stays at the start of the string.
    if (errval != RasterStrSuccess && errval != RasterStrTrailing) return nullptr;
    if (tail) *tail = stop;
    return buffer.data();
}

std::vector<long> raster_str2order(long n, const char* str, const char** tail, int* perrval)
{
    std::vector<long> order;
    // For n < 0 or n = LONG_MAX no vector is allocated, and the span version reports the error.
    if (n >= 0 && n < LONG_MAX) {
        order = try_vector<long>(static_cast<std::size_t>(n) + 1);
        if (order.empty()) {
            if (tail) *tail = str ? str : "";
            // A failed allocation here is reported as RasterStrNoMemory, unlike
            // RasterStrNoWorkMemory for parse_order's work array.
            if (perrval) *perrval = RasterStrNoMemory;
            return {};
        }
    }
    if (!raster_str2order(order, n, str, tail, perrval)) return {};
    return order;
}

long raster_str2number(long n, const char* str, const char** tail, int* perrval)
{
    int errval = 0;
    const std::vector<long> order = raster_str2order(n, str, tail, &errval);
    if (perrval) *perrval = errval;
    // Any nonzero error value yields 0, the same value raster_order2number uses for an invalid
    // order.
    if (errval != 0) return 0;
    return raster_order2number(order);
}

int raster_order_normalization(void* dest, const void* src, std::span<const long> data_dim,
                               std::span<const long> order, std::size_t item, int* perrval)
{
    // Absent arrays or pointers end the process through severe instead of returning an error
    // value.
    if (data_dim.empty()) severe(NormWho, "Data dimension pointer missing!");
    if (order.empty()) severe(NormWho, "Order array  pointer missing!");
    if (!dest) severe(NormWho, "Destination pointer missing!");
    if (!src) severe(NormWho, "Source pointer missing!");
    if (raster.debug) std::printf(" raster_order_normalization BEGIN\n");

    const long n = data_dim[0];
    // data_dim holds n followed by the sizes of normal axes 1 .. n, as the plan below reads them.
    if (n <= 0) {
        std::fprintf(stderr, "%s data_dim %s\n", NormWho, "no or zero dimension");
        return norm_fail(RasterNormNoDimension, perrval);
    }
    // Sizes come from file headers: every one is checked before it is used.
    std::size_t elements = 1, bytes = 0;
    bool sizes_ok = data_dim.size() > static_cast<unsigned long>(n);
    for (long k = 1; sizes_ok && k <= n; ++k)
        sizes_ok =
            data_dim[k] >= 0 && mul_size(elements, static_cast<std::size_t>(data_dim[k]), elements);
    // bytes must fit std::ptrdiff_t because all offsets below are signed.
    sizes_ok = sizes_ok && mul_size(elements, item, bytes) &&
               bytes <= static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max());
    if (!sizes_ok) {
        std::fprintf(stderr, "%s data_dim %s\n", NormWho, "bad or oversized dimensions");
        return norm_fail(RasterNormNoDimension, perrval);
    }
    // The order must have exactly n axes and be a signed permutation of them.
    bool order_ok = order_axes(order) == n;
    try {
        order_ok = order_ok && is_signed_permutation(order, n);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "%s IS %s\n", NormWho, "cannot allocate memory");
        return norm_fail(RasterNormNoMemory, perrval);
    }
    if (!order_ok) {
        std::fprintf(stderr, "%s order %s\n", NormWho, "bad raster configuration");
        return norm_fail(RasterNormBadOrder, perrval);
    }
    bool identity = true;
    for (long k = 1; k <= n; ++k) identity = identity && order[k] == k;
    // Nothing is copied when the data already sit in place in normal order, or when some size is
    // 0.
    if ((src == dest && identity) || bytes == 0) {
        if (raster.debug) std::printf(" raster_order_normalization END\n");
        if (perrval) *perrval = RasterNormSuccess;
        return 0;
    }

    Plan plan;
    std::vector<char> copy, tile;
    const char* from = static_cast<const char*>(src);
    try {
        // Overlapping source and destination are first copied to a temporary, so every read sees
        // the original data; an in-place reorder costs one extra buffer.
        if (ranges_overlap(dest, src, bytes)) {
            copy.assign(from, from + bytes);
            from = copy.data();
        }
        const auto axes = static_cast<std::size_t>(n);
        plan.count.resize(axes);
        plan.src_stride.resize(axes);
        plan.dest_stride.resize(axes);
        // A tile buffer is needed only when stored axis 1 is not normal axis 1, the case that
        // copy_plane handles.
        if (magnitude(order[1]) != 1) {
            std::size_t tile_bytes = 0;
            if (!mul_size(static_cast<std::size_t>(TileI * TileJ), item, tile_bytes))
                throw std::bad_alloc();
            tile.resize(tile_bytes);
        }
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "%s IS %s\n", NormWho, "cannot allocate memory");
        return norm_fail(RasterNormNoMemory, perrval);
    }
    if (raster.debug) std::printf("  raster number = %ld\n", raster_order2number(order));
    std::ptrdiff_t src_stride = 1;
    // For stored axis k, the normal axis is |order[k]|. Its count comes from data_dim of that
    // normal axis, its source stride is the product of earlier stored counts, and its destination
    // stride is the product of earlier normal sizes, negated when reversed. With data_dim (2; 4,
    // 3) and order (2; 2, -1), the counts are 3 and 4, the source strides 1 and 3, the destination
    // strides 4 and -1, and dest_base is 3, so source element i + 3j goes to 3 + 4i - j.
    for (long k = 1; k <= n; ++k) {
        const long axis = magnitude(order[k]);
        const std::ptrdiff_t ILoop = data_dim[axis];
        std::ptrdiff_t IWrap = 1;
        for (long j = 1; j < axis; ++j) IWrap *= data_dim[j];
        const std::ptrdiff_t IInc = order[k] < 0 ? -1 : 1;
        const std::ptrdiff_t IS = order[k] < 0 ? ILoop : 1;
        if (raster.debug)
            std::printf("  axis %ld: data_dim = %ld, order = %ld, IWrap = %ld, IS = %ld, "
                        "IInc = %ld, ILoop = %ld\n",
                        k, data_dim[k], order[k], static_cast<long>(IWrap), static_cast<long>(IS),
                        static_cast<long>(IInc), static_cast<long>(ILoop));
        const auto s = static_cast<std::size_t>(k - 1);
        plan.count[s] = ILoop;
        plan.src_stride[s] = src_stride;
        plan.dest_stride[s] = IInc * IWrap;
        plan.dest_base += (IS - 1) * IWrap;
        if (axis == 1) plan.fast_dest_axis = s;
        src_stride *= ILoop;
    }

    // From 4 MiB on, stores may bypass the cache; scatter_tile still decides per tile whether
    // alignment allows it.
    plan.stream = bytes >= StreamBytes;
    char* to = static_cast<char*>(dest);
    // Item sizes 1, 2, 4 and 8 get a copier with a fixed length, and every other size uses the
    // run-time length.
    switch (item) {
    case 1:
        copy_all(to, from, plan, tile.data(), ElementCopy<1>{1});
        break;
    case 2:
        copy_all(to, from, plan, tile.data(), ElementCopy<2>{2});
        break;
    case 4:
        copy_all(to, from, plan, tile.data(), ElementCopy<4>{4});
        break;
    case 8:
        copy_all(to, from, plan, tile.data(), ElementCopy<8>{8});
        break;
    default:
        copy_all(to, from, plan, tile.data(), ElementCopy<0>{item});
        break;
    }
#if defined(__SSE2__)
    if (plan.stream) _mm_sfence(); // non-temporal stores are visible before we return
#endif
    if (raster.debug) std::printf(" raster_order_normalization END\n");
    if (perrval) *perrval = RasterNormSuccess;
    return 0;
}

int raster_normalization(void* dest, const void* src, std::span<const long> data_dim,
                         long raster_number, std::size_t item, int* perrval)
{
    constexpr const char* who = "ERROR: raster_normalization:";
    if (data_dim.empty()) severe(who, "Data dimension pointer missing!");
    const long n = data_dim[0];
    // n is checked here because raster_number2order needs it; the full size checks follow in
    // raster_order_normalization.
    if (n <= 0 || data_dim.size() <= static_cast<unsigned long>(n)) {
        std::fprintf(stderr, "%s data_dim %s\n", who, "no or zero dimension");
        if (perrval) *perrval = RasterNormNoDimension;
        return -1;
    }
    const std::vector<long> order = raster_number2order(n, raster_number);
    // An undecodable number and a failed allocation are both reported as RasterNormBadOrder.
    if (order.empty()) {
        std::fprintf(stderr, "%s raster_number=%ld %s\n", who, raster_number,
                     "bad raster configuration");
        if (perrval) *perrval = RasterNormBadOrder;
        return -1;
    }
    return raster_order_normalization(dest, src, data_dim, order, item, perrval);
}

void raster_debug(int debug)
{
    // The level is kept in the file-wide state and read by every later call of
    // raster_order_normalization.
    raster.debug = debug;
}

const char* raster_version()
{
    return "raster : V1.00 2026-12-16";
}
