// Data types, byte order and value conversion of the file library: public operations on top
// of the header syntax (names compare as keys), used by the layers above.
#include "kovio_syntax.h"

#include <algorithm>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

using namespace kovio_detail;

// =============================================================================================
// Data types, byte order and value conversion
// =============================================================================================

namespace kovio_detail {
namespace {

// One row per data type number, indexed by that number: the canonical Name, two other spellings
// that kov_string2datatype also accepts, the size of one stored item in bytes, and the machine
// type it is read into, which is MInvalid where no native type matches.
struct DataTypeRow {
    const char* Name;
    const char* Alias;
    const char* Alias2;
    std::size_t Bytes;
    long MachineType;
};

// Rows 11 and 12 are placeholders. The VAX and Convex rows keep a byte size but have no machine
// type, so a nonzero kov_data_sizeof alone does not show that a type can be converted.
constexpr std::array<DataTypeRow, 17> DataTypes = {{
    {"Invalid", "Invalid", "Invalid", 0, MInvalid},
    {"UnsignedByte", "Unsigned8", "UnsignedByte", 1, MUnsignedChar},
    {"SignedByte", "Signed8", "SignedByte", 1, MChar},
    {"UnsignedShort", "Unsigned16", "UnsignedShort", 2, MUnsignedShort},
    {"SignedShort", "Signed16", "SignedShort", 2, MShort},
    {"UnsignedInteger", "Unsigned32", "UnsignedLong", 4, MUnsignedInteger},
    {"SignedInteger", "Signed32", "SignedLong", 4, MInteger},
    {"Unsigned64", "Unsigned64", "Unsigned64", 8, MUnsignedLong},
    {"Signed64", "Signed64", "Signed64", 8, MLong},
    {"FloatValue", "FloatIEEE32", "Float", 4, MFloat},
    {"DoubleValue", "DoubleIEEE64", "DoubleValue", 8, MDouble},
    {"UnAssigned", "UnAssigned", "UnAssigned", 0, MInvalid},
    {"UnAssigned", "UnAssigned", "UnAssigned", 0, MInvalid},
    {"FloatVAX32", "FloatVAX32", "FloatVAX32", 4, MInvalid},
    {"DoubleVAX64", "DoubleVAX64", "DoubleVAX64", 8, MInvalid},
    {"FloatConvex32", "FloatConvex32", "FloatConvex32", 4, MInvalid},
    {"DoubleConvex64", "DoubleConvex64", "DoubleConvex64", 8, MInvalid},
}};
// Ties the table length to the last data type enumerator, so a row cannot be added without a
// matching enumerator.
static_assert(DataTypes.size() == DoubleConvex64 + 1);

// Machine types are indexed the same way. Bytes is the native sizeof, which need not equal the
// Bytes of the data type mapped to it: Signed64 is 8, and long is whatever the compiler makes it.
struct MachineTypeRow {
    const char* Name;
    std::size_t Bytes;
};

constexpr std::array<MachineTypeRow, 11> MachineTypes = {{
    {"Invalid", 0},
    {"unsigned char", sizeof(unsigned char)},
    {"char", sizeof(char)},
    {"unsigned short", sizeof(unsigned short)},
    {"short", sizeof(short)},
    {"unsigned int", sizeof(unsigned int)},
    {"int", sizeof(int)},
    {"unsigned long", sizeof(unsigned long)},
    {"long", sizeof(long)},
    {"float", sizeof(float)},
    {"double", sizeof(double)},
}};
static_assert(MachineTypes.size() == MDouble + 1);

// Indexed by byte order number, with name 0 standing for an invalid order.
constexpr std::array<const char*, 4> ByteOrderNames = {"Invalid", "LowByteFirst", "HighByteFirst",
                                                       "FixedByteOrder"};

// Converts every element with the rule of the destination type. Widening conversions run from
// the last element to the first so that dest may overlap src.
template <typename D, typename S, typename F>
void convert_array(void* dest, const void* src, std::size_t n, F rule)
{
    auto* d = static_cast<unsigned char*>(dest);
    const auto* s = static_cast<const unsigned char*>(src);
    // Equal start pointers are the in-place case and choose between the two loops below. Distinct
    // pointers take the forward loop whatever the widths.
    if (dest != src) {
        // Distinct buffers: a plain loop the compiler can vectorise.
        for (std::size_t i = 0; i < n; ++i) {
            S x;
            // memcpy instead of a cast pointer, because the byte buffers carry no alignment for S
            // or D.
            std::memcpy(&x, s + i * sizeof(S), sizeof(S));
            D y = rule(x);
            std::memcpy(d + i * sizeof(D), &y, sizeof(D));
        }
    } else if (sizeof(D) > sizeof(S)) {
        // Backwards in place, with S of 2 bytes and D of 8: item i is written to bytes 8i..8i+7,
        // which hold source items 4i..4i+3. Going down from n-1, those items have already been
        // read when they are overwritten.
        for (std::size_t i = n; i-- > 0;) {
            S x;
            std::memcpy(&x, s + i * sizeof(S), sizeof(S));
            D y = rule(x);
            std::memcpy(d + i * sizeof(D), &y, sizeof(D));
        }
    } else {
        // Narrowing or equal width in place runs forwards: item i is written at i*sizeof(D), which
        // never passes the start of source item i, so no unread item is overwritten.
        for (std::size_t i = 0; i < n; ++i) {
            S x;
            std::memcpy(&x, s + i * sizeof(S), sizeof(S));
            D y = rule(x);
            std::memcpy(d + i * sizeof(D), &y, sizeof(D));
        }
    }
}

// floor(x + 0.5 + o) clipped to [lo, hi]; NaN gives 0 (a cast of NaN is undefined).
template <typename D> D round_clip(double v)
{
    if (std::isnan(v)) return 0;
    // The callers have already added 0.5, so floor rounds half up: 2.4 + 0.5 gives 2, 2.5 + 0.5
    // gives 3, and -2.5 + 0.5 gives -2.
    v = std::floor(v);
    constexpr double lo = static_cast<double>(std::numeric_limits<D>::min());
    // For long, max converts to 2^63 as a double, so the >= test catches every value the cast
    // could not hold. Infinities are clipped by the same two tests.
    constexpr double hi = static_cast<double>(std::numeric_limits<D>::max());
    if (v <= lo) return std::numeric_limits<D>::min();
    if (v >= hi) return std::numeric_limits<D>::max();
    return static_cast<D>(v);
}

// Picks one element rule per destination type at compile time and hands it to convert_array. o is
// added to every element, and each branch converts it first to the destination's arithmetic.
template <typename D, typename S>
void convert_to(void* dest, const void* src, long o, std::size_t n)
{
    constexpr bool floating = std::is_floating_point_v<S>;
    if constexpr (std::is_same_v<D, double>) {
        const double od = static_cast<double>(o);
        convert_array<D, S>(dest, src, n, [od](S x) { return static_cast<double>(x) + od; });
    } else if constexpr (std::is_same_v<D, float>) {
        // Floating destinations add the offset with no rounding or clipping. For float, the offset
        // itself is first rounded to float.
        const float of = static_cast<float>(o);
        convert_array<D, S>(dest, src, n, [of](S x) { return static_cast<float>(x) + of; });
    } else if constexpr (std::is_same_v<D, unsigned short>) {
        if constexpr (floating) {
            const double od = static_cast<double>(o);
            convert_array<D, S>(dest, src, n, [od](S x) {
                // Example: 2.4 with offset 3 gives floor(5.9) = 5, and -1.2 with offset 0 gives
                // floor(-0.7), clipped to 0.
                return round_clip<unsigned short>(static_cast<double>(x) + 0.5 + od);
            });
        } else {
            convert_array<D, S>(dest, src, n, [o](S x) {
                // __int128 holds any source up to unsigned long plus any long offset without
                // overflow, so the clip sees the true sum: -7 gives 0 and 70000 gives 65535.
                __int128 v = static_cast<__int128>(x) + o;
                return static_cast<unsigned short>(v < 0 ? 0 : (v > 65535 ? 65535 : v));
            });
        }
    } else {
        // short, int, long: the offset first narrowed to the destination width; integer
        // sources wrap, floating sources are rounded half up and clipped.
        using U = std::make_unsigned_t<D>;
        // The offset wraps to the destination width for floating and integer sources alike: 70000
        // for a short becomes 70000 - 65536 = 4464.
        const D on = static_cast<D>(o);
        if constexpr (floating) {
            const double od = static_cast<double>(on);
            convert_array<D, S>(dest, src, n, [od](S x) {
                return round_clip<D>(static_cast<double>(x) + 0.5 + od);
            });
        } else {
            convert_array<D, S>(dest, src, n, [on](S x) {
                // Adding in the unsigned type of D makes overflow wrap instead of being undefined.
                // An int 40000 stored as short with offset 0 comes out as 40000 - 65536 = -25536.
                return static_cast<D>(static_cast<U>(static_cast<U>(on) + static_cast<U>(x)));
            });
        }
    }
}

// Turns the runtime source machine type into a template instance. Any type without a case,
// MInvalid included, returns -1 before anything is written.
template <typename D>
int convert_from(void* dest, const void* src, long o, long mtype_src, std::size_t n)
{
    switch (mtype_src) {
    case MUnsignedChar:
        convert_to<D, unsigned char>(dest, src, o, n);
        return 0;
    case MChar:
        convert_to<D, signed char>(dest, src, o, n);
        return 0;
    case MUnsignedShort:
        convert_to<D, unsigned short>(dest, src, o, n);
        return 0;
    case MShort:
        convert_to<D, short>(dest, src, o, n);
        return 0;
    case MUnsignedInteger:
        convert_to<D, unsigned int>(dest, src, o, n);
        return 0;
    case MInteger:
        convert_to<D, int>(dest, src, o, n);
        return 0;
    case MUnsignedLong:
        convert_to<D, unsigned long>(dest, src, o, n);
        return 0;
    case MLong:
        convert_to<D, long>(dest, src, o, n);
        return 0;
    case MFloat:
        convert_to<D, float>(dest, src, o, n);
        return 0;
    case MDouble:
        convert_to<D, double>(dest, src, o, n);
        return 0;
    default:
        return -1;
    }
}

} // namespace
} // namespace kovio_detail

