// kovpack/numeric/numio_machine.cpp: the stack machine: executing instructions, the fused run list and
// the lists a program is made of (instructions, variables, stack). It neither parses nor lists.
#include "numio_machine.h"

#include "gamma.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

using namespace numio_detail;

namespace numio_detail {

// ---- Stack machine ----------------------------------------------------------------------

// Executes one instruction whose operands are known to be on the stack; sp is one past the
// top record, the result goes into the first operand. Returns the new sp. Semantic errors
// set err and leave 0 as the result. Kept out of line: the run loop calls it only for the
// rarer instructions and stays small enough to keep its values in registers.
[[gnu::noinline]] NumAccu* execute(const NumInstr& in, NumAccu* sp, int& err)
{
    using namespace NumCmd;
    // The three pushes take no operands, so they are handled before r is computed. Each writes the
    // record at sp, which the caller must already have reserved, and returns sp + 1.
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
    // r is the first operand. With Nargs 2 and sp at record 5, r is record 3 and r[1] is record 4.
    // The result overwrites r[0] and r + 1 is returned, so Nargs - 1 records are dropped.
    NumAccu* r = sp - in.Nargs;
    const double a = r[0].Value;
    // Every error path leaves v at 0.0, and the write below stores that 0.0 as the failing
    // instruction's result.
    double v = 0.0;
    switch (in.Command) {
    case NEG:
        v = -a;
        break;
    case MUL:
        v = a * r[1].Value;
        break;
    case NOT:
        // Truth values are 1.0 and 0.0, and any nonzero operand counts as true.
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
        // Both operands were evaluated before this instruction, so nothing short-circuits. AND
        // only tests whether each is zero.
        v = (a == 0.0 || r[1].Value == 0.0) ? 0.0 : 1.0;
        break;
    case OR:
        v = (a != 0.0 || r[1].Value != 0.0) ? 1.0 : 0.0;
        break;
    case IF:
        // IF picks its second operand when the first is nonzero and its third otherwise. All three
        // were computed before.
        v = (a != 0.0) ? r[1].Value : r[2].Value;
        break;
    case DIV:
        // Only an exact zero divisor is an error; a tiny nonzero divisor divides normally.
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
        // Example for -7 % 3: fmod gives -1, whose sign differs from b's, so v becomes 2. That
        // matches -7 - floor(-7/3)*3 = -7 + 9.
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
        // The factor is pi/180 here and 180/pi in DEG.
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
        // The test is written as a negation so that a NaN operand also takes the domain-error
        // path.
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
        // A NaN operand fails a > 0.0 and is reported as a domain error, as is 0.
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
        // A zero exponent gives 1 for every base, including 0, because this test comes before the
        // zero-base test.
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
        // Halves round upward: 2.5 gives 3 and -2.5 gives -2.
        v = std::floor(a + 0.5);
        break;
    case GAMMA:
        v = kov::gamma(a);
        break;
    case FMIN:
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
        // The factor is 5/9, so 212 gives 100 + 273.15.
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
    default:
        // Any command number without a case here ends up with NumNoInstruction and a 0 result.
        // That includes 0 and the fused run-operation numbers.
        err = NumNoInstruction;
        break;
    }
    // This write happens even after an error, so the first operand's record always ends up with v.
    r->Value = v;
    return r + 1;
}

bool valid_command(int Command)
{
    // Number 0 is the "Invalid" table entry and is excluded. Count is one past the last
    // instruction.
    return Command > 0 && Command < NumCmd::Count;
}
} // namespace numio_detail

