// Raster orientations of n-dimensional arrays: signed axis permutations, their numbers,
// composition, matrices, text form, and the copy of stored arrays into normal orientation.
//
// An order of n axes is an array of n + 1 longs: element 0 holds n, element k holds +-j,
// meaning stored axis k (axis 1 fastest) runs along normal axis j, backwards when negative.
// Raster number 1 is the normal orientation; negative numbers stand for the inverse.
// Functions that return an order come in two forms: into a caller's buffer (which must have
// more than n elements; the buffer's data or nullptr is returned) or as a new vector (empty
// on failure).
#pragma once

#include <cstddef>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

// Numbers exist for orders of at most this many moving axes.
inline constexpr long MAX_RASTER_NUMBER_DIMENSION = 9;

// Error values of raster_str2order (below 1000) and raster_str2number; 1000 + a numeric
// error value when an item cannot be read.
enum RasterStrErrval : int {
    RasterStrSuccess = 0,
    RasterStrNoMemory = 1,       // result order could not be allocated
    RasterStrNoWorkMemory = 2,   // working array could not be allocated
    RasterStrAxisUsed = 3,       // an axis number occurs twice
    RasterStrBadItem = 4,        // an item that is neither an axis nor a raster number
    RasterStrIncompleteUsed = 5, // list ends early; axis of the first missing place used
    RasterStrIncomplete = 6,     // list ends early (also an empty text)
    RasterStrTrailing = 7,       // text after a complete order (the order is still returned)
    RasterStrBadNumber = 8,      // raster number out of range
    RasterStrBufferTooSmall = 9, // caller's buffer holds n or fewer elements
    RasterStrNumErrorBase = 1000,
};

// Error values of the normalisations.
enum RasterNormErrval : int {
    RasterNormSuccess = 0,
    RasterNormNoDimension = 1, // no, zero, negative or oversized dimensions
    RasterNormBadOrder = 2,    // raster number without an order, or an order that is no
                               // signed permutation of the data's axes
    RasterNormNoMemory = 3,
};

// Count of orientations of n axes, 2^n * n!; 0 for n below 0 or above 9.
long raster_numbers(long n);

// Number of an order; 0 when absent, not a signed permutation, or when an axis above 9 moves.
long raster_order2number(std::span<const long> order);

// Order of n axes for a raster number (negative: the inverse orientation); nothing when the
// magnitude is 0 or exceeds raster_numbers(min(n, 9)). Axes 10 .. n stay in place.
long* raster_number2order(std::span<long> buffer, long n, long raster_number);
std::vector<long> raster_number2order(long n, long raster_number);

// Inverse y of x: y[|x[k]|] = sign(x[k]) * k.
long* raster_order_inversion(std::span<long> buffer, std::span<const long> x_order);
std::vector<long> raster_order_inversion(std::span<const long> x_order);

// Product y = a . x (first a, then x): y[k] = sign(a[k]) * x[|a[k]|]; x needs at least as
// many axes as a; the product has a's axis count; an entry of a beyond x's axes gives 0.
long* raster_order_multiplication(std::span<long> buffer, std::span<const long> a_order,
                                  std::span<const long> x_order);
std::vector<long> raster_order_multiplication(std::span<const long> a_order,
                                              std::span<const long> x_order);

// Number of the inverse orientation of x, and of the product a . x; 0 for invalid numbers.
long raster_inversion(long x);
long raster_multiplication(long a, long x);

// Determinant of the orientation matrix, +1 or -1; 0 for an invalid order.
long raster_order_determinante(std::span<const long> order);

// Orientation matrix (n x n, column by column): element (|order[k]|, k) = sign(order[k]).
double* raster_order2matrix(std::span<double> buffer, std::span<const long> order);
std::vector<double> raster_order2matrix(std::span<const long> order);

// N x L matrix A x B of an N x M matrix A and an M x L matrix B, all column by column.
double* raster_matrix_product(std::span<double> buffer, std::span<const double> A,
                              std::span<const double> B, long L, long M, long N);
std::vector<double> raster_matrix_product(std::span<const double> A, std::span<const double> B,
                                          long L, long M, long N);

// Prints the label, the matrix row by row and an empty line.
void raster_fprint_matrix(std::FILE* out, long nrows, long ncols, std::span<const double> M,
                          const char* label);

// Text "j1,j2,..." of an order, cut to the buffer; *perrval 2 for an empty buffer.
char* raster_order2str(std::span<char> buffer, std::span<const long> order, int* perrval);
std::string raster_order2str(std::span<const long> order, int* perrval);

// Order of n axes read from a comma-separated list of signed axis numbers or from a single
// raster number. *tail gets the first character not read (str on failure); with error 7
// (text after a complete order) the order is still returned.
long* raster_str2order(std::span<long> buffer, long n, const char* str, const char** tail,
                       int* perrval);
std::vector<long> raster_str2order(long n, const char* str, const char** tail, int* perrval);
// raster_str2order followed by raster_order2number; 0 with the error value on failure.
long raster_str2number(long n, const char* str, const char** tail, int* perrval);

// Copies src, stored in orientation order, into dest in normal orientation. data_dim holds n
// and the normal dimensions; elements are item bytes. Overlapping arrays go through a
// temporary copy. Returns 0, or -1 with *perrval set. Missing arguments end the process.
int raster_order_normalization(void* dest, const void* src, std::span<const long> data_dim,
                               std::span<const long> order, std::size_t item, int* perrval);
// The same for a raster number of data_dim[0] axes.
int raster_normalization(void* dest, const void* src, std::span<const long> data_dim,
                         long raster_number, std::size_t item, int* perrval);

// Switches the trace lines of the module.
void raster_debug(int debug);
// Module name, version and date.
const char* raster_version();
