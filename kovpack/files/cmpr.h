// Compression of binary data sections: deflate data in gzip or zlib framing.
#pragma once

#include <cstddef>
#include <cstdio>
#include <span>

// Compression numbers: the value of the header key "Compression".
enum KovCompression : long {
    InvalidCompression = 0,
    UnCompressed = 1,
    GzipCompression = 2,
    ZCompression = 3,
};

// Bytes of input and of output handed to zlib per call.
inline constexpr std::size_t CHUNK = 16384;
inline constexpr int CMPR_DEF_MEM_LEVEL = 8;

// Deflate never expands more than this (a 258-byte match coded in 2 bits), so a
// compressed section of n bytes can never fill more than n times this many bytes.
inline constexpr std::size_t CMPR_MAX_EXPANSION = 1032;

// Written name of a compression number; "Invalid" outside 0 to 3.
const char* kov_compression2string(long compression);
// Compression number of a name or alias (letter case and blanks ignored) or of
// the decimal text 1, 2 or 3; 0 for anything else.
long kov_string2compression(const char* text);

// Text of a zlib error value; empty for values without a text.
const char* cmpr_errval2string(int errval);

// Upper bound of the bytes that inplen bytes of a deflate stream can decompress to,
// saturating at the largest size: lets readers reject impossible sizes before allocating.
std::size_t cmpr_max_inflated(std::size_t inplen);

// All three return 0 on success and -1 on failure, with the output bytes produced in
// *pconverted (also on failure) and 0 or the zlib error value in *perrval. Method 2 is
// gzip framing, 3 zlib framing. An empty input succeeds with 0 bytes.
int cmpr_deflate(std::span<char> out, std::span<const char> inp, int cmpr_method,
                 std::size_t* pconverted, int* perrval);
int cmpr_inflate(std::span<char> out, std::span<const char> inp, int cmpr_method,
                 std::size_t* pconverted, int* perrval);
// Reads at most inplen bytes from inp, starting at its current position.
int cmpr_frinflate(std::span<char> out, std::FILE* inp, std::size_t inplen, int cmpr_method,
                   std::size_t* pconverted, int* perrval);

// Switches the module's debug output.
void cmpr_debug(int debug);
// Module name, version, date and the zlib version in use.
const char* cmpr_version();
