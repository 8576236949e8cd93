// kovpack/numeric/numio_constants.cpp: the table of named constants and units with their prefixes;
// apart because only the grammar looks keys up, and the table needs nothing but the state.
#include "numio_base.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <new>
#include <span>
#include <string>
#include <string_view>

using namespace numio_detail;

namespace {

// Names are longer than any key can be: a key buffer holds 64 characters.
constexpr std::size_t NumMaxBaseunit = 63;

// ---- Constant table ---------------------------------------------------------------------

struct Prefix {
    // Text put in front of the base unit to form the key; the empty name forms the unprefixed key.
    const char* name;
    // Multiplier applied to the base value for this prefix, already raised to the power of the
    // family.
    double factor;
};

// Runs from the largest factor to the smallest. With base "m" and value 1, entry "k" gives the key
// "km" with value 1e3, and entry "" gives "m" itself.
constexpr std::array<Prefix, 20> prefixes{{
    {"Y", 1e24}, {"Z", 1e21},  {"E", 1e18},  {"P", 1e15},  {"T", 1e12},  {"G", 1e9},   {"M", 1e6},
    {"k", 1e3},  {"h", 1e2},   {"", 1},      {"d", 1e-1},  {"c", 1e-2},  {"m", 1e-3},  {"u", 1e-6},
    {"n", 1e-9}, {"p", 1e-12}, {"f", 1e-15}, {"a", 1e-18}, {"z", 1e-21}, {"y", 1e-24},
}};

// Squared units have no zepto prefix: zm2 would read as zm followed by 2.
constexpr std::array<Prefix, 19> prefixes2{{
    {"Y", 1e48},  {"Z", 1e42},  {"E", 1e36},  {"P", 1e30},  {"T", 1e24},  {"G", 1e18}, {"M", 1e12},
    {"k", 1e6},   {"h", 1e4},   {"", 1},      {"d", 1e-2},  {"c", 1e-4},  {"m", 1e-6}, {"u", 1e-12},
    {"n", 1e-18}, {"p", 1e-24}, {"f", 1e-30}, {"a", 1e-36}, {"y", 1e-48},
}};

// Each factor is the cube of the plain prefix factor, so "k" gives 1e9 and "u" gives (1e-6)^3 =
// 1e-18.
constexpr std::array<Prefix, 20> prefixes3{{
    {"Y", 1e72},  {"Z", 1e63},  {"E", 1e54},  {"P", 1e45},  {"T", 1e36},
    {"G", 1e27},  {"M", 1e18},  {"k", 1e9},   {"h", 1e6},   {"", 1},
    {"d", 1e-3},  {"c", 1e-6},  {"m", 1e-9},  {"u", 1e-18}, {"n", 1e-27},
    {"p", 1e-36}, {"f", 1e-45}, {"a", 1e-54}, {"z", 1e-63}, {"y", 1e-72},
}};

// Inserts Baseunit+suffix with every prefix of the family; value(v, f) gives each value.
template <std::size_t N, class Value>
int insert_family(const char* Quantity, const char* Unit, const char* Baseunit, const char* suffix,
                  const std::array<Prefix, N>& family, Value value, double Basevalue)
{
    // A missing or overlong base unit inserts nothing from the family and reports -1.
    if (Baseunit == nullptr || std::strlen(Baseunit) > NumMaxBaseunit) return -1;
    // A failed insert marks the status but does not stop the loop, so the other prefixes are still
    // entered.
    int status = 0;
    for (const Prefix& p : family) {
        std::string key;
        // Building the key can throw bad_alloc. The keys entered before that point stay in the
        // table.
        try {
            key = std::string(p.name) + Baseunit + suffix;
        } catch (const std::bad_alloc&) {
            return -1;
        }
        // dpconstant_insert replaces the value of an existing key, so a later family or named list
        // that produces the same key wins. value() applies the power: for unit2 with base "m" and
        // value 1, "km2" gets 1*1*1e6 = 1e6.
        if (dpconstant_insert(Quantity, Unit, key.c_str(), value(Basevalue, p.factor), nullptr))
            status = -1;
    }
    return status;
}

// A constant entered under its own key only, with no prefix family.
struct NamedConstant {
    const char* key;
    double value;
    const char* quantity;
    const char* unit;
};

// Inserts every entry even after a failure; returns -1 if any insert failed.
int insert_named(std::span<const NamedConstant> list)
{
    int status = 0;
    for (const NamedConstant& c : list)
        if (dpconstant_insert(c.quantity, c.unit, c.key, c.value, nullptr)) status = -1;
    return status;
}

// Fills the table in the fixed order below; s becomes -1 on any failed insert, but every remaining
// insertion is still attempted.
int build_constants()
{
    // Values are in SI units. "inf" is a finite number, the largest double, not an IEEE infinity.
    constexpr NamedConstant basics[] = {
        {"inf", 1.7976931348623157e308, "infinity", nullptr},
        {"gamma", 0.5772156649015329, "gamma number", nullptr},
        {"pi", 3.141592653589793, "pi number", nullptr},
        {"e", 2.718281828459045, "Euler number", nullptr},
        {"rad", 1, "angle", "rad"},
        {"mrad", 0.001, "angle", "rad"},
        {"urad", 1e-6, "angle", "rad"},
        {"deg", 0.017453292519943295, "angle", "rad"},
        {"mdeg", 1.7453292519943296e-5, "angle", "rad"},
        {"udeg", 1.7453292519943295e-8, "angle", "rad"},
        {"gon", 0.015707963267948967, "angle", "rad"},
        {"mgon", 1.5707963267948967e-5, "angle", "rad"},
        {"ugon", 1.5707963267948965e-8, "angle", "rad"},
        {"arcmin", 2.908882086657216e-4, "angle", "rad"},
        {"arcsec", 4.84813681109536e-6, "angle", "rad"},
        {"sr", 1, "spherical angle", "sr"},
        {"k", 1.3806505e-23, "Boltzmann constant", "J/K"},
        {"me", 9.1093826e-31, "electron rest mass", "kg"},
        {"mp", 1.67262171e-27, "proton rest mass", "kg"},
        {"md", 3.34358335e-27, "deuteron rest mass", "kg"},
        {"mn", 1.67492728e-27, "neutron rest mass", "kg"},
        {"NA", 6.0221415e23, "Avogadro number", "1/mol"},
        {"re", 2.817940325e-15, "classical electron radius", "m"},
        {"c", 299792458, "velocity of light", "m/s"},
        {"ec", 1.60217653e-19, "electron charge", "C"},
        {"h", 6.6260693e-34, "Planck constant", "J*s"},
        {"gN", 6.6742e-11, "gravitational constant", "m3/kg/s2"},
        {"ga", 9.80665, "gravitational acceleration", "m/s2"},
        {"u0", 1.2566370614359173e-6, "permeability of vacuum", "H/m"},
        {"e0", 8.854187817620389e-12, "permittivity of vacuum", "F/m"},
    };
    constexpr NamedConstant times[] = {
        {"min", 60, "time", "s"},
        {"hr", 3600, "time", "s"},
        {"d", 86400, "time", "s"},
    };
    constexpr NamedConstant lengths[] = {
        {"in", 0.0254, "length", "m"}, {"ft", 0.3048, "length", "m"},
        {"yd", 0.9144, "length", "m"}, {"mile", 1609.344, "length", "m"},
        {"sm", 1852, "length", "m"},   {"kn", 0.5144444444444445, "speed", "m/s"},
    };
    constexpr NamedConstant areas[] = {
        {"b", 1e-28, "area", "m2"},
        {"a", 100, "area", "m2"},
        {"ha", 10000, "area", "m2"},
    };
    constexpr NamedConstant masses[] = {
        {"lb", 0.45359237, "mass", "kg"},
        {"oz", 0.0283495, "mass", "kg"},
        {"amu", 1.66053886e-27, "mass", "kg"},
    };
    constexpr NamedConstant energies[] = {{"erg", 1e-7, "energy", "J"}};
    // These are sizes of one degree in kelvin, with no zero-point offset: one degF is 5/9 ≈ 0.5556
    // K, while degC and degK are 1.
    constexpr NamedConstant temperatures[] = {
        {"K", 1, "temperature", "K"},     {"mK", 0.001, "temperature", "K"},
        {"uK", 1e-6, "temperature", "K"}, {"degK", 1, "temperature", "K"},
        {"degC", 1, "temperature", "K"},  {"degF", 0.5555555555555556, "temperature", "K"},
    };
    constexpr NamedConstant forces[] = {
        {"p", 0.00980665, "force", "N"},
        {"lbf", 4.4482216152605, "force", "N"},
        {"pdl", 0.138255, "force", "N"},
        {"dyn", 1e-5, "force", "N"},
    };
    constexpr NamedConstant pressures[] = {
        {"atm", 101325, "physical atmospheric pressure", "Pa"},
        {"at", 98066.5, "technical atmospheric pressure", "Pa"},
        {"psi", 6894.757293168361, "pressure", "Pa"},
        {"Torr", 133.3224, "pressure", "Pa"},
    };
    // The decimal byte units use powers of ten. The binary ones use hex-float powers of two:
    // 0x1p10 is 1024 and 0x1p20 is 1048576.
    constexpr NamedConstant bytes[] = {
        {"Byte", 1, "Byte", "Byte"},
        {"kByte", 1e3, "KiloByte", "Byte"},
        {"MByte", 1e6, "MegaByte", "Byte"},
        {"GByte", 1e9, "GigaByte", "Byte"},
        {"TByte", 1e12, "TeraByte", "Byte"},
        {"PByte", 1e15, "PetaByte", "Byte"},
        {"EByte", 1e18, "ExaByte", "Byte"},
        {"ZByte", 1e21, "ZettaByte", "Byte"},
        {"YByte", 1e24, "YottaByte", "Byte"},
        {"KiByte", 0x1p10, "KibiByte", "Byte"},
        {"MiByte", 0x1p20, "MebiByte", "Byte"},
        {"GiByte", 0x1p30, "GibiByte", "Byte"},
        {"TiByte", 0x1p40, "TebiByte", "Byte"},
        {"PiByte", 0x1p50, "PebiByte", "Byte"},
        {"EiByte", 0x1p60, "ExbiByte", "Byte"},
        {"ZiByte", 0x1p70, "ZebiByte", "Byte"},
        {"YiByte", 0x1p80, "YobiByte", "Byte"},
    };

    int s = insert_named(basics);
    // Shorthand for a plain prefixed family that records a failure in s instead of returning.
    const auto unit = [&](const char* q, const char* u, const char* b, double v) {
        if (dpconstant_insert_unit(q, u, b, v)) s = -1;
    };
    unit("electric charge", "C", "C", 1);
    unit("voltage", "V", "V", 1);
    unit("electric capacity", "F", "F", 1);
    unit("electric resistance", "Ohm", "Ohm", 1);
    unit("electric conductivity", "S", "S", 1);
    unit("magnetic induction", "T", "T", 1);
    // Gauss is a second base of the same quantity, so "G" gets 1e-4 and "kG" gets 0.1.
    unit("magnetic induction", "T", "G", 1e-4);
    unit("magnetic flux", "Wb", "Wb", 1);
    unit("magnetic inductivity", "H", "H", 1);
    unit("electric current", "A", "A", 1);
    unit("time", "s", "s", 1);
    if (insert_named(times)) s = -1;
    // Squared seconds: "ms2" gets 1*1*1e-6.
    if (dpconstant_insert_unit2("time^2", "s2", "s", 1)) s = -1;
    unit("frequency", "1/s", "Hz", 1);
    unit("length", "m", "m", 1);
    if (insert_named(lengths)) s = -1;
    if (dpconstant_insert_unit2("area", "m2", "m", 1)) s = -1;
    if (insert_named(areas)) s = -1;
    if (dpconstant_insert_unit3("volume", "m3", "m", 1)) s = -1;
    // Litre base 0.001 m3, so "ml" gets 1e-3 * 1e-3 = 1e-6 and "hl" gets 0.1.
    unit("volume", "m3", "l", 0.001);
    // Gram base 0.001 kg, so "kg" comes out as 1e3 * 0.001 = 1.
    unit("mass", "kg", "g", 0.001);
    if (insert_named(masses)) s = -1;
    unit("molecular amount", "mol", "mol", 1);
    unit("energy", "J", "J", 1);
    unit("energy", "J", "eV", 1.60217653e-19);
    unit("energy", "J", "cal", 4.1868);
    if (insert_named(energies)) s = -1;
    if (insert_named(temperatures)) s = -1;
    unit("power", "W", "W", 1);
    unit("force", "N", "N", 1);
    if (insert_named(forces)) s = -1;
    unit("pressure", "Pa", "Pa", 1);
    unit("pressure", "Pa", "bar", 100000);
    if (insert_named(pressures)) s = -1;
    if (insert_named(bytes)) s = -1;
    return s;
}

// format_prefix must take the key text and then a double. Unit and quantity are printed only when
// stored, which happens only at debug level above 0.
void print_constant_line(FILE* out, const char* format_prefix, const DPConstant& c)
{
    const bool unit = !c.Unit.empty(), quantity = !c.Quantity.empty();
    std::fprintf(out, format_prefix, c.Key.c_str(), c.Value);
    if (unit) std::fprintf(out, " %s", c.Unit.c_str());
    if (quantity) std::fprintf(out, " (%s)", c.Quantity.c_str());
    std::fprintf(out, "\n");
}

} // namespace

