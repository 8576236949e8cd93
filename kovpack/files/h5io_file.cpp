// Opening an HDF5 detector file, finding its series and reading one frame at a time.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <limits>
#include <mutex>
#include <new>
#include <thread>
#include <type_traits>

#include "h5io_private.h"
#include "kovio.h"

#if defined(__SANITIZE_ADDRESS__)
#define H5IO_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define H5IO_ASAN 1
#endif
#endif
#ifdef H5IO_ASAN
#include <dlfcn.h>

#include <filesystem>
#endif

using namespace h5io_detail;

namespace h5io_detail {
namespace {

constexpr const char* E = "ERROR: h5io:";

// Returned inside this file for a dataset that is not a series of images (not 2 or 3
// dimensions): skipped with a warning, not an error of the file.
constexpr int NotImages = 1000;

// Groups and links visited while series are searched: a file of more is not a detector file
// this reader understands, and the search stays bounded whatever the file claims.
constexpr std::size_t MaxLinksVisited = 100000;

// No filter of detector files expands its input more than this (gzip at most ~1032:1, LZ4
// and bitshuffle/LZ4 less). A dataset claiming more bytes than its stored ones can give this
// way is refused before any block or buffer is made for it.
constexpr std::uint64_t MaxExpansion = 1100;

// The bitshuffle filter's id, and its compression setting (cd_values[4]) for LZ4 blocks.
constexpr H5Z_filter_t BitshuffleFilter = 32008;
constexpr unsigned BitshuffleLz4 = 2;

// Bytes of a chunk cache that pays (a chunk holding several frames is read once for all).
constexpr std::size_t MaxChunkCache = std::size_t(256) << 20;

std::once_flag init_once;

// The module's state: the file whose next frame is being read (at most one in the process)
// and whether frames are read ahead at all. Nothing to destroy: files still open at exit are
// closed after the statics of this file may be gone.
struct H5ioState {
    H5ioFile* busy = nullptr;
    bool prefetch = true;
    bool direct = true;
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
};
H5ioState state;

// Waits for the frame being read ahead: before any other call into HDF5.
void settle()
{
    if (!state.busy) return;
    if (state.busy->Pending.valid()) state.busy->Pending.get();
    state.busy = nullptr;
}

// Name of an open object's HDF5 class attribute ("NX_class"), or empty.
std::string nx_class(hid_t object)
{
    std::string c;
    if (!read_string_attribute(object, "NX_class", &c)) return {};
    return c;
}

// The names of the links of a group in name order; empty on failure. Bounded by `budget`.
std::vector<std::string> link_names(hid_t group, std::size_t* budget)
{
    std::vector<std::string> names;
    H5G_info_t info{};
    if (H5Gget_info(group, &info) < 0) return names;
    const hsize_t n = std::min<hsize_t>(info.nlinks, *budget);
    *budget -= static_cast<std::size_t>(n);
    for (hsize_t i = 0; i < n; ++i) {
        const ssize_t len =
            H5Lget_name_by_idx(group, ".", H5_INDEX_NAME, H5_ITER_INC, i, nullptr, 0, H5P_DEFAULT);
        if (len <= 0) continue;
        std::string name(static_cast<std::size_t>(len), '\0');
        if (H5Lget_name_by_idx(group, ".", H5_INDEX_NAME, H5_ITER_INC, i, name.data(),
                               name.size() + 1, H5P_DEFAULT) < 0)
            continue;
        names.push_back(std::move(name));
    }
    return names;
}

// Kind of the object a link leads to (H5I_GROUP, H5I_DATASET), H5I_BADID for a dangling link.
H5I_type_t object_type(hid_t group, const std::string& name)
{
    if (H5Lexists(group, name.c_str(), H5P_DEFAULT) <= 0) return H5I_BADID;
    ObjectId o(H5Oopen(group, name.c_str(), H5P_DEFAULT));
    return o ? H5Iget_type(o.get()) : H5I_BADID;
}

bool link_exists(hid_t group, const std::string& name)
{
    return H5Lexists(group, name.c_str(), H5P_DEFAULT) > 0;
}

bool is_piece_name(const std::string& n)
{
    return n.size() > 5 && n.compare(0, 5, "data_") == 0 &&
           std::all_of(n.begin() + 5, n.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// KovDataType of an HDF5 type, or 0 for one the library has no type for.
long kov_type_of(hid_t type, hid_t* native)
{
    const H5T_class_t c = H5Tget_class(type);
    const std::size_t size = H5Tget_size(type);
    if (c == H5T_INTEGER) {
        const bool is_signed = H5Tget_sign(type) == H5T_SGN_2;
        switch (size) {
        case 1:
            *native = is_signed ? H5T_NATIVE_INT8 : H5T_NATIVE_UINT8;
            return is_signed ? SignedByte : UnsignedByte;
        case 2:
            *native = is_signed ? H5T_NATIVE_INT16 : H5T_NATIVE_UINT16;
            return is_signed ? SignedShort : UnsignedShort;
        case 4:
            *native = is_signed ? H5T_NATIVE_INT32 : H5T_NATIVE_UINT32;
            return is_signed ? SignedInteger : UnsignedInteger;
        case 8:
            *native = is_signed ? H5T_NATIVE_INT64 : H5T_NATIVE_UINT64;
            return is_signed ? Signed64 : Unsigned64;
        default:
            return 0;
        }
    }
    if (c == H5T_FLOAT) {
        if (size == 4) {
            *native = H5T_NATIVE_FLOAT;
            return FloatValue;
        }
        if (size == 8) {
            *native = H5T_NATIVE_DOUBLE;
            return DoubleValue;
        }
    }
    return 0;
}

hid_t native_of(long type)
{
    switch (type) {
    case UnsignedByte:
        return H5T_NATIVE_UINT8;
    case SignedByte:
        return H5T_NATIVE_INT8;
    case UnsignedShort:
        return H5T_NATIVE_UINT16;
    case SignedShort:
        return H5T_NATIVE_INT16;
    case UnsignedInteger:
        return H5T_NATIVE_UINT32;
    case SignedInteger:
        return H5T_NATIVE_INT32;
    case Unsigned64:
        return H5T_NATIVE_UINT64;
    case Signed64:
        return H5T_NATIVE_INT64;
    case FloatValue:
        return H5T_NATIVE_FLOAT;
    case DoubleValue:
        return H5T_NATIVE_DOUBLE;
    default:
        return H5I_INVALID_HID;
    }
}

// The filters of a dataset's pipeline that cannot be applied here, as "name (id)".
std::string missing_filters(hid_t dataset)
{
    PlistId dcpl(H5Dget_create_plist(dataset));
    if (!dcpl) return {};
    std::string missing;
    const int n = H5Pget_nfilters(dcpl.get());
    for (int i = 0; i < n; ++i) {
        unsigned flags = 0;
        std::size_t nelmts = 0;
        std::array<char, 256> name{};
        unsigned config = 0;
        const H5Z_filter_t id = H5Pget_filter2(dcpl.get(), static_cast<unsigned>(i), &flags,
                                               &nelmts, nullptr, name.size(), name.data(), &config);
        if (id < 0 || H5Zfilter_avail(id) > 0) continue;
        if (!missing.empty()) missing += ", ";
        missing += "'" + std::string(name.data()) + "' (filter id " + std::to_string(id) + ")";
    }
    return missing;
}

// What a piece holds, checked against what its file can hold.
struct PieceShape {
    int rank = 0;
    std::uint64_t frames = 0, rows = 0, columns = 0;
    long type = 0;
};

int probe_piece(const char* fname, hid_t group, const std::string& link, const std::string& where,
                PieceShape* shape)
{
    DatasetId d(H5Dopen2(group, link.c_str(), H5P_DEFAULT));
    if (!d) {
        std::fprintf(stderr,
                     "%s %s: cannot open the dataset %s (a broken link, or a data file "
                     "that is missing or unreadable)\n",
                     E, fname, where.c_str());
        return H5ioReadFailed;
    }
    TypeId t(H5Dget_type(d.get()));
    hid_t native = H5I_INVALID_HID;
    shape->type = t ? kov_type_of(t.get(), &native) : 0;
    if (shape->type == 0) {
        std::fprintf(stderr, "%s %s: the dataset %s does not hold numbers of a known type\n", E,
                     fname, where.c_str());
        return H5ioBadDataset;
    }
    SpaceId s(H5Dget_space(d.get()));
    const int rank = s ? H5Sget_simple_extent_ndims(s.get()) : -1;
    if (rank < 0) {
        std::fprintf(stderr, "%s %s: cannot read the dimensions of the dataset %s\n", E, fname,
                     where.c_str());
        return H5ioBadDataset;
    }
    if (rank != 2 && rank != 3) {
        // A reduced curve or a scalar beside the images is common in an entry; it only is not
        // a series of images.
        std::fprintf(stderr,
                     "WARNING: h5io: %s: the dataset %s has %d dimensions, not 2 or 3: not read "
                     "as images\n",
                     fname, where.c_str(), rank);
        return NotImages;
    }
    std::array<hsize_t, 3> dims{};
    H5Sget_simple_extent_dims(s.get(), dims.data(), nullptr);
    shape->rank = rank;
    shape->frames = rank == 3 ? dims[0] : 1;
    shape->rows = dims[static_cast<std::size_t>(rank - 2)];
    shape->columns = dims[static_cast<std::size_t>(rank - 1)];
    const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<long>::max());
    std::uint64_t elements = 0, bytes = 0, total = 0;
    if (shape->rows == 0 || shape->columns == 0 || shape->frames == 0 || shape->rows > limit ||
        shape->columns > limit || __builtin_mul_overflow(shape->rows, shape->columns, &elements) ||
        __builtin_mul_overflow(elements, static_cast<std::uint64_t>(H5Tget_size(t.get())),
                               &bytes) ||
        bytes > std::numeric_limits<std::size_t>::max() / 2 ||
        __builtin_mul_overflow(bytes, shape->frames, &total)) {
        std::fprintf(stderr, "%s %s: the dataset %s has dimensions out of range\n", E, fname,
                     where.c_str());
        return H5ioBadDataset;
    }
    // What the dataset can hold is bounded by its storage, and that by the size of its file.
    std::uint64_t storage = H5Dget_storage_size(d.get());
    hsize_t file_size = 0;
    FileId holder(H5Iget_file_id(d.get()));
    if (holder && H5Fget_filesize(holder.get(), &file_size) >= 0)
        storage = std::min<std::uint64_t>(storage, file_size);
    // A megabyte more, for the slack of small frames.
    std::uint64_t bound = 0;
    if (__builtin_mul_overflow(storage, MaxExpansion, &bound) ||
        __builtin_add_overflow(bound, std::uint64_t(1) << 20, &bound))
        bound = ~std::uint64_t(0);
    if (total > bound || shape->frames > std::max<std::uint64_t>(1, storage / 16)) {
        std::fprintf(stderr,
                     "%s %s: the dataset %s claims %llu frames of %llu x %llu but its file "
                     "holds %llu bytes of it\n",
                     E, fname, where.c_str(), static_cast<unsigned long long>(shape->frames),
                     static_cast<unsigned long long>(shape->rows),
                     static_cast<unsigned long long>(shape->columns),
                     static_cast<unsigned long long>(storage));
        return H5ioBadDataset;
    }
    const std::string missing = missing_filters(d.get());
    if (!missing.empty()) {
        std::fprintf(stderr,
                     "%s %s: the dataset %s needs the HDF5 filter %s, which is not available "
                     "(install its plugin, or set HDF5_PLUGIN_PATH to its folder)\n",
                     E, fname, where.c_str(), missing.c_str());
        return H5ioMissingFilter;
    }
    return H5ioSucceeded;
}

// Adds a series made of the datasets `links` of `group` (all of one frame shape and type).
int add_series(const char* fname, hid_t group, const std::string& gpath,
               const std::vector<std::string>& links, std::string spath, H5ioFile& file)
{
    H5ioSeries series;
    series.Path = std::move(spath);
    for (const std::string& link : links) {
        const std::string where = gpath + "/" + link;
        PieceShape shape;
        if (int e = probe_piece(fname, group, link, where, &shape); e != H5ioSucceeded) {
            // A series is images throughout or not at all.
            if (e == NotImages && !series.Pieces.empty()) {
                std::fprintf(stderr, "%s %s: the dataset %s is not images like %s\n", E, fname,
                             where.c_str(), series.Pieces.front().Path.c_str());
                return H5ioBadDataset;
            }
            return e;
        }
        if (series.Pieces.empty()) {
            series.DataType = shape.type;
            series.Rows = shape.rows;
            series.Columns = shape.columns;
            series.FrameBytes =
                static_cast<std::size_t>(shape.rows * shape.columns * kov_data_sizeof(shape.type));
        } else if (shape.type != series.DataType || shape.rows != series.Rows ||
                   shape.columns != series.Columns) {
            std::fprintf(stderr, "%s %s: the dataset %s differs in type or frame size from %s\n", E,
                         fname, where.c_str(), series.Pieces.front().Path.c_str());
            return H5ioBadDataset;
        }
        H5ioPiece piece;
        piece.Path = where;
        piece.Frames = shape.frames;
        piece.First = series.Frames;
        if (__builtin_add_overflow(series.Frames, shape.frames, &series.Frames) ||
            series.Frames > static_cast<std::uint64_t>(std::numeric_limits<long>::max())) {
            std::fprintf(stderr, "%s %s: too many frames in %s\n", E, fname, series.Path.c_str());
            return H5ioBadDataset;
        }
        series.Pieces.push_back(std::move(piece));
    }
    file.Series.push_back(std::move(series));
    return H5ioSucceeded;
}

// The series of an NXdata group: the signal, else the split pieces, else "data". 1 found,
// 0 none, or minus an error.
int series_of_nxdata(const char* fname, hid_t group, const std::string& gpath, H5ioFile& file,
                     std::size_t* budget)
{
    std::string signal;
    if (read_string_attribute(group, "signal", &signal) && !signal.empty()) {
        if (!link_exists(group, signal)) {
            std::fprintf(stderr, "%s %s: the signal %s of %s does not exist\n", E, fname,
                         signal.c_str(), gpath.c_str());
            return -H5ioReadFailed;
        }
        const int e = add_series(fname, group, gpath, {signal}, gpath + "/" + signal, file);
        return e == H5ioSucceeded ? 1 : e == NotImages ? 0 : -e;
    }
    std::vector<std::string> pieces;
    for (std::string& n : link_names(group, budget))
        if (is_piece_name(n)) pieces.push_back(std::move(n));
    if (!pieces.empty()) {
        const int e = add_series(fname, group, gpath, pieces, gpath, file);
        return e == H5ioSucceeded ? 1 : e == NotImages ? 0 : -e;
    }
    if (link_exists(group, "data") && object_type(group, "data") == H5I_DATASET) {
        const int e = add_series(fname, group, gpath, {"data"}, gpath + "/data", file);
        return e == H5ioSucceeded ? 1 : e == NotImages ? 0 : -e;
    }
    return 0;
}

// Groups below `group` (depth at most `depth`) of class `cls`, breadth first, as paths
// relative to `group`. External links are not followed: they lead to data files.
void find_groups(hid_t group, const std::string& rel, const char* cls, int depth,
                 std::size_t* budget, std::vector<std::string>* out)
{
    if (depth <= 0 || *budget == 0) return;
    std::vector<std::string> below;
    for (const std::string& n : link_names(group, budget)) {
        H5L_info_t li{};
        if (H5Lget_info(group, n.c_str(), &li, H5P_DEFAULT) < 0 || li.type != H5L_TYPE_HARD)
            continue;
        if (object_type(group, n) != H5I_GROUP) continue;
        ObjectId g(H5Oopen(group, n.c_str(), H5P_DEFAULT));
        if (!g) continue;
        const std::string path = rel.empty() ? n : rel + "/" + n;
        if (nx_class(g.get()) == cls) out->push_back(path);
        below.push_back(path);
    }
    for (const std::string& p : below) {
        ObjectId g(H5Oopen(group, p.substr(rel.empty() ? 0 : rel.size() + 1).c_str(), H5P_DEFAULT));
        if (g) find_groups(g.get(), p, cls, depth - 1, budget, out);
    }
}

// Series of one NXentry, with its metadata.
int series_of_entry(const char* fname, hid_t entry, const std::string& epath, H5ioFile& file,
                    std::size_t* budget)
{
    const std::size_t before = file.Series.size();
    std::vector<std::string> groups;
    find_groups(entry, "", "NXdata", 1, budget, &groups);
    for (const std::string& g : groups) {
        ObjectId gid(H5Oopen(entry, g.c_str(), H5P_DEFAULT));
        if (!gid) continue;
        const int r = series_of_nxdata(fname, gid.get(), epath + "/" + g, file, budget);
        if (r < 0) return -r;
    }
    if (file.Series.size() == before) {
        groups.clear();
        find_groups(entry, "", "NXdetector", 3, budget, &groups);
        for (const std::string& g : groups) {
            ObjectId gid(H5Oopen(entry, g.c_str(), H5P_DEFAULT));
            if (!gid || !link_exists(gid.get(), "data") ||
                object_type(gid.get(), "data") != H5I_DATASET)
                continue;
            if (int e = add_series(fname, gid.get(), epath + "/" + g, {"data"},
                                   epath + "/" + g + "/data", file);
                e != H5ioSucceeded && e != NotImages)
                return e;
        }
    }
    for (std::size_t i = before; i < file.Series.size(); ++i)
        read_metadata(entry, epath, fname, file.Series[i]);
    return H5ioSucceeded;
}

// Whether the frames of a dataset are decoded by this module: chunks of exactly one frame,
// bitshuffle with LZ4 as the only filter, elements stored as the machine holds them.
bool decodes_here(hid_t dataset, hid_t dcpl, const H5ioSeries& series)
{
    if (dcpl < 0 || H5Pget_layout(dcpl) != H5D_CHUNKED || H5Pget_nfilters(dcpl) != 1) return false;
    SpaceId space(H5Dget_space(dataset));
    const int rank = space ? H5Sget_simple_extent_ndims(space.get()) : -1;
    std::array<hsize_t, 3> chunk{};
    if (rank < 2 || H5Pget_chunk(dcpl, 3, chunk.data()) != rank) return false;
    const std::size_t r = static_cast<std::size_t>(rank);
    if ((rank == 3 && chunk[0] != 1) || chunk[r - 2] != series.Rows ||
        chunk[r - 1] != series.Columns)
        return false;
    unsigned flags = 0;
    std::array<unsigned, 8> cd{};
    std::size_t ncd = cd.size();
    std::array<char, 64> name{};
    unsigned config = 0;
    if (H5Pget_filter2(dcpl, 0, &flags, &ncd, cd.data(), name.size(), name.data(), &config) !=
            BitshuffleFilter ||
        ncd < 5 || cd[4] != BitshuffleLz4)
        return false;
    TypeId type(H5Dget_type(dataset));
    return type && H5Tequal(type.get(), native_of(series.DataType)) > 0 &&
           cd[2] == kov_data_sizeof(series.DataType);
}

// Fetches the chunk of a frame and decodes it here. H5ioSucceeded, H5ioReadFailed (damaged
// chunk), or -1 when HDF5 must read this frame itself (a chunk never written, or stored
// without its filter).
int read_direct(H5ioFile& file, const H5ioSeries& series, const std::array<hsize_t, 3>& start,
                int rank, std::span<unsigned char> buffer)
{
    const hid_t d = file.Current.get();
    const hsize_t* offset = rank == 3 ? start.data() : start.data() + 1;
    hsize_t packed = 0;
    if (H5Dget_chunk_storage_size(d, offset, &packed) < 0 || packed == 0) return -1;
    // No buffer here for a chunk larger than LZ4 makes of any frame: HDF5 judges it.
    const std::uint64_t frame = series.FrameBytes;
    if (packed > 2 * frame + 4096) return -1;
    try {
        file.Packed.resize(static_cast<std::size_t>(packed));
    } catch (const std::bad_alloc&) {
        return H5ioNoMemory;
    }
    std::uint32_t skipped = 0;
    if (H5Dread_chunk(d, H5P_DEFAULT, offset, &skipped, file.Packed.data()) < 0)
        return H5ioReadFailed;
    if (skipped != 0) return -1;
    return bslz4_decode(file.Packed, kov_data_sizeof(series.DataType),
                        buffer.first(series.FrameBytes), state.threads)
               ? H5ioSucceeded
               : H5ioReadFailed;
}

// Opens the dataset of a piece for reading frames, with a chunk cache that holds one chunk
// only where a chunk serves several frames: memory does not grow with the frames read.
int open_piece(H5ioFile& file, std::size_t s, std::size_t p, bool verbose)
{
    if (file.HasCurrent && file.CurrentSeries == s && file.CurrentPiece == p) return H5ioSucceeded;
    file.Current.reset();
    file.HasCurrent = false;
    const H5ioPiece& piece = file.Series[s].Pieces[p];
    DatasetId probe(H5Dopen2(file.File.get(), piece.Path.c_str(), H5P_DEFAULT));
    if (!probe) {
        if (verbose)
            std::fprintf(stderr, "%s %s: cannot open the dataset %s\n", E, file.Name.c_str(),
                         piece.Path.c_str());
        return H5ioReadFailed;
    }
    std::size_t cache = 0;
    PlistId dcpl(H5Dget_create_plist(probe.get()));
    if (dcpl && H5Pget_layout(dcpl.get()) == H5D_CHUNKED) {
        std::array<hsize_t, 3> chunk{};
        const int rank = H5Pget_chunk(dcpl.get(), 3, chunk.data());
        std::uint64_t n = kov_data_sizeof(file.Series[s].DataType);
        for (int i = 0; i < rank; ++i)
            if (__builtin_mul_overflow(n, chunk[static_cast<std::size_t>(i)], &n)) n = ~0ull;
        if (rank == 3 && chunk[0] > 1 && n <= MaxChunkCache) cache = static_cast<std::size_t>(n);
    }
    const bool direct = decodes_here(probe.get(), dcpl.get(), file.Series[s]);
    probe.reset();
    PlistId dapl(H5Pcreate(H5P_DATASET_ACCESS));
    if (!dapl || H5Pset_chunk_cache(dapl.get(), 521, cache, 1.0) < 0) return H5ioNoMemory;
    file.Current = DatasetId(H5Dopen2(file.File.get(), piece.Path.c_str(), dapl.get()));
    if (!file.Current) {
        if (verbose)
            std::fprintf(stderr, "%s %s: cannot open the dataset %s\n", E, file.Name.c_str(),
                         piece.Path.c_str());
        return H5ioReadFailed;
    }
    file.HasCurrent = true;
    file.CurrentDirect = direct;
    file.CurrentSeries = s;
    file.CurrentPiece = p;
    return H5ioSucceeded;
}

template <typename T> void apply_dummy(const H5ioSeries& series, std::span<unsigned char> buffer)
{
    const std::size_t n = buffer.size() / sizeof(T);
    auto* px = reinterpret_cast<T*>(buffer.data());
    // As the metadata chose it, in the type itself (the largest unsigned value would not
    // survive a trip through double for 64 bits).
    const T dummy = std::is_unsigned_v<T> ? std::numeric_limits<T>::max() : T(-1);
    if (series.HasSaturation) {
        // Compared in double: a saturation value given as a float applies to an integer type
        // as it is written.
        const double sat = series.Saturation;
        for (std::size_t i = 0; i < n; ++i)
            if (static_cast<double>(px[i]) > sat) px[i] = dummy;
    }
    for (const H5ioRun& r : series.Masked)
        if (r.Start < n)
            std::fill_n(px + r.Start, std::min<std::uint64_t>(r.Length, n - r.Start), dummy);
}

void apply_dummy(const H5ioSeries& series, std::span<unsigned char> buffer)
{
    switch (series.DataType) {
    case UnsignedByte:
        apply_dummy<std::uint8_t>(series, buffer);
        break;
    case SignedByte:
        apply_dummy<std::int8_t>(series, buffer);
        break;
    case UnsignedShort:
        apply_dummy<std::uint16_t>(series, buffer);
        break;
    case SignedShort:
        apply_dummy<std::int16_t>(series, buffer);
        break;
    case UnsignedInteger:
        apply_dummy<std::uint32_t>(series, buffer);
        break;
    case SignedInteger:
        apply_dummy<std::int32_t>(series, buffer);
        break;
    case Unsigned64:
        apply_dummy<std::uint64_t>(series, buffer);
        break;
    case Signed64:
        apply_dummy<std::int64_t>(series, buffer);
        break;
    case FloatValue:
        apply_dummy<float>(series, buffer);
        break;
    case DoubleValue:
        apply_dummy<double>(series, buffer);
        break;
    default:
        break;
    }
}

// Reads a frame now (arguments checked by the caller); messages only if verbose.
int read_now(H5ioFile& file, std::size_t s, std::uint64_t frame, std::span<unsigned char> buffer,
             bool verbose)
{
    const H5ioSeries& series = file.Series[s];
    // The piece holding the frame: pieces are in frame order.
    const auto it =
        std::upper_bound(series.Pieces.begin(), series.Pieces.end(), frame,
                         [](std::uint64_t f, const H5ioPiece& p) { return f < p.First; });
    const std::size_t p = static_cast<std::size_t>(it - series.Pieces.begin()) - 1;
    if (int e = open_piece(file, s, p, verbose); e != H5ioSucceeded) return e;
    const hid_t d = file.Current.get();
    SpaceId fspace(H5Dget_space(d));
    const int rank = fspace ? H5Sget_simple_extent_ndims(fspace.get()) : -1;
    const std::array<hsize_t, 3> start{frame - series.Pieces[p].First, 0, 0};
    const std::array<hsize_t, 3> count{1, series.Rows, series.Columns};
    const std::array<hsize_t, 2> mdims{series.Rows, series.Columns};
    SpaceId mspace(H5Screate_simple(2, mdims.data(), nullptr));
    bool ok = fspace && mspace && (rank == 2 || rank == 3);
    if (ok && rank == 3)
        ok = H5Sselect_hyperslab(fspace.get(), H5S_SELECT_SET, start.data(), nullptr, count.data(),
                                 nullptr) >= 0;
    int direct = -1;
    if (ok && file.CurrentDirect && state.direct) {
        direct = read_direct(file, series, start, rank, buffer);
        if (direct == H5ioReadFailed && verbose)
            std::fprintf(stderr, "%s %s: frame %llu of %s: its bitshuffle/LZ4 chunk is damaged\n",
                         E, file.Name.c_str(), static_cast<unsigned long long>(frame + 1),
                         series.Path.c_str());
        if (direct >= 0 && direct != H5ioSucceeded) return direct;
    }
    if (ok && direct < 0)
        ok = H5Dread(d, native_of(series.DataType), mspace.get(), fspace.get(), H5P_DEFAULT,
                     buffer.data()) >= 0;
    if (!ok) {
        const std::string missing = missing_filters(d);
        if (!verbose) return missing.empty() ? H5ioReadFailed : H5ioMissingFilter;
        if (!missing.empty()) {
            std::fprintf(stderr,
                         "%s %s: the dataset %s needs the HDF5 filter %s, which is not "
                         "available (install its plugin, or set HDF5_PLUGIN_PATH to its folder)\n",
                         E, file.Name.c_str(), series.Pieces[p].Path.c_str(), missing.c_str());
            return H5ioMissingFilter;
        }
        std::fprintf(stderr, "%s %s: cannot read frame %llu of %s\n", E, file.Name.c_str(),
                     static_cast<unsigned long long>(frame + 1), series.Path.c_str());
        return H5ioReadFailed;
    }
    if (series.HasDummy) apply_dummy(series, buffer.first(series.FrameBytes));
    return H5ioSucceeded;
}

#ifdef H5IO_ASAN
// To find the plugin of a filter, HDF5 loads every library of the plugin folders and unloads
// those of other filters again, and one of them leaves what its initialiser allocated behind.
// A sanitised build keeps them all loaded, so that the leak checker sees where that memory is
// held and reports the leaks of this program only.
void keep_plugins_loaded(const char* env)
{
    std::string dirs = env && *env ? env : "";
#ifdef H5IO_PLUGIN_DIR
    if (dirs.empty()) dirs = H5IO_PLUGIN_DIR;
#endif
    std::size_t at = 0;
    while (at <= dirs.size()) {
        const std::size_t end = std::min(dirs.find(':', at), dirs.size());
        const std::string dir = dirs.substr(at, end - at);
        at = end + 1;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir, ec))
            if (e.path().extension() == ".so")
                if (void* h = dlopen(e.path().c_str(), RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE))
                    dlclose(h);
    }
}
#endif

} // namespace

