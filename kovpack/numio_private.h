// kovpack/numio_private.h: what the numio_*.cpp sources need of each other: the module's
// process-wide state and the helpers several of them share. Included by those sources only.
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
extern NumioState numio; // defined in numio_eval.cpp

const char* skip_space(const char* s);
std::size_t identifier_length(const char* s);

// Lists the program: on stderr after a program error, on stdout at debug level 3 and above.
void print_on_error(NumProg* program, int errval);

// The floating-point grammar's entry: a whole expression appended to program.
void condition(NumProg* program, const char** ps, int level, int* perrval);

void print_separator(FILE* out);

// Where the status goes when the caller passes no perrval.
extern int ignored_errval;

} // namespace numio_detail
