// kovpack/numio_prog.cpp: compiled programs: the stack machine that runs them, the named
// program list, compiling and running.
#include "numio_private.h"

#include "gamma.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <new>
#include <span>
#include <string_view>

using namespace numio_detail;

namespace {

// ---- Instruction table ------------------------------------------------------------------

struct CmdInfo {
    const char* name;
    int nargs; // operands taken from the stack; pushes take none
    bool push;
};

// Indexed by instruction number, so entry k describes command k and the order must follow NumCmd;
// nargs is the operand count the run loop assumes, and prepare and dpprogram_step reject an
// instruction declaring fewer. Entry 0 is the placeholder that valid_command excludes.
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
static_assert(cmd_table.size() == 52);

// ---- Stack machine ----------------------------------------------------------------------

// Executes one instruction whose operands are known to be on the stack; sp is one past the
// top record, the result goes into the first operand. Returns the new sp. Semantic errors
// set err and leave 0 as the result. Kept out of line: the run loop calls it only for the
// rarer instructions and stays small enough to keep its values in registers.
[[gnu::noinline]] NumAccu* execute(const NumInstr& in, NumAccu* sp, int& err)
{
    using namespace NumCmd;
    // Pushes write into the free record at sp and take no operands, so they are settled before the
    // operand pointer is computed.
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
    // r is the lowest operand and also the result slot; with Nargs 2 and sp at record 5, r is
    // record 3, the result lands there and the new sp is record 4. An Nargs above the usual count
    // still reads only r[0] to r[2], so extra records below the usual operands are dropped.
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
    // The condition is the lowest of the three operands: a nonzero first picks the second,
    // otherwise the third.
    case IF:
        v = (a != 0.0) ? r[1].Value : r[2].Value;
        break;
    case DIV:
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
        // fmod(-7, 3) gives -1, whose sign differs from 3's, so 3 is added and -7 % 3 gives 2;
        // fmod(7, -3) gives 1 and becomes -2.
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
        // A degree count times this factor: 180 gives about 3.14159.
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
    // b == 0 is tested first, so 0 to the power 0 gives 1; 0 to a negative power and a negative
    // base with a non-integral exponent are domain errors. A negative exponent is computed as a
    // reciprocal: (-2)^-2 is 1 / pow(-2, 2) = 0.25.
    case POW: {
        const double b = r[1].Value;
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
        // Rounds halves upwards: 2.5 gives 3 and -2.5 gives -2.
        v = std::floor(a + 0.5);
        break;
    case GAMMA:
        v = kov::gamma(a);
        break;
    case FMIN:
        // When the comparison is false, including when either operand is NaN, the second operand
        // is the result; FMAX does the same.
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
        // 212 gives (212 - 32) * 0.5555555555555556 + 273.15, about 373.15.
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
    // Reached by command numbers with no case here; the result slot still receives 0.
    default:
        err = NumNoInstruction;
        break;
    }
    // Every non-push path, error or not, writes v and leaves exactly one record in place of the
    // Nargs operands.
    r->Value = v;
    return r + 1;
}

// Accepts 1 to Count - 1; 0 and negatives are the invalid instruction and larger numbers have no
// table entry.
bool valid_command(int Command)
{
    return Command > 0 && Command < NumCmd::Count;
}

// Fused operations of the run list; numbers 1..51 are instructions run as they are.
enum RunOp : int {
    // Fused numbers start at 64 so none collides with an instruction number, and each group of
    // four lists ADD, SUB, MUL, DIV in that order because fused adds 0 to 3 to the group's first
    // member.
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
    // With numbers up to 51 this stays at most 179 and above every fused number, so run_list
    // recovers the instruction by subtracting R_GENERIC.
    R_GENERIC = 128, // R_GENERIC + instruction number: an instruction with unusual Nargs
};

// Maps ADD, SUB, MUL and DIV onto base, base + 1, base + 2 and base + 3 of a RunOp group; 0 means
// no fused form, which callers test as false.
int fused(int Command, int base)
{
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

// Chooses the fused form for the operation that follows a pushed constant c, where c becomes that
// operation's second operand; only binary instructions with exactly two operands qualify, and 0
// means the pair is left as it is.
int fused_with_constant(const NumInstr& op, double c)
{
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
        // ADD, SUB and MUL fall here; DIV was settled above and other commands give 0.
        return fused(op.Command, R_ADD_C);
    }
}

// Builds the run list; every instruction has been checked already.
void build_run_list(NumProg* program)
{
    using namespace NumCmd;
    const auto& list = program->InstructionList;
    auto& run = program->RunList;
    run.clear();
    for (std::size_t i = 0; i < list.size(); ++i) {
        const NumInstr& in = list[i];
        const NumInstr* next = (i + 1 < list.size()) ? &list[i + 1] : nullptr;
        const NumInstr* next2 = (i + 2 < list.size()) ? &list[i + 2] : nullptr;
        // A constant and a variable pushed in either order and then multiplied become one pushing
        // operation: 3*_x, compiled as PUSHVAL 3, PUSHADDR x, MUL, turns into R_VARSCALE with A =
        // 3, and the loop skips the two consumed instructions.
        if (next2 && next2->Command == MUL && next2->Nargs == 2 &&
            ((in.Command == PUSHVAL && next->Command == PUSHADDR) ||
             (in.Command == PUSHADDR && next->Command == PUSHVAL))) {
            const NumInstr& c = (in.Command == PUSHVAL) ? in : *next;
            const NumInstr& v = (in.Command == PUSHADDR) ? in : *next;
            run.push_back({R_VARSCALE, 0, c.Value, 0.0, v.Address});
            i += 2;
            continue;
        }
        // The constant becomes the second operand of the next instruction, so the pushed value is
        // never stored on the stack.
        if (next && in.Command == PUSHVAL) {
            const int op = fused_with_constant(*next, in.Value);
            // The previous run operation pushed x * A, and that record and this constant are
            // exactly the two operands of the ADD or SUB, so 3*_x+2 folds into R_VARMUL with A = 3
            // and B = 2, and 3*_x-2 gets B = -2.
            if ((op == R_ADD_C || op == R_SUB_C) && !run.empty() && run.back().Op == R_VARSCALE) {
                run.back().Op = R_VARMUL;
                run.back().B = (op == R_ADD_C) ? in.Value : -in.Value; // a - b is a + (-b)
                ++i;
                continue;
            }
            // A division by the constant 0 does not reach here: PUSHVAL stays a push and the DIV
            // becomes R_DIV, which reports the error when it runs.
            if (op) {
                run.push_back({op, 2, in.Value, 0.0, nullptr});
                ++i;
                continue;
            }
        }
        // Only a constant directly before IF, that is its third operand, is folded; the condition
        // and second operand stay on the stack.
        if (next && in.Command == PUSHVAL && next->Command == IF && next->Nargs == 3) {
            run.push_back({R_IF_C, 3, in.Value, 0.0, nullptr});
            ++i;
            continue;
        }
        // A variable followed by a two-operand ADD, SUB, MUL or DIV reads the variable in place as
        // the second operand; other binary commands fall through to the plain forms.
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
        // Two-operand arithmetic takes the R_ADD group, instructions with their usual operand
        // count keep their own number, and the rest get R_GENERIC plus the number, which run_list
        // hands to execute.
        const int op = plain ? plain : usual ? in.Command : R_GENERIC + in.Command;
        run.push_back({op, in.Nargs, in.Value, 0.0, in.Address});
    }
}

// Makes sure the stack has `depth` records; only the first run of a program allocates.
[[gnu::noinline]] bool reserve_accumulators(NumProg* program, long depth)
{
    auto& list = program->AccumulatorList;
    try {
        // Records are numbered from 1 and never removed, so a later call with a depth already
        // covered appends nothing; after a failed allocation the records added so far stay in
        // place.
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
    if (program->InstructionList.empty()) {
        *perrval = NumNoInstruction;
        return -1;
    }
    // Simulates the stack height: a push adds one, an instruction with Nargs operands leaves one
    // result. PUSHVAL, PUSHADDR, ADD goes 1, 2, 1 and needs 2 records.
    long depth = 0, max_depth = 0;
    for (const NumInstr& in : program->InstructionList) {
        if (!valid_command(in.Command)) {
            *perrval = NumNoInstruction;
            return -1;
        }
        const CmdInfo& info = cmd_table[in.Command];
        if (info.push) {
            if (in.Command == NumCmd::PUSHADDR && in.Address == nullptr) {
                *perrval = NumNoInstruction;
                return -1;
            }
            max_depth = std::max(max_depth, ++depth);
            continue;
        }
        if (in.Nargs < info.nargs) {
            *perrval = NumNoInstruction;
            return -1;
        }
        if (depth < in.Nargs) {
            *perrval = NumNoAccumulator;
            return -1;
        }
        // Nargs operands are replaced by one result, so an instruction with 3 operands lowers the
        // height by 2.
        depth -= in.Nargs - 1;
    }
    try {
        build_run_list(program);
    } catch (const std::bad_alloc&) {
        *perrval = NumMemoryAllocationError;
        return -1;
    }
    if (!reserve_accumulators(program, max_depth)) {
        *perrval = NumNoAccumulator;
        return -1;
    }
    // The cached depth is valid until numprog_append_instruction in mode 0 or dpprogram_compile
    // sets it back to -1, which makes the next run prepare again.
    program->CheckedDepth = max_depth;
    return max_depth;
}

// A non-negative CheckedDepth means the checks, the run list and the records of an earlier prepare
// still hold.
inline long prepared_depth(NumProg* program, int* perrval)
{
    return program->CheckedDepth >= 0 ? program->CheckedDepth : prepare(program, perrval);
}

// The hot loop: the run list on the program's stack records, starting empty. Returns the
// record above the top.
[[gnu::always_inline]] inline NumAccu* run_list(NumProg* program, int& err)
{
    // The run list was built from instructions prepare verified, so no operation here checks stack
    // height; every operand it reads was pushed earlier in this pass.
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
            // The divisor is still on top before the pop; on zero the dividend's record is set to
            // 0 as execute would leave it, and the returned pointer is one past that record.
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
            // The variable is read as the divisor without touching the stack, so on zero only the
            // top record becomes the 0 result.
            if (*op.Address == 0.0) {
                err = NumDivByZero;
                sp[-1].Value = 0.0;
                return sp;
            }
            sp[-1].Value /= *op.Address;
            break;
        // The condition lies below the popped second operand; the folded constant A stands for the
        // third operand.
        case R_IF_C:
            --sp;
            sp[-1].Value = (sp[-1].Value != 0.0) ? sp->Value : op.A;
            break;
        // Only IF with exactly 3 operands has this number in the run list; the condition is at
        // sp[-1] after popping two, followed by the two choices.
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
            // Fused numbers never reach here, so this is an instruction number, either given
            // directly (including the domain-check jumps) or offset by R_GENERIC; execute
            // recomputes its result, reports the error and the loop stops at the first one.
            const int command = op.Op >= R_GENERIC ? op.Op - R_GENERIC : op.Op;
            sp = execute(NumInstr{command, op.Nargs, op.A, op.Address}, sp, err);
            if (err != NumSuccess) return sp;
            break;
        }
    }
    return sp;
}

} // namespace