const char* kov_datatype2string(long n)
{
    // Any number outside the table, negative ones included, gives the name of row 0.
    if (n < 0 || n >= static_cast<long>(DataTypes.size())) return DataTypes[0].Name;
    return DataTypes[n].Name;
}

long kov_string2datatype(const char* text)
{
    if (!text) return InvalidDType;
    // Every row is searched by Name before any Alias, and by Alias before any Alias2, so a
    // canonical name wins over another row's alias. For a name that repeats, such as UnAssigned,
    // the lowest row is returned.
    for (int table = 0; table < 3; ++table)
        for (std::size_t i = 0; i < DataTypes.size(); ++i) {
            const DataTypeRow& r = DataTypes[i];
            const char* name = table == 0 ? r.Name : (table == 1 ? r.Alias : r.Alias2);
            if (compare_keys_view(name, text, 1) == 0) return static_cast<long>(i);
        }
    return InvalidDType;
}

std::size_t kov_data_sizeof(long datatype)
{
    // Row 0 is excluded by the lower bound. The placeholders give 0, and the VAX and Convex types
    // give their byte count.
    if (datatype < 1 || datatype >= static_cast<long>(DataTypes.size())) return 0;
    return DataTypes[datatype].Bytes;
}

std::size_t kov_machine_sizeof(long mtype)
{
    if (mtype < 0 || mtype >= static_cast<long>(MachineTypes.size())) return 0;
    return MachineTypes[mtype].Bytes;
}

