// kovpack/numeric/numio_grammar.cpp: the floating-point and integer grammars with their entries for
// constants, functions and variables; evaluation and compilation share it, so it sits below both.
#include "numio_grammar.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

using namespace numio_detail;

namespace {

// Deeper nesting than this is refused instead of exhausting the call stack: every nesting
// step ("(", a function argument, "(double)", "(round)", "(long int)") costs a chain of
// recursive calls.
constexpr int NumMaxNesting = 200;

// Function names of the expression language, tried in this order; pi takes no argument.
struct FunctionInfo {
    // Compared with the whole identifier before '(', so "atan" never matches the text "atan2(".
    const char* name;
    // The machine instruction appended after the arguments have been compiled.
    int command;
    // Number of arguments read: 0 only for pi, otherwise 1 or 2, separated by a comma.
    int nargs;
};

// The first entry whose name equals the identifier wins, so each name must be unique for its entry
// to be reachable.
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

// Counts one nesting step of the recursive parsers for as long as it lives.
class Nesting {
  public:
    // The count lives in the shared numio state, so it spans the floating-point and integer
    // parsers, which call each other.
    Nesting() { ++numio.nesting; }
    // Runs on every return path, early error returns included, so the count goes back down as the
    // recursion unwinds.
    ~Nesting() { --numio.nesting; }
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;
    // Checked after the increment: 200 nested steps are accepted, the 201st is refused.
    bool too_deep() const { return numio.nesting > NumMaxNesting; }
};

// Turns a failed append into NumMemoryAllocationError; callers that ignore the result still see it
// through perrval and stop.
bool emit(NumProg* program, int Command, int Nargs, double Value, double* Address, int* perrval)
{
    if (numprog_append_instruction(program, 0, Command, Nargs, Value, Address, nullptr) != 0) {
        *perrval = NumMemoryAllocationError;
        return false;
    }
    return true;
}

// ---- Floating-point grammar -------------------------------------------------------------

long int_factor(const char** ps, int level, int* perrval);

// f2: "(double)", "(", a number, a function, "_variable" or a constant.
void factor(NumProg* program, const char** ps, int level, int* perrval)
{
    // Counted before any branch, so every kind of factor adds one nesting step.
    Nesting nest;
    if (nest.too_deep()) {
        *perrval = NumBadParenthesis;
        return;
    }
    const char* s = *ps;
    // Tested before the plain '(' case, which would otherwise read "double" as an expression. The
    // integer operand is evaluated now and compiled as a constant.
    if (std::strncmp(s, "(double)", 8) == 0) {
        s += 8;
        const long v = int_factor(&s, level, perrval);
        *ps = s;
        if (*perrval == NumSuccess)
            emit(program, NumCmd::PUSHVAL, 0, static_cast<double>(v), nullptr, perrval);
        return;
    }
    if (*s == '(') {
        ++s;
        // Level + 1 keeps condition from taking the closing ')' as unmatched; only the outermost
        // level refuses it.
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
    // Only an unsigned number starts here; a leading sign is handled by expression.
    if (is_digit(*s) || *s == '.') {
        char* end = nullptr;
        // Cleared first so ERANGE can only come from this conversion; an underflow also sets it
        // but leaves the magnitude at most 1, and such a result is accepted.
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
    // An identifier directly followed by '(' is a call; with a space between, the text falls
    // through to the constant lookup.
    if (n > 0 && s[n] == '(') {
        dpfunction(program, ps, level, perrval);
        return;
    }
    if (*s == '_') {
        dpvariable(program, ps, perrval);
        return;
    }
    dpconstant(program, ps, perrval);
}

// f1: f2 { "_" f2 }, the unit product, binding tighter than "*".
void unit_product(NumProg* program, const char** ps, int level, int* perrval)
{
    // Operands are compiled before their operator, so "2_3*4" becomes 2 3 MUL 4 MUL.
    factor(program, ps, level, perrval);
    while (*perrval == NumSuccess && **ps == '_') {
        ++*ps;
        factor(program, ps, level, perrval);
        if (*perrval == NumSuccess) emit(program, NumCmd::MUL, 2, 0.0, nullptr, perrval);
    }
}

void negation(NumProg* program, const char** ps, int level, int* perrval)
{
    // One '!' applies to a whole unit product: "!a_b" negates the product a_b.
    const bool negate = (**ps == '!');
    if (negate) ++*ps;
    unit_product(program, ps, level, perrval);
    if (negate && *perrval == NumSuccess) emit(program, NumCmd::NOT, 1, 0.0, nullptr, perrval);
}

// Left-associative: "8/4/2" compiles to 8 4 DIV 2 DIV and gives 1, not 4.
void term(NumProg* program, const char** ps, int level, int* perrval)
{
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
        // Any other character ends the term without being consumed, leaving it for the levels
        // above.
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
    // A leading sign covers only the first term, after its products: "-2*3+1" compiles to 2 3 MUL
    // NEG 1 ADD and gives -5.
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

// At most one comparison is read: in "1<2<3" the second "<3" is left for the caller.
void comparison(NumProg* program, const char** ps, int level, int* perrval)
{
    expression(program, ps, level, perrval);
    if (*perrval != NumSuccess) return;
    const char* s = *ps;
    int cmd;
    // The two-character operators are tested first so "<=" is not read as "<" followed by a stray
    // "=".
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

// Also at most one operator; '!' here must be followed by '=', while a lone '!' is taken by
// negation at the start of an operand.
void equality(NumProg* program, const char** ps, int level, int* perrval)
{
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

// "&&" binds tighter than "||"; both loop left to right. A single '&' or '|' is not consumed.
void logic_product(NumProg* program, const char** ps, int level, int* perrval)
{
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
} // namespace

namespace numio_detail {
// Each of the three parts is a logic_sum, so a nested "?:" needs parentheses: after "a?b:c" a
// further "?" is left unread.
void condition(NumProg* program, const char** ps, int level, int* perrval)
{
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
        // Emitted with 3 arguments only after all three operands have been compiled.
        if (!emit(program, NumCmd::IF, 3, 0.0, nullptr, perrval)) return;
    }
    // A ')' that reaches the outermost level has no opening partner; inside parentheses or
    // function arguments the caller consumes it.
    if (level == 0 && **ps == ')') *perrval = NumBadParenthesis;
}
} // namespace numio_detail

namespace {

// ---- Integer grammar --------------------------------------------------------------------

// Float parts of integer expressions are evaluated in a program of their own. It is not put
// into the program list: such parts nest ("(round)(double)(round)1"), and a listed program
// named "lvfactor" would release the outer one while it is still being filled.
enum class FloatPart { UnitProduct, Function, Constant };

// Compiles one float part into a local program and runs it at once, so the integer grammar gets a
// value while it reads.
double eval_lvfactor(FloatPart part, const char** ps, int level, int* perrval)
{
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
    if (*perrval == NumSuccess) v = dpprogram_run(&program, perrval);
    // Reports like num_str2double; the local program is destroyed on return.
    print_on_error(&program, *perrval);
    return *perrval == NumSuccess ? v : 0.0;
}

// Integer part of x (truncated toward zero) if it fits into 64 bits.
long to_long(double x, int* perrval)
{
    // Accepts -2^63 up to but excluding 2^63, both exact in a double; NaN fails both comparisons
    // and is refused too. Example: 9.3e18 gives NumIntegerOverflow.
    if (!(x >= -9223372036854775808.0 && x < 9223372036854775808.0)) {
        *perrval = NumIntegerOverflow;
        return 0;
    }
    return static_cast<long>(x);
}

long int_factor(const char** ps, int level, int* perrval)
{
    // Shares the nesting count with the float grammar, so mixed casts such as
    // "(round)(double)(round)1" are limited together.
    Nesting nest;
    if (nest.too_deep()) {
        *perrval = NumBadParenthesis;
        return 0;
    }
    const char* s = *ps;
    // Both casts are tested before the plain '(' case. "(long int)" truncates toward zero: "(long
    // int)2.7" gives 2.
    if (std::strncmp(s, "(long int)", 10) == 0) {
        *ps = s + 10;
        const double x = eval_lvfactor(FloatPart::UnitProduct, ps, level, perrval);
        return *perrval == NumSuccess ? to_long(x, perrval) : 0;
    }
    if (std::strncmp(s, "(round)", 7) == 0) {
        *ps = s + 7;
        const double x = eval_lvfactor(FloatPart::UnitProduct, ps, level, perrval);
        // Rounds half up: 2.5 gives floor(3.0) = 3, and 2.4 gives floor(2.9) = 2.
        return *perrval == NumSuccess ? to_long(std::floor(x + 0.5), perrval) : 0;
    }
    if (*s == '(') {
        ++s;
        // Level + 1 for the same reason as in the float grammar's parentheses.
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
    // Only unsigned decimal digits; signs are handled by int_expression.
    if (is_digit(*s)) {
        char* end = nullptr;
        // Cleared so ERANGE refers to this call; the tail moves past the digits even when the
        // value is then refused.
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
    const std::size_t n = identifier_length(s);
    // Float functions are allowed inside integer expressions; their results are rounded half up
    // like "(round)".
    if (n > 0 && s[n] == '(') {
        const double x = eval_lvfactor(FloatPart::Function, ps, level, perrval);
        return *perrval == NumSuccess ? to_long(std::floor(x + 0.5), perrval) : 0;
    }
    struct Keyword {
        const char* word;
        long value;
    };
    // Compared with num_strncasecmp over each keyword's length, and tried before the constant
    // lookup.
    constexpr std::array<Keyword, 4> keywords{{{"true", 1}, {"false", 0}, {"yes", 1}, {"no", 0}}};
    for (const Keyword& k : keywords) {
        const std::size_t len = std::strlen(k.word);
        if (num_strncasecmp(s, k.word, len) == 0) {
            *ps = s + len;
            return k.value;
        }
    }
    // Any other text is read as a named constant, rounded half up.
    const double x = eval_lvfactor(FloatPart::Constant, ps, level, perrval);
    return *perrval == NumSuccess ? to_long(std::floor(x + 0.5), perrval) : 0;
}

long int_term(const char** ps, int level, int* perrval)
{
    // Left to right: "7/2*2" gives 3*2 = 6. Division truncates toward zero and a remainder takes
    // the dividend's sign: "(0-7)%2" gives -1.
    long v = int_factor(ps, level, perrval);
    while (*perrval == NumSuccess) {
        const char op = **ps;
        // Any other character ends the term unconsumed.
        if (op != '*' && op != '/' && op != '%') break;
        ++*ps;
        const long b = int_factor(ps, level, perrval);
        if (*perrval != NumSuccess) break;
        if (op == '*') {
            // On overflow the error ends the loop, and num_str2long returns 0 instead of the
            // wrapped product.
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
            v = (op == '/') ? v / b : v % b;
        }
    }
    return v;
}

} // namespace

namespace numio_detail {
long int_expression(const char** ps, int level, int* perrval)
{
    // Only the first term takes the sign, after its products: "-2*3" is -(2*3).
    const char sign = **ps;
    if (sign == '+' || sign == '-') ++*ps;
    long v = int_term(ps, level, perrval);
    if (*perrval != NumSuccess) return v;
    if (sign == '-') {
        // LONG_MIN has no positive counterpart, so negating it is refused instead of wrapping.
        if (v == LONG_MIN) {
            *perrval = NumIntegerOverflow;
            return 0;
        }
        v = -v;
    }
    // The loop also checks what follows: end of text, ',', ';' or a space end the expression; ')'
    // ends it only inside parentheses; anything else is NumScanError, so "3x" fails while "3 x"
    // gives 3 with the tail at the space.
    for (;;) {
        const char c = **ps;
        if (c == '+' || c == '-') {
            ++*ps;
            const long b = int_term(ps, level, perrval);
            if (*perrval != NumSuccess) return v;
            const bool overflow =
                (c == '+') ? __builtin_add_overflow(v, b, &v) : __builtin_sub_overflow(v, b, &v);
            // Overflow returns 0 rather than the wrapped sum or difference.
            if (overflow) {
                *perrval = NumIntegerOverflow;
                return 0;
            }
            continue;
        }
        if (c == ')') {
            if (level == 0) *perrval = NumBadParenthesis;
            return v;
        }
        if (c == '\0' || c == ',' || c == ';' || is_space(c)) return v;
        *perrval = NumScanError;
        return v;
    }
}
} // namespace numio_detail

// ==== Parser entries =====================================================================

void dpconstant(NumProg* program, const char** ps, int* perrval)
{
    // On success c points to the matched entry; the text advances by exactly its key's length.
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
    // The '(' test repeats factor's, so a name without its parenthesis is refused as
    // NumNoFloatFunction.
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
    // Arguments are full conditions at level + 1, so "min(a>b?a:b,0)" is allowed and the closing
    // ')' is not an error.
    condition(program, &s, level + 1, perrval);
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
    // The function's instruction follows its arguments: "pow(2,3)" compiles to 2 3 POW.
    if (*perrval == NumSuccess) emit(program, f->command, f->nargs, 0.0, nullptr, perrval);
}

void dpvariable(NumProg* program, const char** ps, int* perrval)
{
    const char* s = *ps;
    // The leading '_' is optional here; the name after it is looked up among this program's
    // variables.
    if (*s == '_') ++s;
    NumVar* var = nullptr;
    // Without a program there are no variables to search, so this fails like an unknown name.
    if (program == nullptr || numprog_search_variable(program, s, &var, 1) != 0) {
        *perrval = NumNoVariable;
        return;
    }
    *ps = s + var->Key.size();
    // The address of the variable's value is compiled, so the program reads whatever value it
    // holds when run; Used counts only references that were appended.
    if (emit(program, NumCmd::PUSHADDR, 0, 0.0, &var->Value, perrval)) ++var->Used;
}
