// Private base of the h5io module (h5io_*.cpp only): owning handles of HDF5 identifiers and
// the open-file record.
#pragma once

#include <future>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "h5io.h"
#include "h5io_api.h"

namespace h5io_detail {

// An HDF5 identifier closed with Close when the handle goes.
template <herr_t (*Close)(hid_t)> class Hid {
  public:
    Hid() = default;
    explicit Hid(hid_t id) : id_(id) {}
    Hid(const Hid&) = delete;
    Hid& operator=(const Hid&) = delete;
    Hid(Hid&& o) noexcept : id_(std::exchange(o.id_, H5I_INVALID_HID)) {}
    Hid& operator=(Hid&& o) noexcept
    {
        if (this != &o) {
            reset();
            id_ = std::exchange(o.id_, H5I_INVALID_HID);
        }
        return *this;
    }
    ~Hid() { reset(); }
    void reset()
    {
        if (id_ >= 0) Close(id_);
        id_ = H5I_INVALID_HID;
    }
    hid_t get() const { return id_; }
    explicit operator bool() const { return id_ >= 0; }

  private:
    hid_t id_ = H5I_INVALID_HID;
};

// The closing functions as constants (the HDF5 names are slots of a table filled at run time).
inline herr_t close_file(hid_t id)
{
    return H5Fclose(id);
}
inline herr_t close_object(hid_t id)
{
    return H5Oclose(id);
}
inline herr_t close_dataset(hid_t id)
{
    return H5Dclose(id);
}
inline herr_t close_space(hid_t id)
{
    return H5Sclose(id);
}
inline herr_t close_type(hid_t id)
{
    return H5Tclose(id);
}
inline herr_t close_plist(hid_t id)
{
    return H5Pclose(id);
}
inline herr_t close_attribute(hid_t id)
{
    return H5Aclose(id);
}

using FileId = Hid<close_file>;
using ObjectId = Hid<close_object>;
using DatasetId = Hid<close_dataset>;
using SpaceId = Hid<close_space>;
using TypeId = Hid<close_type>;
using PlistId = Hid<close_plist>;
using AttrId = Hid<close_attribute>;

// Text of a string attribute of an object, or false.
bool read_string_attribute(hid_t object, const char* name, std::string* out);

// Text of a string dataset of one element, or false.
bool read_string_dataset(hid_t dataset, std::string* out);

// Value of a numeric dataset of one element as a double, or false.
bool read_scalar(hid_t dataset, double* out);

// Metadata of the entry `entry` into the series: header keys, mask and saturation
// (h5io_meta.cpp). Warnings only; a mask that cannot be read is left out with a warning.
void read_metadata(hid_t entry, const std::string& epath, const char* fname, H5ioSeries& series);

// Decodes a chunk of the bitshuffle filter with LZ4 blocks (filter id 32008) of elements of
// `elem` bytes into `out`, which must be exactly the chunk's size, on `threads` threads; false
// if the chunk is damaged or does not fit (h5io_bslz4.cpp).
bool bslz4_decode(std::span<const unsigned char> in, std::size_t elem, std::span<unsigned char> out,
                  unsigned threads);

} // namespace h5io_detail

// The open file: its handle, its series and the dataset of the piece read last, kept open with
// its bounded chunk cache.
struct H5ioFile {
    std::string Name;
    h5io_detail::FileId File;
    std::vector<H5ioSeries> Series;
    h5io_detail::DatasetId Current;
    std::size_t CurrentSeries = 0;
    std::size_t CurrentPiece = 0;
    bool HasCurrent = false;
    // The current piece's frames are chunks of bitshuffle/LZ4 decoded here, fetched into Packed.
    bool CurrentDirect = false;
    std::vector<unsigned char> Packed;
    // The frame read ahead (h5io_read_frame), and the last one asked for, whose distance to
    // the one before gives the stride.
    std::vector<unsigned char> Ahead;
    std::future<void> Pending;
    bool AheadDone = false;
    std::size_t AheadSeries = 0;
    std::uint64_t AheadFrame = 0;
    int AheadError = H5ioSucceeded;
    bool HasLast = false;
    std::size_t LastSeries = 0;
    std::uint64_t LastFrame = 0;
};