long kov_datatype2machinetype(long datatype)
{
    if (datatype < 0 || datatype >= static_cast<long>(DataTypes.size())) return MInvalid;
    return DataTypes[datatype].MachineType;
}

long kov_machinetype2datatype(long mtype)
{
    // Data types 1 to 10 map to machine types 1 to 10 one to one.
    if (mtype < MUnsignedChar || mtype > MDouble) return InvalidDType;
    return mtype;
}

const char* kov_machinetype2string(long mtype)
{
    if (mtype < 0 || mtype >= static_cast<long>(MachineTypes.size())) return MachineTypes[0].Name;
    return MachineTypes[mtype].Name;
}

long kov_byteorder()
{
    const std::uint16_t one = 1;
    unsigned char first;
    // The first byte in memory of the 16-bit value 1 is 1 only when the low byte is stored first.
    std::memcpy(&first, &one, 1);
    return first == 1 ? LowByteFirst : HighByteFirst;
}

const char* kov_byteorder2string(long n)
{
    if (n < 0 || n > HighByteFirst) return ByteOrderNames[0];
    return ByteOrderNames[n];
}

long kov_string2byteorder(const char* text)
{
    if (!text) return InvalidBOrder;
    for (std::size_t i = 0; i < ByteOrderNames.size(); ++i)
        if (compare_keys_view(ByteOrderNames[i], text, 1) == 0) return static_cast<long>(i);
    return InvalidBOrder;
}

