// Metadata of a NeXus entry as header keys: the one table of fields, their units, the pixel
// mask and the saturation value.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <map>

#include "h5io_private.h"
#include "kovio.h"

using namespace h5io_detail;

namespace {

// Earlier rows win when two fields give the same key ("distance" before
// "detector_distance", a wavelength before an energy).
constexpr std::array<H5ioKeyRule, 12> KeyTable = {{
    {"x_pixel_size", "PSize_1", H5ioLength},
    {"y_pixel_size", "PSize_2", H5ioLength},
    {"beam_center_x", "Center_1", H5ioPixels},
    {"beam_center_y", "Center_2", H5ioPixels},
    {"distance", "SampleDistance", H5ioLength},
    {"detector_distance", "SampleDistance", H5ioLength},
    {"incident_wavelength", "WaveLength", H5ioLength},
    {"wavelength", "WaveLength", H5ioLength},
    {"incident_energy", "WaveLength", H5ioEnergy},
    {"count_time", "ExposureTime", H5ioTime},
    {"title", "Title", H5ioText},
    {"start_time", "Time", H5ioText},
}};

struct UnitRow {
    H5ioQuantity Quantity;
    const char* Name;
    int Exponent; // the unit is 10^Exponent metres, seconds or electronvolts
};

// Units as written in detector files; any other spelling is refused, not guessed.
constexpr std::array<UnitRow, 27> UnitTable = {{
    {H5ioLength, "m", 0},          {H5ioLength, "metre", 0},      {H5ioLength, "meter", 0},
    {H5ioLength, "cm", -2},        {H5ioLength, "mm", -3},        {H5ioLength, "um", -6},
    {H5ioLength, "\xc2\xb5m", -6}, {H5ioLength, "micron", -6},    {H5ioLength, "microns", -6},
    {H5ioLength, "nm", -9},        {H5ioLength, "angstrom", -10}, {H5ioLength, "Angstrom", -10},
    {H5ioLength, "A", -10},        {H5ioLength, "\xc3\x85", -10}, {H5ioTime, "s", 0},
    {H5ioTime, "sec", 0},          {H5ioTime, "second", 0},       {H5ioTime, "seconds", 0},
    {H5ioTime, "ms", -3},          {H5ioTime, "us", -6},          {H5ioTime, "\xc2\xb5s", -6},
    {H5ioTime, "ns", -9},          {H5ioEnergy, "eV", 0},         {H5ioEnergy, "keV", 3},
    {H5ioEnergy, "MeV", 6},        {H5ioPixels, "pixel", 0},      {H5ioPixels, "pixels", 0},
}};

// h c / e: a photon of E electronvolts has the wavelength HcOverE / E metres.
constexpr double HcOverE = 1.239841984332e-6;

// Groups searched for fields, below the entry: at most this deep, and not the data groups.
constexpr int MetadataDepth = 4;
constexpr std::size_t MaxMetadataLinks = 20000;

std::string format_double(double v)
{
    std::array<char, 64> buf{};
    const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v);
    return std::string(buf.data(), r.ptr);
}