namespace {

// Maps ADD, SUB, MUL and DIV to four consecutive run operations from base, which relies on that
// order in each RunOp family. For example, fused(DIV, R_ADD_V) is R_DIV_V. 0 means there is no
// fused form.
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

// Chooses the run operation for a constant push followed by op. Only two-operand compares and
// arithmetic qualify, and 0 means the pair stays unfused.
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
        // Keeping DIV by a constant 0 unfused leaves it to execute, which reports the division by
        // zero.
        return c == 0.0 ? 0 : R_DIV_C; // the error stays with the instruction
    default:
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
    // Each pass turns one to three instructions into one run operation. The patterns are tried in
    // order and the first match wins; the loop's ++i then steps past the last instruction
    // consumed.
    for (std::size_t i = 0; i < list.size(); ++i) {
        const NumInstr& in = list[i];
        const NumInstr* next = (i + 1 < list.size()) ? &list[i + 1] : nullptr;
        const NumInstr* next2 = (i + 2 < list.size()) ? &list[i + 2] : nullptr;
        // A constant and a variable pushed in either order, then a two-operand MUL, become one
        // R_VARSCALE. For example, PUSHVAL 2, PUSHADDR x, MUL pushes x*2 in one step, with the
        // constant in A and the address in Address.
        if (next2 && next2->Command == MUL && next2->Nargs == 2 &&
            ((in.Command == PUSHVAL && next->Command == PUSHADDR) ||
             (in.Command == PUSHADDR && next->Command == PUSHVAL))) {
            const NumInstr& c = (in.Command == PUSHVAL) ? in : *next;
            const NumInstr& v = (in.Command == PUSHADDR) ? in : *next;
            run.push_back({R_VARSCALE, 0, c.Value, 0.0, v.Address});
            i += 2;
            continue;
        }
        if (next && in.Command == PUSHVAL) {
            const int op = fused_with_constant(*next, in.Value);
            // A constant addition right after an R_VARSCALE merges into it. For 2*_x+3, the
            // R_VARSCALE with A 2 becomes R_VARMUL with B 3. Subtracting 3 stores B as -3.
            if ((op == R_ADD_C || op == R_SUB_C) && !run.empty() && run.back().Op == R_VARSCALE) {
                run.back().Op = R_VARMUL;
                run.back().B = (op == R_ADD_C) ? in.Value : -in.Value; // a - b is a + (-b)
                ++i;
                continue;
            }
            // Otherwise the constant and its operator become one operation on the top record, with
            // the constant kept in A.
            if (op) {
                run.push_back({op, 2, in.Value, 0.0, nullptr});
                ++i;
                continue;
            }
        }
        // A constant pushed just before a three-operand IF becomes R_IF_C, which supplies IF's
        // third operand from A.
        if (next && in.Command == PUSHVAL && next->Command == IF && next->Nargs == 3) {
            run.push_back({R_IF_C, 3, in.Value, 0.0, nullptr});
            ++i;
            continue;
        }
        // A variable push followed by a two-operand ADD, SUB, MUL or DIV becomes one operation
        // that reads the variable at Address as the second operand. R_DIV_V checks that variable
        // for zero at run time.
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
        // Unfused two-operand arithmetic gets R_ADD..R_DIV. Other usual instructions keep their
        // own number. Unusual ones are offset by R_GENERIC so that run_list sends them to execute
        // with their own Nargs; ADD with 3 operands, for example, becomes R_GENERIC + ADD.
        const int op = plain ? plain : usual ? in.Command : R_GENERIC + in.Command;
        run.push_back({op, in.Nargs, in.Value, 0.0, in.Address});
    }
}

// Makes sure the stack has `depth` records; only the first run of a program allocates.
[[gnu::noinline]] bool reserve_accumulators(NumProg* program, long depth)
{
    // The list only grows: each new record gets its position counted from 1 and a 0 value. After
    // bad_alloc, the records added so far stay.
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
    // An empty program has no result record, so it is rejected as an instruction error.
    if (program->InstructionList.empty()) {
        *perrval = NumNoInstruction;
        return -1;
    }
    // Simulates the stack without computing. Each push adds one record, and every other
    // instruction takes Nargs and leaves one. For PUSHVAL, PUSHADDR, ADD the depth goes 1, 2, 1,
    // so max_depth is 2.
    long depth = 0, max_depth = 0;
    for (const NumInstr& in : program->InstructionList) {
        if (!valid_command(in.Command)) {
            *perrval = NumNoInstruction;
            return -1;
        }
        const CmdInfo& info = cmd_table[in.Command];
        if (info.push) {
            // A variable push needs an address, since both the run and execute read through it.
            if (in.Command == NumCmd::PUSHADDR && in.Address == nullptr) {
                *perrval = NumNoInstruction;
                return -1;
            }
            max_depth = std::max(max_depth, ++depth);
            continue;
        }
        // Fewer operands than the table count are rejected. More are allowed and later run through
        // execute as R_GENERIC operations.
        if (in.Nargs < info.nargs) {
            *perrval = NumNoInstruction;
            return -1;
        }
        // Taking more operands than the simulated stack holds is reported as NumNoAccumulator.
        if (depth < in.Nargs) {
            *perrval = NumNoAccumulator;
            return -1;
        }
        depth -= in.Nargs - 1;
    }
    try {
        // The run list is built only after every instruction has passed, so its operations can
        // take their operands unchecked.
        build_run_list(program);
    } catch (const std::bad_alloc&) {
        *perrval = NumMemoryAllocationError;
        return -1;
    }
    if (!reserve_accumulators(program, max_depth)) {
        *perrval = NumNoAccumulator;
        return -1;
    }
    // The cached depth lets later runs skip preparation. numprog_append_instruction resets it to
    // -1 whenever the instruction list grows.
    program->CheckedDepth = max_depth;
    return max_depth;
}