namespace kovio_detail {
namespace {

// n items of width sizeof(T) from s to d (which may be s), each reversed.
template <class T, class Swap>
void swap_items(unsigned char* d, const unsigned char* s, std::size_t n, Swap swap)
{
    // Each item goes through a local copy, so d == s works: the item is read whole before it is
    // written back.
    for (std::size_t i = 0; i < n; ++i) {
        T v;
        std::memcpy(&v, s + sizeof(T) * i, sizeof(T));
        v = swap(v);
        std::memcpy(d + sizeof(T) * i, &v, sizeof(T));
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
// The baseline instruction set has no byte shuffle; where the processor has one, items of 2,
// 4 or 8 bytes are swapped 32 bytes at a time. Returns the items done (d may be s: every
// piece is loaded before it is stored).
__attribute__((target("avx2"))) std::size_t swap_shuffled(unsigned char* d, const unsigned char* s,
                                                          std::size_t item, std::size_t n)
{
    // order[k] is the source byte for result byte k within its 16-byte lane, because the shuffle
    // never crosses lanes. For item 4, k = 5 gives 4 + 4 - 1 - 1 = 6, so bytes 4..7 come out as 7,
    // 6, 5, 4. 16 is a multiple of 2, 4 and 8, so no item straddles a lane.
    alignas(32) unsigned char order[32];
    for (std::size_t k = 0; k < 32; ++k)
        order[k] = static_cast<unsigned char>(k % 16 / item * item + item - 1 - k % item);
    // This aligned load is why order is declared alignas(32).
    const __m256i mask = _mm256_load_si256(reinterpret_cast<const __m256i*>(order));
    const std::size_t bytes = n * item;
    std::size_t k = 0;
    // Only whole 32-byte blocks are done here. For 10 items of 4 bytes that is one block, so 8 is
    // returned and kov_bswap swaps the last 2 one by one.
    for (; k + 32 <= bytes; k += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + k));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + k), _mm256_shuffle_epi8(v, mask));
    }
    return k / item;
}

std::size_t swap_fast(unsigned char* d, const unsigned char* s, std::size_t item, std::size_t n)
{
    // Tested on the first call only; the static keeps the answer for every later call.
    static const bool shuffle = __builtin_cpu_supports("avx2");
    return shuffle ? swap_shuffled(d, s, item, n) : 0;
}
#else
// Without the vector path, every item is left to the scalar loops in kov_bswap.
std::size_t swap_fast(unsigned char*, const unsigned char*, std::size_t, std::size_t)
{
    return 0;
}
#endif

} // namespace
} // namespace kovio_detail

void kov_bswap(void* dest, const void* src, std::size_t item, std::size_t n)
{
    if (!dest || !src) {
        std::fprintf(stderr, "SEVERE: kov_bswap: NULL pointer\n");
        std::exit(255);
    }
    auto* d = static_cast<unsigned char*>(dest);
    const auto* s = static_cast<const unsigned char*>(src);
    // Only widths 2, 4 and 8 go through the vector path. It returns how many leading items it
    // swapped, and d, s and n are moved past them for the switch below.
    if (item == 2 || item == 4 || item == 8) {
        const std::size_t done = swap_fast(d, s, item, n);
        d += done * item;
        s += done * item;
        n -= done;
    }
    switch (item) {
    case 2:
        return swap_items<std::uint16_t>(d, s, n,
                                         [](std::uint16_t v) { return __builtin_bswap16(v); });
    case 4:
        return swap_items<std::uint32_t>(d, s, n,
                                         [](std::uint32_t v) { return __builtin_bswap32(v); });
    case 8:
        return swap_items<std::uint64_t>(d, s, n,
                                         [](std::uint64_t v) { return __builtin_bswap64(v); });
    default:
        // Any other width, 1 and odd sizes included, is reversed byte by byte. An item that is its
        // own source uses std::reverse, since copying from the far end would overwrite bytes not
        // yet read.
        for (std::size_t i = 0; i < n; ++i) {
            unsigned char* e = d + i * item;
            const unsigned char* f = s + i * item;
            if (e == f) {
                std::reverse(e, e + item);
            } else {
                for (std::size_t k = 0; k < item; ++k) e[k] = f[item - 1 - k];
            }
        }
    }
}