// Datasets of the entry by name, nearest the entry first; hard links only (external links lead
// to data files) and no NXdata group (the frames).
void collect_fields(hid_t entry, std::map<std::string, std::string>* found)
{
    std::deque<std::pair<std::string, int>> queue{{".", 0}};
    std::size_t budget = MaxMetadataLinks;
    while (!queue.empty() && budget > 0) {
        const auto [path, depth] = queue.front();
        queue.pop_front();
        ObjectId g(H5Oopen(entry, path.c_str(), H5P_DEFAULT));
        if (!g || H5Iget_type(g.get()) != H5I_GROUP) continue;
        H5G_info_t info{};
        if (H5Gget_info(g.get(), &info) < 0) continue;
        const hsize_t n = std::min<hsize_t>(info.nlinks, budget);
        budget -= static_cast<std::size_t>(n);
        for (hsize_t i = 0; i < n; ++i) {
            std::array<char, 256> name{};
            const ssize_t len = H5Lget_name_by_idx(g.get(), ".", H5_INDEX_NAME, H5_ITER_INC, i,
                                                   name.data(), name.size(), H5P_DEFAULT);
            if (len <= 0 || static_cast<std::size_t>(len) >= name.size()) continue;
            H5L_info_t li{};
            if (H5Lget_info(g.get(), name.data(), &li, H5P_DEFAULT) < 0 ||
                li.type == H5L_TYPE_EXTERNAL)
                continue;
            ObjectId o(H5Oopen(g.get(), name.data(), H5P_DEFAULT));
            if (!o) continue;
            const std::string child = path == "." ? name.data() : path + "/" + name.data();
            const H5I_type_t t = H5Iget_type(o.get());
            if (t == H5I_DATASET) {
                // Title and start time belong to the entry itself.
                const bool entry_only =
                    !std::strcmp(name.data(), "title") || !std::strcmp(name.data(), "start_time");
                if (!entry_only || depth == 0) found->emplace(name.data(), child);
            } else if (t == H5I_GROUP && li.type == H5L_TYPE_HARD && depth + 1 < MetadataDepth) {
                std::string cls;
                read_string_attribute(o.get(), "NX_class", &cls);
                if (cls != "NXdata") queue.emplace_back(child, depth + 1);
            }
        }
    }
}

// Number of elements of a dataset, or 0.
hssize_t element_count(hid_t dataset)
{
    SpaceId s(H5Dget_space(dataset));
    return s ? H5Sget_simple_extent_npoints(s.get()) : 0;
}

void warn(const char* fname, const std::string& path, const char* why)
{
    std::fprintf(stderr, "WARNING: h5io: %s: %s %s, not used\n", fname, path.c_str(), why);
}

// Reads the pixel mask (rows x columns, or 1 x rows x columns) into the list of masked pixels,
// one row at a time: no array of the frame's size is made for it.
void read_mask(hid_t dataset, const char* fname, const std::string& path, H5ioSeries& series)
{
    SpaceId fs(H5Dget_space(dataset));
    TypeId t(H5Dget_type(dataset));
    const int rank = fs ? H5Sget_simple_extent_ndims(fs.get()) : -1;
    std::array<hsize_t, 3> dims{};
    if (rank >= 2 && rank <= 3) H5Sget_simple_extent_dims(fs.get(), dims.data(), nullptr);
    const std::size_t r0 = static_cast<std::size_t>(rank - 2);
    const bool shape_ok = (rank == 2 || (rank == 3 && dims[0] == 1)) && dims[r0] == series.Rows &&
                          dims[r0 + 1] == series.Columns;
    if (!t || !shape_ok || (H5Tget_class(t.get()) != H5T_INTEGER)) {
        warn(fname, path, "is not an integer mask of the frame's size");
        return;
    }
    std::vector<std::uint8_t> row(static_cast<std::size_t>(series.Columns));
    const std::array<hsize_t, 2> mdims{1, series.Columns};
    SpaceId ms(H5Screate_simple(2, mdims.data(), nullptr));
    std::vector<H5ioRun> masked;
    for (std::uint64_t y = 0; y < series.Rows; ++y) {
        const std::array<hsize_t, 3> start{0, y, 0};
        const std::array<hsize_t, 3> count{1, 1, series.Columns};
        const std::size_t o = rank == 3 ? 0 : 1;
        // Values above 255 saturate to 255 in the conversion: non-zero stays non-zero.
        if (H5Sselect_hyperslab(fs.get(), H5S_SELECT_SET, start.data() + o, nullptr,
                                count.data() + o, nullptr) < 0 ||
            H5Dread(dataset, H5T_NATIVE_UINT8, ms.get(), fs.get(), H5P_DEFAULT, row.data()) < 0) {
            warn(fname, path, "cannot be read");
            return;
        }
        for (std::size_t x = 0; x < row.size();) {
            if (!row[x]) {
                ++x;
                continue;
            }
            const std::size_t from = x;
            while (x < row.size() && row[x]) ++x;
            const std::uint64_t at = y * series.Columns + from;
            // Runs that continue across a row end are joined.
            if (!masked.empty() && masked.back().Start + masked.back().Length == at)
                masked.back().Length += x - from;
            else
                masked.push_back({at, x - from});
        }
    }
    series.Masked = std::move(masked);
}