namespace numio_detail {
void print_on_error(NumProg* program, int errval)
{
    // Status values above NumVariableError are listed on stderr every time; others, which include
    // NumVariableError itself, are listed on stdout only when the debug level exceeds 2.
    if (errval > NumVariableError)
        num_prog_print_list(stderr, program, 1, 0);
    else if (numio.debug > 2)
        num_prog_print_list(stdout, program, 1, 0);
}
} // namespace numio_detail

namespace {

// ---- Program list -------------------------------------------------------------------------

// Position of the first program whose name is not greater than Name (descending order).
std::vector<std::unique_ptr<NumProg>>::iterator program_position(std::string_view Name)
{
    // A linear scan over the descending list: with c, b, a and Name bb, c is greater, b is not, so
    // bb goes before b and the order stays descending.
    return std::find_if(numio.programs.begin(), numio.programs.end(),
                        [&](const auto& p) { return !(std::string_view(p->Name) > Name); });
}

} // namespace

// ==== Programs ===========================================================================

const char* numprog_cmd2str(int Command)
{
    // Out-of-range numbers give the same text as command 0.
    return (Command >= 0 && Command < NumCmd::Count) ? cmd_table[Command].name : "Invalid";
}

int numprog_checkvar(const char* Key)
{
    if (Key == nullptr) return -1;
    // An empty key is accepted; any other must consist of one identifier as measured by
    // identifier_length, so x1 passes and x+1 fails.
    if (*Key == '\0') return 0;
    return identifier_length(Key) == std::strlen(Key) ? 0 : -1;
}

