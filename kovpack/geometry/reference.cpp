/*
 * Maps reference-system, projection and axis-type numbers to display names and back through fixed
 * tables indexed by number, and builds an axis's offset and pixel size for one system. Name
 * lookups give "<unknown>" for numbers outside a table, and reverse lookups give 0 when no name
 * matches. reference_offps first checks that every header value the system needs is set, and only
 * then calls the header's per-system helper.
 */
#include "reference.h"

#include <array>
#include <cctype>
#include <cstddef>

namespace {

constexpr const char* Unknown = "<unknown>";

// Indexed by number; entry 0 is the "not set" number.
constexpr std::array<const char*, 9> RefNames{Unknown, "Array",  "Image",   "Center", "Region",
                                              "Real",  "Normal", "Tangens", "Morv"};
// Ties the table length to the last enum value, so a system added without a name fails to compile.
static_assert(RefNames.size() == IO_Morv + 1);

// Entry 0 is null, but number_of starts at index 1, so it is never compared.
constexpr std::array<const char*, 9> RefKeywords{nullptr, "array",  "image",   "center", "region",
                                                 "real",  "normal", "tangens", "morv"};
static_assert(RefKeywords.size() == RefNames.size());

constexpr std::array<const char*, 3> ProNames{Unknown, "Morv", "Waxs"};
static_assert(ProNames.size() == IO_ProWaxs + 1);

constexpr std::array<const char*, 4> AxisNames{Unknown, "Distance", "Angle", "Numerator"};
static_assert(AxisNames.size() == IO_AxisTypeNumerator + 1);

template <std::size_t N> const char* name_of(const std::array<const char*, N>& names, long number)
{
    if (number < 1 || number >= static_cast<long>(N)) return Unknown;
    return names[static_cast<std::size_t>(number)];
}

// Header texts are compared over at most this many characters.
constexpr std::size_t NameCompareLen = 256;

// Both texts are cut to 256 characters first, so texts that differ only beyond that length compare
// equal. The unsigned char cast keeps tolower defined for bytes above 127.
bool equal_nocase(std::string_view a, std::string_view b)
{
    a = a.substr(0, NameCompareLen);
    b = b.substr(0, NameCompareLen);
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// A linear scan from index 1 where the first match wins; "WAXS" gives 2 when nocase is set.
template <std::size_t N>
long number_of(const std::array<const char*, N>& names, std::string_view text, bool nocase)
{
    for (std::size_t i = 1; i < N; ++i) {
        if (nocase ? equal_nocase(text, names[i]) : text == names[i]) return static_cast<long>(i);
    }
    return 0;
}

} // namespace

const char* reftostr(long RSys)
{
    return name_of(RefNames, RSys);
}
const char* protostr(long Projection)
{
    return name_of(ProNames, Projection);
}
const char* axistostr(long AxisType)
{
    return name_of(AxisNames, AxisType);
}

long strtoref(std::string_view keyword)
{
    return number_of(RefKeywords, keyword, false);
}
long strtopro(std::string_view text)
{
    return number_of(ProNames, text, true);
}
long strtoaxis(std::string_view text)
{
    return number_of(AxisNames, text, true);
}

const char* reference_version()
{
    return "reference : V1.00 2026-12-16";
}

RefResult reference_offps(long RSys, const RefAxisValues& v, RefOffPs* out)
{
    // Checked before computing, so an unset zero never reaches a quotient.
    bool ok = true;
    switch (RSys) {
    case IO_Array:
        break;
    case IO_Image:
    case IO_Region: // the bin size defaults to 1 and is taken even when unset
        ok = v.OI;
        break;
    case IO_Center:
        ok = v.OI && v.CI;
        break;
    case IO_Real:
        ok = v.OI && v.PI;
        break;
    case IO_Normal:
        ok = v.OI && v.PI && v.CI;
        break;
    case IO_Tangens:
        ok = v.OI && v.PI && v.CI && v.SI;
        break;
    case IO_Morv:
        ok = v.OI && v.PI && v.CI && v.SI && v.WI;
        break;
    default:
        return RefUnknownSystem;
    }
    if (!ok) return RefMissingValues;
    // Every unknown system already returned in the first switch, so default here is reached only
    // by IO_Morv. Example: IO_Center with O = 0 and C = 10 gives Off = 0 - 10 + 0.5 = -9.5 and Ps
    // = 1.
    switch (RSys) {
    case IO_Array:
        *out = ARRAYREF();
        break;
    case IO_Image:
        *out = IMAGEREF(v.O);
        break;
    case IO_Center:
        *out = CENTERREF(v.O, v.C);
        break;
    case IO_Region:
        *out = REGIONREF(v.O, v.B);
        break;
    case IO_Real:
        *out = REALREF(v.O, v.P);
        break;
    case IO_Normal:
        *out = NORMALREF(v.O, v.P, v.C);
        break;
    case IO_Tangens:
        *out = TANGENSREF(v.O, v.P, v.C, v.S);
        break;
    default:
        *out = MORVREF(v.O, v.P, v.C, v.S, v.W);
        break;
    }
    return RefOk;
}