inline long prepared_depth(NumProg* program, int* perrval)
{
    // A nonnegative CheckedDepth means the run list and stack records are ready.
    return program->CheckedDepth >= 0 ? program->CheckedDepth : prepare(program, perrval);
}

} // namespace

// ==== Stack machine =====================================================================

const char* numprog_cmd2str(int Command)
{
    // Unlike valid_command, 0 is accepted here and yields "Invalid", as does any out-of-range
    // number.
    return (Command >= 0 && Command < NumCmd::Count) ? cmd_table[Command].name : "Invalid";
}

int numprog_checkvar(const char* Key)
{
    if (Key == nullptr) return -1;
    if (*Key == '\0') return 0;
    // The key is accepted only when identifier_length covers all of it, so trailing characters
    // make it invalid.
    return identifier_length(Key) == std::strlen(Key) ? 0 : -1;
}

int numprog_append_instruction(NumProg* program, int mode, int Command, int Nargs, double Value,
                               double* Address, NumInstr** pinstruction)
{
    if (program == nullptr) return 0;
    // Mode 0 appends to the instruction list and mode 1 to the compiled list. A null program
    // returns 0 without appending.
    if (mode != 0 && mode != 1) return -1;
    auto& list = (mode == 0) ? program->InstructionList : program->CompiledList;
    try {
        list.push_back({Command, Nargs, Value, Address});
    } catch (const std::bad_alloc&) {
        return -1;
    }
    // Only changes to the instruction list invalidate the cached preparation; the compiled list
    // does not affect it.
    if (mode == 0) program->CheckedDepth = -1;
    if (pinstruction) *pinstruction = &list.back();
    return 0;
}

int numprog_append_variable(NumProg* program, const char* Key, double InitValue, NumVar** pvariable)
{
    if (program == nullptr || numprog_checkvar(Key) != 0) return -1;
    // A key already present, compared exactly, is rejected, so each key appears at most once.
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
    // CurrentAccumulator counts the records in use, so the new top is the record at that index.
    if (!reserve_accumulators(program, program->CurrentAccumulator + 1)) return nullptr;
    NumAccu& top = program->AccumulatorList[program->CurrentAccumulator++];
    top.Value = Value;
    return &top;
}

NumAccu* numprog_down_accumulator(NumProg* program)
{
    if (program == nullptr || program->CurrentAccumulator <= 0) return nullptr;
    --program->CurrentAccumulator;
    // Returns the new top record. It returns null when the stack has just become empty, was
    // already empty, or the program is null.
    if (program->CurrentAccumulator == 0) return nullptr;
    return &program->AccumulatorList[program->CurrentAccumulator - 1];
}

// Checks one instruction like prepare does, but against the live stack, then executes it. It
// returns 0 even when execute reports a semantic error; that error goes only to *perrval.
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
    // The base is taken after the reservation above, so it points at the current storage of the
    // records.
    NumAccu* base = program->AccumulatorList.data();
    int err = NumSuccess;
    NumAccu* sp = execute(*instruction, base + program->CurrentAccumulator, err);
    // The new depth is the distance of the returned sp from the first record.
    program->CurrentAccumulator = sp - base;
    *perrval = err;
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
    // run_list starts at the first record whatever CurrentAccumulator held; the depth is set
    // afterwards from where it stopped.
    NumAccu* const sp = run_list(program, err);
    program->CurrentAccumulator = sp - program->AccumulatorList.data();
    *perrval = err;
    // The result is the top record; an error gives 0.
    return err == NumSuccess ? sp[-1].Value : 0.0;
}
