// NeXus outputs: a series of images that the file library writes as KOV and that becomes one
// NeXus/HDF5 file when it is complete.
//
// A stream opened for writing under a name ending in ".h5" or ".nxs" (nx_open_data_file) is an
// ordinary KOV stream on a hidden file beside the target, so every writing path of the file
// library (headers, variances, history, rewriting an image within the run) works on it
// unchanged. Closing it successfully (nx_close_data_file) converts that file frame by frame
// (one frame in memory at a time) into NeXus under a temporary name, syncs it and renames it
// over the target. On any failure the target stays as it was and the temporaries are removed.
// Any other name, and every reading mode, goes straight to the file library.
//
// An existing NeXus target is only ever replaced whole: mode "new" replaces it, the modes that
// keep what a file holds ("old", "any") refuse it.
//
// Layout (the table in doc/guide.md): /entry (NXentry) with /entry/data (NXdata, signal "data"):
// `data` float32 [frames, Dim_2, Dim_1], one frame per chunk, `errors` (standard deviations)
// when the series has variances, `image_number`; /entry/instrument/detector (NXdetector): the
// geometry keys as fields with units; /entry/process (NXprocess): program, version, date and
// the history lines in an NXnote.
//
// Start reading at nx_write_kov_as_nexus (nxwrite.cpp), the conversion itself.
#pragma once

#include <string>

// Output compression numbers beyond those of KOV files (cmpr.h: 1 none, 2 gzip, 3 zlib, which
// NeXus outputs store as HDF5 deflate): bitshuffle with LZ4, an HDF5 filter plugin.
inline constexpr long NxBitshuffleLZ4 = 4;
// Registered HDF5 filter number of bitshuffle.
inline constexpr int NxBitshuffleFilter = 32008;

// How NeXus outputs are written; set once before the files are opened.
struct NxWriteOptions {
    long Compression = 1; // 0 or 1 none, 2 or 3 deflate, NxBitshuffleLZ4
    std::string Program;  // /entry/process/program; empty: taken from the history
    std::string Version;  // /entry/process/version
};

// True for a name that is written as NeXus: it ends in ".h5" or ".nxs" (any letter case).
bool nx_is_nexus_name(const char* fname);

// Compression number of a name: the KOV names and aliases (kov_string2compression) and
// "BitshuffleLZ4" (also "bslz4", "bitshuffle"); 0 for anything else.
long nx_string2compression(const char* text);
// Name of a compression number, NxBitshuffleLZ4 included.
const char* nx_compression2string(long compression);

// Options for the NeXus outputs opened from now on: 0, or -1 (nothing changed) for an unknown
// compression.
int nx_set_write_options(const NxWriteOptions& options);

// kov_open_data_file, except that a NeXus name in mode "new", "any" or "old" gets a stream on
// a hidden KOV file whose content becomes the target when the stream is closed.
int nx_open_data_file(const char* fname, const char* mode, int* pErrorValue, int* pstatus);
// kov_search_stream, finding the stream of a NeXus output by its target's name as well.
int nx_search_stream(const char* fname, const char* mode, int* pErrorValue, int* pstatus);
// kov_close_data_file; for a NeXus output the series is then written to its target.
void nx_close_data_file(int stream, int* pErrorValue, int* pstatus);
// 1 when the stream is the hidden KOV file of a NeXus output, else 0.
int nx_nexus_stream(int stream);

// kov_report_data_error with the reason of the last NeXus failure of that number.
std::string nx_report_error(int ErrorValue);

// Writes the images of the KOV file kov_name (its first image chain, and the variances of that
// chain) as the NeXus file nexus_name, through a temporary file beside it that replaces
// nexus_name only when complete. With target_may_exist false a file that appears under
// nexus_name meanwhile is never replaced. 1 on success, else 0 with status_error.
int nx_write_kov_as_nexus(const char* kov_name, const char* nexus_name,
                          const NxWriteOptions& options, bool target_may_exist, int* pErrorValue,
                          int* pstatus);