// The dummy of a type: its largest value if unsigned, else -1 (no count is negative); DDummy
// 0.1, below |D| as the dummy rule wants.
void choose_dummy(H5ioSeries& series)
{
    double d = -1;
    switch (series.DataType) {
    case UnsignedByte:
        d = 255;
        break;
    case UnsignedShort:
        d = 65535;
        break;
    case UnsignedInteger:
        d = 4294967295.0;
        break;
    case Unsigned64:
        d = 18446744073709551615.0;
        break;
    default:
        break;
    }
    series.HasDummy = true;
    series.Dummy = d;
    series.DDummy = 0.1;
}

} // namespace

std::span<const H5ioKeyRule> h5io_key_table()
{
    return KeyTable;
}

bool h5io_unit_exponent(H5ioQuantity quantity, const std::string& units, bool has_units,
                        int* exponent)
{
    if (quantity == H5ioPixels && (!has_units || units.empty())) {
        *exponent = 0;
        return true;
    }
    if (!has_units) return false;
    for (const UnitRow& u : UnitTable)
        if (u.Quantity == quantity && units == u.Name) {
            *exponent = u.Exponent;
            return true;
        }
    return false;
}

double h5io_in_base_units(double value, int exponent)
{
    // Powers of ten up to 10^22 are exact doubles: dividing by one rounds once, so 75 um
    // become the double nearest 7.5e-05, as a user typing the value in metres gets it.
    double p = 1;
    for (int i = 0; i < (exponent < 0 ? -exponent : exponent); ++i) p *= 10;
    return exponent < 0 ? value / p : value * p;
}