bool h5io_init(std::string* why)
{
    if (!h5io_load(why)) return false;
    std::call_once(init_once, [] {
        // The file library closes files still open at exit after every exit handler has run;
        // HDF5 must still be there then, not shut down by a handler of its own.
        H5dont_atexit();
        H5open();
        // Failures are reported by this module, in its words; HDF5's stack trace would bury them.
        H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
        const char* env = std::getenv("HDF5_PLUGIN_PATH");
#ifdef H5IO_ASAN
        keep_plugins_loaded(env);
#endif
#ifdef H5IO_PLUGIN_DIR
        struct stat st {};
        if ((!env || !*env) && stat(H5IO_PLUGIN_DIR, &st) == 0 && S_ISDIR(st.st_mode))
            H5PLappend(H5IO_PLUGIN_DIR);
#endif
    });
    return true;
}

} // namespace h5io_detail

void H5ioFileClose::operator()(H5ioFile* f) const
{
    settle();
    std::default_delete<H5ioFile>()(f);
}

bool h5io_is_hdf5(const char* fname)
{
    static constexpr unsigned char signature[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};
    struct stat st {};
    // Only a regular file is opened: opening a FIFO would wait for a writer.
    if (!fname || stat(fname, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    std::FILE* in = std::fopen(fname, "rb");
    if (!in) return false;
    bool found = false;
    if (fstat(fileno(in), &st) == 0 && S_ISREG(st.st_mode)) {
        const auto size = static_cast<std::uint64_t>(st.st_size);
        for (std::uint64_t at = 0; at + sizeof signature <= size && !found;
             at = at == 0 ? 512 : at * 2) {
            unsigned char head[sizeof signature];
            if (fseeko(in, static_cast<off_t>(at), SEEK_SET) != 0 ||
                std::fread(head, 1, sizeof head, in) != sizeof head)
                break;
            found = std::memcmp(head, signature, sizeof head) == 0;
        }
    }
    std::fclose(in);
    return found;
}

int h5io_open(const char* fname, H5ioHandle* out)
{
    const H5ioFpGuard fp;
    if (std::string why; !h5io_init(&why)) {
        std::fprintf(stderr, "%s %s: %s\n", E, fname, why.c_str());
        return H5ioCannotOpen;
    }
    settle();
    try {
        H5ioHandle file(std::make_unique<H5ioFile>().release());
        file->Name = fname;
        PlistId fapl(H5Pcreate(H5P_FILE_ACCESS));
        // Every object is closed by its handle; the file goes when the last one does.
        if (fapl) H5Pset_fclose_degree(fapl.get(), H5F_CLOSE_WEAK);
        file->File = FileId(H5Fopen(fname, H5F_ACC_RDONLY, fapl ? fapl.get() : H5P_DEFAULT));
        if (!file->File) {
            std::fprintf(stderr, "%s %s: not a readable HDF5 file\n", E, fname);
            return H5ioCannotOpen;
        }
        std::size_t budget = MaxLinksVisited;
        ObjectId root(H5Oopen(file->File.get(), "/", H5P_DEFAULT));
        for (const std::string& n : link_names(root.get(), &budget)) {
            if (object_type(root.get(), n) != H5I_GROUP) continue;
            ObjectId entry(H5Oopen(root.get(), n.c_str(), H5P_DEFAULT));
            if (!entry || nx_class(entry.get()) != "NXentry") continue;
            if (int e = series_of_entry(fname, entry.get(), "/" + n, *file, &budget);
                e != H5ioSucceeded)
                return e;
        }
        if (file->Series.empty()) {
            std::fprintf(stderr,
                         "%s %s: no detector data (no NXentry with an NXdata or NXdetector "
                         "dataset of 2 or 3 dimensions)\n",
                         E, fname);
            return H5ioNoDetectorData;
        }
        *out = std::move(file);
        return H5ioSucceeded;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "%s %s: out of memory\n", E, fname);
        return H5ioNoMemory;
    }
}

const std::vector<H5ioSeries>& h5io_series(const H5ioFile& file)
{
    return file.Series;
}

int h5io_read_frame(H5ioFile& file, std::size_t s, std::uint64_t frame,
                    std::span<unsigned char> buffer)
{
    const H5ioFpGuard fp;
    settle();
    if (s >= file.Series.size() || frame >= file.Series[s].Frames) return H5ioInvalidArgument;
    const H5ioSeries& series = file.Series[s];
    if (buffer.size() < series.FrameBytes) return H5ioBufferTooSmall;
    const bool ahead = file.AheadDone && file.AheadSeries == s && file.AheadFrame == frame &&
                       file.AheadError == H5ioSucceeded;
    file.AheadDone = false;
    if (ahead) {
        std::memcpy(buffer.data(), file.Ahead.data(), series.FrameBytes);
    } else if (int e = read_now(file, s, frame, buffer, true); e != H5ioSucceeded) {
        return e;
    }
    // The next frame the caller will want, at the stride it goes at, is read while it works on
    // this one. One read is in flight in the whole process, and every entry to HDF5 waits for
    // it: the library is not thread-safe.
    const std::uint64_t stride =
        file.HasLast && file.LastSeries == s && frame > file.LastFrame ? frame - file.LastFrame : 1;
    file.HasLast = true;
    file.LastSeries = s;
    file.LastFrame = frame;
    if (!state.prefetch || frame + stride >= series.Frames || frame + stride < frame)
        return H5ioSucceeded;
    try {
        if (file.Ahead.size() < series.FrameBytes) file.Ahead.resize(series.FrameBytes);
        const std::uint64_t next = frame + stride;
        file.Pending = std::async(std::launch::async, [&file, s, next] {
            const H5ioFpGuard fp;
            file.AheadError = read_now(file, s, next, file.Ahead, false);
            file.AheadSeries = s;
            file.AheadFrame = next;
            file.AheadDone = true;
        });
        state.busy = &file;
    } catch (const std::exception&) {
        // No memory or no thread: the next frame is read when it is asked for.
        file.AheadDone = false;
    }
    return H5ioSucceeded;
}

void h5io_settle()
{
    settle();
}

void h5io_set_direct(bool on, unsigned threads)
{
    settle();
    state.direct = on;
    state.threads = std::max(1u, threads);
}

void h5io_set_prefetch(bool on)
{
    settle();
    state.prefetch = on;
}

const char* h5io_error_text(int error)
{
    static constexpr std::array<const char*, 9> texts = {
        "Succeeded",  "CannotOpen",     "NoDetectorData", "BadDataset",     "MissingFilter",
        "ReadFailed", "BufferTooSmall", "NoMemory",       "InvalidArgument"};
    static_assert(texts.size() == H5ioInvalidArgument + 1);
    return error >= 0 && error < static_cast<int>(texts.size())
               ? texts[static_cast<std::size_t>(error)]
               : "Unknown";
}
