// Private base of the h5io module (h5io_*.cpp only): the decoder of bitshuffle/LZ4 chunks and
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
