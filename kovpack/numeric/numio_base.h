// kovpack/numeric/numio_base.h: the lowest of numio's private headers: the module's process-wide
// state and the small text helpers every layer shares. Included by the numio_*.cpp sources only.
#pragma once

#include "numio.h"

#include <cstddef>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace numio_detail {

inline constexpr double NumPi = 3.141592653589793;

struct NumioState {
    int debug = 0;                                               // NUMIO_debug
    std::map<std::string, DPConstant, std::greater<>> constants; // descending key order
    bool constants_built = false;
    std::size_t max_key_len = 0;
    std::vector<std::unique_ptr<NumProg>> programs; // NumProgRoot, descending by Name
    int nesting = 0;
};
extern NumioState numio; // defined in numio_base.cpp

// Character classes of the "C" locale; any char is accepted, negative ones included.
bool is_alpha(char c);
bool is_digit(char c);
bool is_alnum(char c);
bool is_space(char c);

const char* skip_space(const char* s);
std::size_t identifier_length(const char* s);

void print_separator(FILE* out);

// Where the status goes when the caller passes no perrval.
extern int ignored_errval;

} // namespace numio_detail
