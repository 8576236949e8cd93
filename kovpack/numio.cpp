/*
 * Turns arithmetic text into stack-machine programs, runs them, keeps a table of named constants
 * and units, and writes numbers back as decimal, unit or hexadecimal text. A recursive-descent
 * parser, from condition down to factor, appends PUSHVAL, PUSHADDR and operator instructions to a
 * NumProg. dpprogram_compile then folds runs of instructions whose operands are all constants into
 * PUSHVAL values. The first dpprogram_run checks the list, fuses common instruction pairs into a
 * run list and sizes the stack, so later runs only walk that run list. A separate integer grammar
 * evaluates directly to a long and hands floating parts to short-lived programs of their own. All
 * of this shares the single numio object: its constant map is filled on the first lookup, its
 * program list owns every named program in descending name order, and its nesting counter bounds
 * the recursion depth.
 */
#include "numio.h"

#include "gamma.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <string_view>

namespace {

constexpr const char* NumioVersion = "numio : V1.0 2026-12-16";

// Deeper nesting than this is refused instead of exhausting the call stack: every nesting
// step ("(", a function argument, "(double)", "(round)", "(long int)") costs a chain of
// recursive calls.
constexpr int NumMaxNesting = 200;

// Names are longer than any key can be: a key buffer holds 64 characters.
constexpr std::size_t NumMaxBaseunit = 63;

constexpr double NumPi = 3.141592653589793;

// Process-wide state: parsing, constant lookup and the program list all read and change this one
// instance, numio.
struct NumioState {
    // Debug level: above 0, constants keep their quantity and unit texts and each lookup is
    // echoed; from 2 on, the table is printed after it is built; above 2, every run lists its
    // program.
    int debug = 0;                                               // NUMIO_debug
    // The transparent comparator std::greater<> lets find take a std::string_view without building
    // a std::string, which the prefix search does for every candidate length.
    std::map<std::string, DPConstant, std::greater<>> constants; // descending key order
    // Set only when a full build succeeded; while it is false, each dpconstant_search calls
    // dpconstant_init again.
    bool constants_built = false;
    // Length of the longest key inserted since the last dpconstant_free; the prefix search never
    // tries a longer slice of the text.
    std::size_t max_key_len = 0;
    // Owns every named program, and erasing an element destroys its program. A pointer handed out
    // by numprog_insert therefore stays usable only until numprog_free, numprog_remove or a
    // numprog_new of the same name.
    std::vector<std::unique_ptr<NumProg>> programs; // NumProgRoot, descending by Name
    // Number of factor and int_factor frames active right now, raised and lowered by Nesting.
    int nesting = 0;
};
NumioState numio;

// ---- Instruction table ------------------------------------------------------------------

struct CmdInfo {
    const char* name;
    int nargs; // operands taken from the stack; pushes take none
    // True for the instructions that push one record and consume none (PUSHVAL, PUSHADDR, PI);
    // prepare and dpprogram_step check these separately from operators.
    bool push;
};

// Indexed by instruction number, so row k must describe command k of NumCmd. prepare,
// dpprogram_step and build_run_list take the minimum operand count from here.
constexpr std::array<CmdInfo, NumCmd::Count> cmd_table{{
    {"Invalid", 0, false}, {"PUSHVAL", 0, true}, {"PUSHADDR", 0, true},   {"NEG", 1, false},
    {"MUL", 2, false},     {"NOT", 1, false},    {"EQU", 2, false},       {"NEQ", 2, false},
    {"LE", 2, false},      {"LT", 2, false},     {"GE", 2, false},        {"GT", 2, false},
    {"AND", 2, false},     {"OR", 2, false},     {"IF", 3, false},        {"DIV", 2, false},
    {"REST", 2, false},    {"ADD", 2, false},    {"SUB", 2, false},       {"RAD", 1, false},
    {"DEG", 1, false},     {"PI", 0, true},      {"SIN", 1, false},       {"COS", 1, false},
    {"TAN", 1, false},     {"ASIN", 1, false},   {"ACOS", 1, false},      {"ATAN", 1, false},
    {"ATAN2", 2, false},   {"SINH", 1, false},   {"COSH", 1, false},      {"TANH", 1, false},
    {"FLOOR", 1, false},   {"CEIL", 1, false},   {"FABS", 1, false},      {"EXP", 1, false},
    {"LOG", 1, false},     {"LOG10", 1, false},  {"POW", 2, false},       {"SQRT", 1, false},
    {"ROUND", 1, false},   {"GAMMA", 1, false},  {"FMIN", 2, false},      {"FMAX", 2, false},
    {"DEGC2K", 1, false},  {"K2DEGC", 1, false}, {"DEGF2K", 1, false},    {"K2DEGF", 1, false},
    {"DEGK2K", 1, false},  {"K2DEGK", 1, false}, {"DEGF2DEGC", 1, false}, {"DEGC2DEGF", 1, false},
}};
// Fifty-two rows: index 0 for Invalid plus commands 1 to 51, which keeps every instruction number
// below R_ADD = 64 and R_GENERIC = 128.
static_assert(cmd_table.size() == 52);

// Function names of the expression language, tried in this order; pi takes no argument.
struct FunctionInfo {
    const char* name;
    // Instruction emitted after the arguments have been parsed.
    int command;
    // Arguments read between the parentheses: 0 (pi only), 1, or 2 separated by a comma.
    int nargs;
};

// dpfunction compares names exactly and case-sensitively and takes the first match; abs maps to
// FABS, and min and max map to FMIN and FMAX.
constexpr std::array<FunctionInfo, 33> function_table{{
    {"rad", NumCmd::RAD, 1},
    {"deg", NumCmd::DEG, 1},
    {"pi", NumCmd::PI, 0},
    {"sin", NumCmd::SIN, 1},
    {"cos", NumCmd::COS, 1},
    {"tan", NumCmd::TAN, 1},
    {"asin", NumCmd::ASIN, 1},
    {"acos", NumCmd::ACOS, 1},
    {"atan", NumCmd::ATAN, 1},
    {"atan2", NumCmd::ATAN2, 2},
    {"sinh", NumCmd::SINH, 1},
    {"cosh", NumCmd::COSH, 1},
    {"tanh", NumCmd::TANH, 1},
    {"floor", NumCmd::FLOOR, 1},
    {"ceil", NumCmd::CEIL, 1},
    {"abs", NumCmd::FABS, 1},
    {"exp", NumCmd::EXP, 1},
    {"log", NumCmd::LOG, 1},
    {"log10", NumCmd::LOG10, 1},
    {"pow", NumCmd::POW, 2},
    {"sqrt", NumCmd::SQRT, 1},
    {"round", NumCmd::ROUND, 1},
    {"gamma", NumCmd::GAMMA, 1},
    {"min", NumCmd::FMIN, 2},
    {"max", NumCmd::FMAX, 2},
    {"degC2K", NumCmd::DEGC2K, 1},
    {"K2degC", NumCmd::K2DEGC, 1},
    {"degF2K", NumCmd::DEGF2K, 1},
    {"K2degF", NumCmd::K2DEGF, 1},
    {"degK2K", NumCmd::DEGK2K, 1},
    {"K2degK", NumCmd::K2DEGK, 1},
    {"degF2degC", NumCmd::DEGF2DEGC, 1},
    {"degC2degF", NumCmd::DEGC2DEGF, 1},
}};

// Indexed by error value: num_errval2str uses the position, so the texts must stay in the order of
// the error constants.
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
// One entry for each error value up to the last, NumNoAccumulator, so indexing by a known error
// stays in range.
static_assert(errval_text.size() == NumNoAccumulator + 1);

bool is_alpha(char c)
{
    // The cast to unsigned char keeps bytes above 127 out of the negative range, which the ctype
    // functions do not accept.
    return std::isalpha(static_cast<unsigned char>(c)) != 0;
}
bool is_digit(char c)
{
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}
bool is_alnum(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) != 0;
}
bool is_space(char c)
{
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// Skips leading white space only; the grammars do not skip spaces between tokens, so "1 + 2" stops
// at the first space and leaves " + 2" as the tail.
const char* skip_space(const char* s)
{
    while (is_space(*s)) ++s;
    return s;
}

// Length of a run of letters and digits that starts with a letter (0 if none).
std::size_t identifier_length(const char* s)
{
    // Example: "sin2x(" gives 5 and "2x" gives 0; the caller looks at the character after the run
    // to tell a function call from a constant.
    if (!is_alpha(*s)) return 0;
    std::size_t n = 1;
    while (is_alnum(s[n])) ++n;
    return n;
}

// Counts one nesting step of the recursive parsers for as long as it lives.
class Nesting {
  public:
    // Each guard raises the shared counter and its destructor lowers it, so every early return
    // from the parser leaves the count right.
    Nesting() { ++numio.nesting; }
    ~Nesting() { --numio.nesting; }
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;
    // Checked after the increment, so the 201st active level is refused; callers report it as
    // NumBadParenthesis.
    bool too_deep() const { return numio.nesting > NumMaxNesting; }
};

// ---- Stack machine ----------------------------------------------------------------------

// Executes one instruction whose operands are known to be on the stack; sp is one past the
// top record, the result goes into the first operand. Returns the new sp. Semantic errors
// set err and leave 0 as the result. Kept out of line: the run loop calls it only for the
// rarer instructions and stays small enough to keep its values in registers.
[[gnu::noinline]] NumAccu* execute(const NumInstr& in, NumAccu* sp, int& err)
{
    using namespace NumCmd;
    // The three pushing instructions are handled first because they take no operands and must move
    // sp up, not down.
    switch (in.Command) {
    case PUSHVAL:
        sp->Value = in.Value;
        return sp + 1;
    case PUSHADDR:
        sp->Value = *in.Address;
        return sp + 1;
    case PI:
        sp->Value = NumPi;
        return sp + 1;
    default:
        break;
    }
    // r points at the deepest operand. With sp at record 5 and Nargs 2, r is record 3, a is its
    // value and r[1] is the second operand; the result lands in record 3 and record 4 is dropped.
    NumAccu* r = sp - in.Nargs;
    const double a = r[0].Value;
    double v = 0.0;
    switch (in.Command) {
    case NEG:
        v = -a;
        break;
    case MUL:
        v = a * r[1].Value;
        break;
    case NOT:
        v = (a == 0.0) ? 1.0 : 0.0;
        break;
    case EQU:
        v = (a == r[1].Value) ? 1.0 : 0.0;
        break;
    case NEQ:
        v = (a != r[1].Value) ? 1.0 : 0.0;
        break;
    case LE:
        v = (a <= r[1].Value) ? 1.0 : 0.0;
        break;
    case LT:
        v = (a < r[1].Value) ? 1.0 : 0.0;
        break;
    case GE:
        v = (a >= r[1].Value) ? 1.0 : 0.0;
        break;
    case GT:
        v = (a > r[1].Value) ? 1.0 : 0.0;
        break;
    case AND:
        v = (a == 0.0 || r[1].Value == 0.0) ? 0.0 : 1.0;
        break;
    case OR:
        v = (a != 0.0 || r[1].Value != 0.0) ? 1.0 : 0.0;
        break;
    case IF:
        // Operands come in push order (condition, then-value, else-value); any nonzero condition,
        // NaN included, selects the then-value.
        v = (a != 0.0) ? r[1].Value : r[2].Value;
        break;
    case DIV:
        // On a zero divisor the result record becomes 0 and err carries NumDivByZero; the callers
        // stop on err.
        if (r[1].Value == 0.0)
            err = NumDivByZero;
        else
            v = a / r[1].Value;
        break;
    case REST: {
        const double b = r[1].Value;
        if (b == 0.0) {
            err = NumDivByZero;
            break;
        }
        // The remainder of a - floor(a/b)*b, computed without rounding a/b first: that
        // rounding lost every digit of large operands (1e17 % 3 gave 0). fmod is exact and
        // keeps a's sign; moving it to b's sign is one rounding at most (-1e-300 % 3 is 3).
        v = std::fmod(a, b);
        // Example: for -7 % 3, fmod gives -1, whose sign differs from 3's, so 3 is added and the
        // result is 2, the same as -7 - floor(-7/3)*3.
        if (v == 0.0)
            v = 0.0; // +0 whatever the signs, as a - floor(a/b)*b gives
        else if ((v < 0.0) != (b < 0.0))
            v += b;
        break;
    }
    case ADD:
        v = a + r[1].Value;
        break;
    case SUB:
        v = a - r[1].Value;
        break;
    case RAD:
        v = a * 0.017453292519943295;
        break;
    case DEG:
        v = a * 57.29577951308232;
        break;
    case SIN:
        v = std::sin(a);
        break;
    case COS:
        v = std::cos(a);
        break;
    case TAN:
        v = std::tan(a);
        break;
    case ASIN:
        // Written as a negated test so that a NaN argument also counts as a domain error; LOG,
        // LOG10 and SQRT follow the same pattern.
        if (!(std::fabs(a) <= 1.0))
            err = NumDomainError;
        else
            v = std::asin(a);
        break;
    case ACOS:
        if (!(std::fabs(a) <= 1.0))
            err = NumDomainError;
        else
            v = std::acos(a);
        break;
    case ATAN:
        v = std::atan(a);
        break;
    case ATAN2:
        v = std::atan2(a, r[1].Value);
        break;
    case SINH:
        v = std::sinh(a);
        break;
    case COSH:
        v = std::cosh(a);
        break;
    case TANH:
        v = std::tanh(a);
        break;
    case FLOOR:
        v = std::floor(a);
        break;
    case CEIL:
        v = std::ceil(a);
        break;
    case FABS:
        v = std::fabs(a);
        break;
    case EXP:
        v = std::exp(a);
        break;
    case LOG:
        if (!(a > 0.0))
            err = NumDomainError;
        else
            v = std::log(a);
        break;
    case LOG10:
        if (!(a > 0.0))
            err = NumDomainError;
        else
            v = std::log10(a);
        break;
    case POW: {
        const double b = r[1].Value;
        // Any base to the power 0 gives 1, 0^0 included. 0 to a negative power is a domain error,
        // and so is a negative base with a non-integer exponent: pow(-8, 1/3) fails, while pow(-2,
        // -2) gives 1/pow(-2, 2) = 0.25.
        if (b == 0.0)
            v = 1.0;
        else if (a == 0.0) {
            if (b > 0.0)
                v = 0.0;
            else
                err = NumDomainError;
        } else if (!(a > 0.0) && std::floor(b + 0.5) != b)
            err = NumDomainError;
        else
            v = (b < 0.0) ? 1.0 / std::pow(a, -b) : std::pow(a, b);
        break;
    }
    case SQRT:
        if (!(a >= 0.0))
            err = NumDomainError;
        else
            v = std::sqrt(a);
        break;
    case ROUND:
        // Rounds halves upward: 2.5 gives 3 and -2.5 gives -2.
        v = std::floor(a + 0.5);
        break;
    case GAMMA:
        v = kov::gamma(a);
        break;
    case FMIN:
        // When the comparison is false, as with any NaN operand, the second operand is returned.
        v = (a < r[1].Value) ? a : r[1].Value;
        break;
    case FMAX:
        v = (a > r[1].Value) ? a : r[1].Value;
        break;
    case DEGC2K:
        v = a + 273.15;
        break;
    case K2DEGC:
        v = a - 273.15;
        break;
    case DEGF2K:
        // (a - 32) * 5/9 + 273.15, so 212 degF gives 373.15 K.
        v = (a - 32.0) * 0.5555555555555556 + 273.15;
        break;
    case K2DEGF:
        v = (a - 273.15) * 1.8 + 32.0;
        break;
    case DEGK2K:
        v = a;
        break;
    case K2DEGK:
        v = a;
        break;
    case DEGF2DEGC:
        v = (a - 32.0) * 0.5555555555555556;
        break;
    case DEGC2DEGF:
        v = 1.8 * a + 32.0;
        break;
    // Any command number without a case here sets NumNoInstruction and still writes the result 0.
    default:
        err = NumNoInstruction;
        break;
    }
    // Even on an error the result record is written (0) and sp moves down, so the stack keeps the
    // shape that prepare computed.
    r->Value = v;
    return r + 1;
}

bool valid_command(int Command)
{
    // Only 1 to 51 can run: 0 is Invalid and NumCmd::Count is one past the last instruction.
    return Command > 0 && Command < NumCmd::Count;
}

// Fused operations of the run list; numbers 1..51 are instructions run as they are.
enum RunOp : int {
    R_ADD = 64, // two operands on the stack
    R_SUB,
    R_MUL,
    R_DIV,
    R_ADD_C, // second operand the constant A (for R_DIV_C never 0)
    R_SUB_C,
    R_MUL_C,
    R_DIV_C,
    R_GT_C,
    R_LT_C,
    R_GE_C,
    R_LE_C,
    R_ADD_V, // second operand the variable at Address
    R_SUB_V,
    R_MUL_V,
    R_DIV_V,
    R_VARSCALE,      // pushes x * A, from A*_x or _x*A
    R_VARMUL,        // pushes x * A + B, from A*_x+B; the same roundings as the steps
    R_IF_C,          // condition with the constant A as its third operand
    R_GENERIC = 128, // R_GENERIC + instruction number: an instruction with unusual Nargs
};

int fused(int Command, int base)
{
    // Maps the four basic operators to consecutive codes from base: ADD to base, SUB to base+1,
    // MUL to base+2 and DIV to base+3. Any other command gives 0, which means no fusion. Each
    // RunOp group keeps this same order.
    switch (Command) {
    case NumCmd::ADD:
        return base;
    case NumCmd::SUB:
        return base + 1;
    case NumCmd::MUL:
        return base + 2;
    case NumCmd::DIV:
        return base + 3;
    default:
        return 0;
    }
}

int fused_with_constant(const NumInstr& op, double c)
{
    // Chooses the fused form of "push constant c, then op". Only two-operand comparisons and the
    // four basic operators fuse; anything else yields 0, and both instructions stay separate.
    if (op.Nargs != 2) return 0;
    switch (op.Command) {
    case NumCmd::GT:
        return R_GT_C;
    case NumCmd::LT:
        return R_LT_C;
    case NumCmd::GE:
        return R_GE_C;
    case NumCmd::LE:
        return R_LE_C;
    case NumCmd::DIV:
        return c == 0.0 ? 0 : R_DIV_C; // the error stays with the instruction
    default:
        return fused(op.Command, R_ADD_C);
    }
}

// Builds the run list; every instruction has been checked already.
void build_run_list(NumProg* program)
{
    using namespace NumCmd;
    // Walks the checked list once and replaces short patterns by single run operations. The
    // patterns are tried in the order below, and each one consumes the instructions it covers, so
    // an earlier match takes precedence.
    const auto& list = program->InstructionList;
    auto& run = program->RunList;
    run.clear();
    for (std::size_t i = 0; i < list.size(); ++i) {
        const NumInstr& in = list[i];
        const NumInstr* next = (i + 1 < list.size()) ? &list[i + 1] : nullptr;
        const NumInstr* next2 = (i + 2 < list.size()) ? &list[i + 2] : nullptr;
        // A constant and a variable pushed in either order and then multiplied become R_VARSCALE:
        // PUSHVAL 2, PUSHADDR x, MUL gives one op that pushes x*2.
        if (next2 && next2->Command == MUL && next2->Nargs == 2 &&
            ((in.Command == PUSHVAL && next->Command == PUSHADDR) ||
             (in.Command == PUSHADDR && next->Command == PUSHVAL))) {
            const NumInstr& c = (in.Command == PUSHVAL) ? in : *next;
            const NumInstr& v = (in.Command == PUSHADDR) ? in : *next;
            run.push_back({R_VARSCALE, 0, c.Value, 0.0, v.Address});
            i += 2;
            continue;
        }
        // A constant followed by an operator folds into the operator, which then works on the
        // record already on top.
        if (next && in.Command == PUSHVAL) {
            const int op = fused_with_constant(*next, in.Value);
            // A constant added to or subtracted from the R_VARSCALE just emitted extends it:
            // PUSHVAL 2, PUSHADDR x, MUL, PUSHVAL 1, ADD ends as one R_VARMUL with A = 2 and B =
            // 1, which pushes x*2+1.
            if ((op == R_ADD_C || op == R_SUB_C) && !run.empty() && run.back().Op == R_VARSCALE) {
                run.back().Op = R_VARMUL;
                run.back().B = (op == R_ADD_C) ? in.Value : -in.Value; // a - b is a + (-b)
                ++i;
                continue;
            }
            if (op) {
                run.push_back({op, 2, in.Value, 0.0, nullptr});
                ++i;
                continue;
            }
        }
        // A constant else-value before a three-operand IF becomes R_IF_C, so only the condition
        // and the then-value take records.
        if (next && in.Command == PUSHVAL && next->Command == IF && next->Nargs == 3) {
            run.push_back({R_IF_C, 3, in.Value, 0.0, nullptr});
            ++i;
            continue;
        }
        // A variable that is the second operand of ADD, SUB, MUL or DIV is read straight from its
        // address instead of being pushed.
        if (next && in.Command == PUSHADDR && next->Nargs == 2) {
            if (const int op = fused(next->Command, R_ADD_V)) {
                run.push_back({op, 2, 0.0, 0.0, in.Address});
                ++i;
                continue;
            }
        }
        // The run loop takes its operands by the instruction's usual count; others go the
        // general way.
        const bool usual = cmd_table[in.Command].push || in.Nargs == cmd_table[in.Command].nargs;
        const int plain = (in.Nargs == 2) ? fused(in.Command, R_ADD) : 0;
        // Plain two-operand arithmetic goes to R_ADD..R_DIV, other usual instructions keep their
        // number, and unusual operand counts get R_GENERIC + number, so that run_list hands them
        // to execute with their own Nargs.
        const int op = plain ? plain : usual ? in.Command : R_GENERIC + in.Command;
        run.push_back({op, in.Nargs, in.Value, 0.0, in.Address});
    }
}

// Makes sure the stack has `depth` records; only the first run of a program allocates.
[[gnu::noinline]] bool reserve_accumulators(NumProg* program, long depth)
{
    // Record k gets Number k, so listings show the stack position. An allocation failure keeps the
    // records already added and reports false.
    auto& list = program->AccumulatorList;
    try {
        while (static_cast<long>(list.size()) < depth)
            list.push_back({static_cast<long>(list.size()) + 1, 0.0});
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Checks that every instruction is known and finds its operands, builds the run list and
// returns the stack depth a run needs (cached until the instruction list changes); -1 with
// the error value otherwise.
[[gnu::noinline]] long prepare(NumProg* program, int* perrval)
{
    // An empty list has no result to return and counts as NumNoInstruction.
    if (program->InstructionList.empty()) {
        *perrval = NumNoInstruction;
        return -1;
    }
    // depth follows the stack height through the list, and max_depth keeps its peak. For example,
    // 1, 2, ADD, 3, MUL passes through heights 1, 2, 1, 2, 1 and needs 2 records.
    long depth = 0, max_depth = 0;
    for (const NumInstr& in : program->InstructionList) {
        if (!valid_command(in.Command)) {
            *perrval = NumNoInstruction;
            return -1;
        }
        const CmdInfo& info = cmd_table[in.Command];
        if (info.push) {
            // Every run would read through a PUSHADDR's address, so one without an address is
            // refused here.
            if (in.Command == NumCmd::PUSHADDR && in.Address == nullptr) {
                *perrval = NumNoInstruction;
                return -1;
            }
            max_depth = std::max(max_depth, ++depth);
            continue;
        }
        // Fewer operands than the instruction needs makes it malformed; more are allowed and run
        // through execute.
        if (in.Nargs < info.nargs) {
            *perrval = NumNoInstruction;
            return -1;
        }
        // Operands missing from the simulated stack mean the list would read below the first
        // record.
        if (depth < in.Nargs) {
            *perrval = NumNoAccumulator;
            return -1;
        }
        // Nargs operands are replaced by one result.
        depth -= in.Nargs - 1;
    }
    try {
        build_run_list(program);
    } catch (const std::bad_alloc&) {
        *perrval = NumMemoryAllocationError;
        return -1;
    }
    // The stack is reserved only after the run list exists. A failure leaves CheckedDepth
    // negative, so the next run prepares again.
    if (!reserve_accumulators(program, max_depth)) {
        *perrval = NumNoAccumulator;
        return -1;
    }
    // A non-negative CheckedDepth marks the program as prepared; numprog_append_instruction (mode
    // 0) and dpprogram_compile set it back to -1.
    program->CheckedDepth = max_depth;
    return max_depth;
}

inline long prepared_depth(NumProg* program, int* perrval)
{
    // Prepares only on the first run after the instruction list changed; afterwards the cached
    // depth is returned without any checks.
    return program->CheckedDepth >= 0 ? program->CheckedDepth : prepare(program, perrval);
}

// The hot loop: the run list on the program's stack records, starting empty. Returns the
// record above the top.
[[gnu::always_inline]] inline NumAccu* run_list(NumProg* program, int& err)
{
    // Each run starts at the bottom record, so nothing left from an earlier run is read; sp always
    // points one past the top.
    NumAccu* sp = program->AccumulatorList.data();
    for (const NumRunOp& op : program->RunList) {
        switch (op.Op) {
        case NumCmd::PUSHVAL:
            sp->Value = op.A;
            ++sp;
            break;
        case NumCmd::PUSHADDR:
            sp->Value = *op.Address;
            ++sp;
            break;
        case R_VARSCALE:
            sp->Value = *op.Address * op.A;
            ++sp;
            break;
        case R_VARMUL:
            sp->Value = *op.Address * op.A + op.B;
            ++sp;
            break;
        // Two-operand ops pop the top into the record below: for 7, 2 and R_SUB, the stack ends
        // with the single record 5.
        case R_ADD:
            --sp;
            sp[-1].Value += sp->Value;
            break;
        case R_SUB:
            --sp;
            sp[-1].Value -= sp->Value;
            break;
        case R_MUL:
            --sp;
            sp[-1].Value *= sp->Value;
            break;
        case R_DIV:
            // The divisor is the top record. On zero, the dividend's record becomes the result 0
            // and the run stops with sp one past it, as execute would leave it.
            if (sp[-1].Value == 0.0) {
                err = NumDivByZero;
                sp[-2].Value = 0.0;
                return sp - 1;
            }
            --sp;
            sp[-1].Value /= sp->Value;
            break;
        case R_ADD_C:
            sp[-1].Value += op.A;
            break;
        case R_SUB_C:
            sp[-1].Value -= op.A;
            break;
        case R_MUL_C:
            sp[-1].Value *= op.A;
            break;
        case R_DIV_C:
            sp[-1].Value /= op.A;
            break;
        case R_GT_C:
            sp[-1].Value = (sp[-1].Value > op.A) ? 1.0 : 0.0;
            break;
        case R_LT_C:
            sp[-1].Value = (sp[-1].Value < op.A) ? 1.0 : 0.0;
            break;
        case R_GE_C:
            sp[-1].Value = (sp[-1].Value >= op.A) ? 1.0 : 0.0;
            break;
        case R_LE_C:
            sp[-1].Value = (sp[-1].Value <= op.A) ? 1.0 : 0.0;
            break;
        case R_ADD_V:
            sp[-1].Value += *op.Address;
            break;
        case R_SUB_V:
            sp[-1].Value -= *op.Address;
            break;
        case R_MUL_V:
            sp[-1].Value *= *op.Address;
            break;
        case R_DIV_V:
            // Here the first operand is already on top, so that record itself becomes 0 and sp
            // stays where it is.
            if (*op.Address == 0.0) {
                err = NumDivByZero;
                sp[-1].Value = 0.0;
                return sp;
            }
            sp[-1].Value /= *op.Address;
            break;
        // The condition is below the then-value on top; the else-value is the constant A.
        case R_IF_C:
            --sp;
            sp[-1].Value = (sp[-1].Value != 0.0) ? sp->Value : op.A;
            break;
        // Condition, then-value and else-value were pushed in that order and fill sp[-3] to sp[-1]
        // before the two pops.
        case NumCmd::IF:
            sp -= 2;
            sp[-1].Value = (sp[-1].Value != 0.0) ? sp->Value : sp[1].Value;
            break;
        case NumCmd::NEG:
            sp[-1].Value = -sp[-1].Value;
            break;
        case NumCmd::NOT:
            sp[-1].Value = (sp[-1].Value == 0.0) ? 1.0 : 0.0;
            break;
        case NumCmd::EQU:
            --sp, sp[-1].Value = (sp[-1].Value == sp->Value) ? 1.0 : 0.0;
            break;
        case NumCmd::NEQ:
            --sp, sp[-1].Value = (sp[-1].Value != sp->Value) ? 1.0 : 0.0;
            break;
        case NumCmd::LE:
            --sp, sp[-1].Value = (sp[-1].Value <= sp->Value) ? 1.0 : 0.0;
            break;
        case NumCmd::LT:
            --sp, sp[-1].Value = (sp[-1].Value < sp->Value) ? 1.0 : 0.0;
            break;
        case NumCmd::GE:
            --sp, sp[-1].Value = (sp[-1].Value >= sp->Value) ? 1.0 : 0.0;
            break;
        case NumCmd::GT:
            --sp, sp[-1].Value = (sp[-1].Value > sp->Value) ? 1.0 : 0.0;
            break;
        case NumCmd::FABS:
            sp[-1].Value = std::fabs(sp[-1].Value);
            break;
        case NumCmd::EXP:
            sp[-1].Value = std::exp(sp[-1].Value);
            break;
        // Domain checks: the general way reports the error.
        case NumCmd::LOG:
            // Arguments outside the domain leave the fast case, so that execute alone sets
            // NumDomainError and the result 0.
            if (!(sp[-1].Value > 0.0)) goto general;
            sp[-1].Value = std::log(sp[-1].Value);
            break;
        case NumCmd::LOG10:
            if (!(sp[-1].Value > 0.0)) goto general;
            sp[-1].Value = std::log10(sp[-1].Value);
            break;
        case NumCmd::SQRT:
            if (!(sp[-1].Value >= 0.0)) goto general;
            sp[-1].Value = std::sqrt(sp[-1].Value);
            break;
        default:
        general:
            // Codes from R_GENERIC up are instructions with unusual operand counts; anything else
            // that reaches here is an instruction number run as it is. execute returns the new sp,
            // and any error ends the run there.
            const int command = op.Op >= R_GENERIC ? op.Op - R_GENERIC : op.Op;
            sp = execute(NumInstr{command, op.Nargs, op.A, op.Address}, sp, err);
            if (err != NumSuccess) return sp;
            break;
        }
    }
    return sp;
}

void print_on_error(NumProg* program, int errval)
{
    // Errors numbered above NumVariableError, the program errors at the end of the error table,
    // list the program on stderr. With debug above 2, any other outcome, success included, lists
    // it on stdout.
    if (errval > NumVariableError)
        num_prog_print_list(stderr, program, 1, 0);
    else if (numio.debug > 2)
        num_prog_print_list(stdout, program, 1, 0);
}

bool emit(NumProg* program, int Command, int Nargs, double Value, double* Address, int* perrval)
{
    // Appends to InstructionList (mode 0), which also drops the cached preparation; only an
    // allocation failure is reported.
    if (numprog_append_instruction(program, 0, Command, Nargs, Value, Address, nullptr) != 0) {
        *perrval = NumMemoryAllocationError;
        return false;
    }
    return true;
}

// ---- Floating-point grammar -------------------------------------------------------------

void condition(NumProg* program, const char** ps, int level, int* perrval);
long int_factor(const char** ps, int level, int* perrval);

// f2: "(double)", "(", a number, a function, "_variable" or a constant.
void factor(NumProg* program, const char** ps, int level, int* perrval)
{
    // Every factor, including each level of parentheses or function arguments, counts one nesting
    // step; past the limit the text is refused before the parser recurses further.
    Nesting nest;
    if (nest.too_deep()) {
        *perrval = NumBadParenthesis;
        return;
    }
    const char* s = *ps;
    // (double) converts one integer factor. In "(double)7/2" only 7 is read as an integer, and the
    // float grammar then divides, giving 3.5.
    if (std::strncmp(s, "(double)", 8) == 0) {
        s += 8;
        const long v = int_factor(&s, level, perrval);
        *ps = s;
        if (*perrval == NumSuccess)
            emit(program, NumCmd::PUSHVAL, 0, static_cast<double>(v), nullptr, perrval);
        return;
    }
    // A parenthesis starts a full condition at level+1, so a ')' inside it is left for this code
    // to consume instead of being an error.
    if (*s == '(') {
        ++s;
        condition(program, &s, level + 1, perrval);
        if (*perrval == NumSuccess) {
            if (*s == ')')
                ++s;
            else
                *perrval = NumBadParenthesis;
        }
        *ps = s;
        return;
    }
    // strtod decides how much text the number covers, so "1e3" and ".5" are single numbers, and
    // end is where parsing resumes.
    if (is_digit(*s) || *s == '.') {
        char* end = nullptr;
        errno = 0;
        const double v = std::strtod(s, &end);
        // Beyond the double range the conversion gives infinity: that is not the number
        // written, so it is refused like any other text that is no number.
        if (end == s || (errno == ERANGE && std::fabs(v) > 1.0)) {
            *perrval = NumNoFloatNumber;
            return;
        }
        *ps = end;
        emit(program, NumCmd::PUSHVAL, 0, v, nullptr, perrval);
        return;
    }
    const std::size_t n = identifier_length(s);
    // An identifier followed directly by '(' is a function call.
    if (n > 0 && s[n] == '(') {
        dpfunction(program, ps, level, perrval);
        return;
    }
    // A leading '_' names a variable of the program being filled.
    if (*s == '_') {
        dpvariable(program, ps, perrval);
        return;
    }
    // Anything else is looked up as the longest constant key that starts the text; no match gives
    // NumNoFloatNumber.
    dpconstant(program, ps, perrval);
}

// f1: f2 { "_" f2 }, the unit product, binding tighter than "*".
void unit_product(NumProg* program, const char** ps, int level, int* perrval)
{
    // Unit factors multiply before '*' or '/' apply: "6/2_m" is 6/(2*m), and "3_km" pushes 3 and
    // the value of km, then MUL.
    factor(program, ps, level, perrval);
    while (*perrval == NumSuccess && **ps == '_') {
        ++*ps;
        factor(program, ps, level, perrval);
        if (*perrval == NumSuccess) emit(program, NumCmd::MUL, 2, 0.0, nullptr, perrval);
    }
}

void negation(NumProg* program, const char** ps, int level, int* perrval)
{
    // A single leading '!' applies NOT to the whole unit product: !0 gives 1, and any nonzero
    // value gives 0.
    const bool negate = (**ps == '!');
    if (negate) ++*ps;
    unit_product(program, ps, level, perrval);
    if (negate && *perrval == NumSuccess) emit(program, NumCmd::NOT, 1, 0.0, nullptr, perrval);
}

void term(NumProg* program, const char** ps, int level, int* perrval)
{
    // Left-associative: "8/4/2" emits 8, 4, DIV, 2, DIV and gives 1.
    negation(program, ps, level, perrval);
    while (*perrval == NumSuccess) {
        int cmd;
        switch (**ps) {
        case '*':
            cmd = NumCmd::MUL;
            break;
        case '/':
            cmd = NumCmd::DIV;
            break;
        case '%':
            cmd = NumCmd::REST;
            break;
        default:
            return;
        }
        ++*ps;
        negation(program, ps, level, perrval);
        if (*perrval == NumSuccess) emit(program, cmd, 2, 0.0, nullptr, perrval);
    }
}

void expression(NumProg* program, const char** ps, int level, int* perrval)
{
    // The leading sign covers only the first term: "-2*3+1" negates 2*3 and then adds, giving -5.
    // A '+' sign is skipped without any instruction.
    const char sign = **ps;
    if (sign == '+' || sign == '-') ++*ps;
    term(program, ps, level, perrval);
    if (sign == '-' && *perrval == NumSuccess) emit(program, NumCmd::NEG, 1, 0.0, nullptr, perrval);
    while (*perrval == NumSuccess && (**ps == '+' || **ps == '-')) {
        const int cmd = (**ps == '+') ? NumCmd::ADD : NumCmd::SUB;
        ++*ps;
        term(program, ps, level, perrval);
        if (*perrval == NumSuccess) emit(program, cmd, 2, 0.0, nullptr, perrval);
    }
}

void comparison(NumProg* program, const char** ps, int level, int* perrval)
{
    // At most one comparison per level: "1<2<3" stops before the second '<' and leaves "<3" as the
    // tail.
    expression(program, ps, level, perrval);
    if (*perrval != NumSuccess) return;
    const char* s = *ps;
    int cmd;
    if (s[0] == '<' && s[1] == '=')
        cmd = NumCmd::LE, s += 2;
    else if (s[0] == '<')
        cmd = NumCmd::LT, s += 1;
    else if (s[0] == '>' && s[1] == '=')
        cmd = NumCmd::GE, s += 2;
    else if (s[0] == '>')
        cmd = NumCmd::GT, s += 1;
    else
        return;
    *ps = s;
    expression(program, ps, level, perrval);
    if (*perrval == NumSuccess) emit(program, cmd, 2, 0.0, nullptr, perrval);
}

void equality(NumProg* program, const char** ps, int level, int* perrval)
{
    // Like comparison, only one == or != per level, and each side is a full comparison: "1<2==1"
    // compares the result 1 with 1.
    comparison(program, ps, level, perrval);
    if (*perrval != NumSuccess) return;
    const char* s = *ps;
    int cmd;
    if (s[0] == '=' && s[1] == '=')
        cmd = NumCmd::EQU;
    else if (s[0] == '!' && s[1] == '=')
        cmd = NumCmd::NEQ;
    else
        return;
    *ps = s + 2;
    comparison(program, ps, level, perrval);
    if (*perrval == NumSuccess) emit(program, cmd, 2, 0.0, nullptr, perrval);
}

void logic_product(NumProg* program, const char** ps, int level, int* perrval)
{
    // && binds tighter than ||. Both evaluate every operand, since a stack program has no jumps.
    equality(program, ps, level, perrval);
    while (*perrval == NumSuccess && (*ps)[0] == '&' && (*ps)[1] == '&') {
        *ps += 2;
        equality(program, ps, level, perrval);
        if (*perrval == NumSuccess) emit(program, NumCmd::AND, 2, 0.0, nullptr, perrval);
    }
}

void logic_sum(NumProg* program, const char** ps, int level, int* perrval)
{
    logic_product(program, ps, level, perrval);
    while (*perrval == NumSuccess && (*ps)[0] == '|' && (*ps)[1] == '|') {
        *ps += 2;
        logic_product(program, ps, level, perrval);
        if (*perrval == NumSuccess) emit(program, NumCmd::OR, 2, 0.0, nullptr, perrval);
    }
}

void condition(NumProg* program, const char** ps, int level, int* perrval)
{
    // After a complete logic sum, "c?a:b" emits the three operands and IF. The run computes both
    // branches and keeps one.
    logic_sum(program, ps, level, perrval);
    if (*perrval != NumSuccess) return;
    if (**ps == '?') {
        ++*ps;
        logic_sum(program, ps, level, perrval);
        if (*perrval != NumSuccess) return;
        if (**ps != ':') {
            *perrval = NumScanError;
            return;
        }
        ++*ps;
        logic_sum(program, ps, level, perrval);
        if (*perrval != NumSuccess) return;
        if (!emit(program, NumCmd::IF, 3, 0.0, nullptr, perrval)) return;
    }
    // At the outermost level a stray ')' is an error; any other leftover text goes back to the
    // caller as the tail.
    if (level == 0 && **ps == ')') *perrval = NumBadParenthesis;
}

// ---- Integer grammar --------------------------------------------------------------------

// Float parts of integer expressions are evaluated in a program of their own. It is not put
// into the program list: such parts nest ("(round)(double)(round)1"), and a listed program
// named "lvfactor" would release the outer one while it is still being filled.
enum class FloatPart { UnitProduct, Function, Constant };

double eval_lvfactor(FloatPart part, const char** ps, int level, int* perrval)
{
    // The local program has no variables, so "_x" inside an integer expression fails with
    // NumNoVariable. The program is destroyed on return.
    NumProg program;
    program.Name = "lvfactor";
    switch (part) {
    case FloatPart::UnitProduct:
        unit_product(&program, ps, level, perrval);
        break;
    case FloatPart::Function:
        dpfunction(&program, ps, level, perrval);
        break;
    case FloatPart::Constant:
        dpconstant(&program, ps, perrval);
        break;
    }
    double v = 0.0;
    // A parsing error skips the run; any error also lists the program when print_on_error asks for
    // it.
    if (*perrval == NumSuccess) v = dpprogram_run(&program, perrval);
    print_on_error(&program, *perrval);
    return *perrval == NumSuccess ? v : 0.0;
}

// Integer part of x (truncated toward zero) if it fits into 64 bits.
long to_long(double x, int* perrval)
{
    // The range test is written so that NaN fails it too. For example, 1e19 gives
    // NumIntegerOverflow, and -3.7 gives -3.
    if (!(x >= -9223372036854775808.0 && x < 9223372036854775808.0)) {
        *perrval = NumIntegerOverflow;
        return 0;
    }
    return static_cast<long>(x);
}

long int_expression(const char** ps, int level, int* perrval);

long int_factor(const char** ps, int level, int* perrval)
{
    // Shares the nesting counter with the float factor, so integer and float parts that alternate
    // are limited together.
    Nesting nest;
    if (nest.too_deep()) {
        *perrval = NumBadParenthesis;
        return 0;
    }
    const char* s = *ps;
    // (long int) evaluates a float unit product and truncates toward zero: "(long int)2.9_2" is 5,
    // from 5.8.
    if (std::strncmp(s, "(long int)", 10) == 0) {
        *ps = s + 10;
        const double x = eval_lvfactor(FloatPart::UnitProduct, ps, level, perrval);
        return *perrval == NumSuccess ? to_long(x, perrval) : 0;
    }
    // (round) rounds half upward: "(round)2.5" is 3.
    if (std::strncmp(s, "(round)", 7) == 0) {
        *ps = s + 7;
        const double x = eval_lvfactor(FloatPart::UnitProduct, ps, level, perrval);
        return *perrval == NumSuccess ? to_long(std::floor(x + 0.5), perrval) : 0;
    }
    // Parentheses hold a whole integer expression at level+1.
    if (*s == '(') {
        ++s;
        const long v = int_expression(&s, level + 1, perrval);
        if (*perrval == NumSuccess) {
            if (*s == ')')
                ++s;
            else
                *perrval = NumBadParenthesis;
        }
        *ps = s;
        return v;
    }
    // Only decimal digits are read here; base 10 keeps "010" equal to 10.
    if (is_digit(*s)) {
        char* end = nullptr;
        errno = 0;
        const long v = std::strtol(s, &end, 10);
        *ps = end;
        // A clamped value would be a different number than the one written.
        if (errno == ERANGE) {
            *perrval = NumIntegerOverflow;
            return 0;
        }
        return v;
    }
    // A float function in an integer expression is evaluated and rounded half upward: "sqrt(10)"
    // gives 3.
    const std::size_t n = identifier_length(s);
    if (n > 0 && s[n] == '(') {
        const double x = eval_lvfactor(FloatPart::Function, ps, level, perrval);
        return *perrval == NumSuccess ? to_long(std::floor(x + 0.5), perrval) : 0;
    }
    struct Keyword {
        const char* word;
        long value;
    };
    // The words are matched case-insensitively: "TRUE" or "Yes" give 1, and "false" or "no" give
    // 0.
    constexpr std::array<Keyword, 4> keywords{{{"true", 1}, {"false", 0}, {"yes", 1}, {"no", 0}}};
    for (const Keyword& k : keywords) {
        const std::size_t len = std::strlen(k.word);
        if (num_strncasecmp(s, k.word, len) == 0) {
            *ps = s + len;
            return k.value;
        }
    }
    // Anything else is a constant rounded half upward: "pi" gives 3.
    const double x = eval_lvfactor(FloatPart::Constant, ps, level, perrval);
    return *perrval == NumSuccess ? to_long(std::floor(x + 0.5), perrval) : 0;
}

long int_term(const char** ps, int level, int* perrval)
{
    // Left to right: "7/2*2" is 6.
    long v = int_factor(ps, level, perrval);
    while (*perrval == NumSuccess) {
        const char op = **ps;
        if (op != '*' && op != '/' && op != '%') break;
        ++*ps;
        const long b = int_factor(ps, level, perrval);
        if (*perrval != NumSuccess) break;
        if (op == '*') {
            // __builtin_mul_overflow stores the wrapped product and reports the overflow; the
            // error value then ends the loop at its next test.
            if (__builtin_mul_overflow(v, b, &v)) *perrval = NumIntegerOverflow;
        } else if (b == 0) {
            *perrval = NumDivByZero;
        } else if (b == -1) {
            // LONG_MIN / -1 does not fit; the remainder by -1 is always 0.
            if (op == '%')
                v = 0;
            else if (v == LONG_MIN)
                *perrval = NumIntegerOverflow;
            else
                v = -v;
        } else {
            // C++ division truncates toward zero and % takes the dividend's sign, so for operands
            // -7 and 3 the remainder is -1, where the float REST instruction gives 2.
            v = (op == '/') ? v / b : v % b;
        }
    }
    return v;
}

long int_expression(const char** ps, int level, int* perrval)
{
    // As in the float grammar, the leading sign applies only to the first term: "-7%3" is -(7%3).
    const char sign = **ps;
    if (sign == '+' || sign == '-') ++*ps;
    long v = int_term(ps, level, perrval);
    if (*perrval != NumSuccess) return v;
    // -LONG_MIN does not fit in a long.
    if (sign == '-') {
        if (v == LONG_MIN) {
            *perrval = NumIntegerOverflow;
            return 0;
        }
        v = -v;
    }
    for (;;) {
        const char c = **ps;
        if (c == '+' || c == '-') {
            ++*ps;
            const long b = int_term(ps, level, perrval);
            if (*perrval != NumSuccess) return v;
            const bool overflow =
                (c == '+') ? __builtin_add_overflow(v, b, &v) : __builtin_sub_overflow(v, b, &v);
            if (overflow) {
                *perrval = NumIntegerOverflow;
                return 0;
            }
            continue;
        }
        // A ')' ends the expression. Inside parentheses int_factor consumes it; at the outer level
        // it is an error.
        if (c == ')') {
            if (level == 0) *perrval = NumBadParenthesis;
            return v;
        }
        // The end of the text, a comma, a semicolon or a space ends the expression; any other
        // character after a term gives NumScanError, so "12abc" fails.
        if (c == '\0' || c == ',' || c == ';' || is_space(c)) return v;
        *perrval = NumScanError;
        return v;
    }
}

// ---- Constant table ---------------------------------------------------------------------

struct Prefix {
    const char* name;
    double factor;
};

// Decimal prefixes from yotta down to yocto. The empty name gives the base unit itself, and "u" is
// micro.
constexpr std::array<Prefix, 20> prefixes{{
    {"Y", 1e24}, {"Z", 1e21},  {"E", 1e18},  {"P", 1e15},  {"T", 1e12},  {"G", 1e9},   {"M", 1e6},
    {"k", 1e3},  {"h", 1e2},   {"", 1},      {"d", 1e-1},  {"c", 1e-2},  {"m", 1e-3},  {"u", 1e-6},
    {"n", 1e-9}, {"p", 1e-12}, {"f", 1e-15}, {"a", 1e-18}, {"z", 1e-21}, {"y", 1e-24},
}};

// Squared units have no zepto prefix: zm2 would read as zm followed by 2.
constexpr std::array<Prefix, 19> prefixes2{{
    {"Y", 1e48},  {"Z", 1e42},  {"E", 1e36},  {"P", 1e30},  {"T", 1e24},  {"G", 1e18}, {"M", 1e12},
    {"k", 1e6},   {"h", 1e4},   {"", 1},      {"d", 1e-2},  {"c", 1e-4},  {"m", 1e-6}, {"u", 1e-12},
    {"n", 1e-18}, {"p", 1e-24}, {"f", 1e-30}, {"a", 1e-36}, {"y", 1e-48},
}};

// Factors are the cubes of the plain prefix factors: "k" gives 1e9, as in km3.
constexpr std::array<Prefix, 20> prefixes3{{
    {"Y", 1e72},  {"Z", 1e63},  {"E", 1e54},  {"P", 1e45},  {"T", 1e36},
    {"G", 1e27},  {"M", 1e18},  {"k", 1e9},   {"h", 1e6},   {"", 1},
    {"d", 1e-3},  {"c", 1e-6},  {"m", 1e-9},  {"u", 1e-18}, {"n", 1e-27},
    {"p", 1e-36}, {"f", 1e-45}, {"a", 1e-54}, {"z", 1e-63}, {"y", 1e-72},
}};

// Inserts Baseunit+suffix with every prefix of the family; value(v, f) gives each value.
template <std::size_t N, class Value>
int insert_family(const char* Quantity, const char* Unit, const char* Baseunit, const char* suffix,
                  const std::array<Prefix, N>& family, Value value, double Basevalue)
{
    // Base names longer than NumMaxBaseunit are refused before anything is inserted.
    if (Baseunit == nullptr || std::strlen(Baseunit) > NumMaxBaseunit) return -1;
    int status = 0;
    for (const Prefix& p : family) {
        std::string key;
        try {
            // The key is prefix + base + suffix: prefix "c", base "m" and suffix "2" give "cm2".
            key = std::string(p.name) + Baseunit + suffix;
        } catch (const std::bad_alloc&) {
            return -1;
        }
        // A failed insert marks the whole family as failed, but the remaining prefixes are still
        // tried.
        if (dpconstant_insert(Quantity, Unit, key.c_str(), value(Basevalue, p.factor), nullptr))
            status = -1;
    }
    return status;
}

struct NamedConstant {
    const char* key;
    double value;
    const char* quantity;
    const char* unit;
};

int insert_named(std::span<const NamedConstant> list)
{
    int status = 0;
    // Every entry is tried; a single failure makes the result -1.
    for (const NamedConstant& c : list)
        if (dpconstant_insert(c.quantity, c.unit, c.key, c.value, nullptr)) status = -1;
    return status;
}

int build_constants()
{
    // Named constants and unit families are inserted in the order below. Inserting a key that is
    // already present keeps the entry and takes the new value, so the later of two equal keys
    // decides.
    constexpr NamedConstant basics[] = {
        {"inf", 1.7976931348623157e308, "infinity", nullptr},
        {"gamma", 0.5772156649015329, "gamma number", nullptr},
        {"pi", 3.141592653589793, "pi number", nullptr},
        {"e", 2.718281828459045, "Euler number", nullptr},
        {"rad", 1, "angle", "rad"},
        {"mrad", 0.001, "angle", "rad"},
        {"urad", 1e-6, "angle", "rad"},
        {"deg", 0.017453292519943295, "angle", "rad"},
        {"mdeg", 1.7453292519943296e-5, "angle", "rad"},
        {"udeg", 1.7453292519943295e-8, "angle", "rad"},
        {"gon", 0.015707963267948967, "angle", "rad"},
        {"mgon", 1.5707963267948967e-5, "angle", "rad"},
        {"ugon", 1.5707963267948965e-8, "angle", "rad"},
        {"arcmin", 2.908882086657216e-4, "angle", "rad"},
        {"arcsec", 4.84813681109536e-6, "angle", "rad"},
        {"sr", 1, "spherical angle", "sr"},
        {"k", 1.3806505e-23, "Boltzmann constant", "J/K"},
        {"me", 9.1093826e-31, "electron rest mass", "kg"},
        {"mp", 1.67262171e-27, "proton rest mass", "kg"},
        {"md", 3.34358335e-27, "deuteron rest mass", "kg"},
        {"mn", 1.67492728e-27, "neutron rest mass", "kg"},
        {"NA", 6.0221415e23, "Avogadro number", "1/mol"},
        {"re", 2.817940325e-15, "classical electron radius", "m"},
        {"c", 299792458, "velocity of light", "m/s"},
        {"ec", 1.60217653e-19, "electron charge", "C"},
        {"h", 6.6260693e-34, "Planck constant", "J*s"},
        {"gN", 6.6742e-11, "gravitational constant", "m3/kg/s2"},
        {"ga", 9.80665, "gravitational acceleration", "m/s2"},
        {"u0", 1.2566370614359173e-6, "permeability of vacuum", "H/m"},
        {"e0", 8.854187817620389e-12, "permittivity of vacuum", "F/m"},
    };
    constexpr NamedConstant times[] = {
        {"min", 60, "time", "s"},
        {"hr", 3600, "time", "s"},
        {"d", 86400, "time", "s"},
    };
    constexpr NamedConstant lengths[] = {
        {"in", 0.0254, "length", "m"}, {"ft", 0.3048, "length", "m"},
        {"yd", 0.9144, "length", "m"}, {"mile", 1609.344, "length", "m"},
        {"sm", 1852, "length", "m"},   {"kn", 0.5144444444444445, "speed", "m/s"},
    };
    constexpr NamedConstant areas[] = {
        {"b", 1e-28, "area", "m2"},
        {"a", 100, "area", "m2"},
        {"ha", 10000, "area", "m2"},
    };
    constexpr NamedConstant masses[] = {
        {"lb", 0.45359237, "mass", "kg"},
        {"oz", 0.0283495, "mass", "kg"},
        {"amu", 1.66053886e-27, "mass", "kg"},
    };
    constexpr NamedConstant energies[] = {{"erg", 1e-7, "energy", "J"}};
    constexpr NamedConstant temperatures[] = {
        {"K", 1, "temperature", "K"},     {"mK", 0.001, "temperature", "K"},
        {"uK", 1e-6, "temperature", "K"}, {"degK", 1, "temperature", "K"},
        {"degC", 1, "temperature", "K"},  {"degF", 0.5555555555555556, "temperature", "K"},
    };
    constexpr NamedConstant forces[] = {
        {"p", 0.00980665, "force", "N"},
        {"lbf", 4.4482216152605, "force", "N"},
        {"pdl", 0.138255, "force", "N"},
        {"dyn", 1e-5, "force", "N"},
    };
    constexpr NamedConstant pressures[] = {
        {"atm", 101325, "physical atmospheric pressure", "Pa"},
        {"at", 98066.5, "technical atmospheric pressure", "Pa"},
        {"psi", 6894.757293168361, "pressure", "Pa"},
        {"Torr", 133.3224, "pressure", "Pa"},
    };
    constexpr NamedConstant bytes[] = {
        {"Byte", 1, "Byte", "Byte"},
        {"kByte", 1e3, "KiloByte", "Byte"},
        {"MByte", 1e6, "MegaByte", "Byte"},
        {"GByte", 1e9, "GigaByte", "Byte"},
        {"TByte", 1e12, "TeraByte", "Byte"},
        {"PByte", 1e15, "PetaByte", "Byte"},
        {"EByte", 1e18, "ExaByte", "Byte"},
        {"ZByte", 1e21, "ZettaByte", "Byte"},
        {"YByte", 1e24, "YottaByte", "Byte"},
        {"KiByte", 0x1p10, "KibiByte", "Byte"},
        {"MiByte", 0x1p20, "MebiByte", "Byte"},
        {"GiByte", 0x1p30, "GibiByte", "Byte"},
        {"TiByte", 0x1p40, "TebiByte", "Byte"},
        {"PiByte", 0x1p50, "PebiByte", "Byte"},
        {"EiByte", 0x1p60, "ExbiByte", "Byte"},
        {"ZiByte", 0x1p70, "ZebiByte", "Byte"},
        {"YiByte", 0x1p80, "YobiByte", "Byte"},
    };

    // s collects failures: any failed insert sets it to -1, and the later inserts still run.
    int s = insert_named(basics);
    const auto unit = [&](const char* q, const char* u, const char* b, double v) {
        if (dpconstant_insert_unit(q, u, b, v)) s = -1;
    };
    unit("electric charge", "C", "C", 1);
    unit("voltage", "V", "V", 1);
    unit("electric capacity", "F", "F", 1);
    unit("electric resistance", "Ohm", "Ohm", 1);
    unit("electric conductivity", "S", "S", 1);
    unit("magnetic induction", "T", "T", 1);
    // Gauss shares the texts of the tesla entries but has its own base name G, so kG, mG and the
    // rest come out at 1e-4 times their prefix factor.
    unit("magnetic induction", "T", "G", 1e-4);
    unit("magnetic flux", "Wb", "Wb", 1);
    unit("magnetic inductivity", "H", "H", 1);
    unit("electric current", "A", "A", 1);
    unit("time", "s", "s", 1);
    if (insert_named(times)) s = -1;
    // Squared seconds use the square prefix table: ms2 is 1e-6.
    if (dpconstant_insert_unit2("time^2", "s2", "s", 1)) s = -1;
    unit("frequency", "1/s", "Hz", 1);
    unit("length", "m", "m", 1);
    if (insert_named(lengths)) s = -1;
    // cm2 = 1e-4 and km2 = 1e6.
    if (dpconstant_insert_unit2("area", "m2", "m", 1)) s = -1;
    if (insert_named(areas)) s = -1;
    // dm3 = 1e-3, the same value as l from the litre family.
    if (dpconstant_insert_unit3("volume", "m3", "m", 1)) s = -1;
    // Litres form their own family: ml = 0.001 * 1e-3 = 1e-6.
    unit("volume", "m3", "l", 0.001);
    unit("mass", "kg", "g", 0.001);
    if (insert_named(masses)) s = -1;
    unit("molecular amount", "mol", "mol", 1);
    unit("energy", "J", "J", 1);
    unit("energy", "J", "eV", 1.60217653e-19);
    unit("energy", "J", "cal", 4.1868);
    if (insert_named(energies)) s = -1;
    if (insert_named(temperatures)) s = -1;
    unit("power", "W", "W", 1);
    unit("force", "N", "N", 1);
    if (insert_named(forces)) s = -1;
    unit("pressure", "Pa", "Pa", 1);
    unit("pressure", "Pa", "bar", 100000);
    if (insert_named(pressures)) s = -1;
    if (insert_named(bytes)) s = -1;
    return s;
}

void print_constant_line(FILE* out, const char* format_prefix, const DPConstant& c)
{
    // format_prefix receives the key and the value. Unit and quantity are printed only when
    // stored, which dpconstant_insert does only with debug above 0.
    const bool unit = !c.Unit.empty(), quantity = !c.Quantity.empty();
    std::fprintf(out, format_prefix, c.Key.c_str(), c.Value);
    if (unit) std::fprintf(out, " %s", c.Unit.c_str());
    if (quantity) std::fprintf(out, " (%s)", c.Quantity.c_str());
    std::fprintf(out, "\n");
}

// ---- Program list -------------------------------------------------------------------------

// Position of the first program whose name is not greater than Name (descending order).
std::vector<std::unique_ptr<NumProg>>::iterator program_position(std::string_view Name)
{
    // Linear scan of the descending list: with programs "z", "m" and "b", the name "k" lands
    // before "b", and "m" is found at its own place.
    return std::find_if(numio.programs.begin(), numio.programs.end(),
                        [&](const auto& p) { return !(std::string_view(p->Name) > Name); });
}

void print_separator(FILE* out)
{
    std::fprintf(out, "   -----------------------------------------------------------\n");
}

} // namespace

// ==== Evaluation =========================================================================

double num_str2double(const char* str, const char** tail, int* perrval)
{
    // A null str is read as an empty text, which no rule accepts, so the result is 0 with
    // NumNoFloatNumber.
    const char* s = skip_space(str ? str : "");
    int err = NumSuccess;
    NumProg program; // kept out of the program list, see eval_lvfactor
    program.Name = "str2double";
    // The whole text is one condition at level 0. Parsing stops at the first character that fits
    // no rule, and tail points there, even after an error.
    condition(&program, &s, 0, &err);
    if (tail) *tail = s;
    double v = 0.0;
    if (err == NumSuccess) v = dpprogram_run(&program, &err);
    print_on_error(&program, err);
    if (perrval) *perrval = err;
    return err == NumSuccess ? v : 0.0;
}

long num_str2long(const char* str, const char** tail, int* perrval)
{
    const char* s = skip_space(str ? str : "");
    int err = NumSuccess;
    // The integer grammar computes while it parses; only the float parts inside it build
    // short-lived programs.
    const long v = int_expression(&s, 0, &err);
    if (tail) *tail = s;
    if (perrval) *perrval = err;
    return err == NumSuccess ? v : 0;
}

char* num_errval2str(std::span<char> buffer, int errval)
{
    // Out-of-range values get a generic text. A short buffer receives as much of the text as fits,
    // always terminated.
    if (buffer.empty() || buffer.data() == nullptr) return nullptr;
    const char* text = (errval >= 0 && errval < static_cast<int>(errval_text.size()))
                           ? errval_text[errval]
                           : "unknown error value";
    const std::size_t n = std::min(std::strlen(text), buffer.size() - 1);
    std::memcpy(buffer.data(), text, n);
    buffer[n] = '\0';
    return buffer.data();
}

int num_strncasecmp(const char* s1, const char* s2, std::size_t n)
{
    // Compares at most n characters without regard to case and stops early at a shared terminator.
    // The result is -1 or 1 by the first difference after lower-casing.
    if (s1 == nullptr) s1 = "";
    if (s2 == nullptr) s2 = "";
    for (std::size_t i = 0; i < n; ++i) {
        const int c1 = std::tolower(static_cast<unsigned char>(s1[i]));
        const int c2 = std::tolower(static_cast<unsigned char>(s2[i]));
        if (c1 != c2) return c1 < c2 ? -1 : 1;
        if (c1 == 0) break;
    }
    return 0;
}

void numio_debug(int debug)
{
    numio.debug = debug;
}

const char* numio_version()
{
    return NumioVersion;
}

// ==== Formatting =========================================================================

char* double2s(std::span<char> buffer, double value, int ndigits)
{
    // ndigits 0 uses the %lg default of 6 significant digits; any other value uses its magnitude,
    // capped at 80. If the text does not fit, the buffer becomes empty and null is returned.
    if (buffer.empty() || buffer.data() == nullptr) return nullptr;
    int n;
    if (ndigits == 0)
        n = std::snprintf(buffer.data(), buffer.size(), "%lg", value);
    else {
        const int digits = ndigits < 0 ? (ndigits < -80 ? 80 : -ndigits) : std::min(ndigits, 80);
        n = std::snprintf(buffer.data(), buffer.size(), "%.*lg", digits, value);
    }
    if (n < 0 || static_cast<std::size_t>(n) >= buffer.size()) {
        buffer[0] = '\0';
        return nullptr;
    }
    return buffer.data();
}

namespace {
// Copies a finished text whole into buffer, or reports NumWriteError.
char* copy_whole(std::span<char> buffer, const char* text, int* perrval)
{
    // A text that does not fit is not cut: the buffer becomes empty and NumWriteError is set.
    const std::size_t n = std::strlen(text);
    if (buffer.data() == nullptr || n >= buffer.size()) {
        if (!buffer.empty() && buffer.data() != nullptr) buffer[0] = '\0';
        *perrval = NumWriteError;
        return nullptr;
    }
    std::memcpy(buffer.data(), text, n + 1);
    *perrval = NumSuccess;
    return buffer.data();
}

// Receives the error value when the caller passes no perrval, so the formatters can always write
// one.
int ignored_errval;
} // namespace

char* num_double2str(std::span<char> buffer, double value, const char* unit, int ndigits,
                     int* perrval)
{
    if (perrval == nullptr) perrval = &ignored_errval;
    std::array<char, NumBUFLEN> work{};
    // Without a unit, the value is written as a plain number.
    if (unit == nullptr || *unit == '\0') {
        if (double2s(work, value, ndigits) == nullptr) {
            *perrval = NumWriteError;
            return nullptr;
        }
        return copy_whole(buffer, work.data(), perrval);
    }
    // The unit text is itself an expression, and its value divides the number: 10 with "km/hr"
    // (1000/3600) becomes 36.
    const double u = num_str2double(unit, nullptr, perrval);
    if (*perrval != NumSuccess) return nullptr;
    if (u == 0.0) {
        *perrval = NumDivByZero;
        return nullptr;
    }
    // 0 times the unit is 0 only when the unit is a plain product; otherwise the unit needs
    // parentheses to bind to the number when the text is read again.
    double z;
    try {
        // "0_" joins 0 to the first unit factor only. The probe is therefore 0 when the whole unit
        // is a product or quotient ("km/hr"), and nonzero when the unit adds something ("m+1"
        // gives 1), which needs the "_(...)" form.
        const std::string zero_unit = std::string("0_") + unit;
        z = num_str2double(zero_unit.c_str(), nullptr, perrval);
    } catch (const std::bad_alloc&) {
        *perrval = NumMemoryAllocationError;
        return nullptr;
    }
    if (*perrval != NumSuccess) return nullptr;
    if (double2s(work, value / u, ndigits) == nullptr) {
        *perrval = NumWriteError;
        return nullptr;
    }
    // Room for the number, the unit, '_' and the terminator, plus two more for the parentheses.
    const std::size_t need = std::strlen(work.data()) + std::strlen(unit) + (z == 0.0 ? 2 : 4);
    if (buffer.data() == nullptr || buffer.size() < need) {
        if (!buffer.empty() && buffer.data() != nullptr) buffer[0] = '\0';
        *perrval = NumWriteError;
        return nullptr;
    }
    // Example: 36 with "km/hr" is written "36_km/hr", while a unit "m+1" is written "_(m+1)" after
    // the number.
    const int n = std::snprintf(buffer.data(), buffer.size(), z == 0.0 ? "%s_%s" : "%s_(%s)",
                                work.data(), unit);
    if (n < 2 || static_cast<std::size_t>(n) >= buffer.size()) {
        buffer[0] = '\0';
        *perrval = NumWriteError;
        return nullptr;
    }
    *perrval = NumSuccess;
    return buffer.data();
}

char* num_long2str(std::span<char> buffer, long value, int* perrval)
{
    if (perrval == nullptr) perrval = &ignored_errval;
    std::array<char, NumBUFLEN> work{};
    if (std::snprintf(work.data(), work.size(), "%ld", value) < 0) {
        *perrval = NumWriteError;
        return nullptr;
    }
    return copy_whole(buffer, work.data(), perrval);
}

char* num_long2hex(std::span<char> buffer, long value, int* perrval)
{
    if (perrval == nullptr) perrval = &ignored_errval;
    std::array<char, NumBUFLEN> work{};
    // The value is cast to unsigned, so negative numbers appear in two's complement: -1 gives a
    // run of f digits as wide as a long.
    if (std::snprintf(work.data(), work.size(), "0x%lx", static_cast<unsigned long>(value)) < 0) {
        *perrval = NumWriteError;
        return nullptr;
    }
    return copy_whole(buffer, work.data(), perrval);
}

char* num_double2hex(std::span<char> buffer, double value, int ndigits, int* perrval)
{
    if (perrval == nullptr) perrval = &ignored_errval;
    // Like the other formatters, a text is written whole or not at all: a cut hexadecimal
    // number reads back as a different number.
    const auto refuse = [&]() -> char* {
        if (!buffer.empty() && buffer.data() != nullptr) buffer[0] = '\0';
        *perrval = NumWriteError;
        return nullptr;
    };
    // Infinite and NaN values have no digits and are refused, as are buffers of three characters
    // or fewer.
    if (buffer.data() == nullptr || buffer.size() <= 3 || !std::isfinite(value)) return refuse();

    // Digits of the integer part N, most significant first, from digits[first] on; the place
    // before them is kept for the sign digit of negative values. The largest double has 256.
    // Powers of 16 and the steps below are exact for every double, unlike a logarithm or
    // value + 1, which rounds from 2^53 on and would write the neighbour of a large value.
    // Between -1 and 0 the integer part is 0, written like a positive fraction.
    const bool negative = value <= -1.0;
    // Only the integer part is written; fractions are dropped.
    double N = std::trunc(std::fabs(value));
    std::array<unsigned char, 258> digits{};
    std::size_t first = 1, count = 0;
    // Zero gets one digit, so it is written "0x0".
    if (N > 0.0 || value == 0.0) {
        double h = 1.0;
        while (h * 16.0 <= N) h *= 16.0;
        for (; h >= 1.0; h /= 16.0) {
            const double d = std::floor(N / h);
            N -= d * h;
            digits[first + count++] = static_cast<unsigned char>(d);
        }
    }
    // A positive value below 1 has no digit of its own: "0x", or the zeros asked for.
    if (negative) {
        // Complement form: the digits of m = N - 1 (N >= 1 here), each written as 15 - d, so
        // that -1 is a run of f. The leading digit keeps the sign as in two's complement:
        // -16 is 0xf0, not 0x0, which would read as 0.
        std::size_t k = first + count;
        while (digits[--k] == 0) digits[k] = 15;
        // The borrow stops at the first nonzero digit. For -16, N = 16 has the digits 1 and 0; the
        // 0 becomes 15 and the 1 becomes 0, so m = 15.
        --digits[k];
        while (count > 1 && digits[first] == 0) ++first, --count;
        // A leading complemented digit of 7 or less would read as positive, so a digit written as
        // f is put in front: m = 15 is written "0xf0".
        if (digits[first] >= 8) digits[--first] = 0, ++count;
    }
    // At least |ndigits| digits for negative values or a positive ndigits; the added leading
    // digits are 0 of m (f for negative values).
    const std::size_t wanted =
        (negative || ndigits > 0) ? static_cast<std::size_t>(std::labs(long{ndigits})) : 0;
    // Digits to write: the natural count, or more when padding is asked for. For example, 255 with
    // ndigits 4 gives "0x00ff", and -1 with ndigits -4 gives "0xffff".
    const std::size_t total = std::max(count, wanted);
    if (total > buffer.size() - 3) return refuse(); // "0x" and the terminator
    static constexpr char hexdigits[] = "0123456789abcdef";
    const char pad = negative ? 'f' : '0';
    std::size_t pos = 0;
    buffer[pos++] = '0';
    buffer[pos++] = 'x';
    // Padding comes first: 0 for positive values, f for negative ones, which keeps the sign of the
    // complement.
    for (std::size_t k = count; k < total; ++k) buffer[pos++] = pad;
    for (std::size_t k = first; k < first + count; ++k)
        buffer[pos++] = hexdigits[negative ? 15 - digits[k] : digits[k]];
    buffer[pos] = '\0';
    *perrval = NumSuccess;
    return buffer.data();
}

// ==== Constants and units ================================================================

int dpconstant_init()
{
    // Builds the whole table. A partial failure keeps the entries that were added but leaves
    // constants_built false, so the next search builds again.
    const int status = build_constants();
    numio.constants_built = (status == 0);
    if (numio.debug >= 2) dpconstant_print(stdout, 1, 0);
    return status;
}

int dpconstant_insert(const char* Quantity, const char* Unit, const char* Key, double Value,
                      const DPConstant** pdpconstant)
{
    if (Key == nullptr) return -1;
    try {
        // try_emplace leaves an existing entry in place, so a repeated key only changes the value
        // and, with debug above 0, the texts.
        auto [it, inserted] = numio.constants.try_emplace(Key);
        DPConstant& c = it->second;
        if (inserted) c.Key = Key;
        c.Value = Value;
        // Quantity and unit are stored only while debugging; with debug 0 they stay as they were,
        // which is empty for a new entry.
        if (numio.debug > 0) {
            c.Quantity = Quantity ? Quantity : "";
            c.Unit = Unit ? Unit : "";
        }
        // Bounds the prefix search in dpconstant_search.
        numio.max_key_len = std::max(numio.max_key_len, c.Key.size());
        if (pdpconstant) *pdpconstant = &c;
    } catch (const std::bad_alloc&) {
        return -1;
    }
    return 0;
}

int dpconstant_insert_unit(const char* Quantity, const char* Unit, const char* Baseunit,
                           double Basevalue)
{
    // Plain units take the base value times the prefix factor: base g = 0.001 gives kg = 1.
    return insert_family(
        Quantity, Unit, Baseunit, "", prefixes, [](double v, double f) { return v * f; },
        Basevalue);
}

int dpconstant_insert_unit2(const char* Quantity, const char* Unit, const char* Baseunit,
                            double Basevalue)
{
    // The base value is squared before the prefix factor is applied: km2 = 1*1*1e6.
    return insert_family(
        Quantity, Unit, Baseunit, "2", prefixes2, [](double v, double f) { return v * v * f; },
        Basevalue);
}

int dpconstant_insert_unit3(const char* Quantity, const char* Unit, const char* Baseunit,
                            double Basevalue)
{
    return insert_family(
        Quantity, Unit, Baseunit, "3", prefixes3, [](double v, double f) { return v * v * v * f; },
        Basevalue);
}

int dpconstant_search(const char* Key, const DPConstant** pdpconstant, int mode)
{
    if (Key == nullptr) return -1;
    // The table is built on first use, so a search before any dpconstant_init still finds the
    // standard entries.
    if (!numio.constants_built) dpconstant_init();
    const DPConstant* found = nullptr;
    if (mode == 0) {
        // Mode 0 needs the whole Key; any other mode takes the longest key that begins Key.
        const auto it = numio.constants.find(std::string_view(Key));
        if (it != numio.constants.end()) found = &it->second;
    } else {
        // The first key in descending order that is a prefix is the longest one, so trying
        // the lengths from the longest key down finds the same entry.
        for (std::size_t len = strnlen(Key, numio.max_key_len); len > 0 && !found; --len) {
            const auto it = numio.constants.find(std::string_view(Key, len));
            if (it != numio.constants.end()) found = &it->second;
        }
    }
    if (found == nullptr) return -1;
    if (numio.debug > 0) print_constant_line(stdout, "  %s = %.15g", *found);
    if (pdpconstant) *pdpconstant = found;
    return 0;
}

long dpconstant_count()
{
    return static_cast<long>(numio.constants.size());
}

void dpconstant_free()
{
    numio.constants.clear();
    numio.max_key_len = 0;
    numio.constants_built = false;
}

void dpconstant_print(FILE* out, int level, int verbose)
{
    if (out == nullptr || level <= 0) return;
    if (!verbose) {
        for (const auto& [key, c] : numio.constants) print_constant_line(out, "   '%s' = %lg", c);
        return;
    }
    // The verbose listing shows each entry's neighbours in the map's descending key order.
    for (auto it = numio.constants.begin(); it != numio.constants.end(); ++it) {
        const DPConstant& c = it->second;
        print_separator(out);
        std::fprintf(out, "   Key               = %s\n", c.Key.c_str());
        std::fprintf(out, "   Value             = %lg\n", c.Value);
        if (!c.Quantity.empty()) std::fprintf(out, "   Quantity       = %s\n", c.Quantity.c_str());
        if (!c.Unit.empty()) std::fprintf(out, "   Unit           = %s\n", c.Unit.c_str());
        std::fprintf(out, "   Previous Key      = %s\n",
                     it == numio.constants.begin() ? "(no previous dpconstant)"
                                                   : std::prev(it)->first.c_str());
        const auto next = std::next(it);
        std::fprintf(out, "   Next Key          = %s\n",
                     next == numio.constants.end() ? "(no next dpconstant)" : next->first.c_str());
    }
    print_separator(out);
}

// ==== Parser entries =====================================================================

void dpconstant(NumProg* program, const char** ps, int* perrval)
{
    // Mode 1 looks at the rest of the expression text: "km/hr" matches "km", and parsing resumes
    // at "/hr".
    const DPConstant* c = nullptr;
    if (dpconstant_search(*ps, &c, 1) != 0) {
        *perrval = NumNoFloatNumber;
        return;
    }
    *ps += c->Key.size();
    emit(program, NumCmd::PUSHVAL, 0, c->Value, nullptr, perrval);
}

void dpfunction(NumProg* program, const char** ps, int level, int* perrval)
{
    const char* s = *ps;
    const std::size_t n = identifier_length(s);
    const std::string_view name(s, n);
    const FunctionInfo* f = nullptr;
    // The name must be followed directly by '(' and must match a table entry exactly; "Sin(" or
    // "foo(" give NumNoFloatFunction.
    if (s[n] == '(')
        for (const FunctionInfo& candidate : function_table)
            if (name == candidate.name) {
                f = &candidate;
                break;
            }
    if (f == nullptr) {
        *perrval = NumNoFloatFunction;
        return;
    }
    // Skips the name and the '('.
    s += n + 1;
    if (f->nargs == 0) {
        // pi() is a constant, pushed directly rather than as the PI instruction.
        *ps = s;
        if (*s != ')') {
            *perrval = NumBadParenthesis;
            return;
        }
        *ps = s + 1;
        emit(program, NumCmd::PUSHVAL, 0, NumPi, nullptr, perrval);
        return;
    }
    // Arguments are full conditions at level+1, so they may hold parentheses, '?:' and
    // comparisons. Their code comes before the function's instruction, as a stack machine needs.
    condition(program, &s, level + 1, perrval);
    // Two-argument functions require a comma: "pow(2 3)" stops at the space and gives
    // NumCommaExpected.
    if (*perrval == NumSuccess && f->nargs == 2) {
        if (*s != ',')
            *perrval = NumCommaExpected;
        else {
            ++s;
            condition(program, &s, level + 1, perrval);
        }
    }
    if (*perrval == NumSuccess) {
        if (*s == ')')
            ++s;
        else
            *perrval = NumBadParenthesis;
    }
    *ps = s;
    if (*perrval == NumSuccess) emit(program, f->command, f->nargs, 0.0, nullptr, perrval);
}

void dpvariable(NumProg* program, const char** ps, int* perrval)
{
    // The leading '_' is optional here. Keys match by prefix, so the first listed variable whose
    // key begins the text is taken, and parsing resumes right after that key.
    const char* s = *ps;
    if (*s == '_') ++s;
    NumVar* var = nullptr;
    // Without a program there are no variables.
    if (program == nullptr || numprog_search_variable(program, s, &var, 1) != 0) {
        *perrval = NumNoVariable;
        return;
    }
    *ps = s + var->Key.size();
    // Used counts how often the expression reads the variable; num_chkvar reports it.
    if (emit(program, NumCmd::PUSHADDR, 0, 0.0, &var->Value, perrval)) ++var->Used;
}

// ==== Programs ===========================================================================

const char* numprog_cmd2str(int Command)
{
    // Out-of-range numbers are named Invalid.
    return (Command >= 0 && Command < NumCmd::Count) ? cmd_table[Command].name : "Invalid";
}

int numprog_checkvar(const char* Key)
{
    if (Key == nullptr) return -1;
    // A valid key is a letter followed by letters and digits; an empty key is accepted too.
    if (*Key == '\0') return 0;
    return identifier_length(Key) == std::strlen(Key) ? 0 : -1;
}

NumProg* numprog_new(const char* Name)
{
    if (Name == nullptr) return nullptr;
    NumProg* old = nullptr;
    // A program of the same name is destroyed first, so no pointer to it may be used afterwards;
    // the new program starts empty.
    if (numprog_search(Name, &old) == 0) numprog_free(old);
    NumProg* program = nullptr;
    return numprog_insert(Name, &program) == 0 ? program : nullptr;
}

int numprog_insert(const char* Name, NumProg** pprogram)
{
    if (Name == nullptr) return -1;
    try {
        const auto pos = program_position(Name);
        // An existing program of that name is returned as it is, not replaced.
        if (pos != numio.programs.end() && (*pos)->Name == Name) {
            if (pprogram) *pprogram = pos->get();
            return 0;
        }
        auto program = std::make_unique<NumProg>();
        program->Name = Name;
        NumProg* raw = program.get();
        numio.programs.insert(pos, std::move(program));
        if (pprogram) *pprogram = raw;
    } catch (const std::bad_alloc&) {
        return -1;
    }
    return 0;
}

int numprog_search(const char* Name, NumProg** pprogram)
{
    if (Name == nullptr) return -1;
    const auto pos = program_position(Name);
    if (pos == numio.programs.end() || (*pos)->Name != Name) return -1;
    if (pprogram) *pprogram = pos->get();
    return 0;
}

NumProg* num_searchprog(const char* name, int* perrval)
{
    // Wraps numprog_search with error values: NumProgramError when the name is not in the list.
    NumProg* program = nullptr;
    const int status = numprog_search(name, &program);
    if (perrval) *perrval = status == 0 ? NumSuccess : NumProgramError;
    return status == 0 ? program : nullptr;
}

int numprog_free(NumProg* program)
{
    // Only listed programs can be freed; a program not in the list, such as a local one, gives -1
    // and is left alone.
    if (program == nullptr) return 0;
    const auto it = std::find_if(numio.programs.begin(), numio.programs.end(),
                                 [&](const auto& p) { return p.get() == program; });
    if (it == numio.programs.end()) return -1;
    numio.programs.erase(it);
    return 0;
}

void num_rmprog(NumProg* program, int* perrval)
{
    const int status = numprog_free(program);
    if (perrval) *perrval = status == 0 ? NumSuccess : NumProgramError;
}

void numprog_remove(const char* Name)
{
    // A null name clears the whole list, destroying every program.
    if (Name == nullptr) {
        numio.programs.clear();
        return;
    }
    NumProg* program = nullptr;
    if (numprog_search(Name, &program) == 0) numprog_free(program);
}

std::string numprog_newstr(const char* string)
{
    return string ? string : "";
}

int numprog_append_instruction(NumProg* program, int mode, int Command, int Nargs, double Value,
                               double* Address, NumInstr** pinstruction)
{
    if (program == nullptr) return 0;
    // Mode 0 appends to the parsed list and drops the cached preparation; mode 1 builds the
    // compiled list during dpprogram_compile.
    if (mode != 0 && mode != 1) return -1;
    auto& list = (mode == 0) ? program->InstructionList : program->CompiledList;
    try {
        list.push_back({Command, Nargs, Value, Address});
    } catch (const std::bad_alloc&) {
        return -1;
    }
    if (mode == 0) program->CheckedDepth = -1;
    if (pinstruction) *pinstruction = &list.back();
    return 0;
}

int numprog_append_variable(NumProg* program, const char* Key, double InitValue, NumVar** pvariable)
{
    // Names must be identifiers and must be unique within the program.
    if (program == nullptr || numprog_checkvar(Key) != 0) return -1;
    if (numprog_search_variable(program, Key, nullptr, 0) == 0) return -1;
    try {
        program->VariableList.push_back({Key, InitValue, 0});
    } catch (const std::bad_alloc&) {
        return -1;
    }
    if (pvariable) *pvariable = &program->VariableList.back();
    return 0;
}

int numprog_search_variable(NumProg* program, const char* Key, NumVar** pvariable, int mode)
{
    if (program == nullptr || Key == nullptr) return -1;
    for (NumVar& var : program->VariableList) {
        // Mode 0 needs the whole key. Other modes accept a key that begins Key, which is how a
        // variable is found in the remaining expression text.
        const bool match =
            (mode == 0) ? var.Key == Key : std::strncmp(Key, var.Key.c_str(), var.Key.size()) == 0;
        if (match) {
            if (pvariable) *pvariable = &var;
            return 0;
        }
    }
    return -1;
}

NumAccu* numprog_up_accumulator(NumProg* program, double Value)
{
    if (program == nullptr) return nullptr;
    // Grows the stack by one record when needed and writes Value to the new top;
    // CurrentAccumulator counts the records in use.
    if (!reserve_accumulators(program, program->CurrentAccumulator + 1)) return nullptr;
    NumAccu& top = program->AccumulatorList[program->CurrentAccumulator++];
    top.Value = Value;
    return &top;
}

NumAccu* numprog_down_accumulator(NumProg* program)
{
    if (program == nullptr || program->CurrentAccumulator <= 0) return nullptr;
    --program->CurrentAccumulator;
    // Returns the new top, or null once the stack is empty.
    if (program->CurrentAccumulator == 0) return nullptr;
    return &program->AccumulatorList[program->CurrentAccumulator - 1];
}

int dpprogram_step(NumProg* program, const NumInstr* instruction, int* perrval)
{
    if (program == nullptr) {
        *perrval = NumProgramError;
        return -1;
    }
    if (instruction == nullptr || !valid_command(instruction->Command)) {
        *perrval = NumNoInstruction;
        return -1;
    }
    const CmdInfo& info = cmd_table[instruction->Command];
    if (info.push) {
        if (instruction->Command == NumCmd::PUSHADDR && instruction->Address == nullptr) {
            *perrval = NumNoInstruction;
            return -1;
        }
        // Unlike dpprogram_run, a single step works on the program's persistent stack at
        // CurrentAccumulator and grows it by one record for a push.
        if (!reserve_accumulators(program, program->CurrentAccumulator + 1)) {
            *perrval = NumNoAccumulator;
            return -1;
        }
    } else {
        if (instruction->Nargs < info.nargs) {
            *perrval = NumNoInstruction;
            return -1;
        }
        if (program->CurrentAccumulator < instruction->Nargs) {
            *perrval = NumNoAccumulator;
            return -1;
        }
    }
    NumAccu* base = program->AccumulatorList.data();
    int err = NumSuccess;
    // The new sp from execute gives the new record count.
    NumAccu* sp = execute(*instruction, base + program->CurrentAccumulator, err);
    program->CurrentAccumulator = sp - base;
    *perrval = err;
    // Execution errors still return 0, so callers must also look at *perrval.
    return 0;
}

double dpprogram_run(NumProg* program, int* perrval)
{
    if (program == nullptr) {
        *perrval = NumProgramError;
        return 0.0;
    }
    // Preparing checks the instructions, builds the run list and provides the stack records.
    if (prepared_depth(program, perrval) < 0) return 0.0;
    int err = NumSuccess;
    // The run list always starts from an empty stack; afterwards, CurrentAccumulator counts the
    // records left.
    NumAccu* const sp = run_list(program, err);
    program->CurrentAccumulator = sp - program->AccumulatorList.data();
    *perrval = err;
    // The result is the top record.
    return err == NumSuccess ? sp[-1].Value : 0.0;
}

std::size_t dpprogram_optimize(NumProg* program, std::size_t firstinstruction, int* perrval)
{
    // Folds one segment: instructions run at once while their operands lie above d, their results
    // become PUSHVAL instructions, and the instruction that stopped the folding is copied. For
    // 2*3+_x, the first call folds 2, 3, MUL into PUSHVAL 6 and copies PUSHADDR x; the second call
    // copies ADD.
    if (program == nullptr) {
        *perrval = NumProgramError;
        return 0;
    }
    const auto& list = program->InstructionList;
    // d is the stack height when this segment starts. Records below it come from variables or
    // earlier segments and are never folded.
    const long d = program->CurrentAccumulator;
    std::size_t i = firstinstruction;
    for (; i < list.size(); ++i) {
        const NumInstr& in = list[i];
        // A variable's value is unknown until run time, so PUSHADDR always ends the folding.
        if (in.Command == NumCmd::PUSHADDR) break;
        const bool push = valid_command(in.Command) && cmd_table[in.Command].push;
        // An operator folds only when all its operands were produced in this segment; max(..., 1)
        // makes a non-push instruction with no operands need one record too.
        if (!push && program->CurrentAccumulator - d < std::max(in.Nargs, 1)) break;
        // Any error while folding, such as 1/0, fails the whole compile, because the function
        // returns the index past the end.
        if (dpprogram_step(program, &in, perrval) != 0 || *perrval != NumSuccess)
            return list.size();
    }
    // Each folded result left in this segment becomes a PUSHVAL in the compiled list, in stack
    // order.
    for (long k = d; k < program->CurrentAccumulator; ++k) {
        if (numprog_append_instruction(program, 1, NumCmd::PUSHVAL, 0,
                                       program->AccumulatorList[k].Value, nullptr, nullptr)) {
            *perrval = NumMemoryAllocationError;
            return list.size();
        }
    }
    if (i >= list.size()) return i;
    const NumInstr& stop = list[i];
    // The stopping instruction is copied unchanged into the compiled list.
    if (numprog_append_instruction(program, 1, stop.Command, stop.Nargs, stop.Value, stop.Address,
                                   nullptr)) {
        *perrval = NumMemoryAllocationError;
        return list.size();
    }
    if (stop.Command == NumCmd::PUSHADDR) {
        if (stop.Address == nullptr) {
            *perrval = NumNoInstruction;
            return list.size();
        }
        // The variable's current value is pushed so that the stack height keeps matching the
        // compiled code; the next segment starts above it and folds nothing that reads it.
        if (numprog_up_accumulator(program, *stop.Address) == nullptr) {
            *perrval = NumNoAccumulator;
            return list.size();
        }
    } else if (!valid_command(stop.Command) || stop.Nargs < cmd_table[stop.Command].nargs) {
        *perrval = NumNoInstruction;
        return list.size();
    } else {
        if (program->CurrentAccumulator < stop.Nargs) {
            *perrval = NumNoAccumulator;
            return list.size();
        }
        // A copied operator replaces its operands by one record, as at run time.
        program->CurrentAccumulator -= stop.Nargs - 1;
    }
    return i + 1;
}

int dpprogram_compile(NumProg* program, int* perrval)
{
    if (program == nullptr) {
        *perrval = NumProgramError;
        return -1;
    }
    *perrval = NumSuccess;
    if (program->InstructionList.empty()) {
        *perrval = NumNoInstruction;
        return -1;
    }
    // CurrentAccumulator and the stack records serve as the folding stack; both are reset before
    // and after.
    program->CurrentAccumulator = 0;
    program->CompiledList.clear();
    std::size_t i = 0;
    // Each call handles one segment and returns the index to continue from; an error returns the
    // index past the end.
    while (i < program->InstructionList.size() && *perrval == NumSuccess)
        i = dpprogram_optimize(program, i, perrval);
    program->CurrentAccumulator = 0;
    if (*perrval != NumSuccess) {
        program->CompiledList.clear();
        return -1;
    }
    // On success the compiled list becomes the instruction list and the old list is dropped;
    // preparation is redone on the next run.
    program->InstructionList.swap(program->CompiledList);
    program->CompiledList.clear();
    program->CheckedDepth = -1;
    return 0;
}

NumProg* num_str2prog_v(const char* name, const char* str, const char** tail, int* perrval,
                        int nvar, std::span<const char* const> names)
{
    if (perrval == nullptr) perrval = &ignored_errval;
    const char* s = skip_space(str ? str : "");
    if (tail) *tail = s;
    // An existing program of that name is destroyed first.
    NumProg* program = numprog_new(name);
    if (program == nullptr) {
        *perrval = NumProgramError;
        return nullptr;
    }
    *perrval = NumSuccess;
    // Variables are appended in the order of names, with value 1.0, before parsing, because
    // parsing stores their addresses in PUSHADDR instructions. A missing or invalid name gives
    // NumVariableError.
    for (int k = 0; k < nvar; ++k) {
        const char* key = (static_cast<std::size_t>(k) < names.size()) ? names[k] : nullptr;
        if (numprog_append_variable(program, key, 1.0, nullptr) != 0) {
            *perrval = NumVariableError;
            break;
        }
    }
    if (*perrval == NumSuccess) {
        // Leftover text is not an error; the caller decides what may follow the expression.
        condition(program, &s, 0, perrval);
        if (tail) *tail = s;
    }
    if (*perrval == NumSuccess) dpprogram_compile(program, perrval);
    print_on_error(program, *perrval);
    if (*perrval != NumSuccess) {
        // A failed program is removed from the list, so no half-built program stays listed.
        if (numprog_free(program) != 0) *perrval = NumProgramError;
        return nullptr;
    }
    return program;
}

namespace {
void assign_variables(NumProg* program, std::span<const double> values)
{
    // Values go to the variables in list order; extra values are ignored, and variables without a
    // value keep their previous one.
    auto var = program->VariableList.begin();
    const auto end = program->VariableList.end();
    for (std::size_t k = 0; k < values.size() && var != end; ++k, ++var) var->Value = values[k];
}

[[gnu::noinline]] double runprog_general(NumProg* program, int* perrval,
                                         std::span<const double> values)
{
    if (perrval == nullptr) perrval = &ignored_errval;
    if (program == nullptr) {
        *perrval = NumProgramError;
        return 0.0;
    }
    // dpprogram_run prepares the program when needed, and the fast paths rely on that preparation
    // afterwards.
    assign_variables(program, values);
    const double v = dpprogram_run(program, perrval);
    print_on_error(program, *perrval);
    return v;
}
// The run list of a prepared program whose variables are set.
[[gnu::noinline]] double runprog_list(NumProg* program, int* perrval)
{
    // Reached only for programs already prepared; it runs the list without checking it again.
    int err = NumSuccess;
    NumAccu* const sp = run_list(program, err);
    program->CurrentAccumulator = sp - program->AccumulatorList.data();
    *perrval = err;
    if (err != NumSuccess) [[unlikely]] {
        print_on_error(program, err);
        return 0.0;
    }
    return sp[-1].Value;
}
} // namespace

namespace {
// The run of a prepared program whose variables are set. The common cases return from
// here without a call or a stack frame; everything else continues in runprog_list.
[[gnu::always_inline]] inline double run_prepared(NumProg* program, int* perrval)
{
    // A single run op needs no loop: a constant, a variable, x*A or x*A+B is computed directly and
    // stored in the first record, which preparation has reserved.
    if (program->RunList.size() == 1) {
        // Scalings and offsets (a*_x+b, _x, a constant) fold into one pushing operation.
        const NumRunOp& op = program->RunList.front();
        double v;
        switch (op.Op) {
        case NumCmd::PUSHVAL:
            v = op.A;
            break;
        case NumCmd::PUSHADDR:
            v = *op.Address;
            break;
        case R_VARSCALE:
            v = *op.Address * op.A;
            break;
        case R_VARMUL:
            v = *op.Address * op.A + op.B;
            break;
        default:
            return runprog_list(program, perrval);
        }
        program->AccumulatorList.front().Value = v;
        program->CurrentAccumulator = 1;
        *perrval = NumSuccess;
        return v;
    }
    return runprog_list(program, perrval);
}

[[gnu::noinline]] double runprog_general1(NumProg* program, int* perrval, double x)
{
    return runprog_general(program, perrval, std::span<const double>(&x, 1));
}

bool needs_general_run(const NumProg* program, const int* perrval)
{
    // The fast path needs a prepared program (CheckedDepth >= 0), somewhere to write the error
    // value, and debug at most 2; otherwise the general path prepares, runs and lists as asked.
    return program == nullptr || perrval == nullptr || program->CheckedDepth < 0 || numio.debug > 2;
}
} // namespace

double num_runprog_v(NumProg* program, int* perrval, std::span<const double> values)
{
    if (needs_general_run(program, perrval)) [[unlikely]]
        return runprog_general(program, perrval, values);
    assign_variables(program, values);
    return run_prepared(program, perrval);
}

double num_runprog1(NumProg* program, int* perrval, double x)
{
    // x goes into the first variable only; a program without variables takes the general path.
    if (needs_general_run(program, perrval) || program->VariableList.empty()) [[unlikely]]
        return runprog_general1(program, perrval, x);
    program->VariableList.front().Value = x;
    return run_prepared(program, perrval);
}

int num_chkvar(NumProg* program, int n, int* perrval)
{
    if (program == nullptr) {
        if (perrval) *perrval = NumProgramError;
        return 0;
    }
    // n counts variables from 1, and any n at or below 1 selects the first. Returns how often that
    // variable is read, or 0 with NumNoVariable when n is past the end.
    int k = 1;
    for (const NumVar& var : program->VariableList)
        if (k++ >= n) {
            if (perrval) *perrval = NumSuccess;
            return var.Used;
        }
    if (perrval) *perrval = NumNoVariable;
    return 0;
}

long num_prog_variables(NumProg* program)
{
    return program ? static_cast<long>(program->VariableList.size()) : 0;
}

long num_prog_accumulators(NumProg* program)
{
    return program ? static_cast<long>(program->AccumulatorList.size()) : 0;
}

long num_prog_instructions(NumProg* program, int mode)
{
    if (program == nullptr) return 0;
    switch (mode) {
    case 0:
        return static_cast<long>(program->InstructionList.size());
    case 1:
        return static_cast<long>(program->CompiledList.size());
    case 2:
        // Mode 2 reports the compiled list while it holds instructions, otherwise the instruction
        // list.
        return static_cast<long>(program->CompiledList.empty() ? program->InstructionList.size()
                                                               : program->CompiledList.size());
    default:
        return 0;
    }
}

long num_prog_variable_size(NumProg* program)
{
    return num_prog_variables(program) * static_cast<long>(sizeof(NumVar));
}

long num_prog_accumulator_size(NumProg* program)
{
    return num_prog_accumulators(program) * static_cast<long>(sizeof(NumAccu));
}

long num_prog_instruction_size(NumProg* program, int mode)
{
    if (mode != 0 && mode != 1) return 0;
    return num_prog_instructions(program, mode) * static_cast<long>(sizeof(NumInstr));
}

long num_prog_size(NumProg* program)
{
    if (program == nullptr) return 0;
    // An estimate from element counts and object sizes, not from allocated capacity or from any
    // string storage other than the name.
    return static_cast<long>(program->Name.size() + 1 + sizeof(NumProg)) +
           num_prog_variable_size(program) + num_prog_accumulator_size(program) +
           num_prog_instruction_size(program, 0) + num_prog_instruction_size(program, 1);
}

long num_prog_size_all()
{
    long size = 0;
    for (const auto& p : numio.programs) size += num_prog_size(p.get());
    return size;
}

// ==== Listings ===========================================================================

char* numprog_ins2str(std::span<char> buffer, const NumInstr* ins)
{
    if (buffer.empty() || buffer.data() == nullptr) return nullptr;
    buffer[0] = '\0';
    // Buffers of fewer than 50 characters get an empty text instead of a cut line.
    if (buffer.size() < 50 || ins == nullptr) return buffer.data();
    const char* name = numprog_cmd2str(ins->Command);
    if (ins->Command == NumCmd::PUSHVAL)
        std::snprintf(buffer.data(), buffer.size(), "%10s  %10g", name, ins->Value);
    else if (ins->Command == NumCmd::PUSHADDR)
        std::snprintf(buffer.data(), buffer.size(), "%10s *%10p", name,
                      static_cast<void*>(ins->Address));
    else
        std::snprintf(buffer.data(), buffer.size(), "%10s  %10s (%d args)", name, "", ins->Nargs);
    return buffer.data();
}

void num_prog_print_instruction_list(FILE* out, NumProg* program, int level, int verbose)
{
    if (out == nullptr || program == nullptr || level <= 0) return;
    std::array<char, NumBUFLEN> line{};
    if (!verbose) {
        std::fprintf(out, "  %s\n", "InstructionList");
        for (const NumInstr& in : program->InstructionList)
            std::fprintf(out, "  %s\n", numprog_ins2str(line, &in));
        return;
    }
    const auto& list = program->InstructionList;
    for (std::size_t i = 0; i < list.size(); ++i) {
        print_separator(out);
        std::fprintf(out, "   Command           = %s\n", numprog_cmd2str(list[i].Command));
        std::fprintf(out, "   Nargs             = %d\n", list[i].Nargs);
        std::fprintf(out, "   Value             = %lg\n", list[i].Value);
        std::fprintf(out, "   Address           = %p\n", static_cast<void*>(list[i].Address));
        std::fprintf(out, "   Previous Command  = %s\n",
                     i > 0 ? numprog_cmd2str(list[i - 1].Command) : "(no previous instruction)");
        std::fprintf(out, "   Next Command      = %s\n",
                     i + 1 < list.size() ? numprog_cmd2str(list[i + 1].Command)
                                         : "(no next instruction)");
    }
}

void num_prog_print_accumulator_list(FILE* out, NumProg* program, int level, int verbose)
{
    if (out == nullptr || program == nullptr || level <= 0) return;
    for (const NumAccu& a : program->AccumulatorList) {
        if (verbose) {
            print_separator(out);
            std::fprintf(out, "   Accumulator       = #%ld\n", a.Number);
            std::fprintf(out, "   Value             = %lg\n", a.Value);
            continue;
        }
        std::fprintf(out, "  Accumulator #%ld =", a.Number);
        std::fprintf(out, " %lg\n", a.Value);
    }
    if (verbose) std::fprintf(out, "   CurrentAccumulator = %ld\n", program->CurrentAccumulator);
}

void num_prog_print_variable_list(FILE* out, NumProg* program, int level, int verbose)
{
    if (out == nullptr || program == nullptr || level <= 0) return;
    const auto& list = program->VariableList;
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (!verbose) {
            std::fprintf(out, "  '%s' = %lg = *%p\n", it->Key.c_str(), it->Value,
                         static_cast<const void*>(&it->Value));
            continue;
        }
        print_separator(out);
        std::fprintf(out, "   Variable          = %s\n", it->Key.c_str());
        std::fprintf(out, "   Value             = %lg\n", it->Value);
        std::fprintf(out, "   Used              = %d\n", it->Used);
        std::fprintf(out, "   Previous Variable = %s\n",
                     it == list.begin() ? "(no previous variable)" : std::prev(it)->Key.c_str());
        const auto next = std::next(it);
        std::fprintf(out, "   Next Variable     = %s\n",
                     next == list.end() ? "(no next variable)" : next->Key.c_str());
    }
}

namespace {
// Lists one program. Its neighbours are looked up in the program list; an unlisted program, such
// as a local one, shows none.
void print_program(FILE* out, NumProg* program, int level, int verbose)
{
    if (!verbose) {
        std::fprintf(out, " Program             = '%s'\n", program->Name.c_str());
    } else {
        print_separator(out);
        std::fprintf(out, "   Name              = %s\n", program->Name.c_str());
        const auto pos = std::find_if(numio.programs.begin(), numio.programs.end(),
                                      [&](const auto& p) { return p.get() == program; });
        const bool listed = pos != numio.programs.end();
        std::fprintf(out, "   Previous Program  = %s\n",
                     listed && pos != numio.programs.begin() ? (*std::prev(pos))->Name.c_str()
                                                             : "(no previous program)");
        std::fprintf(out, "   Next Program      = %s\n",
                     listed && std::next(pos) != numio.programs.end()
                         ? (*std::next(pos))->Name.c_str()
                         : "(no next program)");
    }
    num_prog_print_variable_list(out, program, level, verbose);
    num_prog_print_instruction_list(out, program, level, verbose);
    num_prog_print_accumulator_list(out, program, level, verbose);
    if (verbose) print_separator(out);
}
} // namespace

void num_prog_print_list(FILE* out, NumProg* program, int level, int verbose)
{
    if (out == nullptr || level <= 0) return;
    if (program != nullptr) {
        print_program(out, program, level, verbose);
        return;
    }
    // A null program lists every program in descending name order.
    for (const auto& p : numio.programs) print_program(out, p.get(), level, verbose);
}