NumProg* numprog_new(const char* Name)
{
    if (Name == nullptr) return nullptr;
    NumProg* old = nullptr;
    // An existing program of this name is destroyed first, so pointers to it become stale and the
    // returned program starts with empty lists.
    if (numprog_search(Name, &old) == 0) numprog_free(old);
    NumProg* program = nullptr;
    return numprog_insert(Name, &program) == 0 ? program : nullptr;
}

int numprog_insert(const char* Name, NumProg** pprogram)
{
    if (Name == nullptr) return -1;
    try {
        const auto pos = program_position(Name);
        // An existing program with the same name is handed back and counts as success, so the list
        // never holds two programs of one name.
        if (pos != numio.programs.end() && (*pos)->Name == Name) {
            if (pprogram) *pprogram = pos->get();
            return 0;
        }
        auto program = std::make_unique<NumProg>();
        program->Name = Name;
        NumProg* raw = program.get();
        // The list owns the program; the raw pointer stays valid until numprog_free,
        // numprog_remove or numprog_new of the same name destroys it.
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
    // program_position lands on the first name not greater than Name, so a mismatch there means no
    // exact match exists further on.
    if (pos == numio.programs.end() || (*pos)->Name != Name) return -1;
    if (pprogram) *pprogram = pos->get();
    return 0;
}

NumProg* num_searchprog(const char* name, int* perrval)
{
    NumProg* program = nullptr;
    const int status = numprog_search(name, &program);
    if (perrval) *perrval = status == 0 ? NumSuccess : NumProgramError;
    return status == 0 ? program : nullptr;
}

int numprog_free(NumProg* program)
{
    if (program == nullptr) return 0;
    // Looks the program up by pointer identity, so a pointer not held by the list returns -1 and
    // destroys nothing.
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
    // A null name removes and destroys every program.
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
    // A null program returns 0 without appending anything.
    if (program == nullptr) return 0;
    // Mode 0 appends to the source instructions, mode 1 to the list dpprogram_optimize fills.
    if (mode != 0 && mode != 1) return -1;
    auto& list = (mode == 0) ? program->InstructionList : program->CompiledList;
    try {
        list.push_back({Command, Nargs, Value, Address});
    } catch (const std::bad_alloc&) {
        return -1;
    }
    // A changed source list invalidates the cached depth and run list, so the next run prepares
    // again; the compiled list has no cache.
    if (mode == 0) program->CheckedDepth = -1;
    if (pinstruction) *pinstruction = &list.back();
    return 0;
}

int numprog_append_variable(NumProg* program, const char* Key, double InitValue, NumVar** pvariable)
{
    if (program == nullptr || numprog_checkvar(Key) != 0) return -1;
    // A variable with exactly this key already present makes the append fail, so keys within a
    // program are unique.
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
        // Mode 0 wants the whole key; any other mode matches a variable whose key starts Key, and
        // the first in list order wins: with x before xy, Key xy+1 finds x.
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
    // The record at CurrentAccumulator may not exist yet; reserving one more before indexing keeps
    // the write inside the list.
    if (!reserve_accumulators(program, program->CurrentAccumulator + 1)) return nullptr;
    NumAccu& top = program->AccumulatorList[program->CurrentAccumulator++];
    top.Value = Value;
    return &top;
}

NumAccu* numprog_down_accumulator(NumProg* program)
{
    if (program == nullptr || program->CurrentAccumulator <= 0) return nullptr;
    --program->CurrentAccumulator;
    // Returns the new top record, or null once the stack is empty.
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
    // base is read after the reservation above, which can move the records.
    NumAccu* base = program->AccumulatorList.data();
    int err = NumSuccess;
    NumAccu* sp = execute(*instruction, base + program->CurrentAccumulator, err);
    program->CurrentAccumulator = sp - base;
    *perrval = err;
    // Returns 0 whenever the instruction was executed; a division by zero or domain error from
    // execute is reported only through *perrval.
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
    NumAccu* const sp = run_list(program, err);
    // The depth after a run, normally 1, is kept for numprog_down_accumulator and further
    // stepping.
    program->CurrentAccumulator = sp - program->AccumulatorList.data();
    *perrval = err;
    return err == NumSuccess ? sp[-1].Value : 0.0;
}

std::size_t dpprogram_optimize(NumProg* program, std::size_t firstinstruction, int* perrval)
{
    if (program == nullptr) {
        *perrval = NumProgramError;
        return 0;
    }
    const auto& list = program->InstructionList;
    // d marks the stack height on entry; only records pushed during this call hold constants
    // computed here, and those below d are never read by the folding.
    const long d = program->CurrentAccumulator;
    std::size_t i = firstinstruction;
    for (; i < list.size(); ++i) {
        const NumInstr& in = list[i];
        // A variable's value is unknown before a run, so folding stops at the first PUSHADDR.
        if (in.Command == NumCmd::PUSHADDR) break;
        const bool push = valid_command(in.Command) && cmd_table[in.Command].push;
        // A non-push instruction is folded only when all its operands, and at least one, were
        // pushed in this call. For 2*3+_x the first call folds 2*3 and stops at PUSHADDR; the next
        // call starts at ADD with nothing pushed yet, so ADD stops at once.
        if (!push && program->CurrentAccumulator - d < std::max(in.Nargs, 1)) break;
        // A folding error, such as 1/0 with two constants, ends the whole compilation through the
        // returned list.size().
        if (dpprogram_step(program, &in, perrval) != 0 || *perrval != NumSuccess)
            return list.size();
    }
    // Each value folded in this call is emitted as one PUSHVAL, so 2*3 becomes PUSHVAL 6.
    for (long k = d; k < program->CurrentAccumulator; ++k) {
        if (numprog_append_instruction(program, 1, NumCmd::PUSHVAL, 0,
                                       program->AccumulatorList[k].Value, nullptr, nullptr)) {
            *perrval = NumMemoryAllocationError;
            return list.size();
        }
    }
    if (i >= list.size()) return i;
    const NumInstr& stop = list[i];
    if (numprog_append_instruction(program, 1, stop.Command, stop.Nargs, stop.Value, stop.Address,
                                   nullptr)) {
        *perrval = NumMemoryAllocationError;
        return list.size();
    }
    // The stop instruction is copied as it is; the stack only needs the right height afterwards,
    // so a variable contributes a record holding its present value, which is never read by later
    // folding.
    if (stop.Command == NumCmd::PUSHADDR) {
        if (stop.Address == nullptr) {
            *perrval = NumNoInstruction;
            return list.size();
        }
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
        // Nargs operands become one record whose value is not computed; the next call raises d
        // above it.
        program->CurrentAccumulator -= stop.Nargs - 1;
    }
    // Folding resumes after the stop instruction.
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
    // Folding simulates the stack from empty; the records are reused and reset to 0 afterwards for
    // the next run.
    program->CurrentAccumulator = 0;
    program->CompiledList.clear();
    std::size_t i = 0;
    // Each call folds one stretch and copies the instruction that ended it; an error returns
    // list.size(), which also ends the loop.
    while (i < program->InstructionList.size() && *perrval == NumSuccess)
        i = dpprogram_optimize(program, i, perrval);
    program->CurrentAccumulator = 0;
    if (*perrval != NumSuccess) {
        program->CompiledList.clear();
        return -1;
    }
    // On success the folded code replaces the source instructions, while on failure the source
    // list is kept unchanged. For 2*3+_x the result is PUSHVAL 6, PUSHADDR x, ADD.
    program->InstructionList.swap(program->CompiledList);
    program->CompiledList.clear();
    program->CheckedDepth = -1;
    return 0;
}

NumProg* num_str2prog_v(const char* name, const char* str, const char** tail, int* perrval,
                        int nvar, std::span<const char* const> names)
{
    // Without a perrval the status still goes somewhere, so the code below can write *perrval
    // freely.
    if (perrval == nullptr) perrval = &ignored_errval;
    const char* s = skip_space(str ? str : "");
    if (tail) *tail = s;
    NumProg* program = numprog_new(name);
    if (program == nullptr) {
        *perrval = NumProgramError;
        return nullptr;
    }
    *perrval = NumSuccess;
    for (int k = 0; k < nvar; ++k) {
        // Names beyond names.size() are taken as null, which numprog_append_variable rejects as
        // NumVariableError; each variable starts at 1.0.
        const char* key = (static_cast<std::size_t>(k) < names.size()) ? names[k] : nullptr;
        if (numprog_append_variable(program, key, 1.0, nullptr) != 0) {
            *perrval = NumVariableError;
            break;
        }
    }
    if (*perrval == NumSuccess) {
        // tail ends up where parsing stopped, or at the first non-space character when parsing
        // never started.
        condition(program, &s, 0, perrval);
        if (tail) *tail = s;
    }
    if (*perrval == NumSuccess) dpprogram_compile(program, perrval);
    print_on_error(program, *perrval);
    if (*perrval != NumSuccess) {
        // A failed program is destroyed and null returned; when it cannot be found for destruction
        // the status becomes NumProgramError.
        if (numprog_free(program) != 0) *perrval = NumProgramError;
        return nullptr;
    }
    return program;
}

namespace {
void assign_variables(NumProg* program, std::span<const double> values)
{
    auto var = program->VariableList.begin();
    const auto end = program->VariableList.end();
    // Values go to the variables in list order; extra values are ignored and variables without a
    // value keep their last one.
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
    // Unlike the fast path, dpprogram_run prepares an unprepared program first, and the listing is
    // printed on errors or at debug level 3 and above.
    assign_variables(program, values);
    const double v = dpprogram_run(program, perrval);
    print_on_error(program, *perrval);
    return v;
}
// The run list of a prepared program whose variables are set.
[[gnu::noinline]] double runprog_list(NumProg* program, int* perrval)
{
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
        // The single operation pushes one record, so prepare reserved at least one and the front
        // record exists.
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
    // Any of these needs the checks, preparation or listing of the general path; otherwise the run
    // list and records are known to be ready.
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
    // Without variables there is nowhere to put x, so the general path runs the program without
    // assigning.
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
    int k = 1;
    // n counts from 1: with n = 2 the first variable has k = 1 and is skipped, the second has k =
    // 2 and its Used flag is returned; n of 1 or less gives the first variable.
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
    // Mode 2 prefers the compiled list, which dpprogram_compile leaves empty after a successful
    // compile, so it then reports the source list.
    case 2:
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
    // Counts the name with its terminator, the program record and each list's element count times
    // its element size; storage held by variable keys is not included.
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
