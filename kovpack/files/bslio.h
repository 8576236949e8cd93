// The BSL reader: a small text header file that names binary files of raw 32-bit float frames.
//
// Header file, line by line: a title, a subtitle, then pairs of an indicator line (at least 10
// integers: pixels per row, rows, frames, ...) and the name of the binary file of that memory,
// relative to the header's directory. Memories are numbered 1, 2, ... in the order of the
// pairs; frames 1 .. frames of a memory follow each other in its binary file. The file library
// presents such a file as a read-only stream; BSL files are never written.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

inline constexpr int MaxBslFiles = 20;
inline constexpr int BslBufferSize = 512;
// Frames of all memories of one file together. Every memory may name the same binary file, so
// the file sizes alone do not bound the records a header asks for (each frame costs about
// 1.5 KB here and in the file library).
inline constexpr long BslMaxFrames = 262144;
// Characters of one header line; the rest of a longer line is skipped.
inline constexpr std::size_t BslMaxLineLen = BslBufferSize - 1;
// Bytes of one header line, LF excluded, beyond which the input is refused: a line is read
// to its end even when only BslMaxLineLen characters are kept.
inline constexpr std::size_t BslMaxLineBytes = std::size_t(1) << 16;

// Where one frame lies and how it is stored.
struct BslDataSpec {
    std::string BinaryFileName; // header directory + the memory's file name
    std::uint64_t BinaryFilePos = 0;
    std::uint64_t BinaryFileLen = 0;  // Dim[1] x Dim[2] x 4 bytes
    const void* Data = nullptr;       // never filled: frames are read through the file library
    std::array<long, 3> Dim{2, 0, 0}; // count, pixels per row, rows
    long DataType = 9;                // "FloatValue"
    long ByteOrder = 0;               // this machine's
    long RasterConfiguration = 1;
    long Compression = 1; // "None"
};

struct BslMemory;

struct BslFrame {
    std::string FrameKey; // the frame number as text
    BslDataSpec DataSpec;
    BslMemory* Memory = nullptr;
};

struct BslFile;

struct BslMemory {
    std::string MemoryKey; // the memory number as text
    std::string FileName;
    std::string Indicator;           // the trimmed indicator line
    std::vector<BslFrame> FrameList; // frames 1 .. n in order
    BslFile* File = nullptr;
};

struct BslFile {
    std::string Name;
    std::string Path;               // directory of the header file, ending with "/"
    std::FILE* Channel = nullptr;   // none: the entry is free
    std::unique_ptr<char[]> Buffer; // BslBufferSize bytes installed on Channel
    std::string FirstHeader;
    std::string SecondHeader;
    std::deque<BslMemory> MemoryList; // memories 1 .. n in order; frames point back at them
};

// Opens a header file in mode "old", "read" or "any" and reads it; the BSL stream or -1.
// "new" is refused: a new file holds no header, and BSL files are never written.
int open_bsl_file(const char* FileName, const char* mode);
// Reads the header from file.Channel into an entry whose Name and Path are set: 0, or -1
// after a message. Every binary file must exist and hold all the frames its indicator claims.
int read_bsl_header(BslFile& file);
// Title and subtitle, valid until the stream is closed: 0, or -1.
int read_bsl_file_headers(int stream, const char** first_header, const char** second_header);
// Smallest and largest memory number: 0, or -1 (also when there is no memory).
int bsl_memory_range(int stream, long* minmem, long* maxmem);
// Smallest and largest frame number of a memory: 0, or -1.
int bsl_frame_range(int stream, long memnum, long* minfra, long* maxfra);
// Where and how the frame is stored, valid until the stream is closed, or nullptr.
const BslDataSpec* read_bsl_data_spec(int stream, long memnum, long franum);
// Closes the header file and releases the entry: 0, or -1 for a stream that is not open.
int close_bsl_file(int stream);
// Module name, version and date.
const char* bslio_version();
