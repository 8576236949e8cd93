// Detector files in HDF5 (the NeXus layout) read frame by frame.
//
// A file is opened read-only; its detector series are found the NeXus way: in every NXentry
// group, the NXdata groups (the dataset named by their "signal" attribute, else the members
// data_000001, data_000002, ... that split one series over data files, else "data"), and, for
// an entry without them, NXdetector groups with a "data" dataset. External links to data files
// are followed. A 3-D dataset is frames x rows x columns, a 2-D one is one frame. One frame is
// read at a time as a hyperslab into the caller's buffer, in the dataset's own element type;
// the dataset is never read whole.
//
// The detector's metadata become header keys (metres, seconds): the table is h5io_key_table,
// and the guide shows the same. A pixel mask (non-zero = bad) and a saturation value turn
// pixels into the dummy of the series (Dummy, DDummy; see H5ioSeries).
//
// Failures are status values (H5ioError) with a message on standard error; HDF5's own error
// printing is off. Start reading at h5io_open in h5io_file.cpp.
#pragma once

#include <cfenv>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

enum H5ioError : int {
    H5ioSucceeded = 0,
    H5ioCannotOpen = 1,      // not an HDF5 file, or unreadable
    H5ioNoDetectorData = 2,  // no detector dataset found
    H5ioBadDataset = 3,      // not numeric, wrong rank, dimensions out of range
    H5ioMissingFilter = 4,   // a filter plugin of the dataset is not available
    H5ioReadFailed = 5,      // HDF5 could not read a frame (broken link, corrupt chunk)
    H5ioBufferTooSmall = 6,  // the caller's buffer does not hold a frame
    H5ioNoMemory = 7,        // an allocation failed
    H5ioInvalidArgument = 8, // no such series or frame
};

// One header key found in the metadata, its value as text (numbers in metres and seconds).
struct H5ioKey {
    std::string Key;
    std::string Value;
};

// One piece of a series: a dataset (possibly in a data file behind an external link).
struct H5ioPiece {
    std::string Path;         // name of the link in the opened file
    std::uint64_t Frames = 0; // frames it holds
    std::uint64_t First = 0;  // series frame number (from 0) of its first frame
};

// Pixels Start .. Start + Length - 1 of a frame (row after row).
struct H5ioRun {
    std::uint64_t Start = 0;
    std::uint64_t Length = 0;
};

// A detector series: frames of Rows x Columns elements of DataType (a KovDataType).
struct H5ioSeries {
    std::string Path; // the dataset, or the NXdata group of a split series
    long DataType = 0;
    std::uint64_t Frames = 0;
    std::uint64_t Rows = 0;
    std::uint64_t Columns = 0;
    std::size_t FrameBytes = 0; // Rows x Columns x element size
    std::vector<H5ioPiece> Pieces;
    std::vector<H5ioKey> Keys; // from the metadata of its entry, Dummy and DDummy included
    // Masked pixels (runs of a mask that is mostly good), and the saturation value above
    // which a pixel is not a count, both replaced by Dummy when a frame is read. The dummy is
    // the largest value of an unsigned type and -1 for signed and floating types:
    // representable in the type and never a valid count.
    std::vector<H5ioRun> Masked;
    bool HasSaturation = false;
    double Saturation = 0;
    bool HasDummy = false;
    double Dummy = 0;
    double DDummy = 0;
};

struct H5ioFile;

struct H5ioFileClose {
    void operator()(H5ioFile* f) const;
};

// An open file: its series and the HDF5 handles needed to read them.
using H5ioHandle = std::unique_ptr<H5ioFile, H5ioFileClose>;

// One row of the metadata table: a NeXus field, the header key it becomes and the kind of
// quantity, which decides the units accepted.
enum H5ioQuantity : int {
    H5ioLength = 1,
    H5ioPixels = 2,
    H5ioTime = 3,
    H5ioEnergy = 4,
    H5ioText = 5
};

struct H5ioKeyRule {
    const char* Field;
    const char* Key;
    H5ioQuantity Quantity;
};

// The metadata table: fields earlier in the table win when two give the same key.
std::span<const H5ioKeyRule> h5io_key_table();

// `units` as a power of ten of metres (H5ioLength), seconds (H5ioTime) or electronvolts
// (H5ioEnergy); pixels accept only pixel units or none. False for units not known.
bool h5io_unit_exponent(H5ioQuantity quantity, const std::string& units, bool has_units,
                        int* exponent);

// value x 10^exponent, rounded once.
double h5io_in_base_units(double value, int exponent);

// True if the file starts with the HDF5 signature, at offset 0 or at a user block offset
// (512, 1024, 2048, ...).
bool h5io_is_hdf5(const char* fname);

// Opens fname read-only and finds its series: H5ioSucceeded with *out set, or an error after
// a message on standard error.
int h5io_open(const char* fname, H5ioHandle* out);

// The series of an open file.
const std::vector<H5ioSeries>& h5io_series(const H5ioFile& file);

// Reads frame `frame` (from 0) of series `series` into buffer (FrameBytes bytes, machine byte
// order, the series' DataType), the masked and saturated pixels set to the dummy.
int h5io_read_frame(H5ioFile& file, std::size_t series, std::uint64_t frame,
                    std::span<unsigned char> buffer);

// Reading ahead: after each frame read, the next one (at the caller's stride) is read on a
// thread of its own while the caller works, into a second frame buffer of the file. On by
// default; a process that calls HDF5 itself besides this module must switch it off, since
// HDF5 is not thread-safe.
void h5io_set_prefetch(bool on);
// Waits for the frame being read ahead, if any. Every other user of HDF5 in this library calls
// it before its own HDF5 calls, so that the two never run at once.
void h5io_settle();
// Frames in chunks of one frame compressed by bitshuffle/LZ4 are fetched raw and decoded by
// this module on `threads` threads (default: the machine's cores), not by HDF5's filter on
// one. Switched off, HDF5's filter decodes them; the frames are the same bytes either way.
void h5io_set_direct(bool on, unsigned threads);

// Name of an error number.
const char* h5io_error_text(int error);

// HDF5 loads its filter plugins on first use, and a plugin built to flush tiny numbers to zero
// switches that on in the thread that loads it: every later result of the process would change
// (subnormal pixels read as 0). Every entry into HDF5 holds one of these, which puts the
// thread's floating-point environment back when it ends.
class H5ioFpGuard {
  public:
    H5ioFpGuard() { std::fegetenv(&env_); }
    ~H5ioFpGuard() { std::fesetenv(&env_); }
    H5ioFpGuard(const H5ioFpGuard&) = delete;
    H5ioFpGuard& operator=(const H5ioFpGuard&) = delete;

  private:
    std::fenv_t env_;
};
