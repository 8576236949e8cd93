// The HDF5 C library, loaded when a file first needs it, and owning handles of its identifiers
// (h5io_*.cpp and nxwrite.cpp only). HDF5 pulls in some thirty libraries (network, TLS,
// Kerberos) whose start-up would cost every run of every program about 14 ms; most runs never
// touch an HDF5 file. Each HDF5 function and global this library uses is reached through a
// table filled by dlsym. After this header, the HDF5 names (and the macros of hdf5.h built on
// them) go through the table: call h5io_init() first, and touch nothing of HDF5 when it fails.
#pragma once

#include <hdf5.h>

#include <string>
#include <utility>

// X-macro of every HDF5 function the table holds: H5ioApi expands it into one pointer member per
// name, and each name also has its own #define further down that routes calls through h5api(). A
// function added here without that #define would still be called by its plain name rather than
// through the table.
#define H5IO_FUNCTIONS(X)                                                                          \
    X(H5Aclose)                                                                                    \
    X(H5Acreate2)                                                                                  \
    X(H5Aexists) X(H5Aget_space) X(H5Aget_type) X(H5Aopen) X(H5Aread) X(H5Awrite) X(H5Dclose) X(   \
        H5Dcreate2) X(H5Dget_chunk_storage_size) X(H5Dget_create_plist) X(H5Dget_space)            \
        X(H5Dget_storage_size) X(H5Dget_type) X(H5Dopen2) X(H5Dread) X(H5Dread_chunk) X(H5Dwrite)  \
            X(H5Eclear2) X(H5Eset_auto2) X(H5Ewalk2) X(H5Fclose) X(H5Fcreate) X(H5Fget_filesize)   \
                X(H5Fopen) X(H5Gclose) X(H5Gcreate2) X(H5Gget_info) X(H5Iget_file_id)              \
                    X(H5Iget_type) X(H5Lexists) X(H5Lget_info) X(H5Lget_name_by_idx) X(H5Oclose)   \
                        X(H5Oopen) X(H5PLappend) X(H5PLget) X(H5PLsize) X(H5Pclose) X(H5Pcreate)   \
                            X(H5Pget_chunk) X(H5Pget_filter2) X(H5Pget_layout) X(H5Pget_nfilters)  \
                                X(H5Pset_chunk) X(H5Pset_chunk_cache) X(H5Pset_deflate) X(         \
                                    H5Pset_fclose_degree) X(H5Pset_fill_time) X(H5Pset_filter)     \
                                    X(H5Sclose) X(H5Screate) X(H5Screate_simple)                   \
                                        X(H5Sget_simple_extent_dims) X(H5Sget_simple_extent_ndims) \
                                            X(H5Sget_simple_extent_npoints) X(H5Sselect_hyperslab) \
                                                X(H5Tclose) X(H5Tcopy) X(H5Tequal) X(H5Tget_class) \
                                                    X(H5Tget_cset) X(H5Tget_sign) X(H5Tget_size)   \
                                                        X(H5Tis_variable_str) X(H5Tset_cset)       \
                                                            X(H5Tset_size) X(H5Zfilter_avail)      \
                                                                X(H5Zget_filter_info)              \
                                                                    X(H5dont_atexit)               \
                                                                        X(H5free_memory) X(H5open) \
                                                                            X(H5check_version)

