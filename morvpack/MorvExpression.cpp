#include "MorvExpression.h"

#include "MorvError.h"
#include "MorvInput.h"
#include "numio.h"

#include <array>
#include <cstddef>
#include <limits>
#include <new>
#include <string>

namespace {

// Indexed by the error value of the expression library.
constexpr std::array<int, 17> ErrvalStatus{
    Success,                  // NumSuccess
    NotEnoughMemoryAvailable, // NumMemoryAllocationError
    ScanError,                // NumScanError
    CommaExpected,            // NumCommaExpected
    BadParenthesis,           // NumBadParenthesis
    NoFloatNumber,            // NumNoFloatNumber
    UnknownFloatFunction,     // NumNoFloatFunction
    DomainError,              // NumDomainError
    NoIntegerNumber,          // NumNoIntegerNumber
    IntegerOverflow,          // NumIntegerOverflow
    DivByZero,                // NumDivByZero
    ExpressionWriteError,     // NumWriteError
    NoVariable,               // NumNoVariable
    VariableError,            // NumVariableError
    ProgramError,             // NumProgramError
    NoInstruction,            // NumNoInstruction
    NoAccumulator,            // NumNoAccumulator
};
static_assert(ErrvalStatus.size() == NumNoAccumulator + 1);

// Evaluates a private copy of s, edited so that blanks and comments do not
// reach the evaluator, with eval (num_str2long or num_str2double).
template <class Value, class Eval> Value evaluate(std::string_view s, Eval eval, int* pstatus)
{
    std::string text;
    try {
        text.assign(s);
    } catch (const std::bad_alloc&) {
        *pstatus = NotEnoughMemoryAvailable;
        return Value(0);
    }
    EditLine(EditExpression, text);
    const char* tail = nullptr;
    int errval = NumSuccess;
    const Value value = eval(text.c_str(), &tail, &errval);
    *pstatus = errval2status(errval);
    // A "," may separate this value from the next one of the same word.
    if (*pstatus == Success && tail != nullptr && *tail != '\0' && *tail != ',') *pstatus = Failed;
    return *pstatus == Success ? value : Value(0);
}

} // namespace

int errval2status(int errval)
{
    if (errval < 0 || errval >= static_cast<int>(ErrvalStatus.size())) return Failed;
    return ErrvalStatus[static_cast<std::size_t>(errval)];
}

long longexpr(std::string_view s, int* pstatus)
{
    return evaluate<long>(s, num_str2long, pstatus);
}

double doubleexpr(std::string_view s, int* pstatus)
{
    return evaluate<double>(s, num_str2double, pstatus);
}

float floatexpr(std::string_view s, int* pstatus)
{
    const double v = doubleexpr(s, pstatus);
    // Beyond the float range the value becomes an infinity, as the hardware
    // would round it, without relying on an undefined conversion.
    constexpr double Max = std::numeric_limits<float>::max();
    if (v > Max) return std::numeric_limits<float>::infinity();
    if (v < -Max) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(v);
}

const char* MorvExpressionVersion()
{
    return "MorvExpression : V1.00 2026-12-16";
}