namespace h5io_detail {

namespace {

// One string stored as type t (variable or fixed length), read by read(memory type, buffer).
template <class Read> bool read_one_string(hid_t t, std::string* out, Read&& read)
{
    if (H5Tis_variable_str(t) > 0) {
        TypeId mt(H5Tcopy(H5T_C_S1));
        H5Tset_size(mt.get(), H5T_VARIABLE);
        H5Tset_cset(mt.get(), H5Tget_cset(t));
        char* text = nullptr;
        if (!read(mt.get(), &text)) return false;
        *out = text ? text : "";
        H5free_memory(text);
        return true;
    }
    const std::size_t size = H5Tget_size(t);
    if (size == 0 || size > 65536) return false;
    TypeId mt(H5Tcopy(H5T_C_S1));
    H5Tset_size(mt.get(), size + 1);
    std::string text(size + 1, '\0');
    if (!read(mt.get(), text.data())) return false;
    text.resize(std::strlen(text.c_str()));
    *out = std::move(text);
    return true;
}

} // namespace

bool read_string_attribute(hid_t object, const char* name, std::string* out)
{
    if (H5Aexists(object, name) <= 0) return false;
    AttrId a(H5Aopen(object, name, H5P_DEFAULT));
    TypeId t(a ? H5Aget_type(a.get()) : H5I_INVALID_HID);
    if (!t || H5Tget_class(t.get()) != H5T_STRING) return false;
    SpaceId s(H5Aget_space(a.get()));
    if (!s || H5Sget_simple_extent_npoints(s.get()) != 1) return false;
    return read_one_string(t.get(), out, [&](hid_t memtype, void* buf) {
        return H5Aread(a.get(), memtype, buf) >= 0;
    });
}

bool read_string_dataset(hid_t dataset, std::string* out)
{
    TypeId t(H5Dget_type(dataset));
    if (!t || H5Tget_class(t.get()) != H5T_STRING || element_count(dataset) != 1) return false;
    return read_one_string(t.get(), out, [&](hid_t memtype, void* buf) {
        return H5Dread(dataset, memtype, H5S_ALL, H5S_ALL, H5P_DEFAULT, buf) >= 0;
    });
}

bool read_scalar(hid_t dataset, double* out)
{
    TypeId t(H5Dget_type(dataset));
    if (!t || element_count(dataset) != 1) return false;
    const H5T_class_t c = H5Tget_class(t.get());
    if (c != H5T_INTEGER && c != H5T_FLOAT) return false;
    double v = 0;
    if (H5Dread(dataset, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, &v) < 0) return false;
    if (!std::isfinite(v)) return false;
    *out = v;
    return true;
}

void read_metadata(hid_t entry, const std::string& epath, const char* fname, H5ioSeries& series)
{
    std::map<std::string, std::string> found;
    collect_fields(entry, &found);
    // Messages name fields from the file's root.
    std::map<std::string, std::string> full;
    for (const auto& [name, rel] : found) full[name] = epath + "/" + rel;
    std::vector<std::string> done;
    for (const H5ioKeyRule& rule : KeyTable) {
        if (std::find(done.begin(), done.end(), rule.Key) != done.end()) continue;
        const auto it = found.find(rule.Field);
        if (it == found.end()) continue;
        DatasetId d(H5Dopen2(entry, it->second.c_str(), H5P_DEFAULT));
        if (!d) continue;
        std::string value;
        if (rule.Quantity == H5ioText) {
            if (!read_string_dataset(d.get(), &value)) {
                warn(fname, full[it->first], "is not one text");
                continue;
            }
            // A header value is one line.
            std::replace_if(
                value.begin(), value.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
        } else {
            double v = 0;
            if (!read_scalar(d.get(), &v)) {
                warn(fname, full[it->first], "is not one number");
                continue;
            }
            std::string units;
            const bool has_units = read_string_attribute(d.get(), "units", &units);
            int exponent = 0;
            if (!h5io_unit_exponent(rule.Quantity, units, has_units, &exponent)) {
                std::fprintf(stderr, "WARNING: h5io: %s: %s has %s%s%s, not used for %s\n", fname,
                             full[it->first].c_str(),
                             has_units ? "the unknown units '" : "no units",
                             has_units ? units.c_str() : "", has_units ? "'" : "", rule.Key);
                continue;
            }
            v = h5io_in_base_units(v, exponent);
            if (rule.Quantity == H5ioEnergy) {
                if (!(v > 0)) {
                    warn(fname, full[it->first], "is not a positive energy");
                    continue;
                }
                v = HcOverE / v;
            }
            value = format_double(v);
        }
        series.Keys.push_back({rule.Key, value});
        done.emplace_back(rule.Key);
    }
    if (const auto it = found.find("saturation_value"); it != found.end()) {
        DatasetId d(H5Dopen2(entry, it->second.c_str(), H5P_DEFAULT));
        double v = 0;
        if (d && read_scalar(d.get(), &v)) {
            series.HasSaturation = true;
            series.Saturation = v;
        } else {
            warn(fname, full[it->first], "is not one number");
        }
    }
    if (const auto it = found.find("pixel_mask"); it != found.end()) {
        DatasetId d(H5Dopen2(entry, it->second.c_str(), H5P_DEFAULT));
        if (d) read_mask(d.get(), fname, full[it->first], series);
    }
    if (series.HasSaturation || !series.Masked.empty()) {
        choose_dummy(series);
        series.Keys.push_back({"Dummy", format_double(series.Dummy)});
        series.Keys.push_back({"DDummy", format_double(series.DDummy)});
    }
}

} // namespace h5io_detail