// HDF5 globals that the macros of hdf5.h read, such as H5T_NATIVE_DOUBLE or H5P_FILE_ACCESS, which
// expand to these _g names after an H5open call. The table keeps the address of each, and the
// #defines further down read through that address at every use.
#define H5IO_GLOBALS(X)                                                                            \
    X(H5T_NATIVE_DOUBLE_g)                                                                         \
    X(H5T_NATIVE_FLOAT_g)                                                                          \
    X(H5T_NATIVE_SCHAR_g) X(H5T_NATIVE_UCHAR_g) X(H5T_NATIVE_SHORT_g) X(H5T_NATIVE_USHORT_g)       \
        X(H5T_NATIVE_INT_g) X(H5T_NATIVE_UINT_g) X(H5T_NATIVE_LONG_g) X(H5T_NATIVE_ULONG_g)        \
            X(H5T_NATIVE_LLONG_g) X(H5T_NATIVE_ULLONG_g) X(H5T_NATIVE_INT8_g)                      \
                X(H5T_NATIVE_UINT8_g) X(H5T_NATIVE_INT16_g) X(H5T_NATIVE_UINT16_g)                 \
                    X(H5T_NATIVE_INT32_g) X(H5T_NATIVE_UINT32_g) X(H5T_NATIVE_INT64_g)             \
                        X(H5T_NATIVE_UINT64_g) X(H5T_IEEE_F32LE_g) X(H5T_IEEE_F64LE_g)             \
                            X(H5T_STD_I64LE_g) X(H5T_C_S1_g) X(H5P_CLS_DATASET_ACCESS_ID_g)        \
                                X(H5P_CLS_DATASET_CREATE_ID_g) X(H5P_CLS_FILE_ACCESS_ID_g)

namespace h5io_detail {

// One slot per listed name, each null until the loader fills it. decltype(&::name) takes its type
// from the declaration in hdf5.h. This works only because the struct comes before the #defines
// further down; after them, ::name would expand to a table access and no longer compile.
struct H5ioApi {
// A function's slot has the exact pointer type of its declaration, so calls through it check their
// arguments as direct calls would.
#define H5IO_FUNCTION_MEMBER(name) decltype(&::name) name = nullptr;
    H5IO_FUNCTIONS(H5IO_FUNCTION_MEMBER)
#undef H5IO_FUNCTION_MEMBER
#define H5IO_GLOBAL_MEMBER(name) decltype(&::name) name = nullptr;
    H5IO_GLOBALS(H5IO_GLOBAL_MEMBER)
#undef H5IO_GLOBAL_MEMBER
};

// The table; filled by the first successful h5io_load().
const H5ioApi& h5api();

// Loads the library once; false (with the reason in *why) when it cannot be loaded or lacks
// a name, then and on every later call.
bool h5io_load(std::string* why);

// Loads the library (false, with the reason, when it cannot be), then, once per process,
// switches HDF5's error printing off and points it at the filter plugins (h5io_file.cpp).
bool h5io_init(std::string* why);

// An HDF5 identifier closed by the function in slot Close of the table when the handle goes.
template <herr_t (*H5ioApi::*Close)(hid_t)> class Hid {
  public:
    // Empty: holds H5I_INVALID_HID and closes nothing.
    Hid() = default;
    // Takes over an id as an HDF5 call returned it; a negative id from a failed call gives an
    // empty handle, which tests false.
    explicit Hid(hid_t id) : id_(id) {}
    // No copies: two handles of one id would close it twice.
    Hid(const Hid&) = delete;
    Hid& operator=(const Hid&) = delete;
    // The source is left empty, so only the new handle closes the id.
    Hid(Hid&& o) noexcept : id_(std::exchange(o.id_, H5I_INVALID_HID)) {}
    Hid& operator=(Hid&& o) noexcept
    {
        // Without this guard, a self-move would close the id through reset() and then keep the
        // number of a closed id.
        if (this != &o) {
            // The id held before the assignment is closed first, so reassigning a handle leaks
            // nothing.
            reset();
            id_ = std::exchange(o.id_, H5I_INVALID_HID);
        }
        return *this;
    }
    // Closing at scope exit goes through h5api(), so the table must still be there. That holds for
    // any valid id, since it was obtained through the table.
    ~Hid() { reset(); }
    // Closes a held id through the table slot chosen by the template argument, ignores the herr_t
    // it returns, and leaves the handle empty. Calling it twice closes the id once.
    void reset()
    {
        if (id_ >= 0) (h5api().*Close)(id_);
        id_ = H5I_INVALID_HID;
    }
    // The raw id, still owned by the handle: the caller must not close it or use it after the
    // handle is gone.
    hid_t get() const { return id_; }
    // True for any id of zero or more; HDF5 reports a failure as a negative id.
    explicit operator bool() const { return id_ >= 0; }

  private:
    // Negative while empty; every ownership test is id_ >= 0.
    hid_t id_ = H5I_INVALID_HID;
};

using FileId = Hid<&H5ioApi::H5Fclose>;
using ObjectId = Hid<&H5ioApi::H5Oclose>;
using DatasetId = Hid<&H5ioApi::H5Dclose>;
using SpaceId = Hid<&H5ioApi::H5Sclose>;
using TypeId = Hid<&H5ioApi::H5Tclose>;
using PlistId = Hid<&H5ioApi::H5Pclose>;
using AttrId = Hid<&H5ioApi::H5Aclose>;

} // namespace h5io_detail

