// NeXus outputs, built on the public operations of the file library (kovio.h) and the HDF5 C
// library: the table of outputs written as hidden KOV files, and their conversion to NeXus.
#include "nxwrite.h"

#include "cmpr.h"
#include "filename.h"
#include "h5io.h"
#include "h5io_api.h"
#include "kovio.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <new>
#include <random>
#include <utility>
#include <vector>

namespace {

// One NeXus output being written: its stream on the hidden KOV file and where the result goes.
struct NxOutput {
    int Stream = -1;
    std::string Target; // the name as given to nx_open_data_file
    std::string Hidden; // the KOV file of the stream
    bool TargetExisted = false;
    NxWriteOptions Options;
    int LockFd = -1; // flock(LOCK_EX) on an existing target while the run writes its successor
};

void unlock(NxOutput& o)
{
    if (o.LockFd >= 0) ::close(o.LockFd);
    o.LockFd = -1;
}

struct NxState {
    NxWriteOptions Options;
    std::vector<NxOutput> Outputs;
    // Why the last NeXus failure happened, for nx_report_error.
    int DetailError = RoutineSucceeded;
    std::string Detail;
    unsigned long Counter = 0;
};
NxState nx;

constexpr const char* HistoryKey = "nxwrite"; // history block used while converting

void set_failure(int error, const std::string& detail, int* pErrorValue, int* pstatus)
{
    nx.DetailError = error;
    nx.Detail = detail;
    *pErrorValue = error;
    *pstatus = status_error;
}

void set_success(int* pErrorValue, int* pstatus)
{
    *pErrorValue = RoutineSucceeded;
    *pstatus = status_success;
}

// ": " and the file library's text for an error number, on one line.
std::string library_reason(int error)
{
    std::string text = kov_report_data_error(error);
    std::replace(text.begin(), text.end(), '\n', ' ');
    const std::size_t first = text.find_first_not_of(' ');
    const std::size_t last = text.find_last_not_of(' ');
    return first == std::string::npos ? "" : ": " + text.substr(first, last - first + 1);
}

bool ends_with_nocase(std::string_view s, std::string_view suffix)
{
    if (s.size() < suffix.size()) return false;
    return std::equal(suffix.begin(), suffix.end(), s.end() - static_cast<long>(suffix.size()),
                      [](char a, char b) {
                          return std::tolower(static_cast<unsigned char>(a)) ==
                                 std::tolower(static_cast<unsigned char>(b));
                      });
}

std::string base_of(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A symbolic link is written through, as KOV outputs are: the file it names gets the result.
std::string resolve_target(const std::string& name)
{
    struct stat st {};
    if (::lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char real[PATH_MAX];
        if (::realpath(name.c_str(), real)) return real;
    }
    return name;
}

bool exists(const std::string& name)
{
    struct stat st {};
    return ::stat(name.c_str(), &st) == 0;
}

// The NeXus output of a stream, or nullptr. An entry whose stream the file library released
// without nx_close_data_file (kov_free_all) is dropped, with its hidden file if that exists:
// the stream number may already belong to another file.
NxOutput* output_of_stream(int stream)
{
    for (auto it = nx.Outputs.begin(); it != nx.Outputs.end();) {
        int e = 0, st = 0;
        if (kov_search_stream(it->Hidden.c_str(), "read", &e, &st) != it->Stream) {
            ::unlink(it->Hidden.c_str());
            unlock(*it);
            it = nx.Outputs.erase(it);
            continue;
        }
        if (it->Stream == stream) return &*it;
        ++it;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// HDF5 handles and errors
// ---------------------------------------------------------------------------------------------

// Owns one HDF5 identifier and closes it with its own close function.
class H5Id {
  public:
    using Closer = herr_t (*)(hid_t);
    H5Id() = default;
    H5Id(hid_t id, Closer close) : id_(id), close_(close) {}
    H5Id(const H5Id&) = delete;
    H5Id& operator=(const H5Id&) = delete;
    H5Id(H5Id&& o) noexcept : id_(std::exchange(o.id_, H5I_INVALID_HID)), close_(o.close_) {}
    H5Id& operator=(H5Id&& o) noexcept
    {
        if (this != &o) {
            close();
            id_ = std::exchange(o.id_, H5I_INVALID_HID);
            close_ = o.close_;
        }
        return *this;
    }
    ~H5Id() { close(); }

    hid_t get() const { return id_; }
    bool valid() const { return id_ >= 0; }
    // Closes now; false when closing failed (for a file: not all of it reached the disk).
    bool close()
    {
        if (id_ < 0) return true;
        const herr_t r = close_(id_);
        id_ = H5I_INVALID_HID;
        return r >= 0;
    }

  private:
    hid_t id_ = H5I_INVALID_HID;
    Closer close_ = nullptr;
};

herr_t collect_error(unsigned, const H5E_error2_t* e, void* data)
{
    auto* texts = static_cast<std::vector<std::string>*>(data);
    if (e && e->desc && *e->desc) texts->emplace_back(e->desc);
    return 0;
}

// What the HDF5 library said about its last failure: the failing call's message and, when
// there is one, the innermost reason. Clears the error stack.
std::string h5_error_text()
{
    std::vector<std::string> texts;
    H5Ewalk2(H5E_DEFAULT, H5E_WALK_DOWNWARD, collect_error, &texts);
    H5Eclear2(H5E_DEFAULT);
    if (texts.empty()) return "HDF5 library failure";
    if (texts.size() == 1 || texts.front() == texts.back()) return texts.front();
    return texts.front() + " (" + texts.back() + ")";
}

// The directories the HDF5 library searches for filter plugins, for the message of a missing one.
std::string plugin_path()
{
    if (const char* env = std::getenv("HDF5_PLUGIN_PATH")) return env;
    unsigned n = 0;
    if (H5PLsize(&n) < 0) return "?";
    std::string path;
    for (unsigned i = 0; i < n; ++i) {
        char dir[PATH_MAX] = {};
        if (H5PLget(i, dir, sizeof dir) < 0) continue;
        if (!path.empty()) path += ':';
        path += dir;
    }
    return path;
}

// The compression of an output as a dataset creation property; false with the reason.
bool set_compression(hid_t dcpl, long compression, std::string* why)
{
    if (compression == GzipCompression || compression == ZCompression) {
        if (H5Zfilter_avail(H5Z_FILTER_DEFLATE) <= 0) {
            *why = "the HDF5 library has no deflate filter";
            return false;
        }
        if (H5Pset_deflate(dcpl, 6) < 0) {
            *why = h5_error_text();
            return false;
        }
        return true;
    }
    if (compression == NxBitshuffleLZ4) {
        // Loading the plugin happens here; without it the dataset could not be written.
        const htri_t avail = H5Zfilter_avail(NxBitshuffleFilter);
        H5Eclear2(H5E_DEFAULT);
        unsigned info = 0;
        if (avail <= 0 || H5Zget_filter_info(NxBitshuffleFilter, &info) < 0 ||
            !(info & H5Z_FILTER_CONFIG_ENCODE_ENABLED)) {
            H5Eclear2(H5E_DEFAULT);
            *why = "HDF5 filter bitshuffle/LZ4 (filter " + std::to_string(NxBitshuffleFilter) +
                   ") is not available for writing: no plugin for it in the HDF5 plugin path \"" +
                   plugin_path() + "\"";
            return false;
        }
        // Block size 0 (the filter's choice), then 2: LZ4 after the shuffle.
        const unsigned values[2] = {0, 2};
        if (H5Pset_filter(dcpl, NxBitshuffleFilter, H5Z_FLAG_MANDATORY, 2, values) < 0) {
            *why = h5_error_text();
            return false;
        }
        return true;
    }
    return true;
}

H5Id string_type()
{
    H5Id type(H5Tcopy(H5T_C_S1), H5Tclose);
    if (!type.valid() || H5Tset_size(type.get(), H5T_VARIABLE) < 0 ||
        H5Tset_cset(type.get(), H5T_CSET_UTF8) < 0)
        return {};
    return type;
}

bool write_string_attribute(hid_t loc, const char* name, const std::string& value)
{
    H5Id type = string_type();
    H5Id space(H5Screate(H5S_SCALAR), H5Sclose);
    if (!type.valid() || !space.valid()) return false;
    H5Id attr(H5Acreate2(loc, name, type.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
    const char* text = value.c_str();
    return attr.valid() && H5Awrite(attr.get(), type.get(), &text) >= 0;
}

bool write_string_dataset(hid_t loc, const char* name, const std::string& value)
{
    H5Id type = string_type();
    H5Id space(H5Screate(H5S_SCALAR), H5Sclose);
    if (!type.valid() || !space.valid()) return false;
    H5Id set(H5Dcreate2(loc, name, type.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT),
             H5Dclose);
    const char* text = value.c_str();
    return set.valid() &&
           H5Dwrite(set.get(), type.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, &text) >= 0;
}

H5Id make_group(hid_t loc, const char* name, const char* nx_class)
{
    H5Id group(H5Gcreate2(loc, name, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Gclose);
    if (!group.valid() || !write_string_attribute(group.get(), "NX_class", nx_class)) return {};
    return group;
}

// A float64 field, a scalar when values holds one number, with its units when given.
bool write_numbers(hid_t loc, const char* name, const std::vector<double>& values,
                   const char* units)
{
    const hsize_t n = values.size();
    H5Id space(values.size() == 1 ? H5Screate(H5S_SCALAR) : H5Screate_simple(1, &n, nullptr),
               H5Sclose);
    if (!space.valid()) return false;
    H5Id set(
        H5Dcreate2(loc, name, H5T_IEEE_F64LE, space.get(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT),
        H5Dclose);
    if (!set.valid() ||
        H5Dwrite(set.get(), H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()) < 0)
        return false;
    return !units || write_string_attribute(set.get(), "units", units);
}

// ---------------------------------------------------------------------------------------------
// The series in the KOV file
// ---------------------------------------------------------------------------------------------

struct Series {
    long Chain = 0;
    std::vector<long> Numbers;  // image numbers, ascending
    std::vector<long> Variance; // image numbers with a variance array, ascending
    long Dim1 = 0, Dim2 = 0;
};

// The first image chain (1 when there, else the lowest positive one) with its frames, all of
// one size; false with the reason.
bool find_series(int stream, Series* out, std::string* why)
{
    std::vector<KovBlockListing> blocks;
    int e = 0, st = 0;
    if (!kov_list_blocks(stream, &blocks, &e, &st) || st != status_success) {
        *why = "its images cannot be listed" + library_reason(e);
        return false;
    }
    long chain = 0;
    for (const KovBlockListing& b : blocks)
        if (b.DataChain > 0 &&
            (chain == 0 || b.DataChain == 1 || (chain != 1 && b.DataChain < chain)))
            chain = b.DataChain;
    if (chain == 0) {
        *why = "it holds no images";
        return false;
    }
    out->Chain = chain;
    for (const KovBlockListing& b : blocks) {
        if (b.DataChain == -chain) out->Variance.push_back(b.DataNumber);
        if (b.DataChain != chain) continue;
        long d1 = 0, d2 = 0;
        if (b.Readable && b.Dim.size() == 2 && b.Dim[0] == 1) {
            d1 = b.Dim[1];
            d2 = 1;
        } else if (b.Readable && b.Dim.size() == 3 && b.Dim[0] == 2) {
            d1 = b.Dim[1];
            d2 = b.Dim[2];
        }
        if (d1 < 1 || d2 < 1) {
            *why = "image " + std::to_string(b.DataNumber) + " is not a 2-D array";
            return false;
        }
        if (out->Numbers.empty()) {
            out->Dim1 = d1;
            out->Dim2 = d2;
        } else if (d1 != out->Dim1 || d2 != out->Dim2) {
            *why = "image " + std::to_string(b.DataNumber) + " has " + std::to_string(d1) + " x " +
                   std::to_string(d2) + " pixels, image " + std::to_string(out->Numbers.front()) +
                   " " + std::to_string(out->Dim1) + " x " + std::to_string(out->Dim2) +
                   ": the frames of one NeXus dataset have one size";
            return false;
        }
        out->Numbers.push_back(b.DataNumber);
    }
    std::sort(out->Variance.begin(), out->Variance.end());
    return true;
}

// Reads image `number` of `chain` as floats into frame (sized to the series); false with the
// reason.
bool read_frame(int stream, long number, long chain, std::vector<float>& frame, std::string* why)
{
    long* dim = nullptr;
    std::size_t size = frame.size() * sizeof(float);
    void* data = frame.data();
    int e = 0, st = 0;
    const int r = kov_read_data(stream, number, chain, &dim, &size, &data, MFloat, &e, &st);
    if (r != 1 || st != status_success) {
        *why = "image " + std::to_string(number) + " cannot be read" + library_reason(e);
        return false;
    }
    if (kov_dim_product(dim) != static_cast<long>(frame.size())) {
        *why = "image " + std::to_string(number) + " changed its size";
        return false;
    }
    if (data != frame.data()) std::memcpy(frame.data(), data, frame.size() * sizeof(float));
    return true;
}

bool write_frame(hid_t set, hsize_t index, const Series& s, const std::vector<float>& frame)
{
    H5Id file_space(H5Dget_space(set), H5Sclose);
    const hsize_t start[3] = {index, 0, 0};
    const hsize_t count[3] = {1, static_cast<hsize_t>(s.Dim2), static_cast<hsize_t>(s.Dim1)};
    const hsize_t mem_dims[2] = {count[1], count[2]};
    H5Id mem_space(H5Screate_simple(2, mem_dims, nullptr), H5Sclose);
    return file_space.valid() && mem_space.valid() &&
           H5Sselect_hyperslab(file_space.get(), H5S_SELECT_SET, start, nullptr, count, nullptr) >=
               0 &&
           H5Dwrite(set, H5T_NATIVE_FLOAT, mem_space.get(), file_space.get(), H5P_DEFAULT,
                    frame.data()) >= 0;
}

// Header keys written back as fields of the detector: KOV lengths are metres and times seconds
// already, so only the units are added. The beam centre is taken relative to the array's first
// pixel (Center - Offset), as NeXus readers expect it.
struct DetectorField {
    const char* key;
    const char* field;
    const char* units;  // nullptr: a plain number
    const char* offset; // key subtracted, or nullptr
};
constexpr std::array<DetectorField, 9> DetectorFields = {{
    {"PSize_1", "x_pixel_size", "m", nullptr},
    {"PSize_2", "y_pixel_size", "m", nullptr},
    {"Center_1", "beam_center_x", "pixel", "Offset_1"},
    {"Center_2", "beam_center_y", "pixel", "Offset_2"},
    {"SampleDistance", "distance", "m", nullptr},
    {"WaveLength", "incident_wavelength", "m", nullptr},
    {"ExposureTime", "count_time", "s", nullptr},
    {"Dummy", "Dummy", nullptr, nullptr},
    {"DDummy", "DDummy", nullptr, nullptr},
}};

// A header value as a number; NaN when absent. False when reading failed.
bool header_number(int stream, long number, long chain, const char* key, double* value,
                   std::string* why)
{
    float v = 0.0f;
    int e = 0, st = 0;
    // 0 is an absent key; 1 with a failed status a value that cannot be read.
    const int found = kov_read_header_float(stream, number, chain, key, &v, &e, &st);
    if (found == 1 && st != status_success) {
        *why = "key " + std::string(key) + " of image " + std::to_string(number) +
               " cannot be read" + library_reason(e);
        return false;
    }
    *value = found ? static_cast<double>(v) : std::numeric_limits<double>::quiet_NaN();
    return true;
}

// One value when every frame has the same, else the values frame by frame (NaN where a frame
// lacks the key); empty when no frame has it.
std::vector<double> field_values(const std::vector<double>& per_frame)
{
    if (std::all_of(per_frame.begin(), per_frame.end(), [](double v) { return std::isnan(v); }))
        return {};
    if (std::all_of(per_frame.begin(), per_frame.end(),
                    [&](double v) { return v == per_frame.front(); }))
        return {per_frame.front()};
    return per_frame;
}

std::string now_iso8601()
{
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    char buf[64] = {};
    if (gmtime_r(&t, &tm)) std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// The history lines of an image, oldest first.
bool history_lines(int stream, long number, long chain, std::vector<std::string>* lines,
                   std::string* why)
{
    std::vector<std::pair<std::string, std::string>> collected;
    int e = 0, st = 0;
    const bool ok = kov_history_new(HistoryKey) &&
                    kov_read_header_history(stream, number, chain, HistoryKey, &e, &st) &&
                    st == status_success && kov_history_lines(HistoryKey, &collected);
    kov_history_free(HistoryKey);
    if (!ok) {
        *why = "the history of image " + std::to_string(number) + " cannot be read" +
               library_reason(e);
        return false;
    }
    for (auto& [key, line] : collected) lines->push_back(std::move(line));
    return true;
}

// Writes the series of the open KOV stream into the new HDF5 file `name`; false with the reason.
bool write_nexus(int stream, const char* name, const NxWriteOptions& options, std::string* why)
{
    Series s;
    if (!find_series(stream, &s, why)) return false;
    const std::uint64_t row_bytes = static_cast<std::uint64_t>(s.Dim1) * sizeof(float);
    // HDF5 chunks hold less than 4 GiB: a frame too large for one is cut into bands of rows.
    constexpr std::uint64_t MaxChunkBytes = 0xFFFFFFFFull;
    if (row_bytes > MaxChunkBytes) {
        *why = "a row of " + std::to_string(s.Dim1) + " pixels exceeds the HDF5 chunk size";
        return false;
    }
    std::uint64_t pixels = 0;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(s.Dim1),
                               static_cast<std::uint64_t>(s.Dim2), &pixels) ||
        pixels > std::numeric_limits<std::size_t>::max() / sizeof(float)) {
        *why = "a frame of " + std::to_string(s.Dim1) + " x " + std::to_string(s.Dim2) +
               " pixels is too large";
        return false;
    }
    // A header may claim any size: the file must hold the first frame before memory is taken
    // for one (all frames have the size of the first).
    {
        int e = 0, st = 0;
        if (!kov_test_data(stream, s.Numbers.front(), s.Chain, &e, &st)) {
            *why = "image " + std::to_string(s.Numbers.front()) + " claims " +
                   std::to_string(s.Dim1) + " x " + std::to_string(s.Dim2) +
                   " pixels, more than the file holds" + library_reason(e);
            return false;
        }
    }
    const hsize_t rows = std::min<hsize_t>(static_cast<hsize_t>(s.Dim2), MaxChunkBytes / row_bytes);
    std::vector<float> frame, variance;
    try {
        frame.resize(static_cast<std::size_t>(pixels));
        if (!s.Variance.empty()) variance.resize(static_cast<std::size_t>(pixels));
    } catch (const std::bad_alloc&) {
        *why = "no memory for a frame of " + std::to_string(s.Dim1) + " x " +
               std::to_string(s.Dim2) + " pixels";
        return false;
    }

    auto h5fail = [&](const std::string& what) {
        *why = what + ": " + h5_error_text();
        return false;
    };
    H5Id file(H5Fcreate(name, H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT), H5Fclose);
    if (!file.valid()) return h5fail("cannot create the HDF5 file");
    if (!write_string_attribute(file.get(), "default", "entry") ||
        !write_string_attribute(file.get(), "creator",
                                options.Program.empty() ? "kovpack" : options.Program) ||
        !write_string_attribute(file.get(), "file_time", now_iso8601()))
        return h5fail("cannot write the file attributes");
    H5Id entry = make_group(file.get(), "entry", "NXentry");
    if (!entry.valid() || !write_string_attribute(entry.get(), "default", "data"))
        return h5fail("cannot create /entry");
    H5Id data = make_group(entry.get(), "data", "NXdata");
    if (!data.valid() || !write_string_attribute(data.get(), "signal", "data"))
        return h5fail("cannot create /entry/data");

    H5Id dcpl(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
    const hsize_t chunk[3] = {1, rows, static_cast<hsize_t>(s.Dim1)};
    // Every chunk is written whole: filling it with the fill value first would be a wasted pass.
    if (!dcpl.valid() || H5Pset_chunk(dcpl.get(), 3, chunk) < 0 ||
        H5Pset_fill_time(dcpl.get(), H5D_FILL_TIME_NEVER) < 0)
        return h5fail("cannot set the chunks of one frame");
    if (!set_compression(dcpl.get(), options.Compression, why)) return false;
    const hsize_t dims[3] = {s.Numbers.size(), static_cast<hsize_t>(s.Dim2),
                             static_cast<hsize_t>(s.Dim1)};
    H5Id space(H5Screate_simple(3, dims, nullptr), H5Sclose);
    if (!space.valid()) return h5fail("cannot describe the dataset");
    auto make_set = [&](const char* set_name) {
        return H5Id(H5Dcreate2(data.get(), set_name, H5T_IEEE_F32LE, space.get(), H5P_DEFAULT,
                               dcpl.get(), H5P_DEFAULT),
                    H5Dclose);
    };
    H5Id data_set = make_set("data");
    if (!data_set.valid()) return h5fail("cannot create /entry/data/data");
    if (!write_string_attribute(data_set.get(), "interpretation", "image"))
        return h5fail("cannot write the attributes of /entry/data/data");
    H5Id errors_set;
    if (!s.Variance.empty()) {
        errors_set = make_set("errors");
        if (!errors_set.valid()) return h5fail("cannot create /entry/data/errors");
    }

    std::vector<std::vector<double>> values(DetectorFields.size());
    for (auto& v : values) v.reserve(s.Numbers.size());
    for (std::size_t i = 0; i < s.Numbers.size(); ++i) {
        const long n = s.Numbers[i];
        if (!read_frame(stream, n, s.Chain, frame, why)) return false;
        if (!write_frame(data_set.get(), i, s, frame))
            return h5fail("cannot write image " + std::to_string(n));
        if (errors_set.valid()) {
            if (std::binary_search(s.Variance.begin(), s.Variance.end(), n)) {
                if (!read_frame(stream, n, -s.Chain, variance, why)) return false;
                // Standard deviations; the variance dummies (-1, and the marks written into
                // them) are negative and stay as they are.
                for (float& v : variance)
                    if (v >= 0.0f) v = std::sqrt(v);
            } else {
                std::fill(variance.begin(), variance.end(), -1.0f);
            }
            if (!write_frame(errors_set.get(), i, s, variance))
                return h5fail("cannot write the errors of image " + std::to_string(n));
        }
        for (std::size_t k = 0; k < DetectorFields.size(); ++k) {
            const DetectorField& f = DetectorFields[k];
            double v = 0.0;
            if (!header_number(stream, n, s.Chain, f.key, &v, why)) return false;
            if (f.offset && !std::isnan(v)) {
                double o = 0.0;
                if (!header_number(stream, n, s.Chain, f.offset, &o, why)) return false;
                if (!std::isnan(o)) v -= o;
            }
            values[k].push_back(v);
        }
    }
    {
        std::vector<std::int64_t> numbers(s.Numbers.begin(), s.Numbers.end());
        const hsize_t n = numbers.size();
        H5Id nspace(H5Screate_simple(1, &n, nullptr), H5Sclose);
        H5Id set(nspace.valid() ? H5Dcreate2(data.get(), "image_number", H5T_STD_I64LE,
                                             nspace.get(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT)
                                : H5I_INVALID_HID,
                 H5Dclose);
        if (!set.valid() || H5Dwrite(set.get(), H5T_NATIVE_INT64, H5S_ALL, H5S_ALL, H5P_DEFAULT,
                                     numbers.data()) < 0)
            return h5fail("cannot write /entry/data/image_number");
    }
    data_set.close();
    errors_set.close();

    H5Id instrument = make_group(entry.get(), "instrument", "NXinstrument");
    H5Id detector =
        instrument.valid() ? make_group(instrument.get(), "detector", "NXdetector") : H5Id{};
    if (!detector.valid()) return h5fail("cannot create /entry/instrument/detector");
    for (std::size_t k = 0; k < DetectorFields.size(); ++k) {
        const std::vector<double> v = field_values(values[k]);
        if (!v.empty() &&
            !write_numbers(detector.get(), DetectorFields[k].field, v, DetectorFields[k].units))
            return h5fail(std::string("cannot write the detector's ") + DetectorFields[k].field);
    }

    const long first = s.Numbers.front();
    std::array<char, KovMaxLinLen + 1> title{};
    int e = 0, st = 0;
    if (kov_read_header_line(stream, first, s.Chain, "Title", title.data(), &e, &st) &&
        st == status_success && !write_string_dataset(entry.get(), "title", title.data()))
        return h5fail("cannot write /entry/title");

    std::vector<std::string> lines;
    if (!history_lines(stream, first, s.Chain, &lines, why)) return false;
    std::string program = options.Program;
    if (program.empty() && !lines.empty()) program = lines.back().substr(0, lines.back().find(' '));
    std::string notes;
    for (const std::string& line : lines) notes += line + "\n";
    H5Id process = make_group(entry.get(), "process", "NXprocess");
    if (!process.valid() || !write_string_dataset(process.get(), "program", program) ||
        (!options.Version.empty() &&
         !write_string_dataset(process.get(), "version", options.Version)) ||
        !write_string_dataset(process.get(), "date", now_iso8601()))
        return h5fail("cannot write /entry/process");
    H5Id note = make_group(process.get(), "notes", "NXnote");
    if (!note.valid() || !write_string_dataset(note.get(), "type", "text/plain") ||
        !write_string_dataset(note.get(), "description",
                              "processing history, one command line per line, oldest first") ||
        !write_string_dataset(note.get(), "data", notes))
        return h5fail("cannot write /entry/process/notes");

    note.close();
    process.close();
    detector.close();
    instrument.close();
    data.close();
    entry.close();
    dcpl.close();
    space.close();
    // Closing the file writes what the library still holds; its failure is a failed write.
    if (!file.close()) return h5fail("cannot complete the HDF5 file");
    return true;
}

// What fopen would give a new file.
mode_t default_mode()
{
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// Flushes the written file to the disk and gives it its permissions; false with errno set.
bool sync_file(const std::string& name, mode_t mode)
{
    const int fd = ::open(name.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return ok;
}

} // namespace

// =============================================================================================
// Public operations
// =============================================================================================

bool nx_is_nexus_name(const char* fname)
{
    if (!fname) return false;
    const std::string_view name = fname;
    return ends_with_nocase(name, ".h5") || ends_with_nocase(name, ".nxs");
}

long nx_string2compression(const char* text)
{
    if (!text) return InvalidCompression;
    if (const long c = kov_string2compression(text); c != InvalidCompression) return c;
    std::string key;
    for (const char* p = text; *p; ++p)
        if (!std::isspace(static_cast<unsigned char>(*p)))
            key += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    for (const char* name : {"bitshufflelz4", "bitshuffle", "bslz4", "4"})
        if (key == name) return NxBitshuffleLZ4;
    return InvalidCompression;
}

const char* nx_compression2string(long compression)
{
    return compression == NxBitshuffleLZ4 ? "BitshuffleLZ4" : kov_compression2string(compression);
}

int nx_set_write_options(const NxWriteOptions& options)
{
    const long c = options.Compression;
    if (c != 0 && c != UnCompressed && c != GzipCompression && c != ZCompression &&
        c != NxBitshuffleLZ4)
        return -1;
    nx.Options = options;
    return 0;
}

int nx_open_data_file(const char* fname, const char* mode, int* pErrorValue, int* pstatus)
{
    nx.DetailError = RoutineSucceeded; // an old reason must not explain a new failure
    const std::string_view m = mode ? mode : "";
    if (!fname || !nx_is_nexus_name(fname) || (m != "new" && m != "any" && m != "old"))
        return kov_open_data_file(fname, mode, pErrorValue, pstatus);
    const std::string target = resolve_target(fname);
    const bool existed = exists(target);
    if (existed && m != "new") {
        set_failure(CouldNotOpenFile,
                    std::string(fname) +
                        ": an existing NeXus file is only replaced as a whole, never added to "
                        "or changed (open it as a new file)",
                    pErrorValue, pstatus);
        return -1;
    }
    if (!existed && m == "old") {
        set_failure(CouldNotOpenFile, std::string(fname) + ": " + std::strerror(ENOENT),
                    pErrorValue, pstatus);
        return -1;
    }
    NxOutput out;
    out.Target = target;
    out.TargetExisted = existed;
    out.Options = nx.Options;
    // As for KOV outputs: two runs replacing one file at once would each take the other's
    // result for their own; the second is refused, naming the file.
    if (existed) {
        out.LockFd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
        if (out.LockFd < 0 || ::flock(out.LockFd, LOCK_EX | LOCK_NB) != 0) {
            const bool busy = out.LockFd >= 0 && errno == EWOULDBLOCK;
            const std::string why =
                busy ? "File is being written by another process" : std::strerror(errno);
            unlock(out);
            set_failure(busy ? FileIsLocked : CouldNotOpenFile, std::string(fname) + ": " + why,
                        pErrorValue, pstatus);
            return -1;
        }
    }
    // A name no other file has: the file library writes it under a shadow name of its own and
    // gives it this one only when the stream is closed successfully, never replacing a file.
    std::random_device rd;
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".%ld-%lu-%08x.kov", static_cast<long>(::getpid()),
                  ++nx.Counter, static_cast<unsigned>(rd()));
    out.Hidden = directory_of(target) + "." + base_of(target) + suffix;
    const int stream = kov_open_data_file(out.Hidden.c_str(), "new", pErrorValue, pstatus);
    if (stream < 0 || *pstatus != status_success) {
        unlock(out);
        return -1;
    }
    out.Stream = stream;
    // The hidden file is read back and deleted at close; only the NeXus file needs the disk.
    kov_set_scratch(stream, pErrorValue, pstatus);
    try {
        nx.Outputs.push_back(std::move(out));
    } catch (const std::bad_alloc&) {
        int e = 0, st = 0;
        kov_close_data_file(stream, &e, &st);
        ::unlink(out.Hidden.c_str());
        unlock(out);
        set_failure(CouldNotMallocMemory, fname, pErrorValue, pstatus);
        return -1;
    }
    return stream;
}

int nx_search_stream(const char* fname, const char* mode, int* pErrorValue, int* pstatus)
{
    output_of_stream(-1); // drops released outputs
    if (fname)
        for (const NxOutput& o : nx.Outputs)
            if (o.Target == resolve_target(fname))
                return kov_search_stream(o.Hidden.c_str(), mode, pErrorValue, pstatus);
    return kov_search_stream(fname, mode, pErrorValue, pstatus);
}

int nx_nexus_stream(int stream)
{
    return output_of_stream(stream) ? 1 : 0;
}

void nx_close_data_file(int stream, int* pErrorValue, int* pstatus)
{
    nx.DetailError = RoutineSucceeded;
    NxOutput* found = output_of_stream(stream);
    if (!found) {
        kov_close_data_file(stream, pErrorValue, pstatus);
        return;
    }
    NxOutput out = *found;
    nx.Outputs.erase(nx.Outputs.begin() + (found - nx.Outputs.data()));
    kov_close_data_file(stream, pErrorValue, pstatus);
    if (*pstatus == status_success)
        nx_write_kov_as_nexus(out.Hidden.c_str(), out.Target.c_str(), out.Options,
                              out.TargetExisted, pErrorValue, pstatus);
    // The KOV file served only to collect the series.
    ::unlink(out.Hidden.c_str());
    unlock(out);
}

std::string nx_report_error(int ErrorValue)
{
    std::string text = kov_report_data_error(ErrorValue);
    if (ErrorValue == nx.DetailError && !nx.Detail.empty()) text += nx.Detail + "\n";
    return text;
}

int nx_write_kov_as_nexus(const char* kov_name, const char* nexus_name,
                          const NxWriteOptions& options, bool target_may_exist, int* pErrorValue,
                          int* pstatus)
{
    set_success(pErrorValue, pstatus);
    if (!kov_name || !nexus_name) {
        set_failure(CouldNotOpenFile, "no file name", pErrorValue, pstatus);
        return 0;
    }
    // An HDF5 input may be reading its next frame on another thread; HDF5 is not thread-safe.
    h5io_settle();
    const H5ioFpGuard fp;
    if (std::string why; !h5io_detail::h5io_init(&why)) {
        set_failure(CouldNotOpenFile, std::string(nexus_name) + ": " + why, pErrorValue, pstatus);
        return 0;
    }
    // Failures are reported here, with their reasons; the library's own printing would only
    // repeat them without the file's name.
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    const std::string target = resolve_target(nexus_name);
    struct stat st {};
    const bool existed = ::stat(target.c_str(), &st) == 0;
    const mode_t mode = existed ? (st.st_mode & 07777) : default_mode();

    int e = 0, status = 0;
    const int stream = kov_open_data_file(kov_name, "read", &e, &status);
    if (stream < 0 || status != status_success) {
        set_failure(e, std::string(kov_name) + ": cannot be read", pErrorValue, pstatus);
        return 0;
    }
    std::string temp = directory_of(target) + "." + base_of(target) + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        set_failure(CouldNotOpenFile, std::string(nexus_name) + ": " + std::strerror(errno),
                    pErrorValue, pstatus);
        kov_close_data_file(stream, &e, &status);
        return 0;
    }
    ::close(fd);
    std::string why;
    const bool written = write_nexus(stream, temp.c_str(), options, &why);
    kov_close_data_file(stream, &e, &status);
    auto fail = [&](int error, const std::string& reason) {
        ::unlink(temp.c_str());
        set_failure(error, std::string(nexus_name) + ": " + reason, pErrorValue, pstatus);
        return 0;
    };
    if (!written) return fail(WriteDataError, why);
    if (!sync_file(temp, mode))
        return fail(WriteDataError, std::string("fsync: ") + std::strerror(errno));
    if (target_may_exist || !existed) {
        int r = 0;
        if (target_may_exist) {
            r = ::rename(temp.c_str(), target.c_str());
        } else {
            // A file that did not exist must still not exist: never replace what another
            // process created meanwhile.
            r = ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
            if (r != 0 && (errno == EINVAL || errno == ENOSYS)) {
                r = ::link(temp.c_str(), target.c_str());
                if (r == 0) ::unlink(temp.c_str());
            }
        }
        if (r != 0) return fail(CouldNotCommitFile, std::string("rename: ") + std::strerror(errno));
    } else {
        errno = EEXIST;
        return fail(CouldNotCommitFile, "the file appeared while it was written");
    }
    const int dir = ::open(directory_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        // The new file is complete and in place; only its name may not yet be on disk.
        if (::fsync(dir) != 0)
            std::fprintf(stderr, "WARNING: %s: fsync of the directory: %s\n", nexus_name,
                         std::strerror(errno));
        ::close(dir);
    }
    return 1;
}