// ==== Constants and units ================================================================

int dpconstant_init()
{
    // constants_built is set only on full success, so after a failed build the next lookup calls
    // the build again on the partly filled table.
    const int status = build_constants();
    numio.constants_built = (status == 0);
    if (numio.debug >= 2) dpconstant_print(stdout, 1, 0);
    return status;
}

// Inserts a new key or overwrites the value of an existing one. Quantity and Unit are only
// replaced at debug level above 0; otherwise an existing record keeps its texts.
int dpconstant_insert(const char* Quantity, const char* Unit, const char* Key, double Value,
                      const DPConstant** pdpconstant)
{
    if (Key == nullptr) return -1;
    try {
        // try_emplace builds the std::string key from the C string, which can throw bad_alloc; the
        // catch below turns that into -1.
        auto [it, inserted] = numio.constants.try_emplace(Key);
        DPConstant& c = it->second;
        // Key is set only for a new record; an existing record already holds the same key.
        if (inserted) c.Key = Key;
        c.Value = Value;
        if (numio.debug > 0) {
            c.Quantity = Quantity ? Quantity : "";
            c.Unit = Unit ? Unit : "";
        }
        // Only grows, even when values are replaced. It bounds the prefix search in
        // dpconstant_search.
        numio.max_key_len = std::max(numio.max_key_len, c.Key.size());
        // The pointer refers to the map node and stays valid until the entry is erased or the
        // table is cleared.
        if (pdpconstant) *pdpconstant = &c;
    } catch (const std::bad_alloc&) {
        return -1;
    }
    return 0;
}