// The loader itself (h5io_api.cpp) names the slots of the table as they are.
#ifndef H5IO_API_NO_MACROS
#define H5IO_FUNCTION_MACRO(name) h5io_detail::h5api().name
// From here on, each HDF5 name expands to a call through the loaded table. Using any of them
// before h5io_load() has succeeded calls a null pointer.
#define H5Aclose H5IO_FUNCTION_MACRO(H5Aclose)
#define H5Acreate2 H5IO_FUNCTION_MACRO(H5Acreate2)
#define H5Aexists H5IO_FUNCTION_MACRO(H5Aexists)
#define H5Aget_space H5IO_FUNCTION_MACRO(H5Aget_space)
#define H5Aget_type H5IO_FUNCTION_MACRO(H5Aget_type)
#define H5Aopen H5IO_FUNCTION_MACRO(H5Aopen)
#define H5Aread H5IO_FUNCTION_MACRO(H5Aread)
#define H5Awrite H5IO_FUNCTION_MACRO(H5Awrite)
#define H5Dclose H5IO_FUNCTION_MACRO(H5Dclose)
#define H5Dcreate2 H5IO_FUNCTION_MACRO(H5Dcreate2)
#define H5Dget_chunk_storage_size H5IO_FUNCTION_MACRO(H5Dget_chunk_storage_size)
#define H5Dget_create_plist H5IO_FUNCTION_MACRO(H5Dget_create_plist)
#define H5Dget_space H5IO_FUNCTION_MACRO(H5Dget_space)
#define H5Dget_storage_size H5IO_FUNCTION_MACRO(H5Dget_storage_size)
#define H5Dget_type H5IO_FUNCTION_MACRO(H5Dget_type)
#define H5Dopen2 H5IO_FUNCTION_MACRO(H5Dopen2)
#define H5Dread H5IO_FUNCTION_MACRO(H5Dread)
#define H5Dread_chunk H5IO_FUNCTION_MACRO(H5Dread_chunk)
#define H5Dwrite H5IO_FUNCTION_MACRO(H5Dwrite)
#define H5Eclear2 H5IO_FUNCTION_MACRO(H5Eclear2)
#define H5Eset_auto2 H5IO_FUNCTION_MACRO(H5Eset_auto2)
#define H5Ewalk2 H5IO_FUNCTION_MACRO(H5Ewalk2)
// The Hid aliases name their close slots by member pointer (&H5ioApi::H5Fclose and so on). They
// come before this #define, which would otherwise turn that member name into a table access that
// does not compile.
#define H5Fclose H5IO_FUNCTION_MACRO(H5Fclose)
#define H5Fcreate H5IO_FUNCTION_MACRO(H5Fcreate)
#define H5Fget_filesize H5IO_FUNCTION_MACRO(H5Fget_filesize)
#define H5Fopen H5IO_FUNCTION_MACRO(H5Fopen)
#define H5Gclose H5IO_FUNCTION_MACRO(H5Gclose)
#define H5Gcreate2 H5IO_FUNCTION_MACRO(H5Gcreate2)
#define H5Gget_info H5IO_FUNCTION_MACRO(H5Gget_info)
#define H5Iget_file_id H5IO_FUNCTION_MACRO(H5Iget_file_id)
#define H5Iget_type H5IO_FUNCTION_MACRO(H5Iget_type)
#define H5Lexists H5IO_FUNCTION_MACRO(H5Lexists)
#define H5Lget_info H5IO_FUNCTION_MACRO(H5Lget_info)
#define H5Lget_name_by_idx H5IO_FUNCTION_MACRO(H5Lget_name_by_idx)
#define H5Oclose H5IO_FUNCTION_MACRO(H5Oclose)
#define H5Oopen H5IO_FUNCTION_MACRO(H5Oopen)
#define H5PLappend H5IO_FUNCTION_MACRO(H5PLappend)
#define H5PLget H5IO_FUNCTION_MACRO(H5PLget)
#define H5PLsize H5IO_FUNCTION_MACRO(H5PLsize)
#define H5Pclose H5IO_FUNCTION_MACRO(H5Pclose)
#define H5Pcreate H5IO_FUNCTION_MACRO(H5Pcreate)
#define H5Pget_chunk H5IO_FUNCTION_MACRO(H5Pget_chunk)
#define H5Pget_filter2 H5IO_FUNCTION_MACRO(H5Pget_filter2)
#define H5Pget_layout H5IO_FUNCTION_MACRO(H5Pget_layout)
#define H5Pget_nfilters H5IO_FUNCTION_MACRO(H5Pget_nfilters)
#define H5Pset_chunk H5IO_FUNCTION_MACRO(H5Pset_chunk)
#define H5Pset_chunk_cache H5IO_FUNCTION_MACRO(H5Pset_chunk_cache)
#define H5Pset_deflate H5IO_FUNCTION_MACRO(H5Pset_deflate)
#define H5Pset_fclose_degree H5IO_FUNCTION_MACRO(H5Pset_fclose_degree)
#define H5Pset_fill_time H5IO_FUNCTION_MACRO(H5Pset_fill_time)
#define H5Pset_filter H5IO_FUNCTION_MACRO(H5Pset_filter)
#define H5Sclose H5IO_FUNCTION_MACRO(H5Sclose)
#define H5Screate H5IO_FUNCTION_MACRO(H5Screate)
#define H5Screate_simple H5IO_FUNCTION_MACRO(H5Screate_simple)
#define H5Sget_simple_extent_dims H5IO_FUNCTION_MACRO(H5Sget_simple_extent_dims)
#define H5Sget_simple_extent_ndims H5IO_FUNCTION_MACRO(H5Sget_simple_extent_ndims)
#define H5Sget_simple_extent_npoints H5IO_FUNCTION_MACRO(H5Sget_simple_extent_npoints)
#define H5Sselect_hyperslab H5IO_FUNCTION_MACRO(H5Sselect_hyperslab)
#define H5Tclose H5IO_FUNCTION_MACRO(H5Tclose)
#define H5Tcopy H5IO_FUNCTION_MACRO(H5Tcopy)
#define H5Tequal H5IO_FUNCTION_MACRO(H5Tequal)
#define H5Tget_class H5IO_FUNCTION_MACRO(H5Tget_class)
#define H5Tget_cset H5IO_FUNCTION_MACRO(H5Tget_cset)
#define H5Tget_sign H5IO_FUNCTION_MACRO(H5Tget_sign)
#define H5Tget_size H5IO_FUNCTION_MACRO(H5Tget_size)
#define H5Tis_variable_str H5IO_FUNCTION_MACRO(H5Tis_variable_str)
#define H5Tset_cset H5IO_FUNCTION_MACRO(H5Tset_cset)
#define H5Tset_size H5IO_FUNCTION_MACRO(H5Tset_size)
#define H5Zfilter_avail H5IO_FUNCTION_MACRO(H5Zfilter_avail)
#define H5Zget_filter_info H5IO_FUNCTION_MACRO(H5Zget_filter_info)
#define H5dont_atexit H5IO_FUNCTION_MACRO(H5dont_atexit)
#define H5free_memory H5IO_FUNCTION_MACRO(H5free_memory)
// The H5OPEN of hdf5.h, used inside its type and property-list macros, calls H5open, so that call
// also goes through the table.
#define H5open H5IO_FUNCTION_MACRO(H5open)
// The H5check() macro of hdf5.h expands to a call of H5check_version with the header's version
// numbers. Through the table, those numbers are checked against the library that was actually
// loaded.
#define H5check_version H5IO_FUNCTION_MACRO(H5check_version)
// Each global slot holds the address of an hid_t inside HDF5, so the macro dereferences it. The
// value is therefore read at each use, after the H5open call that the hdf5.h macro places before
// it, and never copied once at load time.
#define H5T_NATIVE_DOUBLE_g (*h5io_detail::h5api().H5T_NATIVE_DOUBLE_g)
#define H5T_NATIVE_FLOAT_g (*h5io_detail::h5api().H5T_NATIVE_FLOAT_g)
#define H5T_NATIVE_SCHAR_g (*h5io_detail::h5api().H5T_NATIVE_SCHAR_g)
#define H5T_NATIVE_UCHAR_g (*h5io_detail::h5api().H5T_NATIVE_UCHAR_g)
#define H5T_NATIVE_SHORT_g (*h5io_detail::h5api().H5T_NATIVE_SHORT_g)
#define H5T_NATIVE_USHORT_g (*h5io_detail::h5api().H5T_NATIVE_USHORT_g)
#define H5T_NATIVE_INT_g (*h5io_detail::h5api().H5T_NATIVE_INT_g)
#define H5T_NATIVE_UINT_g (*h5io_detail::h5api().H5T_NATIVE_UINT_g)
#define H5T_NATIVE_LONG_g (*h5io_detail::h5api().H5T_NATIVE_LONG_g)
#define H5T_NATIVE_ULONG_g (*h5io_detail::h5api().H5T_NATIVE_ULONG_g)
#define H5T_NATIVE_LLONG_g (*h5io_detail::h5api().H5T_NATIVE_LLONG_g)
#define H5T_NATIVE_ULLONG_g (*h5io_detail::h5api().H5T_NATIVE_ULLONG_g)
#define H5T_NATIVE_INT8_g (*h5io_detail::h5api().H5T_NATIVE_INT8_g)
#define H5T_NATIVE_UINT8_g (*h5io_detail::h5api().H5T_NATIVE_UINT8_g)
#define H5T_NATIVE_INT16_g (*h5io_detail::h5api().H5T_NATIVE_INT16_g)
#define H5T_NATIVE_UINT16_g (*h5io_detail::h5api().H5T_NATIVE_UINT16_g)
#define H5T_NATIVE_INT32_g (*h5io_detail::h5api().H5T_NATIVE_INT32_g)
#define H5T_NATIVE_UINT32_g (*h5io_detail::h5api().H5T_NATIVE_UINT32_g)
#define H5T_NATIVE_INT64_g (*h5io_detail::h5api().H5T_NATIVE_INT64_g)
#define H5T_NATIVE_UINT64_g (*h5io_detail::h5api().H5T_NATIVE_UINT64_g)
// Fixed little-endian file types, as opposed to the native types above, which follow the machine.
#define H5T_IEEE_F32LE_g (*h5io_detail::h5api().H5T_IEEE_F32LE_g)
#define H5T_IEEE_F64LE_g (*h5io_detail::h5api().H5T_IEEE_F64LE_g)
#define H5T_STD_I64LE_g (*h5io_detail::h5api().H5T_STD_I64LE_g)
#define H5T_C_S1_g (*h5io_detail::h5api().H5T_C_S1_g)
// Property-list class ids: the H5P_DATASET_ACCESS, H5P_DATASET_CREATE and H5P_FILE_ACCESS macros
// of hdf5.h expand to these, as passed to H5Pcreate.
#define H5P_CLS_DATASET_ACCESS_ID_g (*h5io_detail::h5api().H5P_CLS_DATASET_ACCESS_ID_g)
#define H5P_CLS_DATASET_CREATE_ID_g (*h5io_detail::h5api().H5P_CLS_DATASET_CREATE_ID_g)
#define H5P_CLS_FILE_ACCESS_ID_g (*h5io_detail::h5api().H5P_CLS_FILE_ACCESS_ID_g)
#endif
