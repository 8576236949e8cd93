// kovpack/numeric/numio_eval.cpp: the evaluation entries: a text read as one number (floating-point or
// integer), the error texts and the module's settings. The place to start reading numio.
#include "numio_grammar.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

using namespace numio_detail;

namespace {

constexpr const char* NumioVersion = "numio : V1.0 2026-12-16";

// Indexed directly by the error value, so the order of these texts must follow the order of the
// error codes.
constexpr std::array<const char*, 17> errval_text{{
    "success",
    "memory allocation failed",
    "error scanning expression",
    "missing comma in expression",
    "bad parenthesis in expression",
    "expression is not a float number",
    "unknown float function in expression",
    "domain error",
    "expression is not an integer number",
    "integer overflow",
    "division by zero",
    "error writing value",
    "undefined variable",
    "unknown error value", // NumVariableError has no text of its own
    "error creating program",
    "unknown program instruction",
    "not enough program registers",
}};
// Fails to compile when the table and the last error code, NumNoAccumulator, no longer line up one
// to one.
static_assert(errval_text.size() == NumNoAccumulator + 1);

} // namespace

// ==== Evaluation =========================================================================

double num_str2double(const char* str, const char** tail, int* perrval)
{
    const char* s = skip_space(str ? str : "");
    int err = NumSuccess;
    NumProg program; // kept out of the program list, see eval_lvfactor
    program.Name = "str2double";
    // Level 0 makes a ')' left over at the end an error; any other trailing text stays for the
    // caller to find through tail.
    condition(&program, &s, 0, &err);
    if (tail) *tail = s;
    double v = 0.0;
    // The program runs only if it compiled whole; a failed read yields 0.0 without executing a
    // half-built program.
    if (err == NumSuccess) v = dpprogram_run(&program, &err);
    print_on_error(&program, err);
    if (perrval) *perrval = err;
    return err == NumSuccess ? v : 0.0;
}

long num_str2long(const char* str, const char** tail, int* perrval)
{
    // A null text reads as empty. Unlike num_str2double no program is built: int_expression
    // computes the value while it reads.
    const char* s = skip_space(str ? str : "");
    int err = NumSuccess;
    const long v = int_expression(&s, 0, &err);
    if (tail) *tail = s;
    if (perrval) *perrval = err;
    return err == NumSuccess ? v : 0;
}

char* num_errval2str(std::span<char> buffer, int errval)
{
    if (buffer.empty() || buffer.data() == nullptr) return nullptr;
    // Any value outside the table, negative ones included, gets the generic text instead of
    // indexing out of range.
    const char* text = (errval >= 0 && errval < static_cast<int>(errval_text.size()))
                           ? errval_text[errval]
                           : "unknown error value";
    // The text is cut to fit: "domain error" in an 8-byte buffer becomes "domain " plus the
    // terminator.
    const std::size_t n = std::min(std::strlen(text), buffer.size() - 1);
    std::memcpy(buffer.data(), text, n);
    buffer[n] = '\0';
    return buffer.data();
}

void numio_debug(int debug)
{
    // Read by print_on_error, which above 2 prints every program it is given, even after success.
    numio.debug = debug;
}

const char* numio_version()
{
    return NumioVersion;
}