int dpconstant_insert_unit(const char* Quantity, const char* Unit, const char* Baseunit,
                           double Basevalue)
{
    return insert_family(
        Quantity, Unit, Baseunit, "", prefixes, [](double v, double f) { return v * f; },
        Basevalue);
}

int dpconstant_insert_unit2(const char* Quantity, const char* Unit, const char* Baseunit,
                            double Basevalue)
{
    return insert_family(
        Quantity, Unit, Baseunit, "2", prefixes2, [](double v, double f) { return v * v * f; },
        Basevalue);
}

int dpconstant_insert_unit3(const char* Quantity, const char* Unit, const char* Baseunit,
                            double Basevalue)
{
    return insert_family(
        Quantity, Unit, Baseunit, "3", prefixes3, [](double v, double f) { return v * v * v * f; },
        Basevalue);
}

// An empty Key finds nothing in either mode, because the prefix loop starts at length 0.
int dpconstant_search(const char* Key, const DPConstant** pdpconstant, int mode)
{
    if (Key == nullptr) return -1;
    // Builds the table on first use. The build status is ignored here, so a lookup after a failed
    // build searches whatever keys were entered.
    if (!numio.constants_built) dpconstant_init();
    const DPConstant* found = nullptr;
    if (mode == 0) {
        const auto it = numio.constants.find(std::string_view(Key));
        if (it != numio.constants.end()) found = &it->second;
    } else {
        // The first key in descending order that is a prefix is the longest one, so trying
        // the lengths from the longest key down finds the same entry.
        for (std::size_t len = strnlen(Key, numio.max_key_len); len > 0 && !found; --len) {
            const auto it = numio.constants.find(std::string_view(Key, len));
            if (it != numio.constants.end()) found = &it->second;
        }
    }
    if (found == nullptr) return -1;
    // At debug level above 0 every successful lookup prints the key and its value with 15
    // significant digits.
    if (numio.debug > 0) print_constant_line(stdout, "  %s = %.15g", *found);
    if (pdpconstant) *pdpconstant = found;
    return 0;
}