int kov_machine2machine(void* dest, long mtype_dest, const void* src, long value_offset,
                        long mtype_src, std::size_t n)
{
    if (!dest || !src) {
        std::fprintf(stderr, "SEVERE: kov_machine2machine: NULL pointer\n");
        std::exit(255);
    }
    // In debug mode the type table and the requested conversion are printed before any check, so a
    // refused conversion is shown too.
    if (kov.Debug) {
        kov_showmachinetypes(1);
        std::printf("Conversion of %s to %s\n", kov_machinetype2string(mtype_src),
                    kov_machinetype2string(mtype_dest));
    }
    // The source type is checked first. A destination with no case below (unsigned char, char,
    // unsigned int, unsigned long) also returns -1, with nothing written.
    if (mtype_src <= MInvalid || mtype_src > MDouble) return -1;
    // Same type, same buffer and no offset would rewrite every item with itself, so it returns at
    // once. With a nonzero offset the values are converted in place.
    if (mtype_dest == mtype_src && dest == src && value_offset == 0) return 0;
    const char* name = nullptr;
    int r = -1;
    switch (mtype_dest) {
    case MDouble:
        name = "Convert2Double";
        r = convert_from<double>(dest, src, value_offset, mtype_src, n);
        break;
    case MFloat:
        name = "Convert2Float";
        r = convert_from<float>(dest, src, value_offset, mtype_src, n);
        break;
    case MLong:
        name = "Convert2Long";
        r = convert_from<long>(dest, src, value_offset, mtype_src, n);
        break;
    case MInteger:
        name = "Convert2Integer";
        r = convert_from<int>(dest, src, value_offset, mtype_src, n);
        break;
    case MShort:
        name = "Convert2Short";
        r = convert_from<short>(dest, src, value_offset, mtype_src, n);
        break;
    case MUnsignedShort:
        name = "Convert2UnsignedShort";
        r = convert_from<unsigned short>(dest, src, value_offset, mtype_src, n);
        break;
    default:
        return -1;
    }
    if (kov.Debug && name) std::printf("%s\n", name);
    return r;
}

// dim[0] holds the number of extents that follow: {2, 3, 4} gives 12. No extents gives 1. A
// non-positive extent or a product beyond long gives 0, so 0 stands for an empty or unusable
// array.
long kov_dim_product(const long* dim)
{
    if (!dim) return 0;
    if (dim[0] <= 0) return 1;
    long p = 1;
    for (long i = 1; i <= dim[0]; ++i) {
        if (dim[i] <= 0) return 0;
        if (__builtin_mul_overflow(p, dim[i], &p)) return 0;
    }
    return p;
}

// Starts after row 0. Without full, rows with no machine type (placeholders, VAX, Convex) are
// skipped and no column header is printed.
void kov_showdatatypes(int full)
{
    if (full) std::printf(" %15s               = %15s\n", "DataType", "MachineType");
    for (long i = 1; i < static_cast<long>(DataTypes.size()); ++i) {
        long m = DataTypes[i].MachineType;
        if (!full && m == MInvalid) continue;
        std::printf(" %15s (%5lu bytes) = %15s (%5lu bytes)\n", DataTypes[i].Name,
                    static_cast<unsigned long>(DataTypes[i].Bytes), kov_machinetype2string(m),
                    static_cast<unsigned long>(kov_machine_sizeof(m)));
    }
}

void kov_showmachinetypes(int full)
{
    if (full) std::printf(" %15s               = %15s\n", "MachineType", "DataType");
    // Walks the machine types in order and shows the data type that kov_machinetype2datatype maps
    // each one back to.
    for (long m = 1; m <= MDouble; ++m) {
        long d = kov_machinetype2datatype(m);
        if (!full && d == InvalidDType) continue;
        std::printf(" %15s (%5lu bytes) = %15s (%5lu bytes)\n", kov_machinetype2string(m),
                    static_cast<unsigned long>(kov_machine_sizeof(m)), kov_datatype2string(d),
                    static_cast<unsigned long>(kov_data_sizeof(d)));
    }
}