long dpconstant_count()
{
    return static_cast<long>(numio.constants.size());
}

// After clearing, pointers returned by earlier inserts or searches no longer point at records.
// max_key_len is reset so a rebuilt table measures its keys anew.
void dpconstant_free()
{
    numio.constants.clear();
    numio.max_key_len = 0;
    numio.constants_built = false;
}

// Prints nothing without a stream or when level is 0 or less.
void dpconstant_print(FILE* out, int level, int verbose)
{
    if (out == nullptr || level <= 0) return;
    if (!verbose) {
        // The compact form prints one line per key in map order, which is descending key order.
        for (const auto& [key, c] : numio.constants) print_constant_line(out, "   '%s' = %lg", c);
        return;
    }
    // The verbose form prints a block per key, naming its neighbours in the same descending map
    // order; the first and last entries report that no neighbour exists.
    for (auto it = numio.constants.begin(); it != numio.constants.end(); ++it) {
        const DPConstant& c = it->second;
        print_separator(out);
        std::fprintf(out, "   Key               = %s\n", c.Key.c_str());
        std::fprintf(out, "   Value             = %lg\n", c.Value);
        if (!c.Quantity.empty()) std::fprintf(out, "   Quantity       = %s\n", c.Quantity.c_str());
        if (!c.Unit.empty()) std::fprintf(out, "   Unit           = %s\n", c.Unit.c_str());
        std::fprintf(out, "   Previous Key      = %s\n",
                     it == numio.constants.begin() ? "(no previous dpconstant)"
                                                   : std::prev(it)->first.c_str());
        const auto next = std::next(it);
        std::fprintf(out, "   Next Key          = %s\n",
                     next == numio.constants.end() ? "(no next dpconstant)" : next->first.c_str());
    }
    print_separator(out);
}
